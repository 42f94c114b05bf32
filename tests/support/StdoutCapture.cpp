/*
 * Swaps fd 1 for an unlinked temporary file and restores it on destruction, with stdio flushed
 * around each swap.
 */
#include "StdoutCapture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace VexaTest {

StdoutCapture::StdoutCapture() : mSaved(-1), mFile(-1) {
  char path[] = "/tmp/vexa-stdout-XXXXXX";
  mFile = mkostemp(path, O_CLOEXEC);
  if (mFile < 0) return;
  unlink(path);
  // Text buffered earlier must go to the original output, not into the capture.
  std::fflush(stdout);
  mSaved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(mFile, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  if (mSaved >= 0) {
    dup2(mSaved, STDOUT_FILENO);
    close(mSaved);
  }
  if (mFile >= 0) close(mFile);
}

std::string StdoutCapture::text() {
  std::fflush(stdout);
  std::string out;
  char buf[4096];
  ssize_t n;
  // pread leaves the file offset alone; fd 1 shares it, so later writes still land at the end.
  for (off_t at = 0; (n = pread(mFile, buf, sizeof(buf), at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace VexaTest
