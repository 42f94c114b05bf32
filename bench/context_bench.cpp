// Hand-off throughput of the event loops: events per second from queueEvent
// on 1 or 4 producer threads until the callback of every event has run on
// the consumer's thread (allocation and destruction of the events included).
// Context and PrioContext run next to two references doing the same work
// with the same events: a plain mutex + deque + condition-variable queue
// with one worker, and an io_context with one thread running it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vexa/Context.h"
#include "vexa/PrioContext.h"

namespace {

using Vexa::Event;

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

// The first reference: what a queue of events needs at the least.
class PlainQueue {
 public:
  PlainQueue() : mWorker([this] { serve(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mCond.notify_one();
    mWorker.join();
    for (Event* ev : mQueue) delete ev;
  }
  bool queueEvent(Event* ev) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mQueue.push_back(ev);
    }
    mCond.notify_one();
    return true;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      mCond.wait(lock, [this] { return mStop || !mQueue.empty(); });
      if (mStop) return;
      Event* ev = mQueue.front();
      mQueue.pop_front();
      lock.unlock();
      ev->invokeCallback();
      delete ev;
      lock.lock();
    }
  }

  std::mutex mMutex;  // guards mQueue and mStop
  std::condition_variable mCond;
  std::deque<Event*> mQueue;
  bool mStop = false;
  std::thread mWorker;
};

// The second reference: each event posted to an io_context run by one thread.
class AsioQueue {
 public:
  AsioQueue() : mGuard(boost::asio::make_work_guard(mIo)), mWorker([this] { mIo.run(); }) {}
  ~AsioQueue() {
    mGuard.reset();
    mWorker.join();
  }
  bool queueEvent(Event* ev) {
    boost::asio::post(mIo, [ev] {
      ev->invokeCallback();
      delete ev;
    });
    return true;
  }

 private:
  boost::asio::io_context mIo;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mGuard;
  std::thread mWorker;
};

template <class Q>
std::unique_ptr<Q> make() {
  return std::make_unique<Q>();
}
template <>
std::unique_ptr<Vexa::Context> make<Vexa::Context>() {
  return std::make_unique<Vexa::Context>(0);
}

template <class Q>
void BM_HandOff(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::unique_ptr<Q> queue = make<Q>();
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
          if (!queue->queueEvent(ev)) {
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

void producers(benchmark::internal::Benchmark* b) {
  b->ArgName("producers")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_HandOff, Vexa::Context)->Name("BM_HandOff/ours")->Apply(producers);
BENCHMARK_TEMPLATE(BM_HandOff, Vexa::PrioContext)->Name("BM_HandOff/prio")->Apply(producers);
BENCHMARK_TEMPLATE(BM_HandOff, PlainQueue)->Name("BM_HandOff/plain")->Apply(producers);
BENCHMARK_TEMPLATE(BM_HandOff, AsioQueue)->Name("BM_HandOff/asio")->Apply(producers);
