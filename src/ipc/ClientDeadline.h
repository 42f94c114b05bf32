// The time limit of a client's request exchange and the socket steps that
// keep to it. The limit starts before the socket is connected and covers the
// whole exchange: connect, send and the wait for the answer each get what is
// left of it, so that a listener that has stopped accepting (its backlog
// full) or never answers costs the client its limit and no more.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>

namespace Vexa {

class ClientDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A limit of limitMs milliseconds from now (a negative one counts as 0).
  explicit ClientDeadline(int limitMs);

  // The limit given to the constructor.
  int limitMs() const { return mLimitMs; }
  // Milliseconds left, rounded up, 0 once the limit has passed.
  int remainingMs() const;
  bool passed() const { return Clock::now() >= mEnd; }

  // Connects the blocking socket fd to addr, waiting at most until the limit
  // (its send time-out is set to what is left) while the listener's backlog
  // is full. 0, or the error number: ETIMEDOUT when the limit passed first.
  int connect(int fd, const sockaddr* addr, socklen_t len) const;
  // Sends all len bytes on fd without blocking in send, waiting for room as
  // needed: 0, or the error number (ETIMEDOUT when the limit passed first).
  int sendAll(int fd, const char* buf, size_t len) const;
  // Waits until fd has input (or its peer closed): 0, or the error number
  // (ETIMEDOUT when the limit passed first).
  int waitReadable(int fd) const;

 private:
  // Polls fd for events until the limit; restarts after EINTR. As poll: 1,
  // 0 on time-out or -1.
  int pollUntil(int fd, short events) const;

  int mLimitMs;
  Clock::time_point mEnd;
};

}  // namespace Vexa
