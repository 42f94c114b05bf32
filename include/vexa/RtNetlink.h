// Interface address configuration through route netlink: add, delete and
// update (replace, with lifetimes) IPv4 and IPv6 addresses. Each call sends
// one request and waits for the kernel's acknowledgement.
//
// Thread safety: none; one object serves one thread at a time.
#pragma once

#include "vexa/Netlink.h"

namespace Vexa {

class VEXA_EXPORT RtNetlink : public Netlink {
 public:
  // A route-netlink request socket (mSock -1 when it could not be opened).
  RtNetlink();
  ~RtNetlink() override;

  // Sends one address request of type (RTM_NEWADDR or RTM_DELADDR) with flags
  // (NLM_F_REQUEST and NLM_F_ACK added) for ifindex; family AF_INET or
  // AF_INET6, addr 4 or 16 bytes in network order or null. The lifetimes (in
  // seconds, 0xFFFFFFFF infinite) are sent only with NLM_F_REPLACE.
  // 0 when the kernel acknowledged it, else -1.
  int configAddress(unsigned short type, unsigned short flags, unsigned int ifindex, unsigned short family, void* addr,
                    unsigned char prefixlen, unsigned int preferedLft, unsigned int validLft);
  // Creates the address on ifindex; 0 or -1.
  int addAddress(unsigned int ifindex, unsigned short family, void* addr, unsigned char prefixlen);
  // Removes the address from ifindex; 0 or -1.
  int delAddress(unsigned int ifindex, unsigned short family, void* addr, unsigned char prefixlen);
  // Replaces the address with the given lifetimes; -1 without sending when
  // validLft is 0 or below preferedLft, else 0 or -1.
  int updateAddress(unsigned int ifindex, unsigned short family, void* addr, unsigned char prefixlen,
                    unsigned int preferedLft, unsigned int validLft);
};

}  // namespace Vexa
