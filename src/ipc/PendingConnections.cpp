// Accepted connections waiting for their request, each with its deadline.
#include "ipc/PendingConnections.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace Vexa {

namespace {
// Holds accepted connections in one epoll set until their request arrives, their deadline passes
// or a newer one pushes them out. The list keeps arrival order and the index finds a list node by
// descriptor, so both must change together. As all wait equally long, the front is due first.
constexpr int kMaxEvents = 64;  // descriptors reported by one wait
}  // namespace

PendingConnections::PendingConnections(size_t limit, std::chrono::milliseconds wait)
    : mLimit(limit), mWait(wait), mEpollFd(epoll_create1(EPOLL_CLOEXEC)) {}

PendingConnections::~PendingConnections() {
  for (const Entry& e : mOrder) close(e.fd);
  if (mEpollFd >= 0) close(mEpollFd);
}

bool PendingConnections::watch(int fd) {
  if (mEpollFd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// True means a connection was closed: the oldest to make room, or conn itself when epoll refuses
// it.
bool PendingConnections::add(int conn, Clock::time_point now) {
  bool closed = false;
  if (mIndex.size() >= mLimit && !mOrder.empty()) {
    drop(mOrder.begin(), true);
    closed = true;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = conn;
  if (epoll_ctl(mEpollFd, EPOLL_CTL_ADD, conn, &ev) != 0) {
    close(conn);
    return true;
  }
  mIndex[conn] = mOrder.insert(mOrder.end(), Entry{conn, now + mWait});
  return closed;
}

int PendingConnections::wait(std::vector<int>* ready) {
  ready->clear();
  int timeout = -1;
  if (!mOrder.empty()) {
    auto left = mOrder.front().deadline - Clock::now();
    // Rounded up: 0.4 ms left waits 1 ms, where truncating to 0 would spin until the deadline.
    timeout = left <= Clock::duration::zero()
                  ? 0
                  : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  epoll_event events[kMaxEvents];
  int n = epoll_wait(mEpollFd, events, kMaxEvents, timeout);
  for (int i = 0; i < n; ++i) ready->push_back(events[i].data.fd);
  return n;
}

// False for descriptors added by watch(), which are not indexed. On true the caller owns conn and
// must close it.
bool PendingConnections::take(int conn) {
  auto it = mIndex.find(conn);
  if (it == mIndex.end()) return false;
  drop(it->second, false);
  return true;
}

size_t PendingConnections::expire(Clock::time_point now) {
  size_t count = 0;
  while (!mOrder.empty() && mOrder.front().deadline <= now) {
    drop(mOrder.begin(), true);
    ++count;
  }
  return count;
}

void PendingConnections::drop(std::list<Entry>::iterator it, bool closeIt) {
  int fd = it->fd;
  // Leaves the epoll set first, or a taken connection would still be reported by wait().
  epoll_ctl(mEpollFd, EPOLL_CTL_DEL, fd, nullptr);
  mIndex.erase(fd);
  mOrder.erase(it);
  if (closeIt) close(fd);
}

}  // namespace Vexa
