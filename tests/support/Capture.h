// Test helpers that capture what the library really emits: a file
// descriptor (standard output or error) redirected to a temporary file, and
// a listener on the diagnostic channel.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace VexaTest {

// Redirects fd (STDOUT_FILENO or STDERR_FILENO) to a temporary file for the
// lifetime of the object.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Everything written so far (flushes stdio first).
  std::string text();
  // text() split at newlines, without them.
  std::vector<std::string> lines();

 private:
  int mFd;
  int mSaved;
  int mFile;
};

// One message read from the diagnostic channel.
struct DiagMessage {
  unsigned line;
  unsigned ssid;
  unsigned mask;
  std::string file;
  std::string text;
};

// Binds a fresh abstract address for the diagnostic channel and points the
// channel setting at it. Must be constructed before the process first
// emits on the channel (the address is fixed at first use).
class DiagListener {
 public:
  DiagListener();
  ~DiagListener();
  DiagListener(const DiagListener&) = delete;
  DiagListener& operator=(const DiagListener&) = delete;

  // The next message, or nothing after the timeout. The default bounds a
  // wait for a message that must come; a check that none comes passes its
  // own short timeout.
  std::optional<DiagMessage> next(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  const std::string& address() const { return mAddress; }

 private:
  int mFd;
  std::string mAddress;
};

// Lines of "%c %12s %u %s [%s:%u]" split into their fields.
struct IoLine {
  char letter;
  std::string time;
  unsigned tid;
  std::string message;
  std::string file;
  unsigned line;
};
std::optional<IoLine> parseIoLine(const std::string& text);

// The captured standard-output log lines as "<letter> <message> @<file>",
// skipping anything that is not a log line.
std::vector<std::string> loggedMessages(FdCapture& out);

}  // namespace VexaTest
