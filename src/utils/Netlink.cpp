#include "vexa/Netlink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "utils/Log.h"
#include "utils/TlvCursor.h"

namespace Vexa {

namespace {
constexpr char kLogFile[] = "utils/Netlink";

constexpr uint32_t align4(uint32_t n) { return (n + 3u) & ~3u; }

// Datagrams from senders other than the kernel that one receive skips before
// it gives up, and how many it then drops at most.
constexpr unsigned int kMaxForged = 16;
constexpr unsigned int kMaxDrained = 256;

struct Datagram {
  ssize_t count;    // bytes received, or -1 with errno set
  bool fromNetlink; // the sender has a netlink address
  uint32_t port;    // the sender's port id (0: the kernel)
  bool truncated;   // longer than the buffer; cut

  // Sent by anyone but the kernel. An empty read from a sender without a
  // netlink address is the end of a stream, not a datagram.
  bool forged() const { return fromNetlink ? port != 0 : count > 0; }
};

// One datagram into buf, retried when interrupted.
Datagram receive(int sock, char* buf, unsigned int size, int flags) {
  sockaddr_nl src{};
  iovec iov{buf, size};
  msghdr mh{};
  ssize_t got;
  do {
    mh.msg_name = &src;
    mh.msg_namelen = sizeof(src);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    got = recvmsg(sock, &mh, flags);
  } while (got < 0 && errno == EINTR);
  bool fromNetlink = mh.msg_namelen >= sizeof(src) && src.nl_family == AF_NETLINK;
  return Datagram{got, fromNetlink, src.nl_pid, (mh.msg_flags & MSG_TRUNC) != 0};
}
}  // namespace

Netlink::Netlink(int protocol) : mSock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)) {
  if (mSock < 0) {
    VEXA_LOG(LOG_ERROR, "socket (proto %d): %s", protocol, ErrnoStr(errno).c_str());
    mSock = -1;
    return;
  }
  // Error acknowledgements then carry only the failed request's header, not
  // the whole request: a refusal always fits the buffer it is read into.
  int on = 1;
  (void)setsockopt(mSock, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof(on));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(mSock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    VEXA_LOG(LOG_ERROR, "bind: %s", ErrnoStr(errno).c_str());
    close(mSock);
    mSock = -1;
  }
}

Netlink::~Netlink() {
  if (mSock >= 0) close(mSock);
}

int Netlink::sendMsg(nlmsghdr* nlh) {
  if (nlh == nullptr) {
    VEXA_LOG(LOG_ERROR, "Invalid parameters");
    return -1;
  }
  if (mSock < 0) {
    VEXA_LOG(LOG_ERROR, "Invalid NL socket");
    return -1;
  }
  ssize_t sent;
  do {
    sent = sendto(mSock, nlh, nlh->nlmsg_len, 0, nullptr, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    VEXA_LOG(LOG_ERROR, "send: %s", ErrnoStr(errno).c_str());
    return -1;
  }
  if (static_cast<size_t>(sent) != nlh->nlmsg_len) {
    VEXA_LOG(LOG_ERROR, "Failed to send full NL msg");
    return -1;
  }
  return 0;
}

int Netlink::recvMsg(char* buf, unsigned int size, unsigned int* len) {
  if (buf == nullptr || size == 0 || len == nullptr) {
    VEXA_LOG(LOG_ERROR, "Invalid parameters");
    return -1;
  }
  if (mSock < 0) {
    VEXA_LOG(LOG_ERROR, "Invalid NL socket");
    return -1;
  }
  // Only the kernel (port id 0) answers requests on this socket. A datagram
  // from anyone else is skipped, so that the kernel's answer behind it is
  // read by this call and never left for the next request to take.
  for (unsigned int forged = 0; forged < kMaxForged; ++forged) {
    Datagram d = receive(mSock, buf, size, 0);
    if (d.count < 0) {
      VEXA_LOG(LOG_ERROR, "recv: %s", ErrnoStr(errno).c_str());
      return -1;
    }
    if (d.forged()) {
      VEXA_LOG(LOG_ERROR, "recv: message not from kernel");
      continue;
    }
    if (d.count == 0) {
      VEXA_LOG(LOG_ERROR, "recv error");
      return -1;
    }
    // A cut datagram would be read as a shorter, different message.
    if (d.truncated) {
      VEXA_LOG(LOG_ERROR, "recv: message truncated");
      return -1;
    }
    *len = static_cast<unsigned int>(d.count);
    return 0;
  }
  // What is queued now is this call's answer among more of the same: drop
  // it, so that the next request does not take it for its own.
  for (unsigned int i = 0; i < kMaxDrained && receive(mSock, buf, size, MSG_DONTWAIT).count >= 0; ++i) {
  }
  VEXA_LOG(LOG_ERROR, "recv: too many messages not from kernel");
  return -1;
}

int Netlink::recvAck(int* err) {
  if (err != nullptr) *err = 0;
  char buf[512] = {};
  unsigned int len = 0;
  if (recvMsg(buf, sizeof(buf), &len) != 0) return -1;
  return parseAck(buf, len, err);
}

int Netlink::parseAck(const char* buf, unsigned int len, int* err) {
  NlMsgCursor cursor(buf, len);
  TlvEntry msg;
  while (cursor.next(&msg)) {
    if (msg.type == NLMSG_DONE) return 0;
    if (msg.type != NLMSG_ERROR) continue;
    if (msg.payloadLen < sizeof(nlmsgerr)) {
      VEXA_LOG(LOG_ERROR, "Invalid NL ack");
      return -1;
    }
    int32_t code;
    std::memcpy(&code, msg.payload, sizeof(code));
    if (code == 0) {
      VEXA_LOG(LOG_VERBOSE, "NL ack success");
      return 0;
    }
    VEXA_LOG(LOG_ERROR, "NL ack error %d", code);
    if (err != nullptr) *err = code;
    return -1;
  }
  // No acknowledgement in the chunk counts as success.
  return 0;
}

int Netlink::transact(nlmsghdr* nlh, int* err) {
  if (err != nullptr) *err = 0;
  if (sendMsg(nlh) != 0) return -1;
  if ((nlh->nlmsg_flags & NLM_F_ACK) != 0) return recvAck(err);
  VEXA_LOG(LOG_VERBOSE, "No ack requested. Return success");
  return 0;
}

void Netlink::attrPut(nlmsghdr* nlh, int type, int len, void* data) {
  // The 16-bit length field holds at most 0xFFFF, header included.
  if (nlh == nullptr || len < 0 || len > 0xFFFF - 4 || (len > 0 && data == nullptr)) return;
  uint32_t start = align4(nlh->nlmsg_len);
  auto* attr = reinterpret_cast<uint8_t*>(nlh) + start;
  uint16_t attrLen = static_cast<uint16_t>(len + 4);
  uint16_t attrType = static_cast<uint16_t>(type);
  std::memcpy(attr, &attrLen, sizeof(attrLen));
  std::memcpy(attr + 2, &attrType, sizeof(attrType));
  if (len > 0) std::memcpy(attr + 4, data, static_cast<size_t>(len));
  nlh->nlmsg_len = start + align4(attrLen);
}

}  // namespace Vexa
