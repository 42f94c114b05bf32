// The bounded queue of log lines for the logging thread.
#include "utils/LineQueue.h"

#include <sched.h>

#include <cstring>

namespace Vexa {

namespace {
// Asks for the cache line at p in the state that lets this processor write
// it. (x86 compilers emit a prefetch for reading unless told of the
// instruction; processors without it take it as a no-op.)
inline void prefetchForWrite(const char* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetchw %0" : : "m"(*p));
#else
  __builtin_prefetch(p, 1);
#endif
}
}  // namespace

LineQueue::LineQueue(uint32_t capacity)
    : mCapacity(capacity > 0 ? capacity : 1),
      mSlots(new QueuedLine[mCapacity]),
      mTail(0),
      mReturned(0),
      mHead(0),
      mSleeping(false),
      mStopping(false),
      mFinished(false),
      mWritten(0) {
  // No slot holds position 0's line yet (seq 0 is never position + 1).
  for (uint64_t i = 0; i < mCapacity; ++i) mSlots[i].seq.store(0, std::memory_order_relaxed);
}

bool LineQueue::reserve(Reservation* reservation) {
  if (mStopping.load(std::memory_order_relaxed)) return false;
  uint64_t pos = mTail.load(std::memory_order_relaxed);
  for (;;) {
    if (pos - mReturned.load(std::memory_order_acquire) >= mCapacity) {
      // Full: the line is dropped at once.
      yieldOnFull();
      return false;
    }
    if (mTail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
  }
  reservation->slot = &mSlots[pos % mCapacity];
  reservation->pos = pos;
  // The slots a few places on were last read by the logging thread, on
  // another processor: ask for them now, for writing, so that the lines
  // to come find them here.
  const char* ahead = reinterpret_cast<const char*>(&mSlots[(pos + kPrefetchAhead) % mCapacity]);
  prefetchForWrite(ahead);
  prefetchForWrite(ahead + 64);
  reservation->slot->withdrawn = false;
  return true;
}

void LineQueue::publish(const Reservation& reservation) {
  // Sequentially consistent with the logging thread's announcement that it
  // sleeps: either it sees this line or this thread sees it sleeping.
  reservation.slot->seq.store(reservation.pos + 1, std::memory_order_seq_cst);
  if (mSleeping.load(std::memory_order_seq_cst) && mSleeping.exchange(false, std::memory_order_seq_cst)) {
    { std::lock_guard<std::mutex> lock(mWakeMutex); }
    mWake.notify_one();
  }
}

bool LineQueue::push(log_level level, const char* file, unsigned int line, int tid, const timeval& time,
                     const char* msg, size_t len) {
  Reservation reservation;
  if (!reserve(&reservation)) return false;
  QueuedLine* slot = reservation.slot;
  slot->level = level;
  slot->tid = tid;
  slot->line = line;
  slot->file = file;
  slot->time = time;
  if (len >= sizeof(slot->msg)) len = sizeof(slot->msg) - 1;
  memcpy(slot->msg, msg, len);
  slot->msg[len] = '\0';
  publish(reservation);
  return true;
}

void LineQueue::yieldOnFull() { sched_yield(); }

bool LineQueue::ready() const {
  return mSlots[mHead % mCapacity].seq.load(std::memory_order_seq_cst) == mHead + 1;
}

LineQueue::Wake LineQueue::waitForLine(std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (ready()) return Wake::kLine;
    if (mStopping.load(std::memory_order_relaxed)) return Wake::kStopped;
    std::unique_lock<std::mutex> lock(mWakeMutex);
    mSleeping.store(true, std::memory_order_seq_cst);
    bool woken = true;
    if (!ready() && !mStopping.load(std::memory_order_relaxed)) {
      auto wakes = [this] {
        return !mSleeping.load(std::memory_order_seq_cst) || mStopping.load(std::memory_order_relaxed);
      };
      if (until == std::chrono::steady_clock::time_point::max()) {
        mWake.wait(lock, wakes);
      } else {
        woken = mWake.wait_until(lock, until, wakes);
      }
    }
    mSleeping.store(false, std::memory_order_relaxed);
    if (!woken && !ready()) return Wake::kDeadline;
  }
}

void LineQueue::markWritten() {
  {
    std::lock_guard<std::mutex> lock(mWakeMutex);
    if (mWritten == mHead) return;
    mWritten = mHead;
  }
  mDone.notify_all();
}

bool LineQueue::waitWritten(std::chrono::milliseconds limit) {
  uint64_t target = mTail.load(std::memory_order_acquire);
  std::unique_lock<std::mutex> lock(mWakeMutex);
  return mDone.wait_for(lock, limit, [&] { return mWritten >= target || mFinished; }) && mWritten >= target;
}

void LineQueue::finish() {
  {
    std::lock_guard<std::mutex> lock(mWakeMutex);
    mFinished = true;
  }
  mDone.notify_all();
}

bool LineQueue::stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(mWakeMutex);
    mStopping.store(true, std::memory_order_relaxed);
  }
  mWake.notify_all();
  std::unique_lock<std::mutex> lock(mWakeMutex);
  return mDone.wait_for(lock, limit, [this] { return mFinished; });
}

}  // namespace Vexa
