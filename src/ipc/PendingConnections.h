// The connections a request listener has accepted and whose request has not
// arrived yet. Each waits with a deadline of its own, counted from its
// accept; the listener waits for input on all of them at once (and on the
// descriptors it watches: its listening socket and its stop descriptor), so
// that no silent peer holds up the others. At most a fixed number wait at
// once: a new one then pushes out the oldest.
//
// Thread safety: one thread (the listener) uses the object.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

namespace Vexa {

class PendingConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // At most limit connections, each waiting wait for its request.
  PendingConnections(size_t limit, std::chrono::milliseconds wait);
  // Closes every connection still waiting, and the epoll descriptor.
  ~PendingConnections();
  PendingConnections(const PendingConnections&) = delete;
  PendingConnections& operator=(const PendingConnections&) = delete;

  // Reports input on fd (not owned) from wait: true, or false with errno
  // set (also when no epoll descriptor could be made).
  bool watch(int fd);
  // Takes conn over; it waits until now + wait. When limit connections wait
  // already, the oldest is closed to make room: true then. A connection that
  // cannot be watched is closed at once: also true.
  bool add(int conn, Clock::time_point now);
  // Waits for input on a watched descriptor or a waiting connection, at
  // most until the earliest deadline (without limit when none waits). The
  // descriptors with input (or closed by their peer) go to *ready: the
  // count, 0 when a deadline came first, or -1 with errno set.
  int wait(std::vector<int>* ready);
  // Hands conn back to the caller, who then owns it: false when conn is not
  // a waiting connection (a watched descriptor, or one closed already).
  bool take(int conn);
  // Closes the connections whose deadline is now or earlier: their number.
  size_t expire(Clock::time_point now);
  size_t size() const { return mIndex.size(); }

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;
  };
  // Stops watching the entry and forgets it; closes it when close is set.
  void drop(std::list<Entry>::iterator it, bool close);

  size_t mLimit;
  std::chrono::milliseconds mWait;
  int mEpollFd;
  // Oldest first; deadlines grow along the list, as every connection gets
  // the same wait from its accept.
  std::list<Entry> mOrder;
  std::unordered_map<int, std::list<Entry>::iterator> mIndex;  // fd -> its entry
};

}  // namespace Vexa
