// The IPC attribute codec: a VexaEventInfo as a flat run of attributes, each
// a 16-bit length (header included), a 16-bit type 0x1000..0x1012 and the
// field's bytes, in host byte order, written in ascending order of mask bit.
#include <array>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "utils/TlvCursor.h"
#include "vexa/LogMgr.h"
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

constexpr uint32_t kAlwaysWritten = 1u | 1u << kMsgIdBit;

constexpr uint16_t attrLen(unsigned int bit) { return static_cast<uint16_t>(kAttrHdr + kFields[bit].size); }

// Where the attribute of Bit starts in a message that carries every field.
constexpr size_t wholeOffset(unsigned int bit) {
  size_t at = 0;
  for (unsigned int b = 0; b < bit; ++b) at += attrLen(b);
  return at;
}
constexpr size_t kWholeSize = wholeOffset(kFieldCount);
static_assert(kWholeSize == 992, "a message with every field");

// Encoded size of the attributes of the six mask bits from first on, for
// every combination of them: the size of a message is three look-ups.
struct GroupSizes {
  uint16_t size[64];
};
constexpr GroupSizes groupSizes(unsigned int first) {
  GroupSizes g{};
  for (unsigned int combo = 0; combo < 64; ++combo) {
    for (unsigned int i = 0; i < 6 && first + i < kFieldCount; ++i) {
      if ((combo & (1u << i)) != 0) g.size[combo] = static_cast<uint16_t>(g.size[combo] + attrLen(first + i));
    }
  }
  return g;
}
constexpr GroupSizes kGroup0 = groupSizes(0);
constexpr GroupSizes kGroup1 = groupSizes(6);
constexpr GroupSizes kGroup2 = groupSizes(12);
constexpr GroupSizes kGroup3 = groupSizes(18);

size_t encodedSize(uint32_t mask) {
  return size_t{kGroup0.size[mask & 63u]} + kGroup1.size[(mask >> 6) & 63u] + kGroup2.size[(mask >> 12) & 63u] +
         kGroup3.size[(mask >> 18) & 1u];
}
static_assert(groupSizes(0).size[1] + groupSizes(18).size[1] == 20, "the smallest message");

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
// text is always terminated. The bytes past the text are cleared with a mask
// from a table rather than with a copy of variable length.
constexpr size_t kTextSize = sizeof(VexaEventInfo::attr1006);

struct TextMasks {
  uint8_t keep[kTextSize][kTextSize];  // keep[n]: 0xFF for the first n bytes, then 0
};
constexpr TextMasks textMasks() {
  TextMasks m{};
  for (size_t n = 0; n < kTextSize; ++n) {
    for (size_t i = 0; i < n; ++i) m.keep[n][i] = 0xFF;
  }
  return m;
}
constexpr TextMasks kTextMasks = textMasks();

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The attribute header of a mask bit (length, then type, each 16 bits in
// host order) as one 32-bit word in host order.
constexpr uint32_t headerWord(unsigned int bit) {
  uint32_t len = attrLen(bit);
  uint32_t type = kFields[bit].type;
  return kLittleEndian ? len | type << 16 : len << 16 | type;
}

// Place of the first zero byte among the 8 bytes of w as they lie in
// memory; 8 when there is none.
size_t firstZeroByte(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  uint64_t zeros = ~(((w & kLow7) + kLow7) | w | kLow7);  // 0x80 in every zero byte, nothing else
  if (zeros == 0) return 8;
  return static_cast<size_t>(kLittleEndian ? __builtin_ctzll(zeros) : __builtin_clzll(zeros)) / 8;
}

inline void putText(char* dst, const uint8_t* payload, size_t payloadLen) {
  uint64_t words[2];
  if (payloadLen >= kTextSize) {
    std::memcpy(words, payload, kTextSize);
  } else {
    uint8_t text[kTextSize] = {};
    std::memcpy(text, payload, payloadLen);
    std::memcpy(words, text, kTextSize);
  }
  auto keepFirst = [&words](size_t n) {
    uint64_t keep[2];
    std::memcpy(keep, kTextMasks.keep[n], kTextSize);
    words[0] &= keep[0];
    words[1] &= keep[1];
  };
  keepFirst(kTextSize - 1);  // the last byte is the terminator, so a NUL is always found
  size_t n = firstZeroByte(words[0]);
  if (n == 8) n += firstZeroByte(words[1]);
  keepFirst(n);
  std::memcpy(dst, words, kTextSize);
}

// Copies N bytes as straight-line 16-byte moves: the compiler would turn one
// large fixed-size copy into a string instruction, slow to start.
template <size_t N, size_t... Chunks>
void copyChunks(uint8_t* dst, const uint8_t* src, std::index_sequence<Chunks...>) {
  (std::memcpy(dst + Chunks * 16, src + Chunks * 16, 16), ...);
  if constexpr (N % 16 != 0) std::memcpy(dst + N / 16 * 16, src + N / 16 * 16, N % 16);
}
template <size_t N>
void copyFixed(uint8_t* dst, const uint8_t* src) {
  copyChunks<N>(dst, src, std::make_index_sequence<N / 16>());
}

// Writes the attribute of one mask bit at pos and returns the position after
// it. Every size is a constant, so each copy is a handful of moves.
template <unsigned int Bit>
uint8_t* putAttr(uint8_t* pos, const VexaEventInfo& info) {
  constexpr FieldSpec f = kFields[Bit];
  constexpr uint32_t header = headerWord(Bit);
  std::memcpy(pos, &header, sizeof(header));
  if constexpr (Bit == kMsgIdBit) {
    putMsgId(pos + kAttrHdr, info.msgId);
  } else {
    copyFixed<f.size>(pos + kAttrHdr, reinterpret_cast<const uint8_t*>(&info) + f.offset);
  }
  return pos + attrLen(Bit);
}

// The attributes of the bits set in mask, in ascending bit order; with
// every bit set, each straight at its fixed place.
template <unsigned int... Bits>
void putAttrs(uint8_t* out, const VexaEventInfo& info, uint32_t mask, std::integer_sequence<unsigned int, Bits...>) {
  constexpr uint32_t kEvery = (0u | ... | (1u << Bits));
  if ((mask & kEvery) == kEvery) {
    (putAttr<Bits>(out + wholeOffset(Bits), info), ...);
    return;
  }
  uint8_t* pos = out;
  ((pos = (mask & (1u << Bits)) != 0 ? putAttr<Bits>(pos, info) : pos), ...);
}

// Copies one attribute's payload into the field of Bit and returns the bit's
// mask value; 0 when the payload is too short for a fixed-size field (the
// field then stays as it was). The caller gathers the mask in a register:
// updated in the record, every field copy would wait for the one before.
template <unsigned int Bit>
uint32_t takeAttr(VexaEventInfo& info, const uint8_t* payload, size_t payloadLen) {
  constexpr FieldSpec f = kFields[Bit];
  if constexpr (f.type == kTextType) {
    putText(info.attr1006, payload, payloadLen);
  } else {
    if (payloadLen < f.size) return 0;
    if constexpr (Bit == kMsgIdBit) {
      info.msgId = getMsgId(payload);
    } else {
      copyFixed<f.size>(reinterpret_cast<uint8_t*>(&info) + f.offset, payload);
    }
  }
  return 1u << Bit;
}

// Whether a LOG_MEDIUM line of this side would be written: the id lines are
// formatted only then. A client's lines go to the client logger, which
// writes every level.
inline bool logsMedium(bool isClient) { return isClient || LogMgr::getInstance()->isLoggable(LOG_MEDIUM); }

using Taker = uint32_t (*)(VexaEventInfo&, const uint8_t*, size_t);

// takeAttr of each attribute type, indexed by type - 0x1000.
template <unsigned int... Types>
constexpr std::array<Taker, kFieldCount> takers(std::integer_sequence<unsigned int, Types...>) {
  return {&takeAttr<kBitOfType[Types]>...};
}
constexpr std::array<Taker, kFieldCount> kTakers = takers(std::make_integer_sequence<unsigned int, kFieldCount>());

// The front of a run, while it holds the attributes in the encoder's order
// with the encoder's lengths. Each attribute's place then follows from the
// ones before it without waiting for its length field to be read. The
// position and byte count after what was taken are handed back.
struct Front {
  const uint8_t* pos;
  size_t left;
  uint32_t mask;  // bits of the attributes taken
};

// Zero when the header at p is the one the encoder writes for Bit.
template <unsigned int Bit>
uint32_t headerMismatch(const uint8_t* p) {
  uint32_t got;
  std::memcpy(&got, p, sizeof(got));
  return got ^ headerWord(Bit);
}

template <unsigned int Bit>
bool takeInOrder(Front& f, VexaEventInfo& info) {
  constexpr uint16_t len = attrLen(Bit);
  if (f.left < len || headerMismatch<Bit>(f.pos) != 0) return false;
  f.mask |= takeAttr<Bit>(info, f.pos + kAttrHdr, len - kAttrHdr);
  f.pos += len;
  f.left -= len;
  return true;
}

// A message with every field, as the encoder writes it: all headers are
// checked at once, at fixed places, before anything is taken.
template <unsigned int... Bits>
bool takeWhole(Front& f, VexaEventInfo& info, std::integer_sequence<unsigned int, Bits...>) {
  if (f.left < kWholeSize) return false;
  if ((headerMismatch<Bits>(f.pos + wholeOffset(Bits)) | ...) != 0) return false;
  ((f.mask |= takeAttr<Bits>(info, f.pos + wholeOffset(Bits) + kAttrHdr, attrLen(Bits) - kAttrHdr)), ...);
  f.pos += kWholeSize;
  f.left -= kWholeSize;
  return true;
}

// True when the message id was among the attributes taken.
template <unsigned int... Bits>
bool takeFront(Front& f, VexaEventInfo& info, std::integer_sequence<unsigned int, Bits...> bits) {
  if (takeWhole(f, info, bits)) return true;
  bool tookId = false;
  ((tookId = takeInOrder<Bits>(f, info) ? Bits == kMsgIdBit : tookId), ...);
  return tookId;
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
  // The mask and the id are kept in registers from here on: the atomic
  // step would make the compiler read them back from the record.
  const uint32_t mask = info.mask | 1u << kMsgIdBit;
  const uint64_t id = mMsgId.fetch_add(1, std::memory_order_relaxed) + 1;
  info.mask = mask;
  info.msgId = id;

  size_t size = encodedSize(mask | kAlwaysWritten);
  auto* out = static_cast<uint8_t*>(std::malloc(size));
  if (out == nullptr) {
    *buf = nullptr;
    msgrLogErr("%s(): Out of Memory!", "encodeMessage");
    return -1;
  }
  *buf = reinterpret_cast<char*>(out);
  *len = static_cast<unsigned int>(size);
  // Every byte is written: payloads fill their attributes, which need no
  // padding.
  putAttrs(out, info, mask | kAlwaysWritten, std::make_integer_sequence<unsigned int, kFieldCount>());
  if (logsMedium(mIsClient)) {
    // Fixed-width conversions: a 32-bit long would show only the low word.
    msgrLogMed("Encoded MessageId: %" PRIx64 " Tid: %" PRIu32 " Seq: %" PRIu32, id, static_cast<uint32_t>(id >> 32),
               static_cast<uint32_t>(id));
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

  auto logDecodedId = [this](uint64_t id) {
    if (!logsMedium(mIsClient)) return;
    msgrLogMed("Decoded MessageId: %" PRIx64 " Tid: %" PRIu32 " Seq: %" PRIu32, id, static_cast<uint32_t>(id >> 32),
               static_cast<uint32_t>(id));
  };
  Front front{reinterpret_cast<const uint8_t*>(buf), len, 0};
  if (takeFront(front, info, std::make_integer_sequence<unsigned int, kFieldCount>())) logDecodedId(info.msgId);
  // Whatever follows in another order, with other lengths or other types.
  uint32_t mask = front.mask;
  AttrCursor cursor(front.pos, front.left);
  TlvEntry e;
  while (cursor.next(&e)) {
    unsigned int index = e.type - kFirstType;
    if (index >= kFieldCount) {
      msgrLogHigh("%s(): Invalid Attribute! rta_type = %hu", "decodeEventMessage", e.type);
      continue;
    }
    uint32_t bit = kTakers[index](info, e.payload, e.payloadLen);
    mask |= bit;
    if (bit == 1u << kMsgIdBit) logDecodedId(info.msgId);
  }
  info.mask = mask;
  return 0;
}

}  // namespace Vexa
