// Event and the first-in-first-out Context.
#include "vexa/Context.h"

#include <utility>

namespace Vexa {

namespace {
constexpr unsigned int kSsrEventId = 5;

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

Context::Context(unsigned int queueLimit) : mStop(false), mQueueLimit(queueLimit) {
  mThread = std::thread(&Context::contextThread, this);
}

Context::~Context() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
  }
  mCond.notify_one();
  if (mThread.joinable()) mThread.join();
  for (Event* ev : mQueue) delete ev;
  mQueue.clear();
}

void* Context::contextThread(void* arg) {
  static_cast<Context*>(arg)->loop();
  return nullptr;
}

bool Context::queueEvent(Event* ev) {
  if (ev == nullptr) return false;
  bool wasEmpty = false;
  {
    lockSoon(mMutex);
    std::lock_guard<std::mutex> lock(mMutex, std::adopt_lock);
    // Unsigned arithmetic on purpose: a limit of 0 wraps and places no bound.
    if (!mStop && static_cast<uint32_t>(mQueue.size()) <= mQueueLimit - 1u && !dropSSREvent(ev)) {
      wasEmpty = mQueue.empty();
      mQueue.push_back(ev);
      ev = nullptr;
    }
  }
  if (ev != nullptr) {
    delete ev;
    return false;
  }
  // The worker waits only on an empty queue, and the event that made the
  // queue non-empty woke it: a signal for any later one would find nobody
  // waiting for it and only cost the producer.
  if (wasEmpty) mCond.notify_one();
  return true;
}

bool Context::dropSSREvent(Event* ev) {
  if (ev->getId() != kSsrEventId || ev->getData() == 0) return false;
  bool removed = false;
  bool oldestWasZero = false;
  for (auto it = mQueue.begin(); it != mQueue.end();) {
    Event* pending = *it;
    if (pending == nullptr || pending->getId() != kSsrEventId) {
      ++it;
      continue;
    }
    if (!removed) oldestWasZero = pending->getData() == 0;
    removed = true;
    it = mQueue.erase(it);
    delete pending;
  }
  return removed && oldestWasZero;
}

void Context::loop() {
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mStop) {
    if (mQueue.empty()) {
      mCond.wait(lock);
      continue;
    }
    Event* ev = mQueue.front();
    mQueue.pop_front();
    lock.unlock();
    if (ev != nullptr) {
      ev->invokeCallback();
      delete ev;
    }
    lockSoon(mMutex);
    lock = std::unique_lock<std::mutex>(mMutex, std::adopt_lock);
  }
}

}  // namespace Vexa
