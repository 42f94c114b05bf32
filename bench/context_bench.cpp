// The event hand-off as a daemon drives it: producer threads that are
// already running each make heap events (new Event, setCallback) and queue
// them; the consumer's thread runs each callback, which only counts, and
// destroys the event. A round is timed from the moment the producers start
// until the callback of the round's last event has run. Context (unbounded)
// and PrioContext run next to two references doing the same work with the
// same events: a mutex + deque + condition-variable queue that notifies per
// item with one consumer thread, and an io_context run by one thread, to
// which each event is posted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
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

// Counts the events run and wakes the waiter when the round's last has.
class Completion {
 public:
  void reset(long expected) {
    mExpected = expected;
    mDone.store(0, std::memory_order_relaxed);
  }
  // On the consumer's thread only.
  void onEvent() {
    long done = mDone.load(std::memory_order_relaxed) + 1;
    mDone.store(done, std::memory_order_release);
    if (done == mExpected) {
      std::lock_guard<std::mutex> lock(mMutex);
      mCond.notify_one();
    }
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [this] { return mDone.load(std::memory_order_acquire) == mExpected; });
  }

 private:
  long mExpected = 0;  // set between rounds, while nothing runs
  std::atomic<long> mDone{0};
  std::mutex mMutex;              // pairs with mCond for the waiter
  std::condition_variable mCond;  // the last event of the round has run
};

// Producer threads that start together when the round opens.
class Producers {
 public:
  template <class Fn>
  Producers(int count, Fn body) {
    for (int p = 0; p < count; ++p) {
      mThreads.emplace_back([this, body] {
        {
          std::unique_lock<std::mutex> lock(mMutex);
          ++mReady;
          mCond.notify_all();
          mCond.wait(lock, [this] { return mOpen; });
        }
        body();
      });
    }
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [this, count] { return mReady == count; });
  }
  ~Producers() {
    for (auto& t : mThreads) t.join();
  }
  void open() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mCond.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
  int mReady = 0;
  bool mOpen = false;
  std::vector<std::thread> mThreads;
};

// The first reference: a mutex, a deque, a condition variable notified for
// every item, one consumer thread.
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
  return std::make_unique<Vexa::Context>(0);  // unbounded
}

// One round: producers threads queue perProducer events each.
template <class Q>
double round(Q& queue, Completion& done, int producers, long perProducer, std::atomic<long>& refused) {
  done.reset(producers * perProducer);
  Producers threads(producers, [&] {
    for (long i = 0; i < perProducer; ++i) {
      auto* ev = new Event(1, static_cast<unsigned long long>(i));
      ev->setCallback([&done](Event*) { done.onEvent(); }, nullptr);
      if (!queue.queueEvent(ev)) {
        refused.fetch_add(1, std::memory_order_relaxed);
        done.onEvent();
      }
    }
  });
  auto start = std::chrono::steady_clock::now();
  threads.open();
  done.wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Q>
void BM_HandOff(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const long perProducer = state.range(1);
  std::unique_ptr<Q> queue = make<Q>();
  Completion done;
  std::atomic<long> refused{0};
  // A warm-up round outside the timing: the queue's and the allocator's
  // memory is there from then on, as in a daemon that has run a while.
  round(*queue, done, producers, perProducer, refused);
  for (auto _ : state) state.SetIterationTime(round(*queue, done, producers, perProducer, refused));
  if (refused.load() != 0) state.SkipWithError("the context refused events");
  state.SetItemsProcessed(state.iterations() * producers * perProducer);
}

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"producers", "events"})->Args({1, 20000})->Args({4, 20000})->Args({4, 200000});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_HandOff, Vexa::Context)->Name("BM_HandOff/ours")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_HandOff, Vexa::PrioContext)->Name("BM_HandOff/prio")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_HandOff, PlainQueue)->Name("BM_HandOff/plain")->Apply(shapes);
BENCHMARK_TEMPLATE(BM_HandOff, AsioQueue)->Name("BM_HandOff/asio")->Apply(shapes);
