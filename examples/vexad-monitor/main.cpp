// vexad-monitor: a network monitor daemon on libvexa_utils. It logs every
// link, address and rule change the kernel reports, keeps what it has seen,
// answers requests about it on a Unix-domain socket (and on the TIPC request
// service when the kernel has TIPC) and applies address and sysctl changes
// asked for by root or its own user. Stops with status 0 on SIGINT or SIGTERM.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <vexa/CommandQueue.h>
#include <vexa/Crypt.h>
#include <vexa/FileLogger.h>
#include <vexa/LogMgr.h>
#include <vexa/Version.h>

#include "Daemon.h"

namespace {

constexpr char kProg[] = "vexad-monitor";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  Monitor::DaemonOptions daemon;
  std::string keyFile;  // empty: no file log
  std::string logPath = "/var/log/vexad/vexad.log";
  int logCount = 4;
  int logSizeMb = 1;
  Vexa::log_level level = Vexa::LOG_HIGH;
};

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [OPTION]...\n"
          "Logs the kernel's link, address and rule changes and answers requests about them.\n"
          "\n"
          "  -s, --socket PATH       request socket (default /run/vexad-monitor.sock)\n"
          "  -m, --socket-mode MODE  octal mode of the request socket (default 0600: root and\n"
          "                          the daemon's user only; changes need root or that user\n"
          "                          whatever the mode)\n"
          "  -k, --log-key FILE      RSA-4096 public key (PEM); enables the encrypted log file\n"
          "  -f, --log-file PATH     log file base path, an index is appended\n"
          "                          (default /var/log/vexad/vexad.log; the directory must exist)\n"
          "  -n, --log-count N       rotated log files, 1 to 32 (default 4)\n"
          "  -z, --log-size MB       size of each log file in MiB, 1 to 1024 (default 1)\n"
          "  -l, --level V|L|M|H|E   lowest level logged (default H; M adds the start-up\n"
          "                          state and the library's own messages)\n"
          "  -g, --tipc-group ID     TIPC group for change notices (default 1662673690)\n"
          "  -S, --tipc-scope node|cluster\n"
          "                          how far the TIPC request service and the change\n"
          "                          notices reach: this node (default) or every linked node\n"
          "  -h, --help              print this help and exit\n"
          "      --version           print the version and exit\n"
          "\n"
          "Exit status: 0 stopped by SIGINT or SIGTERM, 1 could not start, 2 bad arguments.\n",
          kProg);
}

bool parseInt(const char* text, long min, long max, int base, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Parses the command line into *opts: -1 to go on, else the exit status.
int parseOptions(int argc, char** argv, Options* opts) {
  enum { kOptVersion = 256 };
  static const option kLongOpts[] = {
      {"socket", required_argument, nullptr, 's'},   {"socket-mode", required_argument, nullptr, 'm'},
      {"log-key", required_argument, nullptr, 'k'},  {"log-file", required_argument, nullptr, 'f'},
      {"log-count", required_argument, nullptr, 'n'}, {"log-size", required_argument, nullptr, 'z'},
      {"level", required_argument, nullptr, 'l'},    {"tipc-group", required_argument, nullptr, 'g'},
      {"tipc-scope", required_argument, nullptr, 'S'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kOptVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int opt;
  long v;
  while ((opt = getopt_long(argc, argv, "s:m:k:f:n:z:l:g:S:h", kLongOpts, nullptr)) != -1) {
    bool ok = true;
    switch (opt) {
      case 's':
        opts->daemon.socketPath = optarg;
        ok = !opts->daemon.socketPath.empty() && opts->daemon.socketPath.size() < 108;
        break;
      case 'm':
        ok = parseInt(optarg, 0, 0777, 8, &v);
        opts->daemon.socketMode = static_cast<mode_t>(v);
        break;
      case 'k':
        opts->keyFile = optarg;
        break;
      case 'f':
        opts->logPath = optarg;
        break;
      case 'n':
        ok = parseInt(optarg, 1, 32, 10, &v);
        opts->logCount = static_cast<int>(v);
        break;
      case 'z':
        ok = parseInt(optarg, 1, 1024, 10, &v);
        opts->logSizeMb = static_cast<int>(v);
        break;
      case 'l': {
        const char* pos = strlen(optarg) == 1 ? strchr(Vexa::LogMgr::l2c, optarg[0]) : nullptr;
        ok = pos != nullptr && *pos != '\0';
        if (ok) opts->level = static_cast<Vexa::log_level>(pos - Vexa::LogMgr::l2c);
        break;
      }
      case 'g':
        ok = parseInt(optarg, 1, 0xFFFFFFFFL, 0, &v);
        opts->daemon.tipcGroup = static_cast<uint32_t>(v);
        break;
      case 'S':
        ok = strcmp(optarg, "node") == 0 || strcmp(optarg, "cluster") == 0;
        opts->daemon.tipcScope = strcmp(optarg, "cluster") == 0 ? Vexa::TipcScope::Cluster : Vexa::TipcScope::Node;
        break;
      case 'h':
        usage(stdout);
        return 0;
      case kOptVersion:
        printf("%s %s\n", kProg, Vexa::libraryVersion());
        return 0;
      default:
        fprintf(stderr, "%s: bad option '%s'\n", kProg, argv[optind - 1]);
        usage(stderr);
        return kExitUsage;
    }
    if (!ok) {
      fprintf(stderr, "%s: bad value '%s' for option -%c\n", kProg, optarg, opt);
      usage(stderr);
      return kExitUsage;
    }
  }
  if (optind != argc) {
    fprintf(stderr, "%s: unexpected argument '%s'\n", kProg, argv[optind]);
    usage(stderr);
    return kExitUsage;
  }
  return -1;
}

// Reads the public key into the library's file-key setting; false after
// saying why.
bool loadFileKey(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  if (!in || pem.empty()) {
    fprintf(stderr, "%s: cannot read the log key %s\n", kProg, path.c_str());
    return false;
  }
  if (pem.size() >= Vexa::kPubKeyBufSize) {
    fprintf(stderr, "%s: %s is too long for a public key (%zu bytes)\n", kProg, path.c_str(), pem.size());
    return false;
  }
  memcpy(Vexa::filePubKey, pem.c_str(), pem.size() + 1);
  return true;
}

// Sets up the log: standard output, the diagnostic channel and, with a key,
// the encrypted file. False after saying why when the file log cannot start.
bool setUpLogging(const Options& opts) {
  Vexa::LogMgr::setProcessName(kProg);
  if (!opts.keyFile.empty()) {
    if (!loadFileKey(opts.keyFile)) return false;
    Vexa::LogMgr::setNumLogFiles(opts.logCount);
    Vexa::LogMgr::setLogFileSize(opts.logSizeMb);
    Vexa::FileLogger::logFilePath = opts.logPath.c_str();  // opts outlives the log manager's use of it
  }
  Vexa::LogMgr* log = Vexa::LogMgr::getInstance();
  log->setLogLevel(opts.level);
  log->enableLog(Vexa::LOG_TYPE_IO);
  log->enableLog(Vexa::LOG_TYPE_DIAG);
  if (opts.keyFile.empty()) return true;
  // The sink stays off, silently, with a key it cannot use or no file.
  Vexa::Crypt check(Vexa::RSA_KEY_FILE, nullptr, nullptr);
  if (check.generateEncryptedAesKey() != 0) {
    fprintf(stderr, "%s: %s is not a usable RSA-4096 public key\n", kProg, opts.keyFile.c_str());
    return false;
  }
  std::string dir = opts.logPath.substr(0, opts.logPath.rfind('/') + 1);
  if (access(dir.empty() ? "." : dir.c_str(), W_OK) != 0) {
    fprintf(stderr, "%s: cannot write log files in %s [%d - %s]\n", kProg, dir.empty() ? "." : dir.c_str(), errno,
            strerror(errno));
    return false;
  }
  log->enableLog(Vexa::LOG_TYPE_FILE);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  static Options opts;  // outlives the log manager, which keeps the log path
  int status = parseOptions(argc, argv, &opts);
  if (status >= 0) return status;

  // Files this process creates (the request socket above all) are private
  // from the start; the socket mode option widens it afterwards.
  umask(077);
  // Stop signals come through a descriptor that the main thread reads; they
  // are blocked before any thread starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  signal(SIGPIPE, SIG_IGN);
  int sigFd = -1;
  if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0 || (sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC)) < 0) {
    fprintf(stderr, "%s: cannot take the stop signals [%d - %s]\n", kProg, errno, strerror(errno));
    return kExitFailure;
  }
  if (!setUpLogging(opts)) return kExitFailure;

  Vexa::LogMgr* log = Vexa::LogMgr::getInstance();
  log->doLog(Vexa::LOG_HIGH, __FILE__, __LINE__, "%s starting (pid %d, uid %d)", kProg, static_cast<int>(getpid()),
             static_cast<int>(geteuid()));
  {
    Monitor::Daemon daemon(opts.daemon);
    if (daemon.start()) {
      log->doLog(Vexa::LOG_HIGH, __FILE__, __LINE__, "%s ready", kProg);
      signalfd_siginfo si{};
      while (read(sigFd, &si, sizeof(si)) != sizeof(si)) {
        if (errno != EINTR) break;
      }
      log->doLog(Vexa::LOG_HIGH, __FILE__, __LINE__, "stopping on signal %u", si.ssi_signo);
      status = 0;
    } else {
      status = kExitFailure;
    }
    daemon.stop();
  }
  Vexa::CommandQueue::release();
  close(sigFd);
  log->doLog(Vexa::LOG_HIGH, __FILE__, __LINE__, "%s stopped (status %d)", kProg, status);
  // Every line queued for the file is written before the process ends.
  log->flush();
  return status;
}
