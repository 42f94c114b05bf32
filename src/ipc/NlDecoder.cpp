// Decoders of the kernel's route-netlink notifications. The dispatcher walks
// the netlink messages of one datagram and hands link, address and rule
// messages to their decoders and the library's own messages (type 1) to the
// IPC attribute decoder.
//
// Bounds: a decoder reads nothing beyond its buffer, beyond the message's own
// length field (even where it is told that more bytes follow) or beyond an
// attribute's length. A message too short for its family header is rejected
// like a missing one. A fixed-size attribute shorter than the value it holds
// (an address, the cache information, a rule word) is skipped: its field and
// mask bit stay as they were, so the mask never claims a value that did not
// arrive whole. The label is text: it is copied as far as the payload goes,
// at most 15 characters, and always terminated.
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "utils/TlvCursor.h"
#include "vexa/Messenger.h"

namespace Vexa {

namespace {
constexpr unsigned int kNlHdrLen = sizeof(nlmsghdr);
constexpr unsigned int kRuleAttrStart = kNlHdrLen + sizeof(fib_rule_hdr);
constexpr unsigned short kRuleMaxType = 30;
constexpr uint32_t kMarkPriority = 16000;
constexpr uint32_t kDefaultFwMask = 0xFFFF;
constexpr uint16_t kIpcEventType = 1;

static_assert(sizeof(NlLinkInfo) == sizeof(ifinfomsg), "the link record is the ifinfomsg");
static_assert(kNlHdrLen == 16 && sizeof(ifaddrmsg) == 8 && kRuleAttrStart == 28, "rtnetlink layouts");

// The address fields of NlAddrInfo, by attribute type.
struct AddrField {
  unsigned short type;
  sockaddr_storage NlAddrInfo::*field;
  uint32_t bit;
};

constexpr AddrField kAddrFields[] = {
    {IFA_ADDRESS, &NlAddrInfo::address, ADDR_INFO_ADDRESS},
    {IFA_LOCAL, &NlAddrInfo::local, ADDR_INFO_LOCAL},
    {IFA_BROADCAST, &NlAddrInfo::broadcast, ADDR_INFO_BROADCAST},
    {IFA_ANYCAST, &NlAddrInfo::anycast, ADDR_INFO_ANYCAST},
    {IFA_MULTICAST, &NlAddrInfo::multicast, ADDR_INFO_MULTICAST},
};

// Bytes of the netlink message at buf that a decoder may read: the smaller of
// len and the message's own length field; 0 when not even that field fits.
unsigned int messageBound(const char* buf, unsigned int len) {
  uint32_t own = 0;
  if (buf == nullptr || len < sizeof(own)) return 0;
  std::memcpy(&own, buf, sizeof(own));
  return std::min<unsigned int>(len, own);
}

// The entry's header as the mutable pointer type the decoders take; the
// cursor itself only reads, the bytes are the caller's buffer.
template <typename T>
T* entryAs(const TlvEntry& e) {
  return reinterpret_cast<T*>(const_cast<uint8_t*>(e.hdr));
}

void copyLabel(char (&label)[16], const uint8_t* payload, size_t payloadLen) {
  size_t n = std::min(payloadLen, sizeof(label) - 1);
  const void* nul = std::memchr(payload, 0, n);
  if (nul != nullptr) n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - payload);
  std::memset(label, 0, sizeof(label));
  std::memcpy(label, payload, n);
}
}  // namespace

int Messenger::decodeNLMessage(char* buf, unsigned int len, MessageType* msg) {
  if (buf == nullptr || len == 0 || msg == nullptr) {
    msgrLogErr("%s(): Bad Param! buffer = %p, buffLen = %u, msgPtr = %p", "decodeNLMessage",
               static_cast<void*>(buf), len, static_cast<void*>(msg));
    return -1;
  }
  std::memset(msg, 0, sizeof(*msg));
  NlMsgCursor cursor(buf, len);
  TlvEntry e;
  for (bool first = true;; first = false) {
    // Bytes from the current message to the end of the buffer.
    auto remaining = static_cast<unsigned int>(cursor.remaining());
    if (!cursor.next(&e)) return 0;
    char* cur = buf + (len - remaining);
    msg->mType = e.type;
    int rc = 0;
    bool decoded = true;
    switch (e.type) {
      case kIpcEventType:
        msg->mInfoMask |= INFO_EVENT;
        rc = decodeEventMessage(cur + kNlHdrLen, e.len - kNlHdrLen, msg);
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        msg->mInfoMask |= INFO_LINK;
        rc = decodeLinkMessage(cur, remaining, msg->mLinkInfo);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        msg->mInfoMask |= INFO_ADDR;
        rc = decodeAddrMessage(cur, remaining, msg->mAddrInfo);
        break;
      case RTM_NEWRULE:
      case RTM_DELRULE:
        msg->mInfoMask |= INFO_RULE;
        rc = decodeRuleMessage(entryAs<nlmsghdr>(e), msg->mRuleInfo);
        break;
      case RTM_NEWNEIGH:
      case RTM_DELNEIGH:
        decoded = false;
        break;
      case RTM_NEWPREFIX:
        msg->mInfoMask |= INFO_PREFIX;
        decoded = false;
        break;
      default:
        msgrLogErr("Invalid Attribute Type! mType = %d", msg->mType);
        decoded = false;
        break;
    }
    // A message without a decoder fails the call only when it comes first.
    if (rc != 0 || (!decoded && first)) {
      msgrLogErr("%s(): Failed to decode message type %d", "decodeNLMessage", msg->mType);
      return -1;
    }
  }
}

int Messenger::decodeLinkMessage(char* buf, unsigned int len, NlLinkInfo& info) {
  if (messageBound(buf, len) < kNlHdrLen + sizeof(ifinfomsg)) {
    msgrLogErr("%s(): No link message to decode!", "decodeLinkMessage");
    return -1;
  }
  std::memcpy(&info, buf + kNlHdrLen, sizeof(info));
  return 0;
}

int Messenger::decodeAddrMessage(char* buf, unsigned int len, NlAddrInfo& info) {
  constexpr unsigned int kAttrStart = kNlHdrLen + sizeof(ifaddrmsg);
  unsigned int bound = messageBound(buf, len);
  if (bound < kAttrStart) {
    msgrLogErr("%s(): No Address to Decode!", "decodeAddrMessage");
    return -1;
  }
  ifaddrmsg hdr;
  std::memcpy(&hdr, buf + kNlHdrLen, sizeof(hdr));
  info.family = hdr.ifa_family;
  info.prefixLen = hdr.ifa_prefixlen;
  info.flags = hdr.ifa_flags;
  info.scope = hdr.ifa_scope;
  info.index = hdr.ifa_index;
  info.mask = 0;

  AttrCursor cursor(buf + kAttrStart, bound - kAttrStart);
  TlvEntry e;
  while (cursor.next(&e)) {
    if (e.type == IFA_LABEL) {
      copyLabel(info.label, e.payload, e.payloadLen);
      info.mask |= ADDR_INFO_LABEL;
    } else if (e.type == IFA_CACHEINFO) {
      if (e.payloadLen < sizeof(info.cacheInfo)) continue;
      std::memcpy(&info.cacheInfo, e.payload, sizeof(info.cacheInfo));
      info.mask |= ADDR_INFO_CACHEINFO;
    } else {
      for (const AddrField& f : kAddrFields) {
        if (f.type == e.type) rtaCopyAddr(info, &(info.*f.field), entryAs<rtattr>(e), f.bit);
      }
    }
  }
  return 0;
}

// rta must be a whole attribute: its rta_len bytes are readable.
void Messenger::rtaCopyAddr(NlAddrInfo& info, sockaddr_storage* dst, rtattr* rta, unsigned int bit) {
  if (dst == nullptr || rta == nullptr) return;
  uint16_t rtaLen;
  std::memcpy(&rtaLen, rta, sizeof(rtaLen));
  const size_t payloadLen = rtaLen > sizeof(rtattr) ? rtaLen - sizeof(rtattr) : 0;
  const auto* payload = reinterpret_cast<const uint8_t*>(rta) + sizeof(rtattr);
  if (info.family == AF_INET6) {
    sockaddr_in6 a{};
    if (payloadLen < sizeof(a.sin6_addr)) return;
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, payload, sizeof(a.sin6_addr));
    std::memcpy(dst, &a, sizeof(a));
  } else if (info.family == AF_INET) {
    sockaddr_in a{};
    if (payloadLen < sizeof(a.sin_addr)) return;
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, payload, sizeof(a.sin_addr));
    std::memcpy(dst, &a, sizeof(a));
  } else {
    dst->ss_family = info.family;
  }
  info.mask |= bit;
}

void Messenger::parseRuleAttributes(nlattr* attrs, std::unordered_map<int, nlattr*>& out, unsigned int len,
                                    unsigned short maxType) {
  AttrCursor cursor(attrs, len);
  TlvEntry e;
  while (cursor.next(&e)) {
    int type = e.type & NLA_TYPE_MASK;
    if (type <= maxType) out[type] = entryAs<nlattr>(e);
  }
}

int Messenger::decodeRuleMessage(nlmsghdr* nlh, NlRuleInfo& info) {
  constexpr char kFn[] = "decodeRuleMessage";
  if (nlh == nullptr) {
    msgrLogErr("%s(): No rule message to decode!", kFn);
    return -1;
  }
  nlmsghdr hdr;
  std::memcpy(&hdr, nlh, sizeof(hdr));
  if (hdr.nlmsg_type != RTM_NEWRULE && hdr.nlmsg_type != RTM_DELRULE) {
    msgrLogErr("%s(): Wrong message type %d", kFn, hdr.nlmsg_type);
    return -1;
  }
  if (hdr.nlmsg_len < kRuleAttrStart) {
    msgrLogErr("%s(): Wrong message length %d, need %d more bytes", kFn, static_cast<int>(hdr.nlmsg_len),
               static_cast<int>(kRuleAttrStart - hdr.nlmsg_len));
    return -1;
  }
  auto* base = reinterpret_cast<char*>(nlh);
  std::unordered_map<int, nlattr*> attrs;
  parseRuleAttributes(reinterpret_cast<nlattr*>(base + kRuleAttrStart), attrs, hdr.nlmsg_len - kRuleAttrStart,
                      kRuleMaxType);

  // Reads the 32-bit payload of attribute type into *out; a malformed
  // (length not 8) attribute is logged under name, and so is a missing one
  // unless it may be absent, when *out keeps its value.
  enum Need { kMayBeAbsent, kRequired, kRequiredAtMarkPrio };
  auto word = [&](int type, const char* name, Need need, uint32_t* out) {
    auto it = attrs.find(type);
    if (it == attrs.end()) {
      if (need == kMayBeAbsent) return true;
      if (need == kRequiredAtMarkPrio) {
        msgrLogErr("%s(): %s attribute is missing in NEWRULE message for prio %u", kFn, name, kMarkPriority);
      } else {
        msgrLogErr("%s(): %s attribute is missing in NEWRULE message", kFn, name);
      }
      return false;
    }
    uint16_t attrLen;
    std::memcpy(&attrLen, it->second, sizeof(attrLen));
    if (attrLen != sizeof(nlattr) + sizeof(*out)) {
      msgrLogErr("%s(): %s attribute is malformed", kFn, name);
      return false;
    }
    std::memcpy(out, reinterpret_cast<const char*>(it->second) + sizeof(nlattr), sizeof(*out));
    return true;
  };

  // The kernel leaves out a zero priority and a zero mark, and the mask too
  // when mark and mask are both zero.
  uint32_t priority = 0;
  uint32_t mark = 0;
  uint32_t fwMask = kDefaultFwMask;
  uint32_t table;
  if (!word(FRA_PRIORITY, "Priority", kMayBeAbsent, &priority)) return -1;
  if (priority == kMarkPriority) {
    bool unmarked = attrs.count(FRA_FWMARK) == 0 && attrs.count(FRA_FWMASK) == 0;
    if (unmarked) {
      fwMask = 0;
    } else if (!word(FRA_FWMARK, "Mark", kMayBeAbsent, &mark) || !word(FRA_FWMASK, "Mask", kRequiredAtMarkPrio, &fwMask)) {
      return -1;
    }
  }
  if (!word(FRA_TABLE, "Table", kRequired, &table)) return -1;

  info.table = table;
  info.mark = mark;
  info.fwMask = fwMask;
  info.family = static_cast<uint8_t>(base[kNlHdrLen]);
  info.priority = priority;
  return 0;
}

}  // namespace Vexa
