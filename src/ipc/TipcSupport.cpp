// Shared pieces of the TIPC messengers.
#include "ipc/TipcSupport.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/Log.h"

namespace Vexa {
namespace tipc {

// Holds the socket and buffer work that TIPC messengers delegate here; the functions keep no state
// of their own and act on the messenger, descriptor and counter passed in. A read goes through
// recvChunk, which gets its buffer from allocHolder and on success hands it to the caller, who
// must release it with freeHolder. waitListener blocks until the socket or the stop descriptor has
// an event, and closeCounted ends a socket's life by updating the caller's own descriptor and
// count.
sockaddr_tipc serviceAddr(uint32_t type, uint32_t instance, TipcScope scope) {
  sockaddr_tipc addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.family = AF_TIPC;
  addr.addrtype = TIPC_SERVICE_ADDR;
  addr.scope = static_cast<int8_t>(scope);
  addr.addr.name.name.type = type;
  addr.addr.name.name.instance = instance;
  addr.addr.name.domain = 0;
  return addr;
}

msghdr* allocHolder(Messenger& m, unsigned int len) {
  if (len == 0 || len > kMaxMsgLen) {
    m.msgrLogErr("%s(): Requested Invalid Msg Length! Max = %d, Requested = %d", "allocateMsgHeader",
                 static_cast<int>(kMaxMsgLen), static_cast<int>(len));
    return nullptr;
  }
  auto* holder = static_cast<msghdr*>(std::calloc(1, sizeof(msghdr)));
  auto* data = std::malloc(len);
  auto* vec = static_cast<iovec*>(std::malloc(sizeof(iovec)));
  // The three results are checked together, so a partial failure releases whatever was obtained;
  // free ignores the null ones.
  if (holder == nullptr || data == nullptr || vec == nullptr) {
    m.msgrLogErr("%s(): Allocation Failed!", "allocateMsgHeader");
    std::free(holder);
    std::free(data);
    std::free(vec);
    return nullptr;
  }
  vec->iov_base = data;
  // This stays the buffer's capacity: recvChunk reports the bytes actually read through its len
  // argument instead.
  vec->iov_len = len;
  holder->msg_iov = vec;
  holder->msg_iovlen = 1;
  return holder;
}

void freeHolder(msghdr* msg) {
  if (msg == nullptr) return;
  // The data pointer lives inside the vector, so it must be freed before the vector is.
  if (msg->msg_iov != nullptr) std::free(msg->msg_iov->iov_base);
  std::free(msg->msg_iov);
  std::free(msg);
}

int recvChunk(Messenger& m, int fd, bool dump, msghdr** msg, unsigned int* len) {
  *msg = nullptr;
  *len = 0;
  msghdr* holder = allocHolder(m, kMaxMsgLen);
  if (holder == nullptr) {
    m.msgrLogErr("%s(): Failed to allocate memory for Tipc message!", "receiveTIPCMsg");
    return -1;
  }
  char* data = static_cast<char*>(holder->msg_iov->iov_base);
  // A read of 0 bytes (the peer closed) sets no errno: it is logged as 0.
  errno = 0;
  ssize_t n = recvfrom(fd, data, kMaxMsgLen, 0, nullptr, nullptr);
  if (n < 1) {
    int err = errno;
    m.msgrLogErr("%s(): recv failed! [%d - %s]", "receiveTIPCMsg", err, ErrnoStr(err).c_str());
    freeHolder(holder);
    return -1;
  }
  *msg = holder;
  *len = static_cast<unsigned int>(n);
  if (dump) m.printPacket(data, *len, "Rx");
  return 0;
}

bool waitListener(Messenger& m, const char* prefix, int sock, int stopFd) {
  constexpr short kEvents = POLLIN | POLLERR | POLLHUP | POLLNVAL;
  pollfd fds[2] = {{sock, kEvents, 0}, {stopFd, kEvents, 0}};
  if (poll(fds, 2, -1) < 0) {
    int err = errno;
    m.msgrLogErr("%s%s(): Block on poll failed! [%d - %s]", prefix, "receiveMessage", err, ErrnoStr(err).c_str());
    if (err == EINTR)
      m.msgrLogErr("%s%s(): Polling socket again - %s", prefix, "receiveMessage", ErrnoStr(err).c_str());
    return false;
  }
  // Checked before the socket, so a stop request wins when both are ready.
  if ((fds[1].revents & POLLIN) != 0) {
    m.msgrLogMed("%s(): Event fd set! Time to clean up...", "receiveMessage");
    uint64_t value = 0;
    if (read(stopFd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value)) || value != 1) {
      m.msgrLogLow("Error occurred while checking mEventFd!");
    }
    return false;
  }
  // An error or hang-up on the socket without readable data also gives false.
  return (fds[0].revents & POLLIN) != 0;
}

void closeCounted(Messenger& m, int& fd, int& openCount) {
  // Makes a repeated call harmless: the count drops once per open descriptor.
  if (fd < 0) return;
  --openCount;
  m.msgrLogMed("%s(): Closing tipc socket %d, sock operation %d", "closeSocket", fd, openCount);
  close(fd);
  fd = -1;
}

}  // namespace tipc
}  // namespace Vexa
