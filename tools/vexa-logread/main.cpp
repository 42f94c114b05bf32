// vexa-logread: prints the plaintext lines of the daemon's encrypted log
// files, checking every record, given the RSA private key that matches the
// daemon's file key; with -f it follows the rotated files as they are
// written.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "LogFollower.h"
#include "vexa/LogReader.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitCorrupt = 1;  // a file missing, unreadable, corrupt or for another key
constexpr int kExitUsage = 2;    // bad arguments or an unusable key file
constexpr long kMaxKeyFileSize = 64 * 1024;
constexpr timespec kPollInterval{0, 100 * 1000 * 1000};  // how often -f looks at the files

void usage(FILE* out) {
  fprintf(out,
          "usage: vexa-logread -k KEY.pem FILE...\n"
          "       vexa-logread -k KEY.pem [-f] -b BASE\n"
          "Prints the lines of encrypted log files in order, checking each record.\n"
          "  -k KEY.pem  RSA private key (PEM) matching the daemon's file key\n"
          "  -b BASE     read every rotated file BASE0..BASE31 that exists, oldest first\n"
          "  -f          then follow the files as they are written and rotated, printing\n"
          "              each line once complete, until SIGINT or SIGTERM\n"
          "Exit status: 0 all read (an empty file is said on standard error, and counts as\n"
          "read); 1 a file was missing, cut short, corrupt or written for another key;\n"
          "2 bad arguments or a key file that holds no usable private key.\n");
}

bool readKeyFile(const char* path, std::string& text) {
  FILE* fp = fopen(path, "rbe");
  if (fp == nullptr) {
    fprintf(stderr, "vexa-logread: cannot open key file %s: %s\n", path, strerror(errno));
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0 && text.size() <= static_cast<size_t>(kMaxKeyFileSize)) {
    text.append(buf, n);
  }
  bool failed = ferror(fp) != 0;
  fclose(fp);
  if (failed) {
    fprintf(stderr, "vexa-logread: cannot read key file %s\n", path);
    return false;
  }
  if (text.size() > static_cast<size_t>(kMaxKeyFileSize)) {
    fprintf(stderr, "vexa-logread: %s is too large to be a PEM key\n", path);
    return false;
  }
  return true;
}

void printLine(const char* line, size_t len) {
  fwrite(line, 1, len, stdout);
  // A line cut at the longest record length carries no newline.
  if (len == 0 || line[len - 1] != '\n') fputc('\n', stdout);
}

void reportProblem(const std::string& file, const Vexa::LogReadResult& result) {
  fflush(stdout);
  fprintf(stderr, "vexa-logread: %s\n", Vexa::LogReader::describe(file, result).c_str());
}

int outputFailed() {
  fprintf(stderr, "vexa-logread: writing the output failed: %s\n", strerror(errno));
  return kExitCorrupt;
}

// Prints the file set at basePath and follows it until one of stopSignals,
// which the caller blocked, arrives.
int followLogs(Vexa::LogReader& reader, const char* basePath, const sigset_t& stopSignals) {
  int status = kExitOk;
  LogFollower follower(reader, basePath, printLine, [&status](const std::string& file, const Vexa::LogReadResult& r) {
    reportProblem(file, r);
    if (Vexa::LogReader::failed(r)) status = kExitCorrupt;
  });
  follower.start();
  for (;;) {
    if (fflush(stdout) != 0) return outputFailed();
    if (sigtimedwait(&stopSignals, nullptr, &kPollInterval) >= 0) return status;
    follower.poll();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* keyPath = nullptr;
  const char* basePath = nullptr;
  bool follow = false;
  int opt;
  while ((opt = getopt(argc, argv, "k:b:fh")) != -1) {
    switch (opt) {
      case 'f':
        follow = true;
        break;
      case 'k':
        keyPath = optarg;
        break;
      case 'b':
        basePath = optarg;
        break;
      case 'h':
        usage(stdout);
        return kExitOk;
      default:
        usage(stderr);
        return kExitUsage;
    }
  }
  std::vector<std::string> files(argv + optind, argv + argc);
  if (keyPath == nullptr || (basePath == nullptr) == files.empty() || (follow && basePath == nullptr)) {
    usage(stderr);
    return kExitUsage;
  }
  // Following ends on these signals, taken when the tool is ready for them
  // rather than by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  if (follow) sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string keyText;
  if (!readKeyFile(keyPath, keyText)) return kExitUsage;
  Vexa::LogReader reader(std::move(keyText));
  if (!reader.hasKey()) {
    fprintf(stderr, "vexa-logread: %s holds no RSA private key in PEM form\n", keyPath);
    return kExitUsage;
  }

  if (follow) return followLogs(reader, basePath, stopSignals);
  if (basePath != nullptr) {
    files = Vexa::LogReader::listLogFiles(basePath);
    if (files.empty()) {
      fprintf(stderr, "vexa-logread: no log files %s0 .. %s31\n", basePath, basePath);
      return kExitCorrupt;
    }
  }

  int status = kExitOk;
  for (const auto& file : files) {
    Vexa::LogReadResult result = reader.readFile(file, printLine);
    if (result.status != Vexa::LogReadStatus::OK) reportProblem(file, result);
    if (Vexa::LogReader::failed(result)) status = kExitCorrupt;
  }
  if (fflush(stdout) != 0) return outputFailed();
  return status;
}
