// A client exchange bounded by one time limit.
#include "ipc/ClientDeadline.h"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace Vexa {

ClientDeadline::ClientDeadline(int limitMs)
    : mLimitMs(std::max(limitMs, 0)), mEnd(Clock::now() + std::chrono::milliseconds(mLimitMs)) {}

int ClientDeadline::remainingMs() const {
  auto left = mEnd - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

int ClientDeadline::pollUntil(int fd, short events) const {
  for (;;) {
    pollfd pfd{fd, events, 0};
    int rc = poll(&pfd, 1, remainingMs());
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

int ClientDeadline::connect(int fd, const sockaddr* addr, socklen_t len) const {
  for (;;) {
    // The kernel waits in connect for room in a full backlog for as long as
    // the send time-out allows, and wakes the moment room is made; a zero
    // time-out would mean no limit at all, so at least 1 us.
    auto left = std::chrono::ceil<std::chrono::microseconds>(mEnd - Clock::now()).count();
    left = std::max<decltype(left)>(left, 1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) return errno;
    if (::connect(fd, addr, len) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    // Woken without room (another client took it) or out of time.
    if (err != EAGAIN && err != EINPROGRESS) return err;
    if (passed()) return ETIMEDOUT;
  }
}

int ClientDeadline::sendAll(int fd, const char* buf, size_t len) const {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::send(fd, buf + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    int rc = pollUntil(fd, POLLOUT);
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
  }
  return 0;
}

int ClientDeadline::waitReadable(int fd) const {
  int rc = pollUntil(fd, POLLIN);
  if (rc < 0) return errno;
  return rc == 0 ? ETIMEDOUT : 0;
}

}  // namespace Vexa
