// A client exchange bounded by one time limit.
#include "ipc/ClientDeadline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace Vexa {

namespace {
// Pauses between connects against a full backlog: short at first, so that a
// listener that is only busy is reached quickly, then longer.
constexpr int kFirstRetryMs = 1;
constexpr int kLastRetryMs = 16;
}  // namespace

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
  int pauseMs = kFirstRetryMs;
  for (;;) {
    if (::connect(fd, addr, len) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      int rc = pollUntil(fd, POLLOUT);
      if (rc < 0) return errno;
      if (rc == 0) return ETIMEDOUT;
      int soErr = 0;
      socklen_t soLen = sizeof(soErr);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) return errno;
      return soErr;
    }
    if (err != EAGAIN) return err;
    int left = remainingMs();
    if (left == 0) return ETIMEDOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pauseMs, left)));
    pauseMs = std::min(pauseMs * 2, kLastRetryMs);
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
