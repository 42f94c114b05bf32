// log_load: a process that logs through the log manager from many threads
// and then ends, for tests and load runs that need a process of its own
// (the exit path, kill -9, lines checked from outside).
//
//   log_load -k PUBKEY.pem -b BASE [-t THREADS] [-n LINES] [-s file|stdout|both]
//            [-f FILES] [-m MIB] [-p PAD] [-e return|exit]
//
// Each thread logs LINES lines "t=<thread> n=<index> <PAD x's>" at LOG_HIGH,
// then the process returns from main (or calls exit) at once, with lines
// possibly still queued for the file.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vexa/Crypt.h"
#include "vexa/FileLogger.h"
#include "vexa/LogMgr.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: log_load -k PUBKEY.pem -b BASE [-t THREADS] [-n LINES] [-s file|stdout|both]\n"
          "                [-f FILES] [-m MIB] [-p PAD] [-e return|exit]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string keyPath;
  std::string base;
  std::string sinks = "file";
  std::string end = "return";
  int threads = 1;
  int lines = 1000;
  int files = 4;
  int mib = 1;
  int pad = 40;
  int opt;
  while ((opt = getopt(argc, argv, "k:b:t:n:s:f:m:p:e:")) != -1) {
    switch (opt) {
      case 'k': keyPath = optarg; break;
      case 'b': base = optarg; break;
      case 't': threads = atoi(optarg); break;
      case 'n': lines = atoi(optarg); break;
      case 's': sinks = optarg; break;
      case 'f': files = atoi(optarg); break;
      case 'm': mib = atoi(optarg); break;
      case 'p': pad = atoi(optarg); break;
      case 'e': end = optarg; break;
      default: usage(); return 2;
    }
  }
  bool toFile = sinks == "file" || sinks == "both";
  bool toStdout = sinks == "stdout" || sinks == "both";
  if ((toFile && (keyPath.empty() || base.empty())) || (!toFile && !toStdout) || threads < 1 || pad < 0) {
    usage();
    return 2;
  }

  if (toFile) {
    std::ifstream in(keyPath);
    std::stringstream pem;
    pem << in.rdbuf();
    std::string text = pem.str();
    if (text.size() >= sizeof(Vexa::filePubKey)) return 2;
    memcpy(Vexa::filePubKey, text.c_str(), text.size() + 1);
    Vexa::FileLogger::logFilePath = base.c_str();
  }
  // The manager is built before anything touches OpenSSL, as in a daemon
  // that logs before it enables the file.
  Vexa::LogMgr* mgr = Vexa::LogMgr::getInstance();
  Vexa::LogMgr::setProcessName("/vendor/bin/vexad");
  Vexa::LogMgr::setNumLogFiles(files);
  Vexa::LogMgr::setLogFileSize(mib);
  if (toStdout) mgr->enableLog(Vexa::LOG_TYPE_IO);
  if (toFile) {
    mgr->enableLog(Vexa::LOG_TYPE_FILE);
    if (access((base + "0").c_str(), F_OK) != 0 && files > 0) {
      fprintf(stderr, "log_load: the file sink did not start\n");
      return 1;
    }
  }

  const std::string padding(static_cast<size_t>(pad), 'x');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i) mgr->doLog(Vexa::LOG_HIGH, __FILE__, __LINE__, "t=%d n=%d %s", t, i, padding.c_str());
    });
  }
  for (auto& w : workers) w.join();
  if (end == "exit") exit(0);
  return 0;
}
