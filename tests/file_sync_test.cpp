// When the encrypted file sink syncs its files to the disk: this program
// puts its own fdatasync and fsync in front of the C library's, so every
// sync the library makes is seen, with the file it was for, and a test can
// hold a sync or make it fail.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogFileTest.h"
#include "StdoutLog.h"
#include "vexa/FileLogger.h"
#include "vexa/LogMgr.h"

using namespace Vexa;
using std::chrono::milliseconds;

namespace {

// One sync the library asked for.
struct SyncCall {
  bool dataOnly;     // fdatasync, else fsync
  std::string path;  // what the descriptor is open on
  bool operator==(const SyncCall& other) const { return dataOnly == other.dataOnly && path == other.path; }
};

std::ostream& operator<<(std::ostream& out, const SyncCall& call) {
  return out << (call.dataOnly ? "fdatasync(" : "fsync(") << call.path << ")";
}

// Runs inside a sync before the real one: a nonzero result fails the sync
// with that error number.
using SyncHook = std::function<int(const SyncCall&)>;

std::mutex gMutex;
std::vector<SyncCall> gCalls;
SyncHook gHook;

std::string pathOf(int fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

int recordSync(int fd, bool dataOnly) {
  SyncCall call{dataOnly, pathOf(fd)};
  SyncHook hook;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gCalls.push_back(call);
    hook = gHook;
  }
  int err = hook ? hook(call) : 0;
  if (err != 0) {
    errno = err;
    return -1;
  }
  using Real = int (*)(int);
  static const Real realFdatasync = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fdatasync"));
  static const Real realFsync = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
  return (dataOnly ? realFdatasync : realFsync)(fd);
}

}  // namespace

// Default visibility: the library finds these before the C library's.
extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) { return recordSync(fd, true); }
extern "C" __attribute__((visibility("default"))) int fsync(int fd) { return recordSync(fd, false); }

namespace {

constexpr char kStamp[] = "07:05:09.042";
constexpr milliseconds kHour{3600 * 1000};

class FileSyncTest : public VexaTest::LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    char* real = realpath(mDir.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    mRealDir = real;
    free(real);
    setHook(nullptr);
    takeCalls();
  }
  void TearDown() override { setHook(nullptr); }

  static void setHook(SyncHook hook) {
    std::lock_guard<std::mutex> lock(gMutex);
    gHook = std::move(hook);
  }
  // The syncs of files in the test's directory (and of the directory)
  // since the last call.
  std::vector<SyncCall> takeCalls() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<SyncCall> mine;
    for (const SyncCall& call : gCalls) {
      if (call.path.compare(0, mRealDir.size(), mRealDir) == 0) mine.push_back(call);
    }
    gCalls.clear();
    return mine;
  }
  SyncCall data(int i) const { return {true, mRealDir + "/vexad.log" + std::to_string(i)}; }
  SyncCall dir() const { return {false, mRealDir}; }

  static void log(FileLogger& sink, const std::string& msg) {
    sink.doLog(LOG_MEDIUM, msg.c_str(), "Netlink", 88, 1834, kStamp);
  }

  std::string mRealDir;
};

off_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

TEST_F(FileSyncTest, IntervalZeroSyncsAfterEveryWrite) {
  FileLogger sink;
  sink.setSyncInterval(milliseconds(0));
  sink.enable();
  ASSERT_TRUE(sink.isEnabled());
  EXPECT_EQ(takeCalls(), (std::vector<SyncCall>{data(0), dir()}));  // the key and the file's entry
  for (int i = 0; i < 3; ++i) log(sink, "line " + std::to_string(i));
  EXPECT_EQ(takeCalls(), (std::vector<SyncCall>{data(0), data(0), data(0)}));
}

// A write within the interval after the last sync waits for a later one;
// the first write after the interval has passed is synced at once.
TEST_F(FileSyncTest, WriteIsSyncedAtOnceOnlyWhenTheIntervalHasPassed) {
  FileLogger sink;
  sink.setSyncInterval(kHour);
  sink.enable();
  takeCalls();
  for (int i = 0; i < 100; ++i) log(sink, "line " + std::to_string(i));
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_LE(sink.syncDeadline(), std::chrono::steady_clock::now() + kHour);
  sink.syncIfDue();
  EXPECT_TRUE(takeCalls().empty());

  sink.setSyncInterval(milliseconds(20));
  std::this_thread::sleep_until(sink.syncDeadline());
  log(sink, "after the interval");
  EXPECT_EQ(takeCalls(), std::vector<SyncCall>{data(0)});
  EXPECT_EQ(sink.syncDeadline(), std::chrono::steady_clock::time_point::max());  // nothing left unsynced
}

// sync and the end of the sink sync what was written, and only that. Each
// sink starts in the first index still missing: 0, 1, then 2.
TEST_F(FileSyncTest, SyncAndCloseWriteOutWhatWasWritten) {
  for (int index : {0, 1}) {
    FileLogger sink;
    sink.setSyncInterval(kHour);
    sink.enable();
    takeCalls();
    sink.sync();
    EXPECT_TRUE(takeCalls().empty()) << "nothing written yet";
    log(sink, "pending");
    if (index == 0) {
      sink.sync();
    } else {
      sink.close();
    }
    EXPECT_EQ(takeCalls(), std::vector<SyncCall>{data(index)}) << (index == 0 ? "sync" : "close");
  }
  {
    FileLogger sink;
    sink.setSyncInterval(kHour);
    sink.enable();
    log(sink, "pending at destruction");
    takeCalls();
  }
  EXPECT_EQ(takeCalls(), std::vector<SyncCall>{data(2)});
}

// Rotation: the finished file is synced before the next one is opened (in
// a wrap, before the oldest is truncated), then the new file's key and the
// directory, before any record goes into it.
TEST_F(FileSyncTest, RotationSyncsTheFinishedFileBeforeTheNextIsOpened) {
  LogMgr::logFileSize = 550;  // every record ends a file
  std::vector<off_t> file0AtSync;
  setHook([&](const SyncCall& call) {
    if (call == data(2)) file0AtSync.push_back(fileSize(file(0)));
    return 0;
  });
  FileLogger sink;
  sink.setSyncInterval(kHour);
  sink.enable();
  EXPECT_EQ(takeCalls(), (std::vector<SyncCall>{data(0), dir()}));
  log(sink, "into file 0");
  EXPECT_EQ(takeCalls(), (std::vector<SyncCall>{data(0), data(1), dir()}));
  EXPECT_EQ(fileSize(file(1)), 512);
  log(sink, "into file 1");
  log(sink, "into file 2");
  EXPECT_EQ(takeCalls(), (std::vector<SyncCall>{data(1), data(2), dir(), data(2), data(0), dir()}));
  // When file 2 was finished, file 0 still held its line.
  ASSERT_EQ(file0AtSync.size(), 2u);
  EXPECT_GT(file0AtSync[1], 512);
  EXPECT_EQ(fileSize(file(0)), 512);
}

TEST_F(FileSyncTest, NeverSyncLeavesEverySyncOut) {
  LogMgr::logFileSize = 550;
  {
    FileLogger sink;
    sink.setSyncInterval(milliseconds(-5));
    EXPECT_EQ(sink.syncInterval(), FileLogger::kNeverSync);
    sink.enable();
    for (int i = 0; i < 4; ++i) log(sink, "line " + std::to_string(i));
    EXPECT_EQ(sink.syncDeadline(), std::chrono::steady_clock::time_point::max());
    sink.syncIfDue();
    sink.sync();
  }
  EXPECT_TRUE(takeCalls().empty());
  // The wrap truncated file 0 and then file 1: the lines of files 2 and 0 are left.
  EXPECT_EQ(lines(0).size() + lines(1).size() + lines(2).size(), 2u);
}

// A sync that fails is counted and said once for its run of failures.
TEST_F(FileSyncTest, FailedSyncIsCountedAndLoggedOnce) {
  VexaTest::StdoutLog out;
  FileLogger sink;
  sink.setSyncInterval(milliseconds(0));
  sink.enable();
  setHook([&](const SyncCall& call) { return call == data(0) ? EIO : 0; });
  for (int i = 0; i < 3; ++i) log(sink, "line " + std::to_string(i));
  EXPECT_EQ(sink.failedSyncs(), 3u);
  std::vector<std::string> said = out.messages();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("E sync(): fdatasync of " + file(0) + " failed"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("may be lost [5 - "), std::string::npos) << said[0];
  // A FIFO cannot be synced and loses nothing: not a failure.
  setHook([&](const SyncCall& call) { return call == data(0) ? EINVAL : 0; });
  log(sink, "unsyncable");
  EXPECT_EQ(sink.failedSyncs(), 3u);
  EXPECT_EQ(lines(0).size(), 4u);
}

// Through the log manager: the logging thread syncs a line that came
// within the interval once the interval is over, though nothing else is
// logged; callers never wait for a sync, even one that hangs; flush syncs.
TEST_F(FileSyncTest, LoggingThreadSyncsAnIdleLineAndCallersNeverWait) {
  LogMgr::setProcessName("vexad");
  LogMgr* mgr = LogMgr::getInstance();
  EXPECT_EQ(mgr->syncInterval(), FileLogger::kDefaultSyncInterval);
  mgr->setSyncInterval(milliseconds(200));
  mgr->enableLog(LOG_TYPE_FILE);
  ASSERT_EQ(takeCalls(), (std::vector<SyncCall>{data(0), dir()}));

  std::promise<off_t> syncedSize;
  std::atomic<bool> first{true};
  setHook([&](const SyncCall& call) {
    if (call == data(0) && first.exchange(false)) syncedSize.set_value(fileSize(file(0)));
    return 0;
  });
  mgr->doLog(LOG_HIGH, "f", 1, "idle line");
  std::future<off_t> synced = syncedSize.get_future();
  ASSERT_EQ(synced.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no sync of the idle line";
  EXPECT_EQ(takeCalls(), std::vector<SyncCall>{data(0)});
  EXPECT_GT(synced.get(), 512);  // the line was in the file when it was synced

  // The logging thread is held inside a sync: lines are still taken at once.
  mgr->setSyncInterval(milliseconds(0));
  std::mutex holdMutex;
  std::condition_variable holdCv;
  bool held = false;
  bool released = false;
  setHook([&](const SyncCall& call) {
    if (!(call == data(0))) return 0;
    std::unique_lock<std::mutex> lock(holdMutex);
    held = true;
    holdCv.notify_all();
    holdCv.wait(lock, [&] { return released; });
    return 0;
  });
  mgr->doLog(LOG_HIGH, "f", 1, "synced while held");
  {
    std::unique_lock<std::mutex> lock(holdMutex);
    ASSERT_TRUE(holdCv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  auto callers = std::async(std::launch::async, [mgr] {
    for (int i = 0; i < 100; ++i) mgr->doLog(LOG_HIGH, "f", 1, "while held %d", i);
  });
  EXPECT_EQ(callers.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  {
    std::lock_guard<std::mutex> lock(holdMutex);
    released = true;
  }
  holdCv.notify_all();
  callers.wait();

  setHook(nullptr);
  mgr->setSyncInterval(kHour);
  ASSERT_TRUE(mgr->flush());
  takeCalls();
  mgr->doLog(LOG_HIGH, "f", 1, "flushed");
  ASSERT_TRUE(mgr->flush());
  EXPECT_EQ(takeCalls(), std::vector<SyncCall>{data(0)});
  std::vector<std::string> got = lines(0);
  ASSERT_EQ(got.size(), 103u);
  EXPECT_NE(got.back().find(" flushed [f:1]"), std::string::npos) << got.back();
}
