// Redirects standard output to a temporary file for the lifetime of the
// object, to read back what the library's standard-output log sink wrote.
#pragma once

#include <string>

namespace VexaTest {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything written to standard output so far (stdio is flushed first).
  std::string text();

 private:
  int mSaved;  // the original standard output
  int mFile;   // the temporary file, already unlinked
};

}  // namespace VexaTest
