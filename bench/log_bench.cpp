// Cost of one LogMgr::doLog call: a line below the threshold, and an
// accepted line written to standard output (sent to /dev/null while the
// benchmark runs, so the terminal is not measured).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "vexa/LogMgr.h"

namespace {

using Vexa::LogMgr;

// Points standard output at /dev/null for its lifetime.
class StdoutToNull {
 public:
  StdoutToNull() {
    fflush(stdout);
    mSaved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~StdoutToNull() {
    fflush(stdout);
    dup2(mSaved, STDOUT_FILENO);
    close(mSaved);
  }
  StdoutToNull(const StdoutToNull&) = delete;
  StdoutToNull& operator=(const StdoutToNull&) = delete;

 private:
  int mSaved;
};

void BM_DoLogBelowThreshold(benchmark::State& state) {
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(Vexa::LOG_TYPE_IO);
  mgr->setLogLevel(Vexa::LOG_HIGH);
  for (auto _ : state) mgr->doLog(Vexa::LOG_LOW, "src/utils/Netlink", 88, "link %s up after %d tries", "eth0", 3);
  mgr->disableLog(Vexa::LOG_TYPE_IO);
}
BENCHMARK(BM_DoLogBelowThreshold);

void BM_DoLogToStdout(benchmark::State& state) {
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(Vexa::LOG_TYPE_IO);
  mgr->setLogLevel(Vexa::LOG_LOW);
  {
    StdoutToNull toNull;
    for (auto _ : state) mgr->doLog(Vexa::LOG_HIGH, "src/utils/Netlink", 88, "link %s up after %d tries", "eth0", 3);
  }
  mgr->disableLog(Vexa::LOG_TYPE_IO);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DoLogToStdout);

}  // namespace
