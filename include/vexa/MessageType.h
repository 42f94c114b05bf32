// The in-memory message records: one MessageType holds an IPC event message
// (VexaEventInfo), an upper-layer priority request (ULPrioInfo) or the
// decoded kernel link, address and rule notifications (NlLinkInfo,
// NlAddrInfo, NlRuleInfo). mInfoMask tells which parts are filled.
//
// These are plain records with no operations, copied by value; all integers
// are in host byte order. A new record is all zero: value-initialise it
// (`MessageType msg{};`, `new MessageType()`) or memset it to 0 before use.
// Thread safety: a record belongs to whoever holds it; nothing is shared.
#pragma once

#include <sys/socket.h>

#include <cstdint>

// Content of an IPC event message, carried byte for byte between the daemon
// and its clients. Bit i of mask marks field i present (the comment after
// each field names its bit). The TIPC request messenger reads the 32-bit
// word at byte 12 of attr1007 to choose the key a request is emitted under.
struct VexaEventInfo {
  uint32_t mask;         // presence mask
  int32_t eventType;     // bit 0 (0x1)
  int32_t attr1001;      // bit 1 (0x2)
  uint8_t attr1002[136]; // bit 2 (0x4)
  uint8_t attr100e[16];  // bit 11 (0x800)
  int32_t attr100f;      // bit 12 (0x1000)
  uint8_t attr1003[132]; // bit 3 (0x8)
  uint8_t attr1004[128]; // bit 4 (0x10)
  uint8_t attr1005[128]; // bit 5 (0x20)
  char attr1006[16];     // bit 6 (0x40), NUL-terminated text
  uint8_t attr1008[12];  // bit 8 (0x100)
  int32_t attr1009;      // bit 9 (0x200)
  int32_t attr100a;      // bit 10 (0x400)
  uint8_t attr1007[288]; // bit 7 (0x80)
  uint32_t attr100b[2];  // bit 13 (0x2000)
  uint32_t attr100c[2];  // bit 14 (0x4000)
  uint32_t attr100d[2];  // bit 15 (0x8000)
  int32_t attr1010;      // bit 16 (0x10000)
  int32_t attr1011;      // bit 17 (0x20000)
  uint64_t msgId;        // bit 18 (0x40000): thread id << 32 | sequence
};

namespace Vexa {

// Bits of MessageType::mInfoMask; they accumulate.
enum : uint32_t {
  INFO_EVENT = 0x1,    // mEventInfo holds a decoded IPC event message
  INFO_LINK = 0x2,     // a link message went to the link decoder
  INFO_ADDR = 0x4,     // an address message went to the address decoder
  INFO_PREFIX = 0x8,   // a prefix message was seen (never decoded)
  INFO_ULPRIO = 0x10,  // mULPrioInfo holds a request text
  INFO_RULE = 0x20,    // a rule message went to the rule decoder
};

// An upper-layer priority request: NUL-terminated text, at most 255 chars.
struct ULPrioInfo {
  char text[256];
};

// A link message's interface header, laid out as the kernel's ifinfomsg.
struct NlLinkInfo {
  uint8_t family;   // address family
  uint8_t pad;      // the header's pad byte, as it came
  uint16_t type;    // device type (ARPHRD_*)
  int32_t index;    // interface index
  uint32_t flags;   // IFF_* flags
  uint32_t change;  // mask of the flags that changed
};

// Bits of NlAddrInfo::mask: which attribute fields were filled.
enum : uint32_t {
  ADDR_INFO_LABEL = 0x1,      // IFA_LABEL
  ADDR_INFO_ADDRESS = 0x2,    // IFA_ADDRESS
  ADDR_INFO_LOCAL = 0x4,      // IFA_LOCAL
  ADDR_INFO_BROADCAST = 0x8,  // IFA_BROADCAST
  ADDR_INFO_ANYCAST = 0x10,   // IFA_ANYCAST
  ADDR_INFO_MULTICAST = 0x20, // IFA_MULTICAST
  ADDR_INFO_CACHEINFO = 0x40, // IFA_CACHEINFO
};

// IFA_CACHEINFO, laid out as the kernel's ifa_cacheinfo.
struct NlAddrCacheInfo {
  uint32_t preferred;  // preferred lifetime
  uint32_t valid;      // valid lifetime
  uint32_t created;    // creation stamp
  uint32_t updated;    // update stamp
};

// A decoded address message: the ifaddrmsg header and its attributes.
// Address fields hold a socket address of the header's family (IPv4 or
// IPv6, port and the rest zero); for another family only the family is set.
struct NlAddrInfo {
  uint8_t family;     // AF_INET or AF_INET6
  uint8_t prefixLen;  // prefix length
  uint8_t flags;      // IFA_F_* flags of the header
  uint8_t scope;      // address scope
  uint32_t index;     // interface index
  uint32_t mask;      // ADDR_INFO_* bits of the fields below
  char label[16];     // interface label, NUL-terminated as sent
  sockaddr_storage address;
  sockaddr_storage local;
  sockaddr_storage broadcast;
  sockaddr_storage anycast;
  sockaddr_storage multicast;
  NlAddrCacheInfo cacheInfo;
};

// A decoded rule message.
struct NlRuleInfo {
  uint32_t table;     // FRA_TABLE
  uint32_t mark;      // FRA_FWMARK at priority 16000, else 0
  uint32_t fwMask;    // FRA_FWMASK at priority 16000, else 0xFFFF
  uint32_t family;    // family byte of the rule header
  uint32_t priority;  // FRA_PRIORITY
};

struct MessageType {
  int32_t mType;       // 1: IPC event message; else the last netlink type examined
  uint32_t mInfoMask;  // INFO_* bits of the parts below
  VexaEventInfo mEventInfo;
  NlLinkInfo mLinkInfo;
  NlAddrInfo mAddrInfo;
  ULPrioInfo mULPrioInfo;
  NlRuleInfo mRuleInfo;
};

}  // namespace Vexa
