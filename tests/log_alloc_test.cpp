// Once a thread has logged its first line, a line to the direct sinks (or one
// below the threshold) allocates nothing. This program counts every heap
// allocation made while a flag is raised: through the C allocator in plain
// builds, through operator new under the sanitizers, which own the C
// allocator there.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Capture.h"
#include "vexa/LogMgr.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};

void noteAllocation() {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
void* operator new(std::size_t size) {
  noteAllocation();
  void* p = malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
#else
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) noexcept {
  noteAllocation();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) noexcept {
  noteAllocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) noexcept {
  noteAllocation();
  return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}
#endif

namespace {

using Vexa::LogMgr;

struct AllocCase {
  const char* name;
  Vexa::log_type sink;
  Vexa::log_level threshold;
  bool written;  // the line passes the threshold
};

void PrintTo(const AllocCase& c, std::ostream* os) { *os << c.name; }

class LogAllocTest : public ::testing::TestWithParam<AllocCase> {
 protected:
  // What reached standard output and the channel.
  std::string captured() {
    std::string out = mStdout.text();
    while (auto msg = mChannel.next(std::chrono::milliseconds(0))) out += msg->text + "\n";
    return out;
  }

  VexaTest::DiagListener mChannel;  // before the first message: the address is fixed then
  VexaTest::FdCapture mStdout{STDOUT_FILENO};
};

TEST_P(LogAllocTest, LineAfterTheFirstAllocatesNothing) {
  const AllocCase& c = GetParam();
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(c.sink);
  mgr->setLogLevel(c.threshold);
  // The message is longer than any string keeps inline, so a copy would show.
  mgr->doLog(Vexa::LOG_HIGH, "src/utils/Netlink", 1, "first line of this thread, %d", 1);

  gCounting = true;
  mgr->doLog(Vexa::LOG_HIGH, "src/utils/Netlink", 88, "link %s came up after %d tries", "eth0", 3);
  gCounting = false;

  EXPECT_EQ(gAllocations.load(), 0);
  std::string out = captured();
  EXPECT_EQ(out.find("link eth0 came up after 3 tries [Netlink:88]") != std::string::npos, c.written) << out;
}

INSTANTIATE_TEST_SUITE_P(Sinks, LogAllocTest,
                         ::testing::Values(AllocCase{"Stdout", Vexa::LOG_TYPE_IO, Vexa::LOG_LOW, true},
                                           AllocCase{"DiagChannel", Vexa::LOG_TYPE_DIAG, Vexa::LOG_LOW, true},
                                           AllocCase{"BelowThreshold", Vexa::LOG_TYPE_IO, Vexa::LOG_ERROR, false}),
                         [](const ::testing::TestParamInfo<AllocCase>& info) { return info.param.name; });

}  // namespace
