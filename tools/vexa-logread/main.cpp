// vexa-logread: prints the plaintext lines of the daemon's encrypted log
// files, checking every record, given the RSA private key that matches the
// daemon's file key; with -f it follows the rotated files as they are
// written. Lines can be chosen by level and pattern, printed as JSON, or
// only checked and summed up.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "LineFilter.h"
#include "LogFollower.h"
#include "LogOutput.h"
#include "vexa/LogReader.h"
#include "vexa/Version.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitCorrupt = 1;  // a file missing, unreadable, cut short, corrupt or for another key
constexpr int kExitUsage = 2;    // bad arguments or an unusable key file
constexpr long kMaxKeyFileSize = 64 * 1024;
constexpr timespec kPollInterval{0, 100 * 1000 * 1000};  // how often -f looks at the files

void usage(FILE* out) {
  fprintf(out,
          "usage: vexa-logread -k KEY.pem [OPTION]... FILE...\n"
          "       vexa-logread -k KEY.pem [OPTION]... [-f] -b BASE\n"
          "Prints the lines of encrypted log files in order, checking each record.\n"
          "  -k KEY.pem     RSA private key (PEM) matching the daemon's file key\n"
          "  -b BASE        read every rotated file BASE0..BASE31 that exists, oldest first\n"
          "  -f             then follow the files as they are written and rotated, printing\n"
          "                 each line once complete, until SIGINT or SIGTERM\n"
          "  --level L      only lines of level L and above (L one of V L M H E)\n"
          "  --grep REGEX   only lines whose text matches REGEX (POSIX extended); given\n"
          "                 more than once, the text must match every one\n"
          "  --json         one JSON object a line: file, record, level, time, pid, text,\n"
          "                 source, line (fields a line lacks are null)\n"
          "  --verify       print no lines, only a summary (files, records, bytes, each\n"
          "                 problem); with --json as one object; with -f when stopped\n"
          "  -h, --help     this text\n"
          "  --version      the library's version\n"
          "Exit status: 0 all read (an empty file is said on standard error, and counts as\n"
          "read); 1 a file was missing, cut short, corrupt or written for another key;\n"
          "2 bad arguments or a key file that holds no usable private key.\n");
}

int usageError(const char* what, const std::string& arg) {
  fprintf(stderr, "vexa-logread: %s%s\n", what, arg.c_str());
  usage(stderr);
  return kExitUsage;
}

// The option getopt_long refused: a short one by its letter (optind may
// still point at an earlier word in a group such as -xf), else the word.
std::string refusedOption(char** argv) {
  if (optopt > 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
  return argv[optind - 1];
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

// Prints the file set at basePath and follows it until one of stopSignals,
// which the caller blocked, arrives.
int followLogs(Vexa::LogReader& reader, const char* basePath, const sigset_t& stopSignals, LogOutput& output) {
  LogFollower follower(
      reader, basePath,
      [&output](const std::string& file, size_t record, const char* line, size_t len) {
        output.record(file, record, line, len);
      },
      [&output](const std::string& file, const Vexa::LogReadResult& r) { output.problem(file, r); });
  follower.start();
  for (;;) {
    if (!output.flush()) return kExitCorrupt;
    if (sigtimedwait(&stopSignals, nullptr, &kPollInterval) >= 0) break;
    follower.poll();
  }
  return output.finish(follower.filesRead(), follower.bytesRead());
}

enum LongOption { OPT_HELP = 'h', OPT_VERSION = 256, OPT_LEVEL, OPT_GREP, OPT_JSON, OPT_VERIFY };

}  // namespace

int main(int argc, char** argv) {
  const char* keyPath = nullptr;
  const char* basePath = nullptr;
  bool follow = false;
  bool json = false;
  bool verify = false;
  LineFilter filter;
  static const option kLongOptions[] = {
      {"help", no_argument, nullptr, OPT_HELP},
      {"version", no_argument, nullptr, OPT_VERSION},
      {"level", required_argument, nullptr, OPT_LEVEL},
      {"grep", required_argument, nullptr, OPT_GREP},
      {"json", no_argument, nullptr, OPT_JSON},
      {"verify", no_argument, nullptr, OPT_VERIFY},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // the messages below name the program as every other one does
  int opt;
  while ((opt = getopt_long(argc, argv, ":k:b:fh", kLongOptions, nullptr)) != -1) {
    std::string error;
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
      case OPT_HELP:
        usage(stdout);
        return kExitOk;
      case OPT_VERSION:
        printf("vexa-logread %s\n", Vexa::libraryVersion());
        return kExitOk;
      case OPT_LEVEL:
        if (!filter.setLevel(optarg)) return usageError("--level takes one of V L M H E, not ", optarg);
        break;
      case OPT_GREP:
        if (!filter.addPattern(optarg, error)) {
          fprintf(stderr, "vexa-logread: bad --grep pattern '%s': %s\n", optarg, error.c_str());
          return kExitUsage;
        }
        break;
      case OPT_JSON:
        json = true;
        break;
      case OPT_VERIFY:
        verify = true;
        break;
      case ':':
        return usageError("missing argument for ", refusedOption(argv));
      default:
        return usageError("bad option ", refusedOption(argv));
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

  LogOutput output(filter, json ? LogOutput::JSON : LogOutput::LINES, verify);
  if (follow) return followLogs(reader, basePath, stopSignals, output);
  if (basePath != nullptr) {
    files = Vexa::LogReader::listLogFiles(basePath);
    if (files.empty()) {
      fprintf(stderr, "vexa-logread: no log files %s0 .. %s31\n", basePath, basePath);
      return kExitCorrupt;
    }
  }
  uint64_t bytes = 0;
  for (const auto& file : files) {
    size_t record = 0;
    Vexa::LogReadResult result =
        reader.readFile(file, [&](const char* line, size_t len) { output.record(file, ++record, line, len); });
    bytes += result.size;
    if (result.status != Vexa::LogReadStatus::OK) output.problem(file, result);
  }
  return output.finish(files.size(), bytes);
}
