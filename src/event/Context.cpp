// Event and the first-in-first-out Context.
#include "vexa/Context.h"

#include <utility>

namespace Vexa {

namespace {
constexpr unsigned int kSsrEventId = 5;
constexpr size_t kPrefetchAhead = 8;  // events read ahead of the one taken
// A run array larger than this is given back once merged rather than kept
// for the next batch: what a long backlog made is not held.
constexpr size_t kKeptCapacity = 4096;

// Tells the processor that this thread spins, so that it leaves the lock's
// cache line to its holder a while and takes less from a sibling thread.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// Locks m, trying a while before sleeping: a lane's lock is held only to
// push or swap, so a thread that finds it taken usually gets it a moment
// later, sooner than a sleep and a wake-up in the kernel would give it back.
void lockSoon(std::mutex& m) {
  for (int i = 0; i < 64; ++i) {
    if (m.try_lock()) return;
    relax();
  }
  m.lock();
}

// The lane of the calling thread: threads take the lanes in turn, so that a
// few producers each have one of their own.
unsigned laneOfThisThread(unsigned lanes) {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned lane = next.fetch_add(1, std::memory_order_relaxed);
  return lane % lanes;
}

bool isCollapsing(const Event* ev) { return ev->getId() == kSsrEventId && ev->getData() != 0; }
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

Context::Context(unsigned int queueLimit)
    : mStop(false), mWaiting(false), mQueueLimit(queueLimit), mTicketsSeen(0), mNextTicket(0), mPending(0) {
  mThread = std::thread(&Context::contextThread, this);
}

Context::~Context() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (Lane& lane : mLanes) lane.mutex.lock();
    mStop = true;
    for (Lane& lane : mLanes) lane.mutex.unlock();
  }
  mCond.notify_one();
  if (mThread.joinable()) mThread.join();
  std::lock_guard<std::mutex> lock(mMutex);
  takeLanes();
  for (Event* ev : mQueue) delete ev;
  mQueue.clear();
}

void* Context::contextThread(void* arg) {
  static_cast<Context*>(arg)->loop();
  return nullptr;
}

bool Context::reserve() {
  // Without a limit nothing is counted, so that the count's cache line is
  // not passed between the producers. (In unsigned arithmetic a limit of 0
  // would wrap and place no bound either.)
  if (mQueueLimit == 0) return true;
  uint32_t pending = mPending.load(std::memory_order_relaxed);
  do {
    if (pending > mQueueLimit - 1u) return false;
  } while (!mPending.compare_exchange_weak(pending, pending + 1, std::memory_order_relaxed));
  return true;
}

bool Context::queueEvent(Event* ev) {
  if (ev == nullptr) return false;
  bool queued;
  if (isCollapsing(ev)) {
    queued = queueCollapsing(ev);
  } else {
    Lane& lane = mLanes[laneOfThisThread(kLanes)];
    lockSoon(lane.mutex);
    std::lock_guard<std::mutex> lock(lane.mutex, std::adopt_lock);
    // The ticket is drawn under the lane's lock: the worker, holding every
    // lane's lock, then sees every event whose ticket has been drawn.
    queued = !mStop && reserve();
    if (queued) lane.queue.push_back(Ticketed{mNextTicket.fetch_add(1, std::memory_order_seq_cst), ev});
  }
  if (!queued) {
    delete ev;
    return false;
  }
  wake();
  return true;
}

bool Context::queueCollapsing(Event* ev) {
  std::lock_guard<std::mutex> lock(mMutex);
  for (Lane& lane : mLanes) lane.mutex.lock();
  bool queued = !mStop && reserve();
  if (queued && dropSSREvent(ev)) {
    if (mQueueLimit != 0) mPending.fetch_sub(1, std::memory_order_relaxed);
    queued = false;
  }
  if (queued) {
    mLanes[laneOfThisThread(kLanes)].queue.push_back(
        Ticketed{mNextTicket.fetch_add(1, std::memory_order_seq_cst), ev});
  }
  for (Lane& lane : mLanes) lane.mutex.unlock();
  return queued;
}

void Context::wake() {
  // The ticket was drawn in seq_cst order: either the worker sees it when it
  // looks once more before sleeping, or this sees that it sleeps.
  if (!mWaiting.load(std::memory_order_seq_cst) || !mWaiting.exchange(false, std::memory_order_relaxed)) return;
  // The worker holds mMutex from its last look until it waits: taking it
  // here puts the signal after the wait.
  { std::lock_guard<std::mutex> lock(mMutex); }
  mCond.notify_one();
}

bool Context::dropSSREvent(Event* ev) {
  if (!isCollapsing(ev)) return false;
  size_t removed = 0;
  bool oldestWasZero = false;
  // mQueue holds the older events: the first SSR event there is the oldest.
  for (auto it = mQueue.begin(); it != mQueue.end();) {
    Event* other = *it;
    if (other == nullptr || other->getId() != kSsrEventId) {
      ++it;
      continue;
    }
    if (removed++ == 0) oldestWasZero = other->getData() == 0;
    it = mQueue.erase(it);
    delete other;
  }
  // In the lanes, the oldest is the one with the lowest ticket.
  const bool oldestFound = removed != 0;
  uint64_t oldestTicket = UINT64_MAX;
  for (Lane& lane : mLanes) {
    auto kept = lane.queue.begin();
    for (const Ticketed& t : lane.queue) {
      if (t.ev == nullptr || t.ev->getId() != kSsrEventId) {
        *kept++ = t;
        continue;
      }
      ++removed;
      if (!oldestFound && t.ticket < oldestTicket) {
        oldestTicket = t.ticket;
        oldestWasZero = t.ev->getData() == 0;
      }
      delete t.ev;
    }
    lane.queue.erase(kept, lane.queue.end());
  }
  if (mQueueLimit != 0) mPending.fetch_sub(static_cast<uint32_t>(removed), std::memory_order_relaxed);
  return removed != 0 && oldestWasZero;
}

bool Context::takeLanes() {
  unsigned taken[kLanes];
  unsigned count = 0;
  for (Lane& lane : mLanes) lockSoon(lane.mutex);
  mTicketsSeen = mNextTicket.load(std::memory_order_relaxed);
  for (unsigned i = 0; i < kLanes; ++i) {
    if (mLanes[i].queue.empty()) continue;
    mRuns[i].swap(mLanes[i].queue);
    taken[count++] = i;
  }
  for (Lane& lane : mLanes) lane.mutex.unlock();
  if (count == 0) return false;
  // Each run is in ticket order: merge them, the lowest ticket first.
  size_t next[kLanes] = {};
  for (;;) {
    unsigned lowest = kLanes;
    for (unsigned k = 0; k < count; ++k) {
      const unsigned i = taken[k];
      if (next[i] == mRuns[i].size()) continue;
      if (lowest == kLanes || mRuns[i][next[i]].ticket < mRuns[lowest][next[lowest]].ticket) lowest = i;
    }
    if (lowest == kLanes) break;
    mQueue.push_back(mRuns[lowest][next[lowest]++].ev);
  }
  for (unsigned k = 0; k < count; ++k) {
    std::vector<Ticketed>& run = mRuns[taken[k]];
    run.clear();
    if (run.capacity() > kKeptCapacity) std::vector<Ticketed>().swap(run);
  }
  return true;
}

Event* Context::takeNext() {
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    if (mStop) return nullptr;
    if (mQueue.empty() && !takeLanes()) {
      // Says it waits, then looks once more: a ticket drawn before the flag
      // was set is seen here, a producer that draws one after it wakes this.
      mWaiting.store(true, std::memory_order_seq_cst);
      if (mNextTicket.load(std::memory_order_seq_cst) == mTicketsSeen && !mStop) mCond.wait(lock);
      mWaiting.store(false, std::memory_order_relaxed);
      continue;
    }
    Event* ev = mQueue.front();
    mQueue.pop_front();
    if (mQueueLimit != 0) mPending.fetch_sub(1, std::memory_order_relaxed);
    // The events were made on other processors, often long before: fetch
    // the ones a few places on while this one runs.
    if (mQueue.size() > kPrefetchAhead) {
      const char* ahead = reinterpret_cast<const char*>(mQueue[kPrefetchAhead]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
    }
    if (ev != nullptr) return ev;
  }
}

void Context::loop() {
  while (Event* ev = takeNext()) {
    // No lock is held while the callback runs or the event is destroyed:
    // takeNext's lock ends with it.
    ev->invokeCallback();
    delete ev;
  }
}

}  // namespace Vexa
