#include "vexa/Logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "Capture.h"

using namespace Vexa;
using VexaTest::FdCapture;

TEST(IOLoggerTest, PrintsTheGivenTimestampPaddedToTwelve) {
  FdCapture out(STDOUT_FILENO);
  IOLogger sink;
  sink.doLog(LOG_LOW, "link up", "Netlink", 88, 1834, "07:05:09.042");
  sink.doLog(LOG_ERROR, "short", "F", 1, 7, "12:34");
  sink.doLog(static_cast<log_level>(5), "ignored", "F", 1, 7, "12:34");
  sink.doLog(static_cast<log_level>(-1), "ignored", "F", 1, 7, "12:34");
  EXPECT_EQ(out.text(), "L 07:05:09.042 1834 link up [Netlink:88]\nE        12:34 7 short [F:1]\n");
}

TEST(IOLoggerTest, ReadsTheClockWithoutATimestamp) {
  FdCapture out(STDOUT_FILENO);
  IOLogger sink;
  sink.doLog(LOG_MEDIUM, "now", "F", 2, 3, nullptr);
  EXPECT_TRUE(std::regex_match(out.text(), std::regex(R"(M \d\d:\d\d:\d\d\.\d\d\d 3 now \[F:2\]\n)"))) << out.text();
}

TEST(AdbLoggerTest, WritesLevelsOneToFourWithTheirPriorities) {
  FdCapture err(STDERR_FILENO);
  AdbLogger sink;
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
    sink.doLog(static_cast<log_level>(level), "text", "File", 9, 77, "07:05:09.042");
    auto msg = diag.next();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->mask, masks[level]) << level;
    EXPECT_EQ(msg->ssid, 65u);
    EXPECT_EQ(msg->text, "77 text [File:9]");
  }
  sink.doLog(static_cast<log_level>(5), "text", "File", 9, 77, nullptr);
  sink.doLog(static_cast<log_level>(-1), "text", "File", 9, 77, nullptr);
  EXPECT_FALSE(diag.next(std::chrono::milliseconds(200)));
}

TEST(DiagLoggerTest, FailedAttachLeavesItDisabledAndALaterEnableRetries) {
  // An address that cannot be a socket address makes the attach fail.
  setenv("VEXA_TRACECHAN_ADDR", std::string(200, 'a').c_str(), 1);
  DiagLogger sink;
  sink.enable();
  EXPECT_FALSE(sink.isEnabled());

  VexaTest::DiagListener diag;  // points the setting at a working address
  sink.enable();
  EXPECT_TRUE(sink.isEnabled());
  sink.disable();
  EXPECT_FALSE(sink.isEnabled());
  sink.enable();
  sink.doLog(LOG_HIGH, "after retry", "F", 1, 1, nullptr);
  auto msg = diag.next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->text, "1 after retry [F:1]");
}
