/*
 * Calls the log sinks directly, mostly without the manager in front, and reads what they leave on
 * standard output, standard error and the diagnostic channel. Thread id, line number and usually
 * the timestamp are passed in, so whole lines can be compared exactly. FdCapture and StdoutTo
 * redirect descriptors of the whole process, so a sink is called while one of them is alive and
 * the results are read from the other end. The harder cases log from a child that is killed, from
 * many threads into a small pipe, into a descriptor that refuses the write, and after a failed
 * attach.
 */
#include "vexa/Logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "ChildExit.h"
#include "TempDir.h"
#include "vexa/LogMgr.h"

using namespace Vexa;
using VexaTest::FdCapture;

namespace {

// Everything fd gives until end of file.
std::string readToEnd(int fd) {
  std::string text;
  char buf[65536];
  ssize_t n;
  // An interrupted read goes round again without adding anything; any other error ends the loop
  // like end of file, with the text read so far.
  while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Points descriptor 1 at fd for the object's lifetime.
class StdoutTo {
 public:
  // The old descriptor 1 is duplicated before dup2 replaces it. Descriptor 1 then refers to the
  // target by itself, so the caller may close fd while the object lives.
  explicit StdoutTo(int fd) : mSaved(dup(STDOUT_FILENO)) { dup2(fd, STDOUT_FILENO); }
  ~StdoutTo() {
    // Putting the old output back also closes descriptor 1's reference to the target, and it works
    // even if the test has closed descriptor 1 meanwhile.
    dup2(mSaved, STDOUT_FILENO);
    close(mSaved);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;

 private:
  int mSaved;
};

}  // namespace

TEST(IOLoggerTest, PrintsTheGivenTimestampPaddedToTwelve) {
  FdCapture out(STDOUT_FILENO);
  // The sink is never enabled here, yet it writes: doLog itself does not look at the enabled
  // state.
  IOLogger sink;
  sink.doLog(LOG_LOW, "link up", "Netlink", 88, 1834, "07:05:09.042");
  // "12:34" has five characters, so seven spaces of padding join the separator after the letter.
  sink.doLog(LOG_ERROR, "short", "F", 1, 7, "12:34");
  sink.doLog(static_cast<log_level>(5), "ignored", "F", 1, 7, "12:34");
  sink.doLog(static_cast<log_level>(-1), "ignored", "F", 1, 7, "12:34");
  EXPECT_EQ(out.text(), "L 07:05:09.042 1834 link up [Netlink:88]\nE        12:34 7 short [F:1]\n");
}

TEST(IOLoggerTest, PrintsEveryCountOfDigitsInTidAndLine) {
  FdCapture out(STDOUT_FILENO);
  IOLogger sink;
  const struct {
    int tid;
    unsigned int line;
  } cases[] = {{0, 9}, {10, 99}, {100000, 999999999}, {-1, 1000000000}, {2147483647, 4294967295u}};
  std::string expected;
  for (const auto& c : cases) {
    sink.doLog(LOG_LOW, "m", "F", c.line, c.tid, "07:05:09.042");
    expected += "L 07:05:09.042 " + std::to_string(static_cast<unsigned int>(c.tid)) + " m [F:" +
                std::to_string(c.line) + "]\n";
  }
  EXPECT_EQ(out.text(), expected);
}

TEST(IOLoggerTest, ReadsTheClockWithoutATimestamp) {
  FdCapture out(STDOUT_FILENO);
  IOLogger sink;
  sink.doLog(LOG_MEDIUM, "now", "F", 2, 3, nullptr);
  EXPECT_TRUE(std::regex_match(out.text(), std::regex(R"(M \d\d:\d\d:\d\d\.\d\d\d 3 now \[F:2\]\n)"))) << out.text();
}

// A process killed right after it logged (a daemon under kill -9) has left
// every line on its standard output, be that a pipe to a supervisor or a
// file: nothing waits in a buffer of the process.
TEST(IOLoggerTest, EveryLineIsOnTheDescriptorBeforeDoLogReturns) {
  VexaTest::TempDir dir;
  for (bool toPipe : {true, false}) {
    SCOPED_TRACE(toPipe ? "pipe" : "file");
    int readFd = -1;
    int writeFd = -1;
    if (toPipe) {
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      readFd = fds[0];
      writeFd = fds[1];
    } else {
      const std::string path = dir.file("stdout.log");
      // Opened before the read side, because O_CREAT here is what makes the file exist.
      writeFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      readFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(writeFd, 0);
      ASSERT_GE(readFd, 0);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(writeFd, STDOUT_FILENO);
      LogMgr* mgr = LogMgr::getInstance();
      mgr->enableLog(LOG_TYPE_IO);
      for (int i = 0; i < 3; ++i) mgr->doLog(LOG_HIGH, "src/daemon.cpp", 10, "line %d", i);
      // SIGKILL cannot be caught and runs no exit handlers, so no buffered output gets flushed;
      // what the parent reads was written by the time doLog returned.
      raise(SIGKILL);
      // Keeps the child from running on into the parent's part of the test should raise return.
      _exit(1);
    }
    // While the parent held its own write end, readToEnd would never see the end of the pipe.
    close(writeFd);
    int status = VexaTest::waitChildExit(pid, std::chrono::seconds(20));
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::string text = readToEnd(readFd);
    close(readFd);
    std::regex line(R"(H \d\d:\d\d:\d\d\.\d\d\d \d+ line (\d) \[daemon.cpp:10\]\n)");
    std::vector<std::string> got;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) got.push_back((*it)[1]);
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"})) << text;
  }
}

// Many threads log into a small pipe that a thread drains: every line
// comes out whole, once, and in its thread's order.
TEST(IOLoggerTest, ThreadsWritingToAPipeNeverSplitOrMixLines) {
  constexpr int kThreads = 16;
  constexpr int kLines = 1000;
  // Lengths run from 1 to 300 and can be computed again from t and n: t = 2, n = 250 gives 1 + 324
  // % 300 = 25. A piece of another line would thus show as a wrong length.
  auto padding = [](int t, int n) { return std::string(1 + (t * 37 + n) % 300, 'p'); };
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);  // writers wait for the reader often
  std::string text;
  // The reader has to run before the writers start, as they soon fill the pipe and then block
  // until it is drained.
  std::thread drain([&] { text = readToEnd(fds[0]); });
  {
    StdoutTo toPipe(fds[1]);
    // Leaves descriptor 1 as the last write end, so that restoring it at the end of the block ends
    // the drain.
    close(fds[1]);
    IOLogger sink;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&sink, &padding, t] {
        for (int n = 0; n < kLines; ++n) {
          std::string msg = "t=" + std::to_string(t) + " n=" + std::to_string(n) + " " + padding(t, n);
          sink.doLog(LOG_HIGH, msg.c_str(), "F", 1, t, "07:05:09.042");
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // the pipe's last writer is gone: the drain sees its end
  // The drain thread appends to text, so text may be read here only after the join.
  drain.join();
  close(fds[0]);

  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  int count = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "no newline after offset " << start;
    std::string line = text.substr(start, end - start);
    start = end + 1;
    int t = -1;
    int n = -1;
    int used = 0;
    // %n stores where the padding starts and is not counted in the result, which is why two
    // conversions are expected.
    ASSERT_EQ(sscanf(line.c_str(), "H 07:05:09.042 %*u t=%d n=%d %n", &t, &n, &used), 2) << line;
    // Must hold before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[t]++) << line;
    EXPECT_EQ(line.substr(static_cast<size_t>(used)), padding(t, n) + " [F:1]") << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A line that the descriptor refuses is counted: a closed descriptor, a
// full pipe that does not block.
TEST(IOLoggerTest, LineTheDescriptorRefusesIsCounted) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "full non-blocking pipe");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string fill(4096, 'f');
    // Writes until the pipe takes no more; being non-blocking, it then returns an error instead of
    // waiting.
    while (write(fds[1], fill.data(), fill.size()) > 0) {
    }
    IOLogger sink;
    // The count belongs to the class and not to this sink, so the difference is checked.
    uint64_t before = IOLogger::lostLines();
    {
      StdoutTo toPipe(fds[1]);
      // StdoutTo has already saved the real output, and its destructor brings it back after this
      // close.
      if (closed) close(STDOUT_FILENO);
      sink.doLog(LOG_HIGH, "lost", "F", 1, 1, nullptr);
    }
    EXPECT_EQ(IOLogger::lostLines(), before + 1);
    close(fds[0]);
    close(fds[1]);
  }
}

// A line longer than one write a pipe keeps whole is cut, its newline kept.
TEST(IOLoggerTest, LineLongerThanAPipeWriteIsCutToIt) {
  FdCapture out(STDOUT_FILENO);
  IOLogger sink;
  sink.doLog(LOG_LOW, std::string(5000, 'x').c_str(), "F", 1, 7, "07:05:09.042");
  std::string text = out.text();
  ASSERT_EQ(text.size(), IOLogger::kMaxLineLen - 1);
  // The first 17 characters are level, time and thread id with their spaces, then the message
  // begins. The cut falls inside the message, so file and line are lost with its end.
  EXPECT_EQ(text.substr(0, 20), "L 07:05:09.042 7 xxx");
  EXPECT_EQ(text.substr(text.size() - 2), "x\n");
}

TEST(AdbLoggerTest, WritesLevelsOneToFourWithTheirPriorities) {
  FdCapture err(STDERR_FILENO);
  AdbLogger sink;
  // Runs one past both ends. Level 0 writes nothing either, like -1 and 5. The line number is
  // level + 10, so [File:13] belongs to level 3.
  for (int level = -1; level <= 5; ++level) {
    sink.doLog(static_cast<log_level>(level), "msg", "File", static_cast<unsigned>(level + 10), 42, nullptr);
  }
  // Debug 3, info 4, info 4, error 6.
  EXPECT_EQ(err.lines(), (std::vector<std::string>{"D/VEXA: (42) msg [File:11]", "I/VEXA: (42) msg [File:12]",
                                                   "I/VEXA: (42) msg [File:13]", "E/VEXA: (42) msg [File:14]"}));
}

TEST(LoggerTest, SinksStartDisabledAndFlip) {
  IOLogger io;
  AdbLogger adb;
  // Goes through the base pointer, so both sinks are held to the same interface: off at first,
  // switched by enable and disable, no logging thread asked for.
  for (Logger* sink : std::initializer_list<Logger*>{&io, &adb}) {
    EXPECT_FALSE(sink->isEnabled());
    EXPECT_FALSE(sink->useLoggingThread());
    sink->enable();
    EXPECT_TRUE(sink->isEnabled());
    sink->disable();
    EXPECT_FALSE(sink->isEnabled());
  }
}

TEST(DiagLoggerTest, MaskPerLevelAndTheTimestampIsNotUsed) {
  VexaTest::DiagListener diag;
  DiagLogger sink;
  sink.enable();
  ASSERT_TRUE(sink.isEnabled());
  const unsigned masks[] = {1, 1, 2, 4, 8};
  for (int level = 0; level <= 4; ++level) {
    // A timestamp is passed, yet the expected text starts with the thread id.
    sink.doLog(static_cast<log_level>(level), "text", "File", 9, 77, "07:05:09.042");
    auto msg = diag.next();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->mask, masks[level]) << level;
    EXPECT_EQ(msg->ssid, 65u);
    EXPECT_EQ(msg->text, "77 text [File:9]");
  }
  sink.doLog(static_cast<log_level>(5), "text", "File", 9, 77, nullptr);
  sink.doLog(static_cast<log_level>(-1), "text", "File", 9, 77, nullptr);
  // Covers both calls above with one wait: a message from either would arrive within it and fail
  // the test.
  EXPECT_FALSE(diag.next(std::chrono::milliseconds(200)));
}

TEST(DiagLoggerTest, FailedAttachLeavesItDisabledAndALaterEnableRetries) {
  // An address that cannot be a socket address makes the attach fail.
  setenv("VEXA_TRACECHAN_ADDR", std::string(200, 'a').c_str(), 1);
  DiagLogger sink;
  sink.enable();
  // enable() reports no failure by itself; a caller learns of it from isEnabled().
  EXPECT_FALSE(sink.isEnabled());

  VexaTest::DiagListener diag;  // points the setting at a working address
  sink.enable();
  EXPECT_TRUE(sink.isEnabled());
  sink.disable();
  EXPECT_FALSE(sink.isEnabled());
  // Enables once more after a disable, so the message below also shows that the sink delivers
  // after being switched off and on.
  sink.enable();
  sink.doLog(LOG_HIGH, "after retry", "F", 1, 1, nullptr);
  auto msg = diag.next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->text, "1 after retry [F:1]");
}
