/*
 * Logs through the process-wide manager and checks what reaches its sinks: the text on standard
 * output, which the fixture captures, and in some tests the messages a diagnostic listener
 * receives. The fixture turns the standard-output sink on before a test and turns all sinks off
 * after it, so a test enables any further sink itself. Output lines are taken apart by parseIoLine
 * and compared field by field, or compared as raw text where a message holds a newline or a line
 * is cut. The settings tests at the end need no capture: they call the static setters and
 * getTimestamp and look at the results.
 */
#include "vexa/LogMgr.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <thread>

#include "Capture.h"

using namespace Vexa;
using VexaTest::FdCapture;
using VexaTest::parseIoLine;

namespace {

class LogMgrTest : public ::testing::Test {
 protected:
  // mOut is a member, so it already holds standard output when SetUp runs, and it is destroyed
  // after TearDown has turned the sinks off.
  void SetUp() override { mgr()->enableLog(LOG_TYPE_IO); }
  void TearDown() override { mgr()->disableLog(LOG_TYPE_ALL); }
  static LogMgr* mgr() { return LogMgr::getInstance(); }

  // Messages of the captured standard-output lines.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& l : mOut.lines()) {
      auto parsed = parseIoLine(l);
      // A malformed line fails the test but is left out of the result, so the caller's comparison
      // still runs and shows the remaining messages. Reading does not use the capture up:
      // ThresholdAndLevelRange calls lines() again after messages().
      EXPECT_TRUE(parsed) << "malformed line: " << l;
      if (parsed) out.push_back(parsed->message);
    }
    return out;
  }

  FdCapture mOut{STDOUT_FILENO};
};

}  // namespace

TEST_F(LogMgrTest, LineFormatCarriesLetterTimeTidFileAndLine) {
  mgr()->doLog(LOG_HIGH, "src/utils/Netlink", 88, "link %s", "up");
  auto lines = mOut.lines();
  ASSERT_EQ(lines.size(), 1u);
  auto line = parseIoLine(lines[0]);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->letter, 'H');
  EXPECT_TRUE(std::regex_match(line->time, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)"))) << line->time;
  // doLog runs on the test's own thread here, so the id it prints must be the one the kernel gives
  // this thread.
  EXPECT_EQ(line->tid, static_cast<unsigned>(syscall(SYS_gettid)));
  EXPECT_EQ(line->message, "link up");
  EXPECT_EQ(line->file, "Netlink");
  EXPECT_EQ(line->line, 88u);
}

namespace {
// The local time of day of tv in milliseconds.
long msOfDay(const timeval& tv) {
  time_t seconds = tv.tv_sec;
  tm local;
  localtime_r(&seconds, &local);
  // The division drops part milliseconds, as the log's own timestamps do: 01:02:03 with 4999
  // microseconds gives ((60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
  return ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 1000 + tv.tv_usec / 1000;
}

// Returns once the clock has moved into the millisecond after the one of tv.
void waitForNextMillisecond(const timeval& tv) {
  timeval now;
  do {
    gettimeofday(&now, nullptr);
  } while (now.tv_sec == tv.tv_sec && now.tv_usec / 1000 == tv.tv_usec / 1000);
}
}  // namespace

// A thread's lines within one millisecond share the start of the line, kept
// per thread; each line must still show its own level and a time between
// the clock reads before and after it, through a change of second.
TEST_F(LogMgrTest, EachLineShowsItsLevelAndTheTimeItWasLoggedAt) {
  struct Logged {
    char letter;
    long from, to;  // msOfDay before and after the call
  };
  // LOG_HIGH comes again after LOG_ERROR, so a level used a moment ago must show its own letter
  // once more and not that of the line before.
  const std::pair<log_level, char> levels[] = {{LOG_LOW, 'L'}, {LOG_HIGH, 'H'}, {LOG_ERROR, 'E'}, {LOG_HIGH, 'H'}};
  std::vector<Logged> logged;
  timeval start;
  gettimeofday(&start, nullptr);
  timeval now = start;
  // A round's lines mostly share one millisecond; each round starts in a
  // new one, and the rounds go on 20 past the next second.
  int roundsLeft = 20;
  for (int round = 0; roundsLeft > 0; ++round) {
    // The countdown stands still until the last clock read of an earlier round lies in another
    // second than start. A start at .400 thus gives up to some 600 rounds before the change, then
    // 20 counted ones; the round that brings the count to 0 still logs.
    if (now.tv_sec != start.tv_sec) --roundsLeft;
    for (const auto& [level, letter] : levels) {
      timeval before;
      // The two clock reads enclose the call, so the time printed on the line has to lie between
      // them, ends included.
      gettimeofday(&before, nullptr);
      mgr()->doLog(level, "src/clock", 7, "round %d", round);
      gettimeofday(&now, nullptr);
      logged.push_back({letter, msOfDay(before), msOfDay(now)});
    }
    waitForNextMillisecond(now);
  }
  auto lines = mOut.lines();
  // Line i is compared with entry i below, which needs equal counts; a single thread logs, so both
  // are in call order.
  ASSERT_EQ(lines.size(), logged.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto line = parseIoLine(lines[i]);
    ASSERT_TRUE(line) << lines[i];
    EXPECT_EQ(line->letter, logged[i].letter) << lines[i];
    int h, m, sec, ms;
    ASSERT_EQ(sscanf(line->time.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms), 4) << lines[i];
    long stamp = ((h * 60L + m) * 60 + sec) * 1000 + ms;
    // A call that starts at 23:59:59.999 and ends at 00:00:00.000 has from 86399999 and to 0, a
    // range no stamp can lie in. The letter has been checked by then.
    if (logged[i].from > logged[i].to) continue;  // across midnight
    EXPECT_GE(stamp, logged[i].from) << lines[i];
    // Stops at the first late stamp, since one stale time could otherwise fail a long run of
    // lines.
    ASSERT_LE(stamp, logged[i].to) << lines[i];
  }
}

TEST_F(LogMgrTest, ThresholdAndLevelRange) {
  // isLoggable needs both a level at or above the threshold and an enabled sink. The default
  // threshold hides LOG_VERBOSE and lets LOG_LOW through.
  EXPECT_FALSE(mgr()->isLoggable(LOG_VERBOSE));
  EXPECT_TRUE(mgr()->isLoggable(LOG_LOW));
  mgr()->disableLog(LOG_TYPE_IO);
  EXPECT_FALSE(mgr()->isLoggable(LOG_LOW));  // no sink enabled
  mgr()->enableLog(LOG_TYPE_IO);
  mgr()->doLog(LOG_VERBOSE, "f", 1, "hidden by default");
  mgr()->doLog(LOG_LOW, "f", 1, "low");
  mgr()->setLogLevel(LOG_VERBOSE);
  mgr()->doLog(LOG_VERBOSE, "f", 1, "verbose");
  // 5 and -1 lie just outside the levels 0 to 4. With the threshold at its lowest, the threshold
  // cannot be what drops 5, so the range check must.
  mgr()->doLog(static_cast<log_level>(5), "f", 1, "five");
  mgr()->doLog(static_cast<log_level>(-1), "f", 1, "minus one");
  mgr()->setLogLevel(LOG_ERROR);
  mgr()->doLog(LOG_HIGH, "f", 1, "below error");
  mgr()->doLog(LOG_ERROR, "f", 1, "error");
  EXPECT_EQ(messages(), (std::vector<std::string>{"low", "verbose", "error"}));
  auto lines = mOut.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1][0], 'V');
  EXPECT_EQ(lines[2][0], 'E');
}

TEST_F(LogMgrTest, MessageIsCutAt511CharactersAndLosesOneTrailingNewline) {
  std::string long600(600, 'x');
  mgr()->doLog(LOG_LOW, "f", 1, "%s", long600.c_str());
  // One of the two newlines stays in the message, so this record covers two lines of output. That
  // is why the test searches the raw text instead of parsing lines.
  mgr()->doLog(LOG_LOW, "f", 1, "two newlines\n\n");
  mgr()->doLog(LOG_LOW, "f", 1, "one newline\n");
  // A message that is cut keeps its 511th character even when the text
  // beyond the cut ends in a newline.
  std::string cutBeforeNewline = std::string(511, 'y') + "\n";
  mgr()->doLog(LOG_LOW, "f", 1, "%s", cutBeforeNewline.c_str());
  std::string text = mOut.text();
  // The space before the run and the suffix after it pin its length to exactly 511; the next check
  // makes sure that no longer run exists anywhere.
  EXPECT_NE(text.find(" " + std::string(511, 'x') + " [f:1]\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string(512, 'x')), std::string::npos);
  EXPECT_NE(text.find(" two newlines\n [f:1]\n"), std::string::npos);
  EXPECT_NE(text.find(" one newline [f:1]\n"), std::string::npos);
  EXPECT_NE(text.find(" " + std::string(511, 'y') + " [f:1]\n"), std::string::npos);
}

TEST_F(LogMgrTest, FileNameIsCutAfterItsLastSlash) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {{"src/utils/Netlink", "Netlink"}, {"Netlink", "Netlink"}, {"src/", ""}, {"/abs/path.cpp", "path.cpp"}};
  for (const auto& c : cases) mgr()->doLog(LOG_LOW, c.given, 5, "m");
  auto lines = mOut.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto line = parseIoLine(lines[i]);
    ASSERT_TRUE(line) << lines[i];
    EXPECT_EQ(line->file, cases[i].shown) << cases[i].given;
  }
}

TEST_F(LogMgrTest, EnableAndDisableByType) {
  // The listener has to exist before the diagnostic sink is enabled, because enabling attaches to
  // the address the listener sets.
  VexaTest::DiagListener diag;
  mgr()->enableLog(LOG_TYPE_DIAG);
  mgr()->enableLog(LOG_TYPE_RESERVED);
  // Enables again what is already on. "both" must still arrive once: a second copy would show up
  // in messages() or in the wait for silence after "io only".
  mgr()->enableLog(LOG_TYPE_ALL);
  mgr()->doLog(LOG_LOW, "f", 1, "both");
  ASSERT_TRUE(diag.next());
  mgr()->disableLog(LOG_TYPE_DIAG);
  mgr()->doLog(LOG_LOW, "f", 1, "io only");
  // Absence can be shown by waiting alone, so this passes after 200 ms without a message.
  EXPECT_FALSE(diag.next(std::chrono::milliseconds(200)));
  mgr()->enableLog(LOG_TYPE_DIAG);
  mgr()->disableLog(LOG_TYPE_ALL);
  // Logged at the highest level, so that the disabled sinks, and not the threshold, are what keeps
  // it back.
  mgr()->doLog(LOG_ERROR, "f", 1, "nowhere");
  EXPECT_FALSE(diag.next(std::chrono::milliseconds(200)));
  EXPECT_EQ(messages(), (std::vector<std::string>{"both", "io only"}));
}

// The manager makes the standard-output line around the message it
// formats in place: another sink given the same line sees the message alone,
// and both end it where the arguments put a zero.
TEST_F(LogMgrTest, StandardOutputAndDiagnosticChannelGetTheSameMessage) {
  VexaTest::DiagListener diag;
  mgr()->enableLog(LOG_TYPE_DIAG);
  const std::string tid = std::to_string(syscall(SYS_gettid));
  const struct {
    const char* format;
    const char* arg;
    const char* shown;
  } cases[] = {{"link %s", "up", "link up"}, {"cut%s", "\n", "cut"}, {"%s", "", ""}};
  for (const auto& c : cases) {
    mgr()->doLog(LOG_LOW, "src/Netlink", 7, c.format, c.arg);
    auto msg = diag.next();
    ASSERT_TRUE(msg) << c.format;
    EXPECT_EQ(msg->text, tid + " " + c.shown + " [Netlink:7]");
  }
  // The formatted text is "zero", a zero byte, then "after"; what follows the zero byte must show
  // in neither sink.
  mgr()->doLog(LOG_LOW, "src/Netlink", 7, "zero%cafter", 0);
  auto msg = diag.next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->text, tid + " zero [Netlink:7]");
  EXPECT_EQ(messages(), (std::vector<std::string>{"link up", "cut", "", "zero"}));
}

// A line longer than one write a pipe keeps whole (a file name of thousands
// of characters) is cut to it, its newline kept, as the sink cuts it.
TEST_F(LogMgrTest, LineLongerThanAPipeWriteIsCutToIt) {
  const std::string file(5000, 'f');
  mgr()->doLog(LOG_LOW, file.c_str(), 1, "long");
  std::string text = mOut.text();
  ASSERT_EQ(text.size(), IOLogger::kMaxLineLen - 1);
  // The start of the line must be whole, down to the first characters of the file name. The cut
  // takes the end of that name together with the line number and closing bracket.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(^L \d\d:\d\d:\d\d\.\d\d\d \d+ long \[fff)"))) << text.substr(0, 40);
  EXPECT_EQ(text.substr(text.size() - 2), "f\n");
}

TEST_F(LogMgrTest, DiagnosticChannelGetsMaskSubsystemAndText) {
  VexaTest::DiagListener diag;
  mgr()->disableLog(LOG_TYPE_IO);
  mgr()->enableLog(LOG_TYPE_DIAG);
  // Level 0 is verbose and would be hidden by the default threshold, leaving diag.next() without a
  // message.
  mgr()->setLogLevel(LOG_VERBOSE);
  // Indexed by level: 0 and 1 share mask 1, then it doubles, so level 3 gives 4.
  const unsigned masks[] = {1, 1, 2, 4, 8};
  unsigned tid = static_cast<unsigned>(syscall(SYS_gettid));
  for (int level = 0; level <= 4; ++level) {
    mgr()->doLog(static_cast<log_level>(level), "src/ipc/Messenger", 10u + level, "level %d", level);
    auto msg = diag.next();
    ASSERT_TRUE(msg) << level;
    EXPECT_EQ(msg->mask, masks[level]);
    EXPECT_EQ(msg->ssid, 65u);
    EXPECT_EQ(msg->text, std::to_string(tid) + " level " + std::to_string(level) + " [Messenger:" +
                             std::to_string(10 + level) + "]");
  }
}

TEST_F(LogMgrTest, FileTypeFindsNoSinkOutsideTheDaemon) {
  // These settings are static and outlive the test; the settings tests below set their own values
  // before they read them.
  LogMgr::setProcessName("vexa");
  LogMgr::setNumLogFiles(3);
  LogMgr::setLogFileSize(1);
  mgr()->enableLog(LOG_TYPE_FILE);
  mgr()->doLog(LOG_LOW, "f", 1, "still written to standard output");
  EXPECT_EQ(messages(), std::vector<std::string>{"still written to standard output"});
}

TEST_F(LogMgrTest, ManyThreadsLoggingAtOnceKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The thread's index is passed as the line number, so the check below can tell from the line
      // field who wrote a line.
      for (int i = 0; i < kLines; ++i) mgr()->doLog(LOG_MEDIUM, "src/worker", t, "thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  std::map<int, unsigned> tids;
  int count = 0;
  for (const auto& l : mOut.lines()) {
    auto line = parseIoLine(l);
    ASSERT_TRUE(line) << l;
    int t = static_cast<int>(line->line);
    // Lines of different threads may interleave, but within one thread the numbers must rise by
    // one from 0.
    EXPECT_EQ(line->message, "thread " + std::to_string(t) + " line " + std::to_string(next[t]));
    ++next[t];
    // emplace keeps the first thread id seen for t; later lines of t are compared with that one.
    auto [it, fresh] = tids.emplace(t, line->tid);
    if (!fresh) {
      EXPECT_EQ(it->second, line->tid);
    }
    ++count;
  }
  // The order check cannot notice lines missing at a thread's end, such as one that stops at 498;
  // the total of 8 * 500 = 4000 does.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogMgrSettingsTest, NumLogFilesIsClamped) {
  const struct {
    int given;
    unsigned expected;
  } cases[] = {{0, 0}, {1, 1}, {31, 31}, {32, 32}, {40, 32}, {-1, 32}};
  for (const auto& c : cases) {
    LogMgr::setNumLogFiles(c.given);
    EXPECT_EQ(LogMgr::numLogFiles, c.expected) << c.given;
  }
}

TEST(LogMgrSettingsTest, LogFileSizeIsClampedToOneGibibyte) {
  const struct {
    int given;
    uint32_t expected;
  } cases[] = {{0, 0}, {3, 3145728}, {1023, 1023u << 20}, {1024, 1073741824}, {2000, 1073741824}, {-1, 1073741824}};
  for (const auto& c : cases) {
    LogMgr::setLogFileSize(c.given);
    EXPECT_EQ(LogMgr::logFileSize, c.expected) << c.given;
  }
}

TEST(LogMgrSettingsTest, TimestampOfAGivenTimeAndBoundedBySize) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 25509 seconds after the epoch is 07:05:09 in UTC, which is why the zone is fixed first. The
  // 42999 microseconds are cut to .042, not rounded to .043.
  timeval tv{7 * 3600 + 5 * 60 + 9, 42999};
  char buf[25];
  LogMgr::getTimestamp(buf, sizeof(buf), &tv);
  EXPECT_STREQ(buf, "07:05:09.042");
  // Five bytes hold four characters and the terminating zero.
  char small[5];
  LogMgr::getTimestamp(small, sizeof(small), &tv);
  EXPECT_STREQ(small, "07:0");
  LogMgr::getTimestamp(buf, sizeof(buf), nullptr);
  EXPECT_TRUE(std::regex_match(buf, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)"))) << buf;
  // Within one second only the milliseconds change; the next second and
  // an earlier one read the clock text again.
  const struct {
    timeval tv;
    const char* text;
  } seconds[] = {{{100, 999999}, "00:01:40.999"}, {{100, 0}, "00:01:40.000"}, {{101, 5000}, "00:01:41.005"},
                 {{86399, 999000}, "23:59:59.999"}, {{100, 1000}, "00:01:40.001"}};
  for (const auto& c : seconds) {
    timeval tv = c.tv;
    LogMgr::getTimestamp(buf, sizeof(buf), &tv);
    EXPECT_STREQ(buf, c.text);
  }
  // The level's value is the index into these letters, 0 for 'V' up to 4 for 'E'.
  EXPECT_EQ(std::string(LogMgr::l2c, 5), "VLMHE");
}

// A 32-bit time_t ends on 2038-01-19: a later time would wrap to 1901 and
// show another time of day.
TEST(LogMgrSettingsTest, TimestampAfter2038) {
  setenv("TZ", "UTC", 1);
  tzset();
  const struct {
    long long seconds;
    const char* text;
  } cases[] = {{2147483647LL, "03:14:07.250"}, {2147483648LL, "03:14:08.250"}, {4102448523LL, "01:02:03.250"}};
  for (const auto& c : cases) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(c.seconds);
    tv.tv_usec = 250000;
    // The twelve characters of a timestamp and the terminating zero fill this exactly.
    char buf[13];
    LogMgr::getTimestamp(buf, sizeof(buf), &tv);
    EXPECT_STREQ(buf, c.text) << c.seconds;
  }
}
