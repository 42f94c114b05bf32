// Netlink messenger: kernel route notifications and the library's own event
// messages (netlink type 1, multicast to group 31) as events.
#include "vexa/NetlinkMessenger.h"

#include <linux/netlink.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ipc/LossReport.h"
#include "utils/Log.h"
#include "utils/TlvCursor.h"

namespace Vexa {

namespace {
constexpr unsigned int kMaxDatagram = 2048;
constexpr uint32_t kOwnGroupMask = 0x40000000;  // group 31
constexpr uint16_t kOwnMsgType = 1;
constexpr short kPollEvents = POLLIN | POLLERR | POLLHUP | POLLNVAL;

// Sequence numbers of sent messages, shared by every object of the process.
std::atomic<uint32_t> gSequence{0};

// True when a datagram may be decoded: anything the kernel (port id 0)
// sent; from another process only the library's own messages, so that no
// process can pass off a route notification as the kernel's.
bool trustedSender(const msghdr* holder, const char* data, unsigned int len) {
  const auto* src = static_cast<const sockaddr_nl*>(holder->msg_name);
  if (src->nl_pid == 0) return true;
  NlMsgCursor cursor(data, len);
  TlvEntry e;
  while (cursor.next(&e)) {
    if (e.type != kOwnMsgType) return false;
  }
  return true;
}
}  // namespace

NetlinkMessenger::NetlinkMessenger(unsigned int protocol, unsigned int groups)
    : Messenger(false), mProtocol(protocol), mGroups(groups), mRefused(std::make_unique<LossReport>()) {}

NetlinkMessenger::~NetlinkMessenger() {
  Messenger::stopThread();
  closeSocket();
}

int NetlinkMessenger::openSocket() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, static_cast<int>(mProtocol));
  if (fd < 0) return -1;
  mFd = fd;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = mGroups;
  if (bind(mFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    closeSocket();
    return -1;
  }
  return 0;
}

int NetlinkMessenger::closeSocket() {
  if (mFd >= 0) {
    close(mFd);
    mFd = -1;
  }
  return 0;
}

void NetlinkMessenger::startThread() {
  if (mThread) return;
  launchListener();
}

void NetlinkMessenger::receiveMessage() {
  while (mRunning) {
    pollfd fds[2] = {{mFd, kPollEvents, 0}, {mEventFd, kPollEvents, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t value;
      ssize_t n = read(mEventFd, &value, sizeof(value));  // the loop test ends the thread
      (void)n;
      continue;
    }
    // A lost notification is reported as a pending error, maybe with nothing
    // queued: the receive takes the error, so the next poll blocks again.
    if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    msghdr* holder = nullptr;
    unsigned int len = 0;
    if (receiveNetlinkMsg(&holder, &len) != 0) continue;
    char* data = static_cast<char*>(holder->msg_iov->iov_base);
    if (trustedSender(holder, data, len)) {
      MessageType msg{};
      if (decodeNLMessage(data, len, &msg) == 0) {
        Event* ev = createEvent(&msg);
        if (ev != nullptr && !emitEvent(mFd, ev, true)) noteRefused();
      }
    }
    deallocateNlMemory(holder);
  }
  // Refusals of the last second still get their line.
  logRefused(mRefused->flush());
}

int NetlinkMessenger::sendMessage(MessageType* msg) {
  if (msg == nullptr) return -1;
  if (mFd < 0 && openSocket() != 0) return -1;
  char* enc = nullptr;
  unsigned int n = 0;
  int rc = encodeMessage(&enc, &n, msg);
  if (rc != 0) return rc;
  unsigned int total = NLMSG_ALIGN(n + sizeof(nlmsghdr));
  msghdr* holder = allocateNlMemory(total);
  if (holder == nullptr) {
    free(enc);
    return -1;
  }
  static_cast<sockaddr_nl*>(holder->msg_name)->nl_groups = kOwnGroupMask;
  nlmsghdr hdr{};
  hdr.nlmsg_len = total;
  hdr.nlmsg_type = kOwnMsgType;
  hdr.nlmsg_seq = ++gSequence;
  hdr.nlmsg_pid = static_cast<uint32_t>(getpid());
  char* data = static_cast<char*>(holder->msg_iov->iov_base);
  std::memcpy(data, &hdr, sizeof(hdr));
  std::memcpy(data + sizeof(hdr), enc, n);
  std::memset(data + sizeof(hdr) + n, 0, total - sizeof(hdr) - n);
  if (mPacketDump) printPacket(data, total, "Tx");
  rc = sendmsg(mFd, holder, 0) >= 0 || errno == ECONNREFUSED ? 0 : -1;
  free(enc);
  deallocateNlMemory(holder);
  return rc;
}

int NetlinkMessenger::receiveNetlinkMsg(msghdr** msg, unsigned int* len) {
  if (msg == nullptr || len == nullptr) return -1;
  msghdr* holder = allocateNlMemory(kMaxDatagram);
  if (holder != nullptr) {
    ssize_t n = recvmsg(mFd, holder, 0);
    if (n >= 1 && holder->msg_namelen == sizeof(sockaddr_nl) && (holder->msg_flags & MSG_TRUNC) == 0) {
      *msg = holder;
      *len = static_cast<unsigned int>(n);
      if (mPacketDump) printPacket(static_cast<char*>(holder->msg_iov->iov_base), *len, "Rx");
      return 0;
    }
    // The kernel dropped notifications it could not queue: whoever keeps a
    // picture of links and addresses must learn that it is stale.
    if (n < 0 && errno == ENOBUFS) {
      mOverruns.fetch_add(1, std::memory_order_relaxed);
      msgrLogErr("%s(): Notifications were lost, the receive queue overran! [%d - %s]", "receiveNetlinkMsg",
                 ENOBUFS, ErrnoStr(ENOBUFS).c_str());
    }
  }
  deallocateNlMemory(holder);
  *msg = nullptr;
  *len = 0;
  return -1;
}

uint64_t NetlinkMessenger::refusedCount() const { return mRefused->total(); }

uint64_t NetlinkMessenger::overrunCount() const { return mOverruns.load(std::memory_order_relaxed); }

void NetlinkMessenger::noteRefused() { logRefused(mRefused->add(1)); }

void NetlinkMessenger::logRefused(uint64_t count) {
  if (count == 0) return;
  msgrLogErr("%s(): The context refused %llu notifications, %llu in all", "receiveMessage",
             static_cast<unsigned long long>(count), static_cast<unsigned long long>(mRefused->total()));
}

msghdr* NetlinkMessenger::allocateNlMemory(unsigned int size) {
  if (size > kMaxDatagram) return nullptr;
  auto* holder = static_cast<msghdr*>(calloc(1, sizeof(msghdr)));
  auto* addr = static_cast<sockaddr_nl*>(calloc(1, sizeof(sockaddr_nl)));
  auto* iov = static_cast<iovec*>(calloc(1, sizeof(iovec)));
  void* data = malloc(size > 0 ? size : 1);
  if (holder == nullptr || addr == nullptr || iov == nullptr || data == nullptr) {
    free(holder);
    free(addr);
    free(iov);
    free(data);
    return nullptr;
  }
  addr->nl_family = AF_NETLINK;
  iov->iov_base = data;
  iov->iov_len = size;
  holder->msg_name = addr;
  holder->msg_namelen = sizeof(sockaddr_nl);
  holder->msg_iov = iov;
  holder->msg_iovlen = 1;
  return holder;
}

void NetlinkMessenger::deallocateNlMemory(msghdr* msg) {
  if (msg == nullptr) return;
  if (msg->msg_iov != nullptr) free(msg->msg_iov->iov_base);
  free(msg->msg_iov);
  free(msg->msg_name);
  free(msg);
}

}  // namespace Vexa
