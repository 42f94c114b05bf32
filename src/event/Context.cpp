// Event and the first-in-first-out Context.
#include "vexa/Context.h"

#include <utility>

namespace Vexa {

namespace {
constexpr unsigned int kSsrEventId = 5;
constexpr size_t kPrefetchAhead = 8;  // events read ahead of the one taken

// Locks m, trying a while before sleeping: the queue's lock is held only to
// push or pop one pointer, so a thread that finds it taken usually gets it
// a moment later, sooner than a sleep and a wake-up in the kernel would
// give it back.
void lockSoon(std::mutex& m) {
  for (int i = 0; i < 64; ++i) {
    if (m.try_lock()) return;
  }
  m.lock();
}
}

Event::Event(unsigned int id, unsigned long long data)
    : mId(id), mData(data), mCallback(), mCbData(nullptr), mPrioLevel(PRIO_LEVEL_DEFAULT) {}

Event::~Event() = default;

void Event::setCallback(EventCallback cb, void* cbData) {
  mCallback = std::move(cb);
  mCbData = cbData;
}

void Event::setCallbackFn(EventCallback cb) { mCallback = std::move(cb); }

void Event::setCallbackData(void* cbData) { mCbData = cbData; }

void Event::setPrioLevel(PrioLevel level) { mPrioLevel = level; }

void Event::invokeCallback() {
  if (mCallback) mCallback(this);
}

IContext::~IContext() = default;

Context::Context(unsigned int queueLimit) : mStop(false), mQueueLimit(queueLimit), mWaiting(false), mTakenCount(0) {
  mThread = std::thread(&Context::contextThread, this);
}

Context::~Context() {
  {
    std::lock_guard<std::mutex> taken(mTakenMutex);
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
  }
  mCond.notify_one();
  if (mThread.joinable()) mThread.join();
  for (Event* ev : mTaken) delete ev;
  for (Event* ev : mQueue) delete ev;
  mTaken.clear();
  mQueue.clear();
}

void* Context::contextThread(void* arg) {
  static_cast<Context*>(arg)->loop();
  return nullptr;
}

bool Context::queueEvent(Event* ev) {
  if (ev == nullptr) return false;
  bool wake = false;
  {
    // Only an SSR event that may remove pending ones needs the worker's
    // deque as well; the lock order puts mTakenMutex first.
    std::unique_lock<std::mutex> taken(mTakenMutex, std::defer_lock);
    if (ev->getId() == kSsrEventId && ev->getData() != 0) taken.lock();
    lockSoon(mMutex);
    std::lock_guard<std::mutex> lock(mMutex, std::adopt_lock);
    // Without a limit the worker's count is not read, so its cache line
    // stays with the worker. (In unsigned arithmetic a limit of 0 would wrap
    // and place no bound either.)
    const bool room = mQueueLimit == 0 || static_cast<uint32_t>(mQueue.size()) +
                                                  mTakenCount.load(std::memory_order_relaxed) <=
                                              mQueueLimit - 1u;
    if (!mStop && room && !dropSSREvent(ev)) {
      mQueue.push_back(ev);
      ev = nullptr;
      // The worker waits only when nothing is pending, and one signal wakes
      // it: a signal while it runs would find nobody waiting. (The flag is
      // written only then, so that its cache line stays with every producer.)
      if (mWaiting) {
        wake = true;
        mWaiting = false;
      }
    }
  }
  if (ev != nullptr) {
    delete ev;
    return false;
  }
  if (wake) mCond.notify_one();
  return true;
}

bool Context::dropSSREvent(Event* ev) {
  if (ev->getId() != kSsrEventId || ev->getData() == 0) return false;
  bool removed = false;
  bool oldestWasZero = false;
  // mTaken holds the older events: it is walked first.
  for (std::deque<Event*>* pending : {&mTaken, &mQueue}) {
    for (auto it = pending->begin(); it != pending->end();) {
      Event* other = *it;
      if (other == nullptr || other->getId() != kSsrEventId) {
        ++it;
        continue;
      }
      if (!removed) oldestWasZero = other->getData() == 0;
      removed = true;
      it = pending->erase(it);
      delete other;
    }
  }
  mTakenCount.store(static_cast<uint32_t>(mTaken.size()), std::memory_order_relaxed);
  return removed && oldestWasZero;
}

Event* Context::takeNext() {
  for (;;) {
    std::unique_lock<std::mutex> taken(mTakenMutex);
    if (mStop) return nullptr;
    if (mTaken.empty()) {
      lockSoon(mMutex);
      std::unique_lock<std::mutex> lock(mMutex, std::adopt_lock);
      if (mQueue.empty()) {
        // Waits with mTakenMutex released, so that an SSR event can be
        // queued meanwhile; the loop then starts over in lock order.
        taken.unlock();
        mWaiting = true;
        mCond.wait(lock, [this] { return mStop || !mQueue.empty(); });
        mWaiting = false;
        continue;
      }
      mTaken.swap(mQueue);
      mTakenCount.store(static_cast<uint32_t>(mTaken.size()), std::memory_order_relaxed);
    }
    Event* ev = mTaken.front();
    mTaken.pop_front();
    const size_t left = mTaken.size();
    mTakenCount.store(static_cast<uint32_t>(left), std::memory_order_relaxed);
    // The events were made on other processors, often long before: fetch
    // the ones a few places on while this one runs.
    if (left > kPrefetchAhead) {
      const char* ahead = reinterpret_cast<const char*>(mTaken[kPrefetchAhead]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
    }
    if (ev != nullptr) return ev;
  }
}

void Context::loop() {
  while (Event* ev = takeNext()) {
    // No lock is held while the callback runs or the event is destroyed.
    ev->invokeCallback();
    delete ev;
  }
}

}  // namespace Vexa
