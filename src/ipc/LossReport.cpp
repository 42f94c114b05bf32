// Loss counting with one log line a second at most.
#include "ipc/LossReport.h"

namespace Vexa {

uint64_t LossReport::add(uint64_t n, Clock::time_point now) {
  mTotal.fetch_add(n, std::memory_order_relaxed);
  mUnlogged += n;
  if (mLogged && now - mLastLine < kInterval) return 0;
  mLogged = true;
  mLastLine = now;
  return flush();
}

uint64_t LossReport::flush() {
  uint64_t n = mUnlogged;
  mUnlogged = 0;
  return n;
}

}  // namespace Vexa
