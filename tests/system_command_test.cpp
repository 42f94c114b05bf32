#include "vexa/SystemCommand.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "StdoutCapture.h"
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

  // Runs cmd on the queue and returns what was logged meanwhile (the
  // capture ends before any assertion prints).
  static std::string run(Vexa::Command& cmd) {
    VexaTest::StdoutCapture log;
    int queued = CommandQueue::getInstance()->enqueue(&cmd);
    std::string text = log.text();
    EXPECT_EQ(0, queued);
    return text;
  }
  std::string path(const char* name) const { return mDir + "/" + name; }
  static std::string readFile(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void writeFile(const std::string& file, const char* text) { std::ofstream(file) << text; }

  // text is exactly one log line, of level letter, from the command source
  // file, whose message starts with message (and is message when whole).
  static void expectOneLine(const std::string& text, char letter, const std::string& message, bool whole = true) {
    SCOPED_TRACE(text);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(letter, text[0]);
    EXPECT_NE(std::string::npos, text.find(" " + message + (whole ? " [CommandQueue:" : ""))) << message;
    size_t file = text.find("[CommandQueue:");
    ASSERT_NE(std::string::npos, file);
    EXPECT_EQ(text.size() - 1, text.find('\n', file)) << "more than one line";
  }

  std::string mDir;
};

TEST_F(SystemCommandTest, SucceedingCommandLineGivesZeroAndLogsNothing) {
  const char* lines[] = {"true", "echo some output; echo more >&2", "test -d /tmp"};
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    SystemCallCommand cmd(line);
    EXPECT_EQ("", run(cmd));
    EXPECT_EQ(0, cmd.getRetVal());
  }
}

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
    std::string text = run(cmd);
    EXPECT_EQ(-1, cmd.getRetVal());
    expectOneLine(text, 'H', std::string("execute(): command [") + c.line + "] failed! Err: " + c.output);
  }
}

TEST_F(SystemCommandTest, MissingProgramFailsWithTheShellsMessage) {
  SystemCallCommand cmd("/nonexistent/tool --flag");
  std::string text = run(cmd);
  EXPECT_EQ(-1, cmd.getRetVal());
  expectOneLine(text, 'H', "execute(): command [/nonexistent/tool --flag] failed! Err: ", false);
  EXPECT_NE(std::string::npos, text.find("not found"));
}

TEST_F(SystemCommandTest, ConfigValueIsWrittenByType) {
  struct Case {
    int type;
    long value;
    const char* text;
  } cases[] = {
      {0, -42, "-42"}, {0, 0, "0"},          {1, 255, "ff"},
      {1, -1, "ffffffff"}, {1, 0, "0"},      {2, 7, "7"},
      {2, LONG_MAX, "9223372036854775807"}, {2, LONG_MIN, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string file = path("value");
    writeFile(file, "previous, longer contents");
    SystemConfigCommand cmd(file, c.type, c.value);
    EXPECT_EQ("", run(cmd));
    EXPECT_EQ(1, cmd.getRetVal());
    EXPECT_EQ(c.text, readFile(file));
  }
}

TEST_F(SystemCommandTest, ConfigStringIsCopiedUnchangedIntoANewFile) {
  const char* values[] = {"1", "", "two words\nand a line"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    std::string file = path("fresh");
    unlink(file.c_str());
    SystemConfigCommand cmd(file, value);
    EXPECT_EQ("", run(cmd));
    EXPECT_EQ(1, cmd.getRetVal());
    EXPECT_EQ(value, readFile(file));
  }
}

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
    std::string text = run(cmd);
    EXPECT_EQ(-1, cmd.getRetVal());
    EXPECT_EQ("", readFile(file));
    expectOneLine(text, 'E', std::string("Invalid SystemConfigCommand type. Type [") + c.decimal + "]");
  }
}

TEST_F(SystemCommandTest, PathInMissingDirectoryFails) {
  std::string file = path("missing/config");
  SystemConfigCommand cmd(file, 0, 1);
  std::string text = run(cmd);
  EXPECT_EQ(-1, cmd.getRetVal());
  EXPECT_NE(0, access(file.c_str(), F_OK));
  expectOneLine(text, 'E', "execute(): File was unsuccessfully opened: err [No such file or directory]");
}

}  // namespace
