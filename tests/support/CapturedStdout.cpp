/*
 * Sends descriptor 1 to an unlinked temporary file between construction and destruction, and reads
 * the file back from its start on each call. lines() splits what text() returns, and messages()
 * cuts the message out of each line shaped like a log line.
 */
#include "CapturedStdout.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace VexaTest {

CapturedStdout::CapturedStdout() {
  std::string templ = std::filesystem::temp_directory_path().string() + "/vexa_stdout.XXXXXX";
  mFile = mkostemp(&templ[0], O_CLOEXEC);
  if (mFile < 0) throw std::runtime_error("mkostemp failed");
  unlink(templ.c_str());
  fflush(stdout);
  mSaved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(mFile, STDOUT_FILENO);
}

CapturedStdout::~CapturedStdout() {
  // GoogleTest prints failures to standard output too: show them.
  if (::testing::Test::HasFailure()) {
    // Read while the redirection is still in place, and printed to stderr because stdout still
    // leads to the file.
    std::string captured = text();
    fprintf(stderr, "--- captured standard output ---\n%s--- end ---\n", captured.c_str());
  }
  fflush(stdout);
  dup2(mSaved, STDOUT_FILENO);
  close(mSaved);
  close(mFile);
}

std::string CapturedStdout::text() {
  fflush(stdout);
  std::string out;
  char buf[65536];
  off_t off = 0;
  ssize_t n;
  while ((n = pread(mFile, buf, sizeof(buf), off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::vector<std::string> CapturedStdout::lines() {
  std::vector<std::string> result;
  std::string all = text();
  size_t start = 0;
  // Only text ended by a newline counts: "a\nb" gives just "a".
  for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    result.push_back(all.substr(start, nl - start));
  }
  return result;
}

std::vector<std::string> CapturedStdout::messages() {
  std::vector<std::string> result;
  for (const auto& line : lines()) {
    // Letter, 12-character time, tid: the message starts after the third space.
    size_t pos = line.find(' ', 2 + 12 + 1);
    // Searching from the end keeps brackets inside the message. In "I 12:34:56.789 42 hi
    // [a.cpp:3]" pos is 17 and end is 20, which leaves "hi".
    size_t end = line.rfind(" [");
    if (pos == std::string::npos || end == std::string::npos || end < pos) continue;
    result.push_back(line.substr(pos + 1, end - pos - 1));
  }
  return result;
}

}  // namespace VexaTest
