// Captures what the library logs to standard output: enables the
// standard-output sink at LOG_VERBOSE and redirects fd 1 to a temporary file
// while alive.
#pragma once

#include <string>
#include <vector>

namespace VexaTest {

// One "%c %12s %u %s [%s:%u]" line: level letter, message and source file.
struct NlLogLine {
  char level;
  std::string message;
  std::string file;
};

class NlLogCapture {
 public:
  NlLogCapture();
  ~NlLogCapture();
  NlLogCapture(const NlLogCapture&) = delete;
  NlLogCapture& operator=(const NlLogCapture&) = delete;

  // Every line logged so far; lines of another shape are skipped.
  std::vector<NlLogLine> lines();
  // True when a line with exactly this message and level letter was logged.
  bool has(char level, const std::string& message);

 private:
  int mSaved;  // the original fd 1
  int mFile;   // the temporary file behind fd 1
};

}  // namespace VexaTest
