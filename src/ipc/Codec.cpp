// The IPC attribute codec: a VexaEventInfo as a flat run of attributes, each
// a 16-bit length (header included), a 16-bit type 0x1000..0x1012 and the
// field's bytes, in host byte order, written in ascending order of mask bit.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "utils/TlvCursor.h"
#include "vexa/Messenger.h"

namespace Vexa {

namespace {
struct FieldSpec {
  uint16_t type;    // attribute type on the wire
  size_t offset;    // field offset in VexaEventInfo
  uint16_t size;    // field (and payload) size
};

constexpr size_t kAttrHdr = 4;
constexpr unsigned int kFieldCount = 19;
constexpr unsigned int kMsgIdBit = 18;
constexpr uint16_t kTextType = 0x1006;
constexpr uint16_t kMsgIdType = 0x1012;
constexpr uint16_t kFirstType = 0x1000;

#define VEXA_FIELD(type, name) \
  { type, offsetof(VexaEventInfo, name), static_cast<uint16_t>(sizeof(VexaEventInfo::name)) }

// Indexed by mask bit. msgId is written as two words, sequence first.
constexpr FieldSpec kFields[kFieldCount] = {
    VEXA_FIELD(0x1000, eventType), VEXA_FIELD(0x1001, attr1001), VEXA_FIELD(0x1002, attr1002),
    VEXA_FIELD(0x1003, attr1003),  VEXA_FIELD(0x1004, attr1004), VEXA_FIELD(0x1005, attr1005),
    VEXA_FIELD(0x1006, attr1006),  VEXA_FIELD(0x1007, attr1007), VEXA_FIELD(0x1008, attr1008),
    VEXA_FIELD(0x1009, attr1009),  VEXA_FIELD(0x100a, attr100a), VEXA_FIELD(0x100e, attr100e),
    VEXA_FIELD(0x100f, attr100f),  VEXA_FIELD(0x100b, attr100b), VEXA_FIELD(0x100c, attr100c),
    VEXA_FIELD(0x100d, attr100d),  VEXA_FIELD(0x1010, attr1010), VEXA_FIELD(0x1011, attr1011),
    VEXA_FIELD(0x1012, msgId),
};

#undef VEXA_FIELD

// Mask bit of each attribute type 0x1000..0x1012, indexed by type - 0x1000.
constexpr unsigned int kBitOfType[kFieldCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15, 11, 12, 16, 17, 18};

constexpr bool typesMatchBits() {
  for (unsigned int i = 0; i < kFieldCount; ++i) {
    if (kFields[kBitOfType[i]].type != kFirstType + i) return false;
  }
  return true;
}
static_assert(typesMatchBits(), "every type maps back to the bit that writes it");
static_assert(kFields[kMsgIdBit].type == kMsgIdType, "msgId is the last field");

// Attributes written for mask (bit 0 always), in bit order.
bool written(uint32_t mask, unsigned int bit) { return bit == 0 || (mask & (1u << bit)) != 0; }

void putMsgId(uint8_t* payload, uint64_t id) {
  auto seq = static_cast<uint32_t>(id);
  auto tid = static_cast<uint32_t>(id >> 32);
  std::memcpy(payload, &seq, sizeof(seq));
  std::memcpy(payload + sizeof(seq), &tid, sizeof(tid));
}

uint64_t getMsgId(const uint8_t* payload) {
  uint32_t seq;
  uint32_t tid;
  std::memcpy(&seq, payload, sizeof(seq));
  std::memcpy(&tid, payload + sizeof(seq), sizeof(tid));
  return (static_cast<uint64_t>(tid) << 32) | seq;
}

// Copies attr1006 as text: up to the first NUL, the payload's end or 15
// characters, whichever comes first; the rest of the array is zeroed, so the
// text is always terminated.
void putText(char* dst, size_t dstSize, const uint8_t* payload, size_t payloadLen) {
  size_t n = 0;
  size_t limit = payloadLen < dstSize - 1 ? payloadLen : dstSize - 1;
  while (n < limit && payload[n] != 0) ++n;
  std::memset(dst, 0, dstSize);
  std::memcpy(dst, payload, n);
}
}  // namespace

int Messenger::encodeMessage(char** buf, unsigned int* len, MessageType* msg) {
  if (msg == nullptr) {
    msgrLogErr("%s(): msgPtr found to be null..", "encodeMessage");
    return -1;
  }
  if (buf == nullptr || len == nullptr) {
    msgrLogErr("%s(): Bad output param! buffer = %p, buffLen = %p", "encodeMessage", static_cast<void*>(buf),
               static_cast<void*>(len));
    return -1;
  }
  VexaEventInfo& info = msg->mEventInfo;
  info.mask |= 1u << kMsgIdBit;
  info.msgId = mMsgId.fetch_add(1, std::memory_order_relaxed) + 1;

  size_t size = 0;
  for (unsigned int bit = 0; bit < kFieldCount; ++bit) {
    if (written(info.mask, bit)) size += kAttrHdr + kFields[bit].size;
  }
  auto* out = static_cast<uint8_t*>(std::malloc(size));
  if (out == nullptr) {
    *buf = nullptr;
    msgrLogErr("%s(): Out of Memory!", "encodeMessage");
    return -1;
  }
  std::memset(out, 0, size);
  *buf = reinterpret_cast<char*>(out);
  *len = static_cast<unsigned int>(size);

  const auto* src = reinterpret_cast<const uint8_t*>(&info);
  uint8_t* pos = out;
  for (unsigned int bit = 0; bit < kFieldCount; ++bit) {
    if (!written(info.mask, bit)) continue;
    const FieldSpec& f = kFields[bit];
    auto attrLen = static_cast<uint16_t>(kAttrHdr + f.size);
    std::memcpy(pos, &attrLen, sizeof(attrLen));
    std::memcpy(pos + sizeof(attrLen), &f.type, sizeof(f.type));
    if (f.type == kMsgIdType) {
      putMsgId(pos + kAttrHdr, info.msgId);
      msgrLogMed("Encoded MessageId: %lx Tid: %ld Seq: %ld", static_cast<unsigned long>(info.msgId),
                 static_cast<long>(info.msgId >> 32), static_cast<long>(info.msgId & 0xFFFFFFFFu));
    } else {
      std::memcpy(pos + kAttrHdr, src + f.offset, f.size);
    }
    pos += attrLen;
  }
  return 0;
}

// A fixed-size attribute whose payload is shorter than its field is skipped:
// neither the field nor its mask bit changes, so the mask never claims a
// value that did not arrive whole. Longer payloads fill the field and the
// excess is ignored. attr1006 is text and is copied as far as it goes.
int Messenger::decodeEventMessage(char* buf, unsigned int len, MessageType* msg) {
  if (buf == nullptr || len == 0 || msg == nullptr) {
    msgrLogErr("%s(): Bad input param! buffer = %p, buffLen = %u, msgPtr = %p", "decodeEventMessage",
               static_cast<void*>(buf), len, static_cast<void*>(msg));
    return -1;
  }
  VexaEventInfo& info = msg->mEventInfo;
  msg->mType = 1;
  msg->mInfoMask |= INFO_EVENT;
  info.mask = 0;

  auto* dst = reinterpret_cast<uint8_t*>(&info);
  AttrCursor cursor(buf, len);
  TlvEntry e;
  while (cursor.next(&e)) {
    if (e.type < kFirstType || e.type >= kFirstType + kFieldCount) {
      msgrLogHigh("%s(): Invalid Attribute! rta_type = %hu", "decodeEventMessage", e.type);
      continue;
    }
    unsigned int bit = kBitOfType[e.type - kFirstType];
    const FieldSpec& f = kFields[bit];
    if (f.type == kTextType) {
      putText(info.attr1006, sizeof(info.attr1006), e.payload, e.payloadLen);
    } else if (e.payloadLen < f.size) {
      continue;
    } else if (f.type == kMsgIdType) {
      info.msgId = getMsgId(e.payload);
      msgrLogMed("Decoded MessageId: %lx Tid: %ld Seq: %ld", static_cast<unsigned long>(info.msgId),
                 static_cast<long>(info.msgId >> 32), static_cast<long>(info.msgId & 0xFFFFFFFFu));
    } else {
      std::memcpy(dst + f.offset, e.payload, f.size);
    }
    info.mask |= 1u << bit;
  }
  return 0;
}

}  // namespace Vexa
