/*
 * Captures the library's two outputs: log lines printed to stdout, through a temporary file, and
 * diagnostic records, through a bound datagram socket. StdoutLog also turns the stdout log on at
 * verbose level and off again at the end, and messages() is a view of what lines() parses.
 */
#include "LogCapture.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tracechan_wire.h"
#include "vexa/LogMgr.h"

namespace VexaTest {

StdoutLog::StdoutLog() {
  char path[] = "/tmp/vexa-stdout-XXXXXX";
  mFile = mkostemp(path, O_CLOEXEC);
  if (mFile < 0) throw std::runtime_error("mkostemp failed");
  unlink(path);
  // Empties the buffer into the real stdout, so that earlier output stays out of the capture.
  fflush(stdout);
  mSaved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(mFile, STDOUT_FILENO);
  Vexa::LogMgr::getInstance()->setLogLevel(Vexa::LOG_VERBOSE);
  Vexa::LogMgr::getInstance()->enableLog(Vexa::LOG_TYPE_IO);
}

StdoutLog::~StdoutLog() {
  // Logging goes off before the descriptor is restored, and the flush then sends what is still
  // buffered to the file.
  Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_IO);
  fflush(stdout);
  dup2(mSaved, STDOUT_FILENO);
  close(mSaved);
  close(mFile);
}

std::vector<LogLine> StdoutLog::lines() {
  fflush(stdout);
  std::string text;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  while ((n = pread(mFile, buf, sizeof(buf), off)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    off += n;
  }
  std::vector<LogLine> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still parsed.
    if (end == std::string::npos) end = text.size();
    std::string s = text.substr(start, end - start);
    start = end + 1;
    // letter, space, 12-character time, space, tid, space, message, " [file:line]"
    size_t tidEnd = s.size() > 15 ? s.find(' ', 15) : std::string::npos;
    // The last " [" and the last colon are taken, so brackets and colons within the message do no
    // harm.
    size_t open = s.rfind(" [");
    size_t colon = s.rfind(':');
    if (tidEnd == std::string::npos || open == std::string::npos || open < tidEnd || colon < open || s.back() != ']')
      continue;
    // "E 12:34:56.789 42 hi [a.cpp:3]" has tidEnd 17, open 20 and colon 27, giving "hi", "a.cpp"
    // and 3; stoul stops at the closing bracket.
    out.push_back({s[0], s.substr(tidEnd + 1, open - tidEnd - 1), s.substr(open + 2, colon - open - 2),
                   static_cast<unsigned int>(std::stoul(s.substr(colon + 1)))});
  }
  return out;
}

std::vector<std::string> StdoutLog::messages() {
  std::vector<std::string> out;
  for (const auto& l : lines()) out.push_back(l.message);
  return out;
}

DiagCapture::DiagCapture() {
  // Built from the pid alone, so each process has one such address.
  std::string name = "@vexa-test-diag-" + std::to_string(getpid());
  sockaddr_un addr;
  socklen_t len = tracechan_make_addr(name.c_str(), &addr);
  mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    throw std::runtime_error("cannot bind the diagnostic channel");
  setenv(TRACECHAN_ENV_ADDR, name.c_str(), 1);
}

DiagCapture::~DiagCapture() { close(mFd); }

std::optional<std::string> DiagCapture::next(std::chrono::milliseconds timeout) {
  pollfd p{mFd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  // Room for the header plus the longest file name and text, since recv would cut off the rest of
  // a longer datagram.
  char buf[sizeof(tracechan_wire_hdr) + TRACECHAN_MAX_FILE + TRACECHAN_MAX_TEXT];
  ssize_t n = recv(mFd, buf, sizeof(buf), 0);
  tracechan_record rec;
  // A malformed record gives the same empty result as a timeout.
  if (n < 0 || tracechan_wire_parse(buf, static_cast<size_t>(n), &rec) != 0) return std::nullopt;
  return std::string(rec.text, rec.text_len);
}

}  // namespace VexaTest
