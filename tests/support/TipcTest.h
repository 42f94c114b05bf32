// Helpers of the TIPC messenger tests: a fixture base that needs the
// kernel's TIPC, waiting for log lines, and an inbox for delivered events.
#pragma once

#include <gtest/gtest.h>
#include <linux/tipc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StdoutLog.h"
#include "vexa/MessageEvents.h"

namespace VexaTest {

// Skips the test, with the reason, where this kernel has no TIPC; fails it
// instead when VEXA_REQUIRE_TIPC is set (inside the test virtual machine),
// so that a case never passes there without having run.
class TipcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = socket(AF_TIPC, SOCK_RDM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      close(fd);
      return;
    }
    std::string why = std::string("socket(AF_TIPC) failed: ") + std::strerror(errno);
    if (std::getenv("VEXA_REQUIRE_TIPC") != nullptr) FAIL() << why;
    why += "; the test labelled 'vm' runs these cases in a virtual machine with TIPC";
    // Also on standard error: a fixture may be capturing standard output.
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    GTEST_SKIP() << why;
  }
  // True when SetUp let the test go on.
  bool ready() const { return !IsSkipped() && !HasFatalFailure(); }
};

// A record with eventType and attr1009 set (mask 0x201).
inline Vexa::MessageType eventMessage(int eventType, int attr1009 = 0) {
  Vexa::MessageType msg{};
  msg.mEventInfo.eventType = eventType;
  msg.mEventInfo.attr1009 = attr1009;
  msg.mEventInfo.mask = 0x201;
  return msg;
}

// "<level letter> [Server] <text> @Messenger": a server-side
// messenger's line as StdoutLog::messages() shows it.
inline std::string serverLine(char level, const std::string& text) {
  return std::string(1, level) + " [Server] " + text + " @Messenger";
}

inline size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Lines of a server-side messenger at level whose text starts with prefix.
inline size_t countStarting(const std::vector<std::string>& lines, char level, const std::string& prefix) {
  std::string start = std::string(1, level) + " [Server] " + prefix;
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

// Position of the first line equal to line at or after from; lines.size()
// when there is none.
inline size_t indexOf(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  auto it = std::find(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end(), line);
  return static_cast<size_t>(it - lines.begin());
}

// Waits until the log holds line at least count times; false after 10 s.
// For a step inside the library that only its log line shows (a call
// entered before it blocks on a lock): the capture is read again until the
// line is there, and the bound only ends a failing test.
inline bool waitLogged(StdoutLog& log, const std::string& line, size_t count = 1) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (countOf(log.messages(), line) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What reached a callback: a copy of each ClientEvent's record and its
// client socket, on whatever thread delivered it.
struct Inbox {
  struct Entry {
    VexaEventInfo info;
    int clientSock;
    std::thread::id thread;
  };

  std::mutex mutex;  // guards entries
  std::condition_variable cond;
  std::vector<Entry> entries;

  void add(Vexa::Event* ev) {
    auto* client = static_cast<Vexa::ClientEvent*>(ev);
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(Entry{*client->getInfo(), client->getClientSock(), std::this_thread::get_id()});
    cond.notify_all();
  }
  // Waits until count events arrived; false after 10 s.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(10), [&] { return entries.size() >= count; });
  }
  std::vector<Entry> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
};

}  // namespace VexaTest
