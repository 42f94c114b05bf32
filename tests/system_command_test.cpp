/*
 * Sends SystemCallCommand and SystemConfigCommand objects through the shared CommandQueue and
 * checks the return value, the logged lines and, for the config commands, the file written. run()
 * enqueues a command while standard output is captured and hands back the log lines, which the
 * cases compare with an empty list or with line(). The commands are locals whose result is read
 * right after run(), so the cases rely on a command having executed by the time enqueue returns.
 * Success is 0 for a command line but 1 for a config write; failure is -1 for both.
 */
#include "vexa/SystemCommand.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Capture.h"
#include "vexa/CommandQueue.h"
#include "vexa/LogMgr.h"

namespace {

using Vexa::CommandQueue;
using Vexa::SystemCallCommand;
using Vexa::SystemConfigCommand;

// Runs commands through the real queue with the standard-output sink
// captured, in a scratch directory of its own.
class SystemCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array, and mDir is
    // copied from it only afterwards.
    char dir[] = "/tmp/vexa-syscmd-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    mDir = dir;
    Vexa::LogMgr::getInstance()->enableLog(Vexa::LOG_TYPE_IO);
  }
  void TearDown() override {
    Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_IO);
    CommandQueue::release();
    std::string rm = "rm -rf '" + mDir + "'";
    EXPECT_EQ(0, system(rm.c_str()));
  }

  // Runs cmd on the queue and returns the lines logged meanwhile as
  // "<letter> <message> @<file>" (the capture ends before any assertion prints).
  static std::vector<std::string> run(Vexa::Command& cmd) {
    VexaTest::FdCapture out(STDOUT_FILENO);
    int queued = CommandQueue::getInstance()->enqueue(&cmd);
    std::vector<std::string> logged = VexaTest::loggedMessages(out);
    EXPECT_EQ(0, queued);
    return logged;
  }
  // A list of exactly one line, so comparing it with run() also fails when anything more was
  // logged.
  static std::vector<std::string> line(const std::string& letterAndMessage) {
    return {letterAndMessage + " @CommandQueue"};
  }
  std::string path(const char* name) const { return mDir + "/" + name; }
  static std::string readFile(const std::string& file) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a command opens it.
  static void writeFile(const std::string& file, const char* text) { std::ofstream(file) << text; }

  std::string mDir;
};

TEST_F(SystemCommandTest, SucceedingCommandLineGivesZeroAndLogsNothing) {
  const char* lines[] = {"true", "echo some output; echo more >&2", "test -d /tmp"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    SystemCallCommand cmd(line);
    EXPECT_TRUE(run(cmd).empty());
    EXPECT_EQ(0, cmd.getRetVal());
  }
}

// An exit status and a signal both end as -1, and output printed before the kill is still
// reported. The first case must log the single line "H execute(): command [echo boom; exit 3]
// failed! Err: boom".
TEST_F(SystemCommandTest, FailingCommandLineLogsItsOutput) {
  struct Case {
    const char* line;
    const char* output;
  } cases[] = {  // the sink drops the final line end
      {"echo boom; exit 3", "boom"},
      {"echo oops >&2; false", "oops"},
      {"printf killed; kill -9 $$", "killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SystemCallCommand cmd(c.line);
    EXPECT_EQ(line(std::string("H execute(): command [") + c.line + "] failed! Err: " + c.output), run(cmd));
    EXPECT_EQ(-1, cmd.getRetVal());
  }
}

TEST_F(SystemCommandTest, MissingProgramFailsWithTheShellsMessage) {
  SystemCallCommand cmd("/nonexistent/tool --flag");
  std::vector<std::string> logged = run(cmd);
  EXPECT_EQ(-1, cmd.getRetVal());
  ASSERT_EQ(1u, logged.size());
  EXPECT_EQ(0u, logged[0].find("H execute(): command [/nonexistent/tool --flag] failed! Err: ")) << logged[0];
  // The shell's own complaint names the program.
  EXPECT_NE(std::string::npos, logged[0].find("/nonexistent/tool:", 60)) << logged[0];
}

// Type 0 gives a decimal number, type 1 hexadecimal without a prefix and type 2 a decimal of the
// full width of long. Type 1 is cut to 32 bits: -1 becomes ffffffff even where long has 64.
TEST_F(SystemCommandTest, ConfigValueIsWrittenByType) {
  struct Case {
    int type;
    long value;
    const char* text;
  } cases[] = {
      {0, -42, "-42"}, {0, 0, "0"},          {1, 255, "ff"},
      {1, -1, "ffffffff"}, {1, 0, "0"},      {2, 7, "7"},
      {2, LONG_MAX, sizeof(long) == 8 ? "9223372036854775807" : "2147483647"},
      {2, LONG_MIN, sizeof(long) == 8 ? "-9223372036854775808" : "-2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string file = path("value");
    // The old text is longer than each expected value, so a write without truncation would leave a
    // tail of it behind "-42".
    writeFile(file, "previous, longer contents");
    SystemConfigCommand cmd(file, c.type, c.value);
    EXPECT_TRUE(run(cmd).empty());
    EXPECT_EQ(1, cmd.getRetVal());
    EXPECT_EQ(c.text, readFile(file));
  }
}

TEST_F(SystemCommandTest, ConfigStringIsCopiedUnchangedIntoANewFile) {
  const char* values[] = {"1", "", "two words\nand a line"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    std::string file = path("fresh");
    // Removing the file of the previous round makes the command create it anew each time.
    unlink(file.c_str());
    SystemConfigCommand cmd(file, value);
    EXPECT_TRUE(run(cmd).empty());
    EXPECT_EQ(1, cmd.getRetVal());
    EXPECT_EQ(value, readFile(file));
  }
}

// A refused type still costs the old contents: "old" is gone afterwards although no value was
// written.
TEST_F(SystemCommandTest, InvalidTypeTruncatesTheFileAndFails) {
  struct Case {
    int type;
    const char* decimal;
  } cases[] = {{4, "4"}, {-1, "-1"}, {3, "3"}};  // 3 without a string
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decimal);
    std::string file = path("config");
    writeFile(file, "old");
    SystemConfigCommand cmd(file, c.type, 12);
    EXPECT_EQ(line(std::string("E Invalid SystemConfigCommand type. Type [") + c.decimal + "]"), run(cmd));
    EXPECT_EQ(-1, cmd.getRetVal());
    EXPECT_EQ("", readFile(file));
  }
}

TEST_F(SystemCommandTest, PathInMissingDirectoryFails) {
  std::string file = path("missing/config");
  SystemConfigCommand cmd(file, 0, 1);
  EXPECT_EQ(line("E execute(): File was unsuccessfully opened: err [No such file or directory]"), run(cmd));
  EXPECT_EQ(-1, cmd.getRetVal());
  // The command must not create the missing directory on its way to the file.
  EXPECT_NE(0, access(file.c_str(), F_OK));
}

}  // namespace
