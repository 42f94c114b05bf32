// The encrypted rotating file sink on real files: the byte layout (checked
// with an independent decoder), rotation, the start index, permissions,
// resuming after disable, and the file sink behind the log manager with a
// full logging queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "LogFileTest.h"
#include "vexa/FileLogger.h"
#include "vexa/LogMgr.h"

using namespace Vexa;
using VexaTest::decodeRawLog;
using VexaTest::rawLines;
using VexaTest::readAll;
using VexaTest::testKeyPair;

namespace {

constexpr char kStamp[] = "07:05:09.042";

off_t fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class FileLoggerTest : public VexaTest::LogFileTest {
 protected:
  static void log(FileLogger& sink, const std::string& msg) {
    sink.doLog(LOG_MEDIUM, msg.c_str(), "Netlink", 88, 1834, kStamp);
  }
  static std::string expected(const std::string& msg) {
    return std::string("M ") + kStamp + " 1834 " + msg + " [Netlink:88]\n";
  }
};

}  // namespace

TEST_F(FileLoggerTest, FileIsWrappedKeyThenOneGcmRecordPerLine) {
  FileLogger sink;
  EXPECT_TRUE(sink.useLoggingThread());
  EXPECT_FALSE(sink.isEnabled());
  sink.enable();
  ASSERT_TRUE(sink.isEnabled());
  EXPECT_EQ(fileSize(file(0)), 512);

  const std::string msg = "link up on wlan0 now ok";  // a 57-character line
  ASSERT_EQ(expected(msg).size(), 57u);
  log(sink, msg);
  EXPECT_EQ(fileSize(file(0)), 601);
  sink.doLog(static_cast<log_level>(5), "ignored", "f", 1, 1, kStamp);
  sink.doLog(static_cast<log_level>(-1), "ignored", "f", 1, 1, kStamp);
  EXPECT_EQ(fileSize(file(0)), 601);

  VexaTest::RawLog raw = decodeRawLog(readAll(file(0)), testKeyPair().privatePem);
  ASSERT_TRUE(raw.complete);
  ASSERT_EQ(raw.records.size(), 1u);
  EXPECT_EQ(raw.records[0].offset, 512u);
  EXPECT_EQ(raw.records[0].length, 57u);
  EXPECT_EQ(raw.records[0].line, expected(msg));
}

TEST_F(FileLoggerTest, EachLevelGetsItsLetterAndANullTimestampReadsTheClock) {
  FileLogger sink;
  sink.enable();
  for (int level = LOG_VERBOSE; level <= LOG_ERROR; ++level) {
    sink.doLog(static_cast<log_level>(level), "m", "f", 7, 9, kStamp);
  }
  sink.doLog(LOG_LOW, "now", "f", 7, 9, nullptr);
  std::vector<std::string> got = lines(0);
  ASSERT_EQ(got.size(), 6u);
  for (int level = 0; level < 5; ++level) {
    EXPECT_EQ(got[level], std::string(1, LogMgr::l2c[level]) + " " + kStamp + " 9 m [f:7]\n");
  }
  char now[25];
  LogMgr::getTimestamp(now, sizeof(now), nullptr);
  EXPECT_EQ(got[5].size(), std::string("L ") .size() + 12 + std::string(" 9 now [f:7]\n").size());
  EXPECT_EQ(got[5].substr(2, 5), std::string(now, 5));  // hours and minutes
}

TEST_F(FileLoggerTest, FilesAreCreated0640AndCloseOnExec) {
  mode_t old = umask(0);
  FileLogger sink;
  sink.enable();
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(file(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(umask(old), old);  // the mask was restored

  bool found = false;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != file(0)) continue;
    found = true;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(found);
}

TEST_F(FileLoggerTest, RotationGoesZeroOneTwoZeroAndRewritesTheKey) {
  LogMgr::logFileSize = 550;  // every record ends a file
  FileLogger sink;
  sink.enable();
  const std::string key = readAll(file(0)).substr(0, 512);
  for (const char* msg : {"first line of the log", "second line of the lo", "third line of the log"}) {
    log(sink, msg);
  }
  EXPECT_EQ(lines(1), std::vector<std::string>{expected("second line of the lo")});
  EXPECT_EQ(lines(2), std::vector<std::string>{expected("third line of the log")});
  EXPECT_EQ(fileSize(file(0)), 512);  // reopened and truncated after the third
  log(sink, "fourth line of the lo");
  EXPECT_EQ(lines(0), std::vector<std::string>{expected("fourth line of the lo")});
  EXPECT_EQ(fileSize(file(3)), -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readAll(file(i)).substr(0, 512), key) << i;
}

TEST_F(FileLoggerTest, RotatesAfterTheRecordThatReachesTheSizeLimit) {
  LogMgr::logFileSize = 1 << 20;
  FileLogger sink;
  sink.enable();
  const std::string msg(900, 'x');
  const off_t record = 32 + static_cast<off_t>(expected(msg).size());
  off_t before = 0;
  while (fileSize(file(1)) < 0) {
    before = fileSize(file(0));
    log(sink, msg);
  }
  EXPECT_LT(before, 1 << 20);
  EXPECT_EQ(fileSize(file(0)), before + record);
  EXPECT_GE(fileSize(file(0)), 1 << 20);
  EXPECT_EQ(fileSize(file(1)), 512);
}

TEST_F(FileLoggerTest, LongLinesAreCutAt999Bytes) {
  FileLogger sink;
  sink.enable();
  const std::string msg(1200, 'y');
  log(sink, msg);
  std::vector<std::string> got = lines(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], expected(msg).substr(0, 999));
}

TEST_F(FileLoggerTest, StartIndexFollowsTheNewestExistingFile) {
  struct Case {
    const char* name;
    std::vector<long> mtimes;  // per index; -1: file missing
    int start;
  } cases[] = {
      {"fresh directory", {-1, -1, -1}, 0},
      {"first missing index", {100, 300, -1}, 2},
      {"after the newest", {100, 300, 200}, 2},
      {"newest is last: wrap", {100, 200, 300}, 0},
      {"tie: lower index is newest", {300, 300, 100}, 1},
      {"no positive time", {0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      unlink(file(i).c_str());
      if (c.mtimes[i] < 0) continue;
      VexaTest::writeAll(file(i), "old");
      utimbuf times{c.mtimes[i], c.mtimes[i]};
      ASSERT_EQ(utime(file(i).c_str(), &times), 0);
    }
    {
      FileLogger sink;
      sink.enable();
      ASSERT_TRUE(sink.isEnabled()) << c.name;
    }
    for (int i = 0; i < 3; ++i) {
      off_t expect = i == c.start ? 512 : (c.mtimes[i] < 0 ? -1 : 3);
      EXPECT_EQ(fileSize(file(i)), expect) << c.name << ", index " << i;
    }
  }
}

TEST_F(FileLoggerTest, DisableThenEnableContinuesInTheSameFile) {
  FileLogger sink;
  sink.enable();
  log(sink, "before");
  sink.disable();
  EXPECT_FALSE(sink.isEnabled());
  sink.enable();
  EXPECT_TRUE(sink.isEnabled());
  log(sink, "after");
  VexaTest::RawLog raw = decodeRawLog(readAll(file(0)), testKeyPair().privatePem);
  EXPECT_TRUE(raw.complete);
  EXPECT_EQ(rawLines(raw), (std::vector<std::string>{expected("before"), expected("after")}));
  EXPECT_EQ(fileSize(file(1)), -1);
}

TEST_F(FileLoggerTest, StaysDisabledWithoutAUsableKeyOrFile) {
  struct Case {
    const char* name;
    std::string key;
    std::string base;
  } cases[] = {
      {"no key set", "", mBase},
      {"not a key", "garbage", mBase},
      {"directory missing", testKeyPair().publicPem, mDir.file("missing/vexad.log")},
  };
  for (const auto& c : cases) {
    VexaTest::setKeySetting(filePubKey, c.key);
    FileLogger::logFilePath = c.base.c_str();
    FileLogger sink;
    sink.enable();
    EXPECT_FALSE(sink.isEnabled()) << c.name;
    log(sink, "lost");
    EXPECT_EQ(fileSize(c.base + "0"), -1) << c.name;
  }
}

TEST_F(FileLoggerTest, LogMgrWritesEveryLineThroughTheLoggingThread) {
  LogMgr::setProcessName("/vendor/bin/vexad");
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(LOG_TYPE_FILE);
  for (int i = 0; i < 100; ++i) mgr->doLog(LOG_HIGH, "src/utils/Worker.cpp", 40, "line %d", i);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> got;
  while ((got = lines(0)).size() < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    const std::string& line = got[i];
    EXPECT_EQ(line.substr(0, 2), "H ");
    EXPECT_EQ(line.substr(line.find(" line ")), " line " + std::to_string(i) + " [Worker.cpp:40]\n");
  }
}

// flush returns only once the logging thread has written every line queued
// before it, so the file holds them all at once, in order.
TEST_F(FileLoggerTest, FlushReturnsOnceEveryQueuedLineIsInTheFile) {
  LogMgr::setProcessName("vexad");
  LogMgr* mgr = LogMgr::getInstance();
  EXPECT_TRUE(mgr->flush());  // no logging thread yet: nothing to wait for
  mgr->enableLog(LOG_TYPE_FILE);
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i) mgr->doLog(LOG_HIGH, "f", 1, "line %d", i);
  ASSERT_TRUE(mgr->flush());
  std::vector<std::string> got = lines(0);
  ASSERT_EQ(got.size(), static_cast<size_t>(kLines));
  EXPECT_NE(got.back().find(" line 1999 "), std::string::npos) << got.back();
}

// The file type is only enabled in the daemon itself and with rotation
// settings that allow a file; otherwise nothing is created.
TEST_F(FileLoggerTest, FileTypeIsEnabledOnlyInTheDaemonWithFilesAllowed) {
  struct Case {
    const char* process;
    uint8_t files;
    uint32_t size;
    bool enabled;
  } cases[] = {
      {"/vendor/bin/netclient", 3, 1 << 20, false},
      {"vexad", 0, 1 << 20, false},
      {"vexad", 3, 0, false},
      {"/vendor/bin/vexad", 3, 1 << 20, true},
  };
  LogMgr* mgr = LogMgr::getInstance();
  for (const Case& c : cases) {
    LogMgr::setProcessName(c.process);
    LogMgr::numLogFiles = c.files;
    LogMgr::logFileSize = c.size;
    mgr->enableLog(LOG_TYPE_FILE);
    EXPECT_EQ(access(file(0).c_str(), F_OK) == 0, c.enabled) << c.process << " " << int{c.files} << " " << c.size;
  }
}

// The logging thread is held inside a write to a FIFO nobody reads, so the
// 5000-line queue fills: further lines reach standard output but not the
// file, and nothing is reported about them.
TEST_F(FileLoggerTest, FullLoggingQueueDropsLinesForTheFileOnly) {
  LogMgr::numLogFiles = 1;
  ASSERT_EQ(mkfifo(file(0).c_str(), 0600), 0);
  int reader = open(file(0).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETPIPE_SZ, 4096);

  constexpr int kLines = 7000;
  std::vector<std::string> printed;
  std::string drained;
  {
    VexaTest::FdCapture out(STDOUT_FILENO);
    LogMgr::setProcessName("vexad");
    LogMgr* mgr = LogMgr::getInstance();
    mgr->enableLog(LOG_TYPE_IO);
    mgr->enableLog(LOG_TYPE_FILE);
    for (int i = 0; i < kLines; ++i) mgr->doLog(LOG_LOW, "f", 1, "line %d", i);
    printed = VexaTest::loggedMessages(out);
    // Drain until the logging thread has had nothing more to write for a
    // while (generous: sanitizer builds on a loaded machine are slow).
    char buf[65536];
    pollfd pfd{reader, POLLIN, 0};
    while (poll(&pfd, 1, 5000) > 0) {
      ssize_t n = read(reader, buf, sizeof(buf));
      if (n > 0) drained.append(buf, static_cast<size_t>(n));
    }
  }
  close(reader);

  ASSERT_EQ(printed.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(printed.back(), "L line " + std::to_string(kLines - 1) + " @f");
  VexaTest::RawLog raw = decodeRawLog(drained, testKeyPair().privatePem);
  EXPECT_TRUE(raw.complete);
  std::vector<std::string> written = rawLines(raw);
  EXPECT_GE(written.size(), 5000u);
  EXPECT_LT(written.size(), static_cast<size_t>(kLines));
  for (size_t i = 0; i < written.size(); ++i) {
    ASSERT_NE(written[i].find(" line " + std::to_string(i) + " [f:1]\n"), std::string::npos) << written[i];
  }
}
