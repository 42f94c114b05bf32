// Counts a kind of loss (a connection closed unanswered, a notification a
// full context refused) and paces its log line: at most one a second, each
// carrying the count since the one before, so that a peer that causes losses
// as fast as it can cannot flood the log, and no loss goes unlogged.
//
// Thread safety: add and flush are called by one thread (the listener);
// total may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace Vexa {

class LossReport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{1};

  // Counts n more losses. Returns the number to log now: all those counted
  // since the last line when it was written kInterval ago or more (or never),
  // else 0 (they are carried to the next line).
  uint64_t add(uint64_t n, Clock::time_point now = Clock::now()) {
    mTotal.fetch_add(n, std::memory_order_relaxed);
    mUnlogged += n;
    if (mLogged && now - mLastLine < kInterval) return 0;
    mLogged = true;
    mLastLine = now;
    return flush();
  }
  // The losses counted but not yet logged, now taken as logged.
  uint64_t flush() {
    uint64_t n = mUnlogged;
    mUnlogged = 0;
    return n;
  }
  // Every loss counted since construction.
  uint64_t total() const { return mTotal.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> mTotal{0};
  uint64_t mUnlogged = 0;
  bool mLogged = false;          // a line was written already
  Clock::time_point mLastLine{};  // when the last line was written
};

}  // namespace Vexa
