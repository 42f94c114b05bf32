// A fixture for tests of reading the encrypted log files back: the log
// file fixture with the private key in a file, files written by the sink,
// and the vexa-logread tool run as a program (its path comes from the
// compile definition VEXA_LOGREAD_PATH of the test).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ChildExit.h"
#include "LogFileTest.h"
#include "vexa/FileLogger.h"
#include "vexa/LogReader.h"

namespace VexaTest {

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Adds bytes at the end of path, creating it, in one write.
inline void append(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
  close(fd);
}

// Where each record of a log file's bytes starts, as indexes into them.
inline std::vector<size_t> recordOffsets(const std::string& bytes) {
  std::vector<size_t> at;
  for (const auto& rec : decodeRawLog(bytes, testKeyPair().privatePem).records) {
    at.push_back(static_cast<size_t>(rec.offset));
  }
  return at;
}

// The line FileLogger makes of doLog(LOG_HIGH, msg, "Crypt", 12, 77, "01:02:03.004").
inline std::string sinkLine(const std::string& msg) { return "H 01:02:03.004 77 " + msg + " [Crypt:12]\n"; }

// The tool running with its standard output on a pipe that the test reads
// as lines arrive, and its standard error in a file.
class ToolProcess {
 public:
  ToolProcess(std::vector<std::string> args, const std::string& errFile) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot run " << argv[0];
      mPid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    mOut = out[0];
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess() {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
    if (mOut >= 0) close(mOut);
  }

  // Reads the output until it holds at least n lines or 10 s have passed;
  // false on the time limit or the end of the output.
  bool waitForLines(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::count(mText.begin(), mText.end(), '\n') < static_cast<long>(n)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{mOut, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0 || !readSome()) return false;
    }
    return true;
  }
  // Sends sig, then waits as wait does.
  int stop(int sig) {
    if (mPid > 0) kill(mPid, sig);
    return wait();
  }
  // Reads the output to its end and returns the exit status: -1 when the
  // process did not exit by itself, or not within 10 s.
  int wait() {
    if (mPid <= 0) return -1;
    pollfd pfd{mOut, POLLIN, 0};
    while (poll(&pfd, 1, 10000) > 0 && readSome()) {
    }
    // The output ends before the process has quite exited: wait for that.
    int status = VexaTest::waitChildExit(mPid, std::chrono::seconds(10));
    mPid = -1;
    return VexaTest::exitCode(status);
  }
  const std::string& out() const { return mText; }
  pid_t pid() const { return mPid; }

 private:
  bool readSome() {
    char buf[4096];
    ssize_t n = read(mOut, buf, sizeof(buf));
    if (n > 0) mText.append(buf, static_cast<size_t>(n));
    return n > 0;
  }

  pid_t mPid = -1;
  int mOut = -1;
  std::string mText;
};

class LogReadTest : public LogFileTest {
 protected:
  void SetUp() override {
    LogFileTest::SetUp();
    writeAll(mKeyFile, testKeyPair().privatePem);
  }

  // Writes count lines "message k" with a sink of its own into file 0.
  std::vector<std::string> writeLog(int count, size_t pad = 0) {
    Vexa::FileLogger sink;
    sink.enable();
    for (int k = 0; k < count; ++k) {
      std::string msg = "message " + std::to_string(k) + std::string(pad, '.');
      sink.doLog(Vexa::LOG_HIGH, msg.c_str(), "Crypt", 12, 77, "01:02:03.004");
    }
    return rawLines(decodeRawLog(readAll(file(0)), testKeyPair().privatePem));
  }

  Vexa::LogReadResult read(const std::string& path, std::vector<std::string>& lines,
                           const std::string& key = testKeyPair().privatePem) {
    Vexa::LogReader reader(key);
    return reader.readFile(path, [&](const char* line, size_t len) { lines.emplace_back(line, len); });
  }

  // Runs the tool to its end (at most 10 s).
  ToolRun runTool(std::vector<std::string> args) {
    ToolProcess tool = startTool(std::move(args));
    int status = tool.wait();
    return {status, tool.out(), readAll(mDir.file("tool.err"))};
  }

  ToolProcess startTool(std::vector<std::string> args) {
#ifndef VEXA_LOGREAD_PATH
    ADD_FAILURE() << "the tool's path is unknown";
#else
    args.insert(args.begin(), VEXA_LOGREAD_PATH);
#endif
    return ToolProcess(std::move(args), mDir.file("tool.err"));
  }

  static std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  }

  std::string mKeyFile = mDir.file("file_key.pem");
};

}  // namespace VexaTest
