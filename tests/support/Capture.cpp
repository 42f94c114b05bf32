/*
 * Points a standard descriptor at an unlinked temporary file and reads that file back, and
 * receives diagnostic datagrams on a Unix socket bound to a per-instance address. Captured output
 * flows from text() through lines() to parseIoLine(), and loggedMessages() keeps what parses. Each
 * read starts at the beginning of the file, so repeated calls return earlier output again.
 */
#include "Capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <tracechan_wire.h>

namespace VexaTest {

// Flushes only the captured stream: other streams (a log file on a full pipe)
// may be busy on another thread.
static void flushStream(int fd) { fflush(fd == STDERR_FILENO ? stderr : stdout); }

FdCapture::FdCapture(int fd) : mFd(fd), mSaved(-1), mFile(-1) {
  char path[] = "/tmp/vexa-capture-XXXXXX";
  mFile = mkstemp(path);
  if (mFile < 0) throw std::runtime_error("mkstemp failed");
  // The open descriptor keeps the file alive without its name, so nothing stays in /tmp even when
  // the test process dies.
  unlink(path);
  // Text buffered before the capture must reach the old target first, or it would show up in the
  // file.
  flushStream(fd);
  mSaved = dup(fd);
  dup2(mFile, fd);
}

FdCapture::~FdCapture() {
  // A failing test's messages went into the capture along with the output:
  // hand everything back so that the failure can be read.
  std::string captured = ::testing::Test::HasFailure() ? text() : std::string();
  // Must come before dup2, so that output still buffered goes to the file and not to the restored
  // descriptor.
  flushStream(mFd);
  dup2(mSaved, mFd);
  // write may take only part of the data, so the loop goes on from what was accepted and gives up
  // on an error.
  for (size_t done = 0; done < captured.size();) {
    ssize_t n = write(mFd, captured.data() + done, captured.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(mSaved);
  close(mFile);
}

std::string FdCapture::text() {
  flushStream(mFd);
  std::string out;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  // pread leaves the file offset alone. The redirected descriptor shares that offset, so moving it
  // would make later output land in the wrong place.
  while ((n = pread(mFile, buf, sizeof(buf), off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::vector<std::string> FdCapture::lines() {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

DiagListener::DiagListener() : mFd(-1) {
  static int counter = 0;
  // The pid separates parallel test processes, the counter separates listeners within one process.
  mAddress = "@vexa-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  sockaddr_un addr;
  socklen_t len = tracechan_make_addr(mAddress.c_str(), &addr);
  mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (mFd < 0 || bind(mFd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    throw std::runtime_error("cannot bind the diagnostic test channel");
  }
  // Set only after bind succeeded, and replaces a value already in the environment.
  setenv(TRACECHAN_ENV_ADDR, mAddress.c_str(), 1);
}

DiagListener::~DiagListener() {
  if (mFd >= 0) close(mFd);
}

std::optional<DiagMessage> DiagListener::next(std::chrono::milliseconds timeout) {
  pollfd pfd{mFd, POLLIN, 0};
  if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = recv(mFd, buf, sizeof(buf), 0);
  tracechan_record rec;
  if (n < 0 || tracechan_wire_parse(buf, static_cast<size_t>(n), &rec) != 0) return std::nullopt;
  return DiagMessage{rec.line, rec.ssid, rec.mask, std::string(rec.file, rec.file_len),
                     std::string(rec.text, rec.text_len)};
}

std::optional<IoLine> parseIoLine(const std::string& text) {
  static const std::regex re(R"(^([VLMHE]) (.{12}) (\d+) (.*) \[([^\[\]]*):(\d+)\]$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  return IoLine{m[1].str()[0], m[2].str(), static_cast<unsigned>(std::stoul(m[3].str())), m[4].str(), m[5].str(),
                static_cast<unsigned>(std::stoul(m[6].str()))};
}

std::vector<std::string> loggedMessages(FdCapture& out) {
  std::vector<std::string> messages;
  for (const auto& l : out.lines()) {
    auto parsed = parseIoLine(l);
    // Time, tid and line number are dropped because they vary between runs or edits; the example
    // in parseIoLine becomes "E a [b] c @x.cpp".
    if (parsed) messages.push_back(std::string(1, parsed->letter) + " " + parsed->message + " @" + parsed->file);
  }
  return messages;
}

}  // namespace VexaTest
