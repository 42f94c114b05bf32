/*
 * Checks the client-side logger by reading back what arrives at a diagnostic listener. Each test
 * opens its DiagListener before it logs, then takes the messages in order and compares mask, id
 * and text.
 */
#include "vexa/ClientLogger.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Capture.h"
#include "vexa/LogMgr.h"

using namespace Vexa;

TEST(ClientLoggerTest, TagsAreTheExactTexts) {
  EXPECT_STREQ(clt_tag, "[Client] ");
  EXPECT_STREQ(server_tag, "[Server] ");
}

TEST(ClientLoggerTest, WritesToTheChannelWithoutTheLogManager) {
  VexaTest::DiagListener diag;
  std::string tid = std::to_string(syscall(SYS_gettid));
  const struct {
    int level;
    unsigned mask;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}};
  for (const auto& c : cases) {
    vexa_client_logger(static_cast<log_level>(c.level), "src/ipc/Messenger", 33, "%smsg %d\n", clt_tag, c.level);
    auto msg = diag.next();
    ASSERT_TRUE(msg) << c.level;
    EXPECT_EQ(msg->mask, c.mask);
    EXPECT_EQ(msg->ssid, 65u);
    // The path is reduced to its last part and the newline of the format is gone.
    EXPECT_EQ(msg->text, tid + " [Client] msg " + std::to_string(c.level) + " [Messenger:33]");
  }
}

TEST(ClientLoggerTest, DropsLevelsOutOfRangeAndIgnoresTheThreshold) {
  VexaTest::DiagListener diag;
  LogMgr::getInstance()->setLogLevel(LOG_ERROR);
  vexa_client_logger(static_cast<log_level>(5), "f", 1, "five");
  vexa_client_logger(static_cast<log_level>(-1), "f", 1, "minus one");
  // The first message to arrive must be this one, which shows that the two before it were dropped
  // and that the LOG_ERROR threshold did not apply.
  vexa_client_logger(LOG_VERBOSE, "f", 1, "verbose");
  auto msg = diag.next();
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->text.find(" verbose [f:1]"), std::string::npos) << msg->text;
  EXPECT_FALSE(diag.next(std::chrono::milliseconds(200)));
}

TEST(ClientLoggerTest, CutsAt511AndStripsOneNewline) {
  VexaTest::DiagListener diag;
  std::string long600(600, 'z');
  vexa_client_logger(LOG_LOW, "f", 1, "%s", long600.c_str());
  vexa_client_logger(LOG_LOW, "f", 1, "two\n\n");
  auto cut = diag.next();
  ASSERT_TRUE(cut);
  EXPECT_NE(cut->text.find(" " + std::string(511, 'z') + " [f:1]"), std::string::npos);
  // Together with the line above this fixes the cut at exactly 511 characters.
  EXPECT_EQ(cut->text.find(std::string(512, 'z')), std::string::npos);
  auto two = diag.next();
  ASSERT_TRUE(two);
  EXPECT_NE(two->text.find(" two\n [f:1]"), std::string::npos);
}
