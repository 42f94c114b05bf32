// powercut_writer: logs numbered lines at a steady rate through the
// encrypted file sink until it is killed, for the power-cut test
// (run-powercut.sh), which cuts the power of the machine it runs in.
//
//   powercut_writer PUBKEY.pem BASE RATE KIB
//
// Logs "n=<n> <padding>" at LOG_HIGH, RATE lines a second, into 4 rotated
// files of KIB KiB with the default sync interval. Prints "VEXA-PC-START
// <RATE>" once the sink has opened its file and "VEXA-PC-LINE <n> <ms>" after every
// hundredth line (<ms> since the start), so that the console tells how far
// it got before the cut.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vexa/Crypt.h"
#include "vexa/FileLogger.h"
#include "vexa/LogMgr.h"

int main(int argc, char** argv) {
  if (argc != 5 || atoi(argv[3]) <= 0 || atoi(argv[4]) <= 0) {
    fprintf(stderr, "usage: powercut_writer PUBKEY.pem BASE RATE KIB\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string key = pem.str();
  if (key.empty() || key.size() >= sizeof(Vexa::filePubKey)) return 2;
  memcpy(Vexa::filePubKey, key.c_str(), key.size() + 1);
  const std::string base = argv[2];
  Vexa::FileLogger::logFilePath = base.c_str();
  Vexa::LogMgr::setProcessName("vexad");
  Vexa::LogMgr::setNumLogFiles(4);
  Vexa::LogMgr::logFileSize = static_cast<uint32_t>(atoi(argv[4])) * 1024;
  Vexa::LogMgr* mgr = Vexa::LogMgr::getInstance();
  mgr->enableLog(Vexa::LOG_TYPE_FILE);
  if (!mgr->isLoggable(Vexa::LOG_HIGH)) {
    fprintf(stderr, "powercut_writer: the file sink did not start\n");
    return 1;
  }
  printf("VEXA-PC-START %s\n", argv[3]);
  fflush(stdout);

  const std::string padding(60, 'p');
  const auto start = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds step(1000000000LL / atoi(argv[3]));
  for (long n = 0;; ++n) {
    std::this_thread::sleep_until(start + n * step);
    mgr->doLog(Vexa::LOG_HIGH, __FILE__, __LINE__, "n=%ld %s", n, padding.c_str());
    if (n % 100 == 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      printf("VEXA-PC-LINE %ld %lld\n", n, static_cast<long long>(ms.count()));
      fflush(stdout);
    }
  }
}
