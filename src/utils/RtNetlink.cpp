/*
 * Adds, deletes and updates interface addresses through a route-netlink socket. addAddress,
 * delAddress and updateAddress differ in message type, flags and lifetimes; configAddress turns
 * these into one request on the stack, sends it through the Netlink base and then waits for the
 * acknowledgement. The result is 0 only when both the send and the ack succeed, and -1 otherwise.
 */
#include "vexa/RtNetlink.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>

#include "utils/Log.h"

namespace Vexa {

namespace {
constexpr char kLogFile[] = "utils/Netlink";

// The kernel takes an all-ones lifetime as one that never expires.
constexpr unsigned int kInfiniteLft = 0xFFFFFFFFu;

// One address request: header, ifaddrmsg and room for IFA_LOCAL and
// IFA_CACHEINFO (280 bytes).
struct AddrRequest {
  nlmsghdr hdr;
  ifaddrmsg ifa;
  uint8_t attrs[256];
};
}  // namespace

RtNetlink::RtNetlink() : Netlink(NETLINK_ROUTE) {}

RtNetlink::~RtNetlink() = default;

int RtNetlink::configAddress(unsigned short type, unsigned short flags, unsigned int ifindex, unsigned short family,
                             void* addr, unsigned char prefixlen, unsigned int preferedLft, unsigned int validLft) {
  AddrRequest req{};
  // Counts the fixed part only, 16 + 8 = 24 bytes; attrPut places the attributes behind it.
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.hdr.nlmsg_type = type;
  req.hdr.nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
  req.ifa.ifa_prefixlen = prefixlen;
  req.ifa.ifa_index = ifindex;

  int addrLen;
  if (family == AF_INET6) {
    addrLen = 16;
  } else if (family == AF_INET) {
    addrLen = 4;
  } else {
    VEXA_LOG(LOG_ERROR, "Invalid address family %d", family);
    return -1;
  }
  req.ifa.ifa_family = static_cast<uint8_t>(family);
  // addr must point to addrLen readable bytes: 16 for IPv6, 4 for IPv4.
  if (addr != nullptr) attrPut(&req.hdr, IFA_LOCAL, addrLen, addr);
  // Lifetimes travel only with a replace, so the infinite ones passed by addAddress and delAddress
  // are not sent.
  if ((flags & NLM_F_REPLACE) != 0) {
    ifa_cacheinfo ci{};
    ci.ifa_prefered = preferedLft;
    ci.ifa_valid = validLft;
    attrPut(&req.hdr, IFA_CACHEINFO, sizeof(ci), &ci);
  }

  // The log shows only the flags that tell the operations apart: 0x400 for an add, 0x100 for an
  // update, 0 for a delete.
  unsigned int shownFlags = flags & ~static_cast<unsigned int>(NLM_F_REQUEST | NLM_F_ACK);
  if (sendMsg(&req.hdr) == 0 && recvAck(nullptr) == 0) {
    VEXA_LOG(LOG_MEDIUM, "Address config (type %u flags 0x%x) success on ifindex %u", type, shownFlags, ifindex);
    return 0;
  }
  VEXA_LOG(LOG_ERROR, "Failed to config address (type %u flags 0x%x) on ifindex %u", type, shownFlags, ifindex);
  return -1;
}

int RtNetlink::addAddress(unsigned int ifindex, unsigned short family, void* addr, unsigned char prefixlen) {
  return configAddress(RTM_NEWADDR, NLM_F_CREATE, ifindex, family, addr, prefixlen, kInfiniteLft, kInfiniteLft);
}

int RtNetlink::delAddress(unsigned int ifindex, unsigned short family, void* addr, unsigned char prefixlen) {
  return configAddress(RTM_DELADDR, 0, ifindex, family, addr, prefixlen, kInfiniteLft, kInfiniteLft);
}

int RtNetlink::updateAddress(unsigned int ifindex, unsigned short family, void* addr, unsigned char prefixlen,
                             unsigned int preferedLft, unsigned int validLft) {
  // Zero needs its own test because 0 and 0 would pass the comparison. Preferred 0 with valid 100
  // is accepted, preferred 100 with valid 50 is not.
  if (validLft == 0 || validLft < preferedLft) {
    VEXA_LOG(LOG_ERROR, "Invalid preferedLft %u validLft %u", preferedLft, validLft);
    return -1;
  }
  return configAddress(RTM_NEWADDR, NLM_F_REPLACE, ifindex, family, addr, prefixlen, preferedLft, validLft);
}

}  // namespace Vexa
