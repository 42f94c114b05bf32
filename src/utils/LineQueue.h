// The bounded queue of log lines between the threads that log and the
// logging thread. Lines are made in slots allocated once, so a line costs
// no allocation; a producer reserves a slot with one atomic step before it
// makes the line, learns that the queue is full from the slot itself,
// without a lock, and drops the line at once, having spent nothing on it.
// The logging thread takes every line that is waiting in one go, in the
// order the slots were reserved (so each thread's lines stay in order), and
// sleeps only when none is left. It hands the slots it has written back in
// groups, so that producers facing a full queue read a word it seldom
// writes.
//
// Thread safety: reserve, publish, push and waitWritten from any thread;
// waitForLine, takeReady, markWritten and finish from the one logging
// thread; stop from the thread that shuts logging down.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vexa/LogTypes.h"

namespace Vexa {

// One line as the logging thread gets it. Each slot starts a cache line and
// its fields take the first 48 bytes, so that a line of up to 79 characters
// is written and read in two cache lines.
struct alignas(64) QueuedLine {
  std::atomic<uint64_t> seq;  // position + 1 once the line is in
  log_level level;
  int tid;
  uint32_t line;
  bool withdrawn;    // reserved, but no line was made: skipped
  const char* file;  // not copied: callers pass literals
  timeval time;      // time of the doLog call
  char msg[512];
};

class LineQueue {
 public:
  // capacity lines at most wait at once (at least 1).
  explicit LineQueue(uint32_t capacity);

  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // A slot reserved for one line, to be filled in and then published.
  struct Reservation {
    QueuedLine* slot;
    uint64_t pos;
  };
  // Reserves the next slot. False at once, with nothing reserved, when the
  // queue is full or stopped; the caller then drops its line.
  bool reserve(Reservation* reservation);
  // Hands the filled-in slot to the logging thread. Every reservation must
  // be published, with withdrawn set when it holds no line.
  void publish(const Reservation& reservation);
  // Copies one line in (msg of len characters): reserve, fill, publish.
  bool push(log_level level, const char* file, unsigned int line, int tid, const timeval& time, const char* msg,
            size_t len);

  // What waitForLine saw.
  enum class Wake { kLine, kDeadline, kStopped };
  // Logging thread: kLine when a line is ready, waiting for one first, but
  // not past until (kDeadline); kStopped once stop was called and no line
  // is ready.
  Wake waitForLine(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // Logging thread: calls fn with every line ready, oldest first, freeing
  // each slot after its call.
  template <typename Fn>
  void takeReady(Fn&& fn) {
    for (;;) {
      QueuedLine& slot = mSlots[mHead % mCapacity];
      if (slot.seq.load(std::memory_order_acquire) != mHead + 1) break;
      // The slots come from other processors: fetch the next ones early.
      const char* ahead = reinterpret_cast<const char*>(&mSlots[(mHead + kPrefetchAhead) % mCapacity]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
      if (!slot.withdrawn) fn(static_cast<const QueuedLine&>(slot));
      if (++mHead % kReturnGroup == 0) mReturned.store(mHead, std::memory_order_release);
    }
    mReturned.store(mHead, std::memory_order_release);
  }
  // Logging thread: everything it has taken so far is written.
  void markWritten();
  // Logging thread: it has written what it took and is leaving.
  void finish();
  // Waits up to limit until every line pushed before the call is written
  // (markWritten): true then; false on time-out or when logging stopped first.
  bool waitWritten(std::chrono::milliseconds limit);

  // Refuses further lines and tells the logging thread to write what is
  // waiting and leave; waits up to limit for it to finish. True if it did.
  bool stop(std::chrono::milliseconds limit);

 private:
  static constexpr uint64_t kReturnGroup = 32;   // slots handed back at once
  static constexpr uint64_t kPrefetchAhead = 8;  // slots read ahead of the one taken

  // A producer that found the queue full: yields the processor, so that
  // the logging thread, which is behind, runs rather than threads making
  // lines to drop.
  static void yieldOnFull();
  bool ready() const;

  const uint64_t mCapacity;
  std::unique_ptr<QueuedLine[]> mSlots;
  alignas(64) std::atomic<uint64_t> mTail;      // next position to reserve
  alignas(64) std::atomic<uint64_t> mReturned;  // positions below it are free for the next lap
  alignas(64) uint64_t mHead;                   // next position to take; logging thread only
  // Read by every producer for every line: on a cache line that the
  // logging thread writes only when it goes to sleep or wakes.
  alignas(64) std::atomic<bool> mSleeping;      // the logging thread waits (or is about to) on mWake
  std::atomic<bool> mStopping;
  alignas(64) std::mutex mWakeMutex;  // pairs with mWake and mDone; guards mFinished and mWritten
  std::condition_variable mWake;  // a line came in while the logging thread slept, or stop
  std::condition_variable mDone;  // the logging thread finished, or wrote what it took
  bool mFinished;
  uint64_t mWritten;  // positions below it are in the file
};

}  // namespace Vexa
