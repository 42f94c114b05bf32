// The encrypted rotating file sink on real files: the byte layout (checked
// with an independent decoder), rotation, the start index, permissions,
// resuming after disable, and the file sink behind the log manager with a
// full logging queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "ChildExit.h"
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

void setMtime(const std::string& path, timespec mtime) {
  const timespec times[2] = {mtime, mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// "t=<thread> n=<index>" of a line, or false for any other line.
bool threadAndIndex(const std::string& line, int* thread, int* index) {
  size_t at = line.find(" t=");
  return at != std::string::npos && sscanf(line.c_str() + at, " t=%d n=%d", thread, index) == 2;
}

// Checks that lines hold only "t=<thread> n=<index>" lines of threads
// 0..threads-1 and indices 0..perThread-1 (besides " end " markers), each
// at most once and in each thread's order. Returns how many there are.
size_t checkThreadLines(const std::vector<std::string>& lines, int threads, int perThread) {
  std::map<int, int> last;
  size_t count = 0;
  for (const std::string& line : lines) {
    int t = -1;
    int n = -1;
    if (!threadAndIndex(line, &t, &n)) {
      EXPECT_NE(line.find(" end "), std::string::npos) << "not a logged line: " << line;
      continue;
    }
    EXPECT_TRUE(t >= 0 && t < threads && n >= 0 && n < perThread) << line;
    auto it = last.find(t);
    if (it != last.end()) {
      EXPECT_GT(n, it->second) << "out of order or twice: " << line;
    }
    last[t] = n;
    ++count;
  }
  return count;
}

// The reading end of a FIFO that stands in for log file 0: the logging
// thread stalls in a write while nobody reads, and the test sees each
// record as it comes.
class FifoLog {
 public:
  FifoLog(const std::string& path, int pipeSize) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    mFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(mFd, 0);
    if (pipeSize > 0) fcntl(mFd, F_SETPIPE_SZ, pipeSize);
  }
  ~FifoLog() { close(mFd); }
  FifoLog(const FifoLog&) = delete;
  FifoLog& operator=(const FifoLog&) = delete;

  // Reads until nothing more came for the given time.
  void read(std::chrono::milliseconds quiet) {
    char buf[65536];
    pollfd pfd{mFd, POLLIN, 0};
    while (poll(&pfd, 1, static_cast<int>(quiet.count())) > 0) {
      ssize_t n = ::read(mFd, buf, sizeof(buf));
      if (n > 0) mBytes.append(buf, static_cast<size_t>(n));
      if (n == 0) break;  // no writer any more
    }
  }
  // Logs "end <k>" markers until one has come out of the FIFO: the lines
  // logged before it have then come out too. The decoded log so far.
  VexaTest::RawLog readToMarker(LogMgr* mgr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    VexaTest::RawLog raw;
    for (int k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
      mgr->doLog(LOG_LOW, "f", 1, "end %d", k);
      read(std::chrono::milliseconds(100));
      raw = VexaTest::decodeRawLog(mBytes, testKeyPair().privatePem);
      if (!raw.records.empty() && raw.records.back().line.find(" end ") != std::string::npos) break;
    }
    return raw;
  }

 private:
  int mFd;
  std::string mBytes;
};

// Runs log_load with args and waits for it up to 60 s (killing it after
// that). Its wait status, or -1 when it had to be killed.
int runLogLoad(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string bin = VEXA_LOG_LOAD_BIN;
  argv.push_back(&bin[0]);
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  return VexaTest::waitChildExit(pid, std::chrono::seconds(60));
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
  constexpr timespec kMissing{-1, 0};
  struct Case {
    const char* name;
    std::vector<timespec> mtimes;  // per index
    int start;
  } cases[] = {
      {"fresh directory", {kMissing, kMissing, kMissing}, 0},
      {"first missing index", {{100, 0}, {300, 0}, kMissing}, 2},
      {"after the newest", {{100, 0}, {300, 0}, {200, 0}}, 2},
      {"newest is last: wrap", {{100, 0}, {200, 0}, {300, 0}}, 0},
      {"same second, newest by nanoseconds", {{300, 100}, {300, 300}, {300, 200}}, 2},
      {"equal times: the later in rotation order is newest", {{300, 0}, {300, 0}, {100, 0}}, 2},
      {"equal times across the wrap", {{300, 0}, {100, 0}, {300, 0}}, 1},
      {"no positive time", {{0, 0}, {0, 0}, {0, 0}}, 0},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 3; ++i) {
      unlink(file(i).c_str());
      if (c.mtimes[i].tv_sec < 0) continue;
      VexaTest::writeAll(file(i), "old");
      setMtime(file(i), c.mtimes[i]);
    }
    {
      FileLogger sink;
      sink.enable();
      ASSERT_TRUE(sink.isEnabled()) << c.name;
    }
    for (int i = 0; i < 3; ++i) {
      off_t expect = i == c.start ? 512 : (c.mtimes[i].tv_sec < 0 ? -1 : 3);
      EXPECT_EQ(fileSize(file(i)), expect) << c.name << ", index " << i;
    }
  }
}

// The rotation wrapped within one tick of the file system's clock, so all
// files carry the same time; the file being written when the process
// ended (the one below the size limit) must survive the restart.
TEST_F(FileLoggerTest, RestartAfterAWrapWithinOneClockTickKeepsTheNewestFile) {
  LogMgr::numLogFiles = 4;
  LogMgr::logFileSize = 550;  // every record ends a file
  {
    FileLogger sink;
    sink.enable();
    for (int i = 1; i <= 6; ++i) log(sink, "record " + std::to_string(i));
  }
  // Records 5 and 6 are in files 0 and 1; file 2 was just opened.
  ASSERT_EQ(lines(1), std::vector<std::string>{expected("record 6")});
  ASSERT_EQ(fileSize(file(2)), 512);
  for (int i = 0; i < 4; ++i) setMtime(file(i), {1000, 0});

  FileLogger restarted;
  restarted.enable();
  EXPECT_EQ(lines(0), std::vector<std::string>{expected("record 5")});
  EXPECT_EQ(lines(1), std::vector<std::string>{expected("record 6")});
  EXPECT_EQ(fileSize(file(2)), 512);
  EXPECT_EQ(fileSize(file(3)), 512);  // the oldest, record 4, gave way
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
  LogMgr::numLogFiles = 1;
  FifoLog fifo(file(0), 0);
  LogMgr::setProcessName("/vendor/bin/vexad");
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(LOG_TYPE_FILE);
  for (int i = 0; i < 100; ++i) mgr->doLog(LOG_HIGH, "src/utils/Worker.cpp", 40, "line %d", i);
  std::vector<std::string> got = rawLines(fifo.readToMarker(mgr));
  ASSERT_GE(got.size(), 101u);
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

// Checks lines written to a stalled file while kLines "line <i>" lines were
// logged: only logged lines, in order, each at most once; all that the
// full queue held and what the stalled writer had taken, but not all (the
// pipe and the writer's buffer hold far fewer than the lines dropped).
void checkStalledFileLines(const std::vector<std::string>& written, int logged) {
  int previous = -1;
  size_t count = 0;
  for (const std::string& line : written) {
    int index = -1;
    if (sscanf(line.c_str() + line.find(' ', 15), " line %d [f:1]", &index) != 1) {
      EXPECT_NE(line.find(" end "), std::string::npos) << line;
      continue;
    }
    EXPECT_GT(index, previous) << line;
    EXPECT_LT(index, logged) << line;
    previous = index;
    ++count;
  }
  EXPECT_GE(count, static_cast<size_t>(LogMgr::queueLimit));
  EXPECT_LT(count, static_cast<size_t>(logged));
}

// The logging thread is held inside a write to a FIFO nobody reads, so the
// 5000-line queue fills: further lines reach standard output but not the
// file, and nothing is reported about them.
TEST_F(FileLoggerTest, FullLoggingQueueDropsLinesForTheFileOnly) {
  LogMgr::numLogFiles = 1;
  FifoLog fifo(file(0), 4096);
  constexpr int kLines = 7000;
  std::vector<std::string> printed;
  VexaTest::RawLog raw;
  {
    VexaTest::FdCapture out(STDOUT_FILENO);
    LogMgr::setProcessName("vexad");
    LogMgr* mgr = LogMgr::getInstance();
    mgr->enableLog(LOG_TYPE_IO);
    mgr->enableLog(LOG_TYPE_FILE);
    for (int i = 0; i < kLines; ++i) mgr->doLog(LOG_LOW, "f", 1, "line %d", i);
    raw = fifo.readToMarker(mgr);
    printed = VexaTest::loggedMessages(out);
  }

  ASSERT_GE(printed.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(printed[i], "L line " + std::to_string(i) + " @f");
  EXPECT_TRUE(raw.complete);
  checkStalledFileLines(rawLines(raw), kLines);
}

// With the file as the only sink, a full queue drops lines in the same way
// (the caller returns at once), and the lines it took are whole.
TEST_F(FileLoggerTest, FullLoggingQueueDropsLinesWhenTheFileIsTheOnlySink) {
  LogMgr::numLogFiles = 1;
  FifoLog fifo(file(0), 4096);
  constexpr int kLines = 7000;
  LogMgr::setProcessName("vexad");
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(LOG_TYPE_FILE);
  for (int i = 0; i < kLines; ++i) mgr->doLog(LOG_LOW, "f", 1, "line %d", i);
  VexaTest::RawLog raw = fifo.readToMarker(mgr);
  EXPECT_TRUE(raw.complete);
  checkStalledFileLines(rawLines(raw), kLines);
}

// A line whose format fails is dropped, and leaves no record: the lines
// around it are written as they were logged.
TEST_F(FileLoggerTest, LineThatCannotBeFormattedLeavesNoRecord) {
  // In the C locale this wide character has no multibyte form.
  setlocale(LC_CTYPE, "C");
  LogMgr::setProcessName("vexad");
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(LOG_TYPE_FILE);
  mgr->doLog(LOG_HIGH, "f", 1, "before");
  mgr->doLog(LOG_HIGH, "f", 1, "wide %ls", L"\x100");
  mgr->doLog(LOG_HIGH, "f", 1, "after");
  ASSERT_TRUE(mgr->flush());
  std::vector<std::string> got = lines(0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" before [f:1]"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(" after [f:1]"), std::string::npos) << got[1];
}

// Many threads log at once while the file is read as it is written: the
// file gets only their lines, each at most once and in each thread's
// order, and at least what the queue holds.
TEST_F(FileLoggerTest, ManyProducersGetOnlyTheirLinesInTheirOrderIntoTheFile) {
  LogMgr::numLogFiles = 1;
  LogMgr::logFileSize = 1u << 30;
  FifoLog fifo(file(0), 0);
  constexpr int kThreads = 64;
  constexpr int kLines = 300;
  LogMgr::setProcessName("vexad");
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(LOG_TYPE_FILE);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([mgr, t] {
      for (int i = 0; i < kLines; ++i) mgr->doLog(LOG_HIGH, "src/Worker", 7, "t=%d n=%d", t, i);
    });
  }
  // Read while they log, so that the writer does not stall for long.
  for (int round = 0; round < 50; ++round) fifo.read(std::chrono::milliseconds(10));
  for (auto& th : threads) th.join();
  VexaTest::RawLog raw = fifo.readToMarker(mgr);
  EXPECT_TRUE(raw.complete);
  size_t count = checkThreadLines(rawLines(raw), kThreads, kLines);
  EXPECT_GE(count, static_cast<size_t>(LogMgr::queueLimit));
}

// A process that returns from main (or calls exit) right after logging,
// with lines still queued for the file, ends normally and its lines are
// all in the file.
TEST_F(FileLoggerTest, LinesQueuedAtExitReachTheFile) {
  const std::string key = mDir.file("file_key.pem");
  VexaTest::writeAll(key, testKeyPair().publicPem);
  for (const char* end : {"return", "exit"}) {
    const std::string base = mDir.file(std::string("exit_") + end + ".log");
    int status = runLogLoad({"-k", key, "-b", base, "-t", "4", "-n", "500", "-e", end});
    ASSERT_TRUE(WIFEXITED(status)) << end << ": wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << end;
    VexaTest::RawLog raw = decodeRawLog(readAll(base + "0"), testKeyPair().privatePem);
    EXPECT_TRUE(raw.complete) << end;
    EXPECT_EQ(checkThreadLines(rawLines(raw), 4, 500), 2000u) << end;
  }
}

// The file stands still (a FIFO nobody reads): exit gives up on the queued
// lines after its limit instead of waiting for ever, and ends normally.
TEST_F(FileLoggerTest, ExitWithTheFileStalledEndsAfterItsLimit) {
  const std::string key = mDir.file("file_key.pem");
  VexaTest::writeAll(key, testKeyPair().publicPem);
  const std::string base = mDir.file("stalled.log");
  ASSERT_EQ(mkfifo((base + "0").c_str(), 0600), 0);
  int status = runLogLoad({"-k", key, "-b", base, "-f", "1", "-t", "2", "-n", "2000", "-p", "200"});
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A small file system that fills up, in a mount namespace of the test's
// own: a record is either whole in the file or not there, the lines that
// could not be written are counted, and once there is room again the file
// goes on, readable to its end.
TEST_F(FileLoggerTest, FullDiskLeavesOnlyWholeRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  ASSERT_EQ(unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const std::string disk = mDir.file("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string filler = disk + "/filler";
  VexaTest::writeAll(filler, std::string(16384, 'f'));
  const std::string base = disk + "/vexad.log";
  FileLogger::logFilePath = base.c_str();

  FileLogger sink;
  sink.enable();
  ASSERT_TRUE(sink.isEnabled());
  std::vector<std::string> logged;
  auto logOne = [&](const std::string& msg) {
    log(sink, msg);
    logged.push_back(expected(msg));
  };
  for (int i = 0; sink.droppedLines() == 0 && i < 10000; ++i) logOne("line " + std::to_string(i) + std::string(50, 'p'));
  ASSERT_GT(sink.droppedLines(), 0u);
  for (int i = 0; i < 20; ++i) logOne("while full " + std::to_string(i));

  VexaTest::RawLog raw = decodeRawLog(readAll(base + "0"), testKeyPair().privatePem);
  EXPECT_TRUE(raw.complete);
  std::vector<std::string> written = rawLines(raw);
  EXPECT_EQ(written.size() + sink.droppedLines(), logged.size());
  size_t next = 0;  // written is logged with some lines left out
  for (const std::string& line : written) {
    while (next < logged.size() && logged[next] != line) ++next;
    ASSERT_LT(next++, logged.size()) << "not logged, or out of order: " << line;
  }

  ASSERT_EQ(unlink(filler.c_str()), 0);
  log(sink, "room again");
  raw = decodeRawLog(readAll(base + "0"), testKeyPair().privatePem);
  EXPECT_TRUE(raw.complete);
  ASSERT_FALSE(raw.records.empty());
  EXPECT_EQ(raw.records.back().line, expected("room again"));
}
