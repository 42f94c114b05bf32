// Test helpers that capture what the library logs: the log manager's
// standard-output sink redirected to a temporary file, and the diagnostic
// channel received on a fresh abstract address.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace VexaTest {

// One "%c %12s %u %s [%s:%u]" standard-output line split into its parts.
struct LogLine {
  char level;
  std::string message;
  std::string file;
  unsigned int line;
};

// Enables the standard-output sink at level LOG_VERBOSE and redirects fd 1 to
// a temporary file while alive.
class StdoutLog {
 public:
  StdoutLog();
  ~StdoutLog();
  StdoutLog(const StdoutLog&) = delete;
  StdoutLog& operator=(const StdoutLog&) = delete;

  // Every line written so far, parsed; lines that do not parse are skipped.
  std::vector<LogLine> lines();
  // The message parts of lines().
  std::vector<std::string> messages();

 private:
  int mSaved;
  int mFile;
};

// Receives the diagnostic channel. Construct it before the process first
// writes to the channel (the channel fixes its address then).
class DiagCapture {
 public:
  DiagCapture();
  ~DiagCapture();
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  // Text of the next message, or nothing after the timeout.
  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

 private:
  int mFd;
};

}  // namespace VexaTest
