// A raw netlink request socket towards the kernel and the request primitives
// built on it: send one message, receive one chunk, read the kernel's
// acknowledgement, send-and-acknowledge, and append a route attribute to a
// message under construction. RtNetlink and GenlNetlink derive from it.
//
// Thread safety: none. One object serves one thread at a time; a request and
// the read of its answer must not interleave with another request on the same
// object, since answers are not matched to requests by sequence number.
#pragma once

#include <linux/netlink.h>

#include "vexa/Export.h"

namespace Vexa {

class VEXA_EXPORT Netlink {
 public:
  // Opens a close-on-exec raw netlink socket of protocol and binds it (port id
  // chosen by the kernel, no groups). Never throws; on failure mSock is -1.
  explicit Netlink(int protocol);
  // Closes the socket when there is one.
  virtual ~Netlink();

  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Sends the nlmsg_len bytes of nlh to the kernel; 0, or -1 on failure.
  int sendMsg(nlmsghdr* nlh);
  // Receives one datagram from the kernel into buf (size bytes); 0 with its
  // byte count in *len, or -1 (also for a truncated datagram). Datagrams not
  // sent by the kernel are skipped, up to 16 of them; after that the queued
  // datagrams are dropped and -1 is returned. *len is untouched on failure.
  int recvMsg(char* buf, unsigned int size, unsigned int* len);
  // Reads one chunk and interprets its acknowledgement: 0 for a positive one
  // or none, -1 for a kernel error (stored in *err, a negative errno value),
  // a malformed acknowledgement or a failed receive. err may be null.
  int recvAck(int* err);
  // sendMsg, then recvAck when nlh asks for an acknowledgement (NLM_F_ACK);
  // 0 or -1, the kernel's error in *err (may be null).
  int transact(nlmsghdr* nlh, int* err);
  // Appends one attribute (type, len bytes of data) at nlmsg_len rounded up to
  // 4 and grows nlmsg_len. Does nothing for a negative len, or a positive len
  // with null data. The caller's buffer must hold the grown message.
  void attrPut(nlmsghdr* nlh, int type, int len, void* data);

 protected:
  // Interprets the len bytes of one received chunk as recvAck does; reads
  // nothing beyond them.
  static int parseAck(const char* buf, unsigned int len, int* err);

  int mSock;  // the netlink socket (0 is a valid descriptor); -1 when opening it failed
};

}  // namespace Vexa
