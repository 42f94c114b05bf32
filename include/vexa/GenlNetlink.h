// Generic-netlink messages with one attribute, exchanged with a kernel family
// whose numeric id the caller knows: genlSend sends one command, genlRecv
// reads the next message on the socket as its reply and extracts the payload
// of its first attribute. The socket waits at most 1 second for a reply.
//
// Thread safety: none; one object serves one thread at a time, because a
// reply is taken to be the next message received.
#pragma once

#include <linux/genetlink.h>

#include <cstdint>

#include "vexa/Netlink.h"

namespace Vexa {

// The buffer of one generic-netlink message (1044 bytes).
struct genl_msg {
  nlmsghdr n;
  genlmsghdr g;
  char buf[1024];  // attribute area
};

class VEXA_EXPORT GenlNetlink : public Netlink {
 public:
  // A generic-netlink request socket with a 1-second receive limit (mSock -1
  // when it could not be opened).
  GenlNetlink();
  ~GenlNetlink() override;

  // Sends command cmd to familyId with one attribute (attrType, len bytes of
  // data), sequence number mSeq (then increased), no acknowledgement asked.
  // 0, or -1 (also for len above 1008, without sending).
  int genlSend(unsigned short familyId, unsigned char cmd, unsigned short attrType, void* data, unsigned short len);
  // Reads one reply; 0 when it carries command cmd and a first attribute of
  // type attrType with exactly len payload bytes, which are copied to data
  // (when not null). -1 otherwise, also for a kernel error or no reply within
  // 1 second; data is untouched then.
  int genlRecv(unsigned char cmd, unsigned short attrType, void* data, unsigned short len);
  // Sends msg as filled by the caller (nlmsg_len bytes); -1 for null, else
  // the result of sendMsg.
  int genlMsgSend(genl_msg* msg);
  // Receives one reply into msg; 0 for a well-formed non-error message, -1
  // otherwise.
  int genlMsgRecv(genl_msg* msg);

 protected:
  // Checks a received reply as genlRecv does (command, then the type and
  // exact length of the first attribute, which must lie within nlmsg_len and
  // the buffer) and copies its payload to data; 0 or -1.
  static int parseReply(const genl_msg& msg, unsigned char cmd, unsigned short attrType, void* data,
                        unsigned short len);

  uint32_t mSeq;  // sequence number of the next genlSend message
};

}  // namespace Vexa
