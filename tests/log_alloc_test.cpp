// Once a thread has logged its first line, a line to any sink (or one below
// the threshold) allocates nothing on that thread. This program counts every
// heap allocation the test thread makes while its flag is raised (the
// logging thread may allocate as it likes): through the C allocator in plain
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
#include "TempDir.h"
#include "TestKeys.h"
#include "vexa/Crypt.h"
#include "vexa/FileLogger.h"
#include "vexa/LogMgr.h"

namespace {

thread_local bool tCounting = false;
std::atomic<long> gAllocations{0};

void noteAllocation() {
  if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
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
  bool written;  // the line shows on standard output or the channel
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
  VexaTest::TempDir dir;
  const std::string base = dir.file("vexad.log");
  if (c.sink == Vexa::LOG_TYPE_FILE) {
    VexaTest::setKeySetting(Vexa::filePubKey, VexaTest::testKeyPair().publicPem);
    Vexa::FileLogger::logFilePath = base.c_str();
    LogMgr::setProcessName("vexad");
    LogMgr::setNumLogFiles(2);
    LogMgr::setLogFileSize(1);
  }
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(c.sink);
  mgr->setLogLevel(c.threshold);
  // The message is longer than any string keeps inline, so a copy would show.
  mgr->doLog(Vexa::LOG_HIGH, "src/utils/Netlink", 1, "first line of this thread, %d", 1);

  tCounting = true;
  mgr->doLog(Vexa::LOG_HIGH, "src/utils/Netlink", 88, "link %s came up after %d tries", "eth0", 3);
  tCounting = false;

  EXPECT_EQ(gAllocations.load(), 0);
  if (c.sink == Vexa::LOG_TYPE_FILE) {
    EXPECT_EQ(access((base + "0").c_str(), F_OK), 0) << "the file sink did not start";
  }
  std::string out = captured();
  EXPECT_EQ(out.find("link eth0 came up after 3 tries [Netlink:88]") != std::string::npos, c.written) << out;
}

INSTANTIATE_TEST_SUITE_P(Sinks, LogAllocTest,
                         ::testing::Values(AllocCase{"Stdout", Vexa::LOG_TYPE_IO, Vexa::LOG_LOW, true},
                                           AllocCase{"DiagChannel", Vexa::LOG_TYPE_DIAG, Vexa::LOG_LOW, true},
                                           AllocCase{"File", Vexa::LOG_TYPE_FILE, Vexa::LOG_LOW, false},
                                           AllocCase{"BelowThreshold", Vexa::LOG_TYPE_IO, Vexa::LOG_ERROR, false}),
                         [](const ::testing::TestParamInfo<AllocCase>& info) { return info.param.name; });

}  // namespace
