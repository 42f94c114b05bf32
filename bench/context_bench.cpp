// Hand-off throughput of the event loops: events per second from queueEvent
// on 1 or 4 producer threads until the callback of every event has run on
// the context's thread (allocation and destruction of the events included).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vexa/Context.h"
#include "vexa/PrioContext.h"

namespace {

using Vexa::Event;
using Vexa::IContext;

constexpr long kEventsPerProducer = 20000;

// Counts finished events and wakes the waiter once the whole batch is done.
class Completion {
 public:
  void reset(long expected) {
    mExpected.store(expected);
    mDone.store(0);
  }
  void onEvent() {
    if (mDone.fetch_add(1) + 1 == mExpected.load()) {
      std::lock_guard<std::mutex> lock(mMutex);
      mCond.notify_one();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [this] { return mDone.load() == mExpected.load(); });
  }

 private:
  std::atomic<long> mExpected{0};
  std::atomic<long> mDone{0};
  std::mutex mMutex;              // pairs with mCond for the waiter
  std::condition_variable mCond;  // the last event of the batch has run
};

std::unique_ptr<IContext> makeContext(Vexa::Context*) { return std::make_unique<Vexa::Context>(0); }
std::unique_ptr<IContext> makeContext(Vexa::PrioContext*) { return std::make_unique<Vexa::PrioContext>(); }

template <class Ctx>
void BM_HandOff(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::unique_ptr<IContext> ctx = makeContext(static_cast<Ctx*>(nullptr));
  Completion done;
  std::atomic<long> refused{0};
  for (auto _ : state) {
    done.reset(producers * kEventsPerProducer);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (long i = 0; i < kEventsPerProducer; ++i) {
          auto* ev = new Event(1, static_cast<unsigned long long>(i));
          ev->setCallback([&done](Event*) { done.onEvent(); }, nullptr);
          ev->setPrioLevel(static_cast<Vexa::PrioLevel>(i % 4));
          if (!ctx->queueEvent(ev)) {
            refused.fetch_add(1);
            done.onEvent();
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    done.wait();
  }
  if (refused.load() != 0) state.SkipWithError("the context refused events");
  state.SetItemsProcessed(state.iterations() * producers * kEventsPerProducer);
}

BENCHMARK_TEMPLATE(BM_HandOff, Vexa::Context)->ArgName("producers")->Arg(1)->Arg(4)->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_HandOff, Vexa::PrioContext)->ArgName("producers")->Arg(1)->Arg(4)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
