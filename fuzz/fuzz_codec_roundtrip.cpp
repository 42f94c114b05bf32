// Encodes a record built from arbitrary bytes and decodes the result: the
// decoded record must hold the same mask (plus the bits the encoder always
// sends) and the same value in every field the mask covers.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "CodecMessenger.h"

namespace {

struct Field {
  size_t offset;
  size_t size;
};

#define F(name) {offsetof(VexaEventInfo, name), sizeof(VexaEventInfo::name)}
// Indexed by mask bit.
const Field kFields[19] = {
    F(eventType), F(attr1001), F(attr1002), F(attr1003), F(attr1004), F(attr1005), F(attr1006),
    F(attr1007),  F(attr1008), F(attr1009), F(attr100a), F(attr100e), F(attr100f), F(attr100b),
    F(attr100c),  F(attr100d), F(attr1010), F(attr1011), F(msgId),
};
#undef F
constexpr unsigned int kTextBit = 6;
constexpr uint32_t kFieldBits = 0x7FFFF;
constexpr uint32_t kAlwaysSent = 0x40001;  // eventType and msgId

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static VexaTest::CodecMessenger messenger;
  Vexa::MessageType in{};
  std::memcpy(&in.mEventInfo, data, size < sizeof(VexaEventInfo) ? size : sizeof(VexaEventInfo));
  uint32_t sentMask = in.mEventInfo.mask;

  char* buf = nullptr;
  unsigned int len = 0;
  if (messenger.encodeMessage(&buf, &len, &in) != 0) abort();
  if ((in.mEventInfo.mask & ~0x40000u) != (sentMask & ~0x40000u)) abort();  // only bit 18 added

  Vexa::MessageType out{};
  if (messenger.decodeEventMessage(buf, len, &out) != 0) abort();
  std::free(buf);

  const VexaEventInfo& a = in.mEventInfo;
  const VexaEventInfo& b = out.mEventInfo;
  if (b.mask != ((a.mask & kFieldBits) | kAlwaysSent)) abort();
  const auto* pa = reinterpret_cast<const uint8_t*>(&a);
  const auto* pb = reinterpret_cast<const uint8_t*>(&b);
  for (unsigned int bit = 0; bit < 19; ++bit) {
    if ((b.mask & (1u << bit)) == 0) continue;
    if (bit == kTextBit) {
      // Text: the first 15 characters up to a NUL, then zeros.
      char expect[sizeof(a.attr1006)] = {};
      std::memcpy(expect, a.attr1006, strnlen(a.attr1006, sizeof(expect) - 1));
      if (std::memcmp(expect, b.attr1006, sizeof(expect)) != 0) abort();
      continue;
    }
    if (std::memcmp(pa + kFields[bit].offset, pb + kFields[bit].offset, kFields[bit].size) != 0) abort();
  }
  return 0;
}
