// Round trip of a trivial command through CommandQueue::enqueue, next to a
// bare condition-variable hand-off of the same call to a worker thread and
// back. Every thread runs on one CPU (the caller pins itself before the
// worker starts, and the worker inherits it), so the cost counted is the
// context switches each hand-off needs, not the cores' parallelism.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vexa/CommandQueue.h"

namespace {

// Pins the calling thread (and threads it starts) to one CPU it may run on,
// and puts the old set back on destruction.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    sched_getaffinity(0, sizeof(mOld), &mOld);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mOld)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    mOk = sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  ~PinnedToOneCpu() { sched_setaffinity(0, sizeof(mOld), &mOld); }
  bool ok() const { return mOk; }

 private:
  cpu_set_t mOld;
  bool mOk;
};

std::atomic<long> gSink{0};

class TrivialCommand : public Vexa::Command {
 public:
  void execute() override {
    gSink.fetch_add(1, std::memory_order_relaxed);
    setRetVal(0);
  }
};

void BM_CommandRoundTrip_Ours(benchmark::State& state) {
  PinnedToOneCpu pin;
  if (!pin.ok()) {
    state.SkipWithError("cannot pin to one CPU");
    return;
  }
  Vexa::CommandQueue::release();  // a fresh worker, started on the pinned CPU
  Vexa::CommandQueue* queue = Vexa::CommandQueue::getInstance();
  for (auto _ : state) {
    TrivialCommand cmd;
    queue->enqueue(&cmd);
    benchmark::DoNotOptimize(cmd.getRetVal());
  }
  Vexa::CommandQueue::release();
  state.SetItemsProcessed(state.iterations());
}

// The reference: one request slot handed to a worker under a mutex, a
// condition variable each way, each signalled after unlocking.
class BareHandOff {
 public:
  BareHandOff() : mWorker([this] { serve(); }) {}
  ~BareHandOff() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mToWorker.notify_one();
    mWorker.join();
  }

  void call() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRequested = true;
      mDone = false;
    }
    mToWorker.notify_one();
    std::unique_lock<std::mutex> lock(mMutex);
    mToCaller.wait(lock, [this] { return mDone; });
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      mToWorker.wait(lock, [this] { return mRequested || mStop; });
      if (mStop) return;
      mRequested = false;
      gSink.fetch_add(1, std::memory_order_relaxed);
      mDone = true;
      lock.unlock();
      mToCaller.notify_one();
      lock.lock();
    }
  }

  std::mutex mMutex;  // guards the three flags
  std::condition_variable mToWorker;
  std::condition_variable mToCaller;
  bool mRequested = false;
  bool mDone = false;
  bool mStop = false;
  std::thread mWorker;
};

void BM_CommandRoundTrip_Ref(benchmark::State& state) {
  PinnedToOneCpu pin;
  if (!pin.ok()) {
    state.SkipWithError("cannot pin to one CPU");
    return;
  }
  BareHandOff handOff;
  for (auto _ : state) handOff.call();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CommandRoundTrip_Ours)->Name("BM_CommandRoundTrip/ours")->UseRealTime();
BENCHMARK(BM_CommandRoundTrip_Ref)->Name("BM_CommandRoundTrip/ref")->UseRealTime();
