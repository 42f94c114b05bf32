// An accepted line to standard output, written through to the descriptor
// before the call returns, side by side in one program:
//   ours           LogMgr::doLog with the standard-output sink
//   spdlog         spdlog's stdout logger, which flushes after every line
//   printf_fflush  printf of the same line, time included, then fflush
//   write          one write of the same line made beforehand: the floor
//                  that no formatting is added to
// each with standard output on /dev/null (BM_StdoutNull, the cost of the
// call and its write) and on a pipe that a thread drains (BM_StdoutPipe, a
// daemon's log to a supervisor): one pipe and one drain for the whole
// program, see SharedPipe. Every variant writes the same bytes.
//
// The logging thread runs on the first processor the program may use and
// the drain on the second, as a supervisor process runs beside the daemon,
// for every variant alike: a drain that the scheduler puts now on the
// writer's processor and now on another makes the pipe's cost swing by a
// third (the writer then pays for no wake-up and no shared cache lines, and
// the reader's time is not the caller's), and which it gets differs from
// run to run. With a single processor both share it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "vexa/LogMgr.h"

namespace {

using Vexa::LogMgr;

// The n-th processor of set (the last one when it has fewer), or -1.
int nthCpu(const cpu_set_t& set, int n) {
  int found = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && n >= 0; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      found = cpu;
      --n;
    }
  }
  return found;
}

void runOn(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof(one), &one);
}

// The pipe that every pipe variant writes to, and the thread that empties it,
// on the second processor allowed, for the whole program. Sharing them keeps
// the comparison fair: how much a write to a pipe costs depends on where the
// drain runs and how its processor idles, which changes from one new pipe and
// thread to the next (a third of the cost, more than the variants differ by),
// while the repetitions of every variant, interleaved, meet the same pipe.
class SharedPipe {
 public:
  // allowed: the program's processors, read before the writer pinned itself
  // to the first (the drain goes to the second).
  static int writeEnd(const cpu_set_t& allowed) {
    static SharedPipe pipe(allowed);
    return pipe.mWrite;
  }

 private:
  explicit SharedPipe(const cpu_set_t& allowed) : mRead(-1), mWrite(-1) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    mRead = fds[0];
    mWrite = fds[1];
    int cpu = nthCpu(allowed, 1);
    mDrain = std::thread([this, cpu] {
      runOn(cpu);
      char buf[65536];
      while (read(mRead, buf, sizeof(buf)) > 0) {
      }
    });
  }
  ~SharedPipe() {
    close(mWrite);  // the last writer goes (standard output is restored): the drain ends
    if (mDrain.joinable()) mDrain.join();
    close(mRead);
  }

  int mRead;
  int mWrite;
  std::thread mDrain;
};

// Standard output on /dev/null or on the shared pipe for the object's
// lifetime, with the calling thread on the first processor allowed.
class StdoutTarget {
 public:
  explicit StdoutTarget(bool pipe) {
    fflush(stdout);
    sched_getaffinity(0, sizeof(mAllowed), &mAllowed);
    runOn(nthCpu(mAllowed, 0));
    mSaved = dup(STDOUT_FILENO);
    if (pipe) {
      dup2(SharedPipe::writeEnd(mAllowed), STDOUT_FILENO);
    } else {
      int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
      dup2(out, STDOUT_FILENO);
      close(out);
    }
  }
  ~StdoutTarget() {
    fflush(stdout);
    dup2(mSaved, STDOUT_FILENO);
    close(mSaved);
    sched_setaffinity(0, sizeof(mAllowed), &mAllowed);
  }
  StdoutTarget(const StdoutTarget&) = delete;
  StdoutTarget& operator=(const StdoutTarget&) = delete;

 private:
  cpu_set_t mAllowed;  // the caller's processors, given back at the end
  int mSaved;
};

void ours(benchmark::State& state, bool pipe) {
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(Vexa::LOG_TYPE_IO);
  {
    StdoutTarget target(pipe);
    for (auto _ : state) mgr->doLog(Vexa::LOG_HIGH, "src/utils/Netlink", 88, "link %s up after %d tries", "eth0", 3);
  }
  mgr->disableLog(Vexa::LOG_TYPE_IO);
  state.SetItemsProcessed(state.iterations());
}

void spdlogStdout(benchmark::State& state, bool pipe) {
  static auto logger = [] {
    auto l = spdlog::stdout_logger_mt("bench_stdout");
    l->set_pattern("%L %H:%M:%S.%e %t %v [%s:%#]");
    return l;
  }();
  const spdlog::source_loc where{"src/utils/Netlink", 88, "bench"};
  {
    StdoutTarget target(pipe);
    for (auto _ : state) logger->log(where, spdlog::level::warn, "link {} up after {} tries", "eth0", 3);
  }
  state.SetItemsProcessed(state.iterations());
}

// The clock read, the time of day made with localtime_r and strftime, one
// printf, one fflush.
void printfFflush(benchmark::State& state, bool pipe) {
  unsigned int tid = static_cast<unsigned int>(syscall(SYS_gettid));
  {
    StdoutTarget target(pipe);
    for (auto _ : state) {
      timeval tv;
      gettimeofday(&tv, nullptr);
      time_t seconds = tv.tv_sec;
      tm local;
      localtime_r(&seconds, &local);
      char hms[10];
      strftime(hms, sizeof(hms), "%T", &local);
      printf("%c %8s.%03u %u link %s up after %d tries [%s:%u]\n", 'H', hms, static_cast<unsigned int>(tv.tv_usec / 1000),
             tid, "eth0", 3, "Netlink", 88u);
      fflush(stdout);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The line ours writes, made once: the write alone.
void bareWrite(benchmark::State& state, bool pipe) {
  char timestamp[25];
  LogMgr::getTimestamp(timestamp, sizeof(timestamp), nullptr);
  char line[128];
  int len = snprintf(line, sizeof(line), "H %s %u link eth0 up after 3 tries [Netlink:88]\n", timestamp,
                     static_cast<unsigned int>(syscall(SYS_gettid)));
  {
    StdoutTarget target(pipe);
    for (auto _ : state) benchmark::DoNotOptimize(write(STDOUT_FILENO, line, static_cast<size_t>(len)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StdoutNullOurs(benchmark::State& state) { ours(state, false); }
void BM_StdoutNullSpdlog(benchmark::State& state) { spdlogStdout(state, false); }
void BM_StdoutNullPrintf(benchmark::State& state) { printfFflush(state, false); }
void BM_StdoutPipeOurs(benchmark::State& state) { ours(state, true); }
void BM_StdoutPipeSpdlog(benchmark::State& state) { spdlogStdout(state, true); }
void BM_StdoutPipePrintf(benchmark::State& state) { printfFflush(state, true); }
void BM_StdoutPipeWrite(benchmark::State& state) { bareWrite(state, true); }

}  // namespace

BENCHMARK(BM_StdoutNullOurs)->Name("BM_StdoutNull/ours");
BENCHMARK(BM_StdoutNullSpdlog)->Name("BM_StdoutNull/spdlog");
BENCHMARK(BM_StdoutNullPrintf)->Name("BM_StdoutNull/printf_fflush");
BENCHMARK(BM_StdoutPipeOurs)->Name("BM_StdoutPipe/ours");
BENCHMARK(BM_StdoutPipeSpdlog)->Name("BM_StdoutPipe/spdlog");
BENCHMARK(BM_StdoutPipePrintf)->Name("BM_StdoutPipe/printf_fflush");
BENCHMARK(BM_StdoutPipeWrite)->Name("BM_StdoutPipe/write");
