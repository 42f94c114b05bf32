// Frees descriptor 0 for the object's lifetime, so that the next descriptor
// the process opens is 0, as in a daemon started with standard input closed.
// Standard input comes back on destruction; whatever was opened on
// descriptor 0 should be closed by then.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace VexaTest {

class FreeStdin {
 public:
  FreeStdin() : mSaved(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) { close(STDIN_FILENO); }
  ~FreeStdin() {
    if (mSaved < 0) return;
    dup2(mSaved, STDIN_FILENO);
    close(mSaved);
  }
  FreeStdin(const FreeStdin&) = delete;
  FreeStdin& operator=(const FreeStdin&) = delete;

  // True while descriptor 0 is open.
  static bool taken() { return fcntl(STDIN_FILENO, F_GETFD) != -1; }

 private:
  int mSaved;  // standard input while descriptor 0 is free; -1 when it was closed already
};

}  // namespace VexaTest
