// Standard output redirected to a temporary file while the object lives, to
// read what the library printed (the standard-output log sink).
#pragma once

#include <string>
#include <vector>

namespace VexaTest {

class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // Everything printed so far (stdout is flushed first).
  std::string text();
  // text() split into lines, newlines removed.
  std::vector<std::string> lines();
  // The message parts of the log lines "%c %12s %u MESSAGE [%s:%u]".
  std::vector<std::string> messages();

 private:
  int mSaved;
  int mFile;
};

}  // namespace VexaTest
