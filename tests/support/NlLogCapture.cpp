/*
 * Points fd 1 at an unlinked temporary file and parses the log lines found there back into level,
 * message and source file. The constructor swaps the descriptor before it enables the sink, and
 * the destructor puts the saved one back.
 */
#include "NlLogCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "vexa/LogMgr.h"

namespace VexaTest {

NlLogCapture::NlLogCapture() {
  std::fflush(stdout);
  mSaved = dup(STDOUT_FILENO);
  char path[] = "/tmp/vexa-nllog-XXXXXX";
  mFile = mkostemp(path, O_CLOEXEC);
  unlink(path);
  dup2(mFile, STDOUT_FILENO);
  Vexa::LogMgr::getInstance()->setLogLevel(Vexa::LOG_VERBOSE);
  Vexa::LogMgr::getInstance()->enableLog(Vexa::LOG_TYPE_IO);
}

NlLogCapture::~NlLogCapture() {
  std::fflush(stdout);
  // The flush above must come first, or text still buffered would reach the restored output
  // instead of the file.
  dup2(mSaved, STDOUT_FILENO);
  close(mSaved);
  close(mFile);
}

std::vector<NlLogLine> NlLogCapture::lines() {
  std::fflush(stdout);
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t off = 0; (n = pread(mFile, buf, sizeof(buf), off)) > 0; off += n) text.append(buf, static_cast<size_t>(n));

  std::vector<NlLogLine> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // "L HH:MM:SS.mmm TID message [file:line]"
    if (line.size() < 16 || line[1] != ' ') continue;
    // The thread id starts at index 15: one level letter, a space, twelve time characters and
    // another space come before it.
    size_t tidEnd = line.find(' ', 15);
    // Searching from the end keeps a message that itself contains " [" or a colon whole.
    size_t src = line.rfind(" [");
    size_t colon = line.rfind(':');
    if (tidEnd == std::string::npos || src == std::string::npos || src < tidEnd || colon < src) continue;
    out.push_back({line[0], line.substr(tidEnd + 1, src - tidEnd - 1), line.substr(src + 2, colon - src - 2)});
  }
  return out;
}

bool NlLogCapture::has(char level, const std::string& message) {
  for (const NlLogLine& l : lines()) {
    if (l.level == level && l.message == message) return true;
  }
  return false;
}

}  // namespace VexaTest
