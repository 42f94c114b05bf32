// The IPC attribute codec: exact wire bytes, attribute order, message ids,
// and a decoder that never reads past its buffer or an attribute.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DgramMessenger.h"
#include "StdoutLog.h"

using namespace Vexa;
using VexaTest::DgramMessenger;
using VexaTest::StdoutLog;

namespace {

constexpr uint32_t kAllFields = 0x7FFFF;  // bits 0..18

// The encoder's output, owned.
struct Encoded {
  std::vector<uint8_t> bytes;
  int rc;
};

// The encoder hands back a malloc'ed buffer that the caller must free. Its content is copied into
// a vector first, so tests can return early without leaking; a null buffer gives empty bytes.
Encoded encode(Messenger& m, MessageType& msg) {
  char* buf = nullptr;
  unsigned int len = 0;
  int rc = m.encodeMessage(&buf, &len, &msg);
  Encoded out{{}, rc};
  if (buf != nullptr) {
    out.bytes.assign(buf, buf + len);
    std::free(buf);
  }
  return out;
}

// Reads the bytes as 32-bit words in host order; one to three bytes left over at the end are
// dropped.
std::vector<uint32_t> words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Appends one attribute with the given payload.
void putAttr(std::vector<uint8_t>& buf, uint16_t type, const void* payload, uint16_t payloadLen) {
  // The length field covers header and payload but not the padding: a payload of 3 bytes gives
  // length 7 and takes up 8 bytes.
  uint16_t len = static_cast<uint16_t>(4 + payloadLen);
  size_t at = buf.size();
  buf.resize(at + ((len + 3u) & ~3u), 0);
  std::memcpy(&buf[at], &len, 2);
  std::memcpy(&buf[at + 2], &type, 2);
  // With an empty payload at + 4 is the end of the vector, which must not be indexed.
  if (payloadLen != 0) std::memcpy(&buf[at + 4], payload, payloadLen);
}

void putWord(std::vector<uint8_t>& buf, uint16_t type, int32_t value) { putAttr(buf, type, &value, 4); }

// The record is passed on as it is, so a test can fill it beforehand and see what decoding leaves
// alone.
int decode(Messenger& m, std::vector<uint8_t>& bytes, MessageType& msg) {
  return m.decodeEventMessage(reinterpret_cast<char*>(bytes.data()), static_cast<unsigned int>(bytes.size()), &msg);
}

// Every field set to a distinct pattern; attr1006 is a terminated text.
MessageType fullRecord() {
  MessageType msg{};
  auto* raw = reinterpret_cast<uint8_t*>(&msg.mEventInfo);
  // Since 7 is odd, the pattern repeats only after 256 bytes, and neighbouring bytes differ (1, 8,
  // 15, ...). A field copied to the wrong place or cut short shows up in a comparison.
  for (size_t i = 0; i < sizeof(VexaEventInfo); ++i) raw[i] = static_cast<uint8_t>(i * 7 + 1);
  std::strcpy(msg.mEventInfo.attr1006, "rmnet_data7");
  // The text and its terminator take 12 of the 16 bytes. The rest is cleared because decoding
  // copies text, not raw bytes, and a memcmp of the whole record would trip over leftovers of the
  // pattern.
  std::memset(msg.mEventInfo.attr1006 + 12, 0, 4);
  // Set last, since the pattern has also overwritten the mask.
  msg.mEventInfo.mask = kAllFields;
  return msg;
}

// Widened to 64 bits so that the id can be shifted into the upper half.
uint64_t threadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

class CodecTest : public ::testing::Test {
 protected:
  // Made anew for each test on the test's own thread, so its counter starts at 1 and its ids carry
  // threadId().
  DgramMessenger mMessenger;
};

TEST_F(CodecTest, ExampleRecordEncodesToItsExactWords) {
  MessageType msg{};
  // Bits 0 and 9 select eventType and attr1009. The encoder adds bit 18 for the message id, which
  // makes the mask 0x40201, and the size is 8 + 8 + 12 = 28 bytes.
  msg.mEventInfo.mask = 0x201;
  msg.mEventInfo.eventType = 5;
  msg.mEventInfo.attr1009 = 7;
  // The counter stands at sequence 1 of this thread's id.
  Encoded e = encode(mMessenger, msg);
  ASSERT_EQ(e.rc, 0);
  ASSERT_EQ(e.bytes.size(), 28u);
  // Each header reads as one little-endian word with the type in the upper half and the length in
  // the lower: 0x1012000C is type 0x1012, 12 bytes. The id follows as sequence, then thread.
  std::vector<uint32_t> expect = {0x10000008, 5, 0x10090008, 7, 0x1012000C, 2, static_cast<uint32_t>(threadId())};
  EXPECT_EQ(words(e.bytes), expect);
  EXPECT_EQ(msg.mEventInfo.mask, 0x40201u);
  EXPECT_EQ(msg.mEventInfo.msgId, (threadId() << 32) | 2);
}

TEST_F(CodecTest, EmptyMaskEncodesToTwentyBytesAndDecodesWithIdBit) {
  MessageType msg{};
  msg.mEventInfo.eventType = 3;
  Encoded e = encode(mMessenger, msg);
  ASSERT_EQ(e.rc, 0);
  // eventType goes out even though its bit is clear: 8 bytes for it and 12 for the id.
  EXPECT_EQ(e.bytes.size(), 20u);
  EXPECT_EQ(msg.mEventInfo.mask, 0x40000u);

  MessageType out{};
  ASSERT_EQ(decode(mMessenger, e.bytes, out), 0);
  EXPECT_EQ(out.mType, 1);
  EXPECT_EQ(out.mInfoMask, INFO_EVENT);
  // The decoder sets bit 0 because the attribute was there, while the encoder left that bit clear
  // in the sender's mask.
  EXPECT_EQ(out.mEventInfo.mask, 0x40001u);
  EXPECT_EQ(out.mEventInfo.eventType, 3);
  EXPECT_EQ(out.mEventInfo.msgId, msg.mEventInfo.msgId);
}

TEST_F(CodecTest, FullRecordEncodesTo992BytesInMaskBitOrderAndRoundTrips) {
  MessageType msg = fullRecord();
  Encoded e = encode(mMessenger, msg);
  ASSERT_EQ(e.rc, 0);
  ASSERT_EQ(e.bytes.size(), 992u);

  std::vector<uint16_t> types;
  for (size_t at = 0; at + 4 <= e.bytes.size();) {
    uint16_t len;
    uint16_t type;
    std::memcpy(&len, &e.bytes[at], 2);
    std::memcpy(&type, &e.bytes[at + 2], 2);
    types.push_back(type);
    // Steps by the bare length without rounding up, so the expected list also requires that no
    // attribute needs padding.
    at += len;
  }
  // Bit order is not type order: 0x100e and 0x100f come before 0x100b.
  std::vector<uint16_t> expect = {0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009,
                                  0x100a, 0x100e, 0x100f, 0x100b, 0x100c, 0x100d, 0x1010, 0x1011, 0x1012};
  EXPECT_EQ(types, expect);

  MessageType out{};
  ASSERT_EQ(decode(mMessenger, e.bytes, out), 0);
  EXPECT_EQ(out.mEventInfo.mask, kAllFields);
  // The whole record can be compared because encoding stored the new id in msg as well.
  EXPECT_EQ(std::memcmp(&out.mEventInfo, &msg.mEventInfo, sizeof(VexaEventInfo)), 0);
}

// The same attributes decode to the same record whatever their order: as the
// encoder writes them (every field, or some), reversed, or behind an unknown
// attribute, which the decoder must walk past first.
TEST_F(CodecTest, AttributesInAnyOrderDecodeAlike) {
  // Nothing, everything, the even bits, the odd bits, the text alone, all but the text and all but
  // the id. The encoder sets the id bit itself, so the last mask still sends an id.
  const uint32_t masks[] = {0, kAllFields, 0x55555, 0x2AAAA, 0x40, kAllFields & ~0x40u, kAllFields & ~0x40000u};
  for (uint32_t mask : masks) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << mask);
    MessageType msg = fullRecord();
    msg.mEventInfo.mask = mask;
    Encoded e = encode(mMessenger, msg);
    ASSERT_EQ(e.rc, 0);
    std::vector<std::vector<uint8_t>> attrs;
    for (size_t at = 0; at + 4 <= e.bytes.size();) {
      uint16_t len;
      std::memcpy(&len, &e.bytes[at], 2);
      attrs.emplace_back(e.bytes.begin() + at, e.bytes.begin() + at + len);
      at += len;
    }
    std::vector<uint8_t> reversed;
    for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) reversed.insert(reversed.end(), it->begin(), it->end());
    std::vector<uint8_t> behindUnknown;
    // 0x0FFF lies just below the first known type.
    putWord(behindUnknown, 0x0FFF, 9);
    behindUnknown.insert(behindUnknown.end(), e.bytes.begin(), e.bytes.end());

    MessageType inOrder{};
    ASSERT_EQ(decode(mMessenger, e.bytes, inOrder), 0);
    // The mask in msg already holds bit 18 from encoding; bit 0 is added because eventType is sent
    // whatever the mask says.
    EXPECT_EQ(inOrder.mEventInfo.mask, msg.mEventInfo.mask | 1u);
    for (std::vector<uint8_t>* other : {&reversed, &behindUnknown}) {
      MessageType out{};
      ASSERT_EQ(decode(mMessenger, *other, out), 0);
      // Compared with the in-order result and not with msg, whose fields outside the mask were
      // never sent.
      EXPECT_EQ(std::memcmp(&out.mEventInfo, &inOrder.mEventInfo, sizeof(VexaEventInfo)), 0);
    }
  }
}

TEST_F(CodecTest, MaskBitsAbove18ChangeNothingOnTheWire) {
  MessageType plain = fullRecord();
  MessageType high = fullRecord();
  // Sets bits 19 to 31, which belong to no field.
  high.mEventInfo.mask |= 0xFFF80000u;
  DgramMessenger a;
  DgramMessenger b;  // same thread, same counter: same ids
  Encoded ea = encode(a, plain);
  Encoded eb = encode(b, high);
  EXPECT_EQ(ea.bytes, eb.bytes);
  // The caller's surplus bits are kept, not cleared.
  EXPECT_EQ(high.mEventInfo.mask, 0xFFFFFFFFu);
}

TEST_F(CodecTest, IdsAdvanceByOnePerEncodeAndCarryTheConstructingThread) {
  MessageType msg{};
  // A new messenger stands at sequence 1, and encoding advances before it uses the id, so the
  // first message carries 2. msgId() then returns the id used last.
  EXPECT_EQ(mMessenger.msgId(), (threadId() << 32) + 1);
  encode(mMessenger, msg);
  uint64_t first = msg.mEventInfo.msgId;
  encode(mMessenger, msg);
  uint64_t second = msg.mEventInfo.msgId;
  EXPECT_EQ(static_cast<uint32_t>(second), static_cast<uint32_t>(first) + 1);
  EXPECT_EQ(second >> 32, first >> 32);
  EXPECT_EQ(first >> 32, threadId());
  EXPECT_EQ(mMessenger.msgId(), second);

  // A messenger made on another thread carries that thread's id.
  uint64_t otherTid = 0;
  uint64_t otherStart = 0;
  // Joined at once, so the locals captured by reference are written before they are read below.
  std::thread([&] {
    DgramMessenger other;
    otherTid = threadId();
    otherStart = other.msgId();
  }).join();
  EXPECT_EQ(otherStart, (otherTid << 32) + 1);
}

TEST_F(CodecTest, ConcurrentEncodesOnOneMessengerNeverShareAnId) {
  constexpr int kPerThread = 2000;
  std::vector<uint64_t> ids[4];
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    threads.emplace_back([this, &list] {
      for (int i = 0; i < kPerThread; ++i) {
        MessageType msg{};
        encode(mMessenger, msg);
        // Each thread fills a list of its own, so the messenger is the only thing they share and
        // the lists need no lock.
        list.push_back(msg.mEventInfo.msgId);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> unique;
  for (auto& list : ids) unique.insert(list.begin(), list.end());
  // A duplicate would collapse in the set and leave fewer than 4 * 2000 = 8000 ids.
  EXPECT_EQ(unique.size(), 4u * kPerThread);
}

TEST_F(CodecTest, EncodeAndDecodeLogTheMessageId) {
  // Must exist before the calls whose lines it is to capture.
  StdoutLog log;
  MessageType msg{};
  Encoded e = encode(mMessenger, msg);
  MessageType out{};
  decode(mMessenger, e.bytes, out);
  std::ostringstream expect;
  expect << std::hex << ((threadId() << 32) | 2) << std::dec << " Tid: " << threadId() << " Seq: 2 @Messenger";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"M [Server] Encoded MessageId: " + expect.str(),
                                                      "M [Server] Decoded MessageId: " + expect.str()}));
}

TEST_F(CodecTest, DecodedMessageIdIsLoggedWithAllSixtyFourBits) {
  const struct {
    uint32_t low, high;
    // The values sit at the sign boundaries: treated as signed, sequence 0x80000001 would print as
    // a negative number instead of 2147483649. The last case has an empty low half that must not
    // shorten the hex text.
    const char* text;
  } cases[] = {
      {0x80000001u, 0xFFFFFFFFu, "ffffffff80000001 Tid: 4294967295 Seq: 2147483649"},
      {0xFFFFFFFFu, 0x7FFFFFFFu, "7fffffffffffffff Tid: 2147483647 Seq: 4294967295"},
      {0, 1, "100000000 Tid: 1 Seq: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Created per case, so it holds only that case's line.
    StdoutLog log;
    const uint32_t id[2] = {c.low, c.high};
    std::vector<uint8_t> bytes;
    putAttr(bytes, 0x1012, id, sizeof(id));
    MessageType out{};
    ASSERT_EQ(decode(mMessenger, bytes, out), 0);
    EXPECT_EQ(out.mEventInfo.msgId, static_cast<uint64_t>(c.high) << 32 | c.low);
    EXPECT_EQ(log.messages(), std::vector<std::string>{std::string("M [Server] Decoded MessageId: ") + c.text +
                                                       " @Messenger"});
  }
}

TEST_F(CodecTest, NullArgumentsFailWithTheirMessageAndTouchNothing) {
  StdoutLog log;
  // With everything null the message pointer is reported first; the output parameters are checked
  // only once it is valid.
  EXPECT_EQ(mMessenger.encodeMessage(nullptr, nullptr, nullptr), -1);
  MessageType msg{};
  EXPECT_EQ(mMessenger.encodeMessage(nullptr, nullptr, &msg), -1);
  EXPECT_EQ(msg.mEventInfo.mask, 0u);
  EXPECT_EQ(mMessenger.msgId(), (threadId() << 32) + 1);  // no id consumed

  char byte = 0;
  MessageType out{};
  // A value to recognise: it must still be there after the failed calls.
  out.mEventInfo.mask = 0x5;
  EXPECT_EQ(mMessenger.decodeEventMessage(nullptr, 4, &out), -1);
  EXPECT_EQ(mMessenger.decodeEventMessage(&byte, 0, &out), -1);
  EXPECT_EQ(mMessenger.decodeEventMessage(&byte, 1, nullptr), -1);
  EXPECT_EQ(out.mType, 0);
  EXPECT_EQ(out.mInfoMask, 0u);
  EXPECT_EQ(out.mEventInfo.mask, 0x5u);

  std::vector<std::string> msgs = log.messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0], "E [Server] encodeMessage(): msgPtr found to be null.. @Messenger");
  // rfind from position 0 tests for a prefix, so the rest of this line is left open.
  EXPECT_EQ(msgs[1].rfind("E [Server] encodeMessage(): Bad output param!", 0), 0u) << msgs[1];
  char expect[160];
  // The expected text is built with the same %p conversions, because how a pointer prints, null
  // above all, depends on the C library.
  snprintf(expect, sizeof(expect),
           "E [Server] decodeEventMessage(): Bad input param! buffer = %p, buffLen = %u, msgPtr = %p @Messenger",
           static_cast<void*>(nullptr), 4u, static_cast<void*>(&out));
  EXPECT_EQ(msgs[2], expect);
  snprintf(expect, sizeof(expect),
           "E [Server] decodeEventMessage(): Bad input param! buffer = %p, buffLen = %u, msgPtr = %p @Messenger",
           static_cast<void*>(&byte), 1u, static_cast<void*>(nullptr));
  EXPECT_EQ(msgs[4], expect);
}

TEST_F(CodecTest, UnknownAttributeIsSkippedWithAHighMessage) {
  std::vector<uint8_t> in;
  putWord(in, 0x1000, 4);
  putWord(in, 0x2000, 99);
  putWord(in, 0x0fff, 98);
  putWord(in, 0x1013, 97);
  putWord(in, 0x1009, 8);
  StdoutLog log;
  MessageType out{};
  ASSERT_EQ(decode(mMessenger, in, out), 0);
  // Bits 0 and 9: the attribute behind the three unknown ones is still decoded.
  EXPECT_EQ(out.mEventInfo.mask, 0x201u);
  EXPECT_EQ(out.mEventInfo.attr1009, 8);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "H [Server] decodeEventMessage(): Invalid Attribute! rta_type = 8192 @Messenger",
                                "H [Server] decodeEventMessage(): Invalid Attribute! rta_type = 4095 @Messenger",
                                "H [Server] decodeEventMessage(): Invalid Attribute! rta_type = 4115 @Messenger",
                            }));
}

TEST_F(CodecTest, MalformedRunsStopQuietlyAndKeepWhatCameBefore) {
  struct Case {
    const char* name;
    uint16_t secondLen;  // length field of the second attribute
    uint32_t mask;       // mask after decoding
  };
  // First attribute: 0x1000 (8 bytes); second: 0x1001 whose length field
  // is varied; the buffer holds 16 bytes in all.
  const Case cases[] = {
      {"length 0", 0, 0x1},    {"length 3", 3, 0x1},  {"header only", 4, 0x1},
      {"exact", 8, 0x3},       {"one past", 9, 0x1},  {"far past", 0xFFFF, 0x1},
  };
  // The second attribute starts at byte 8 with 8 bytes left. Lengths 0 and 3 do not even cover the
  // 4-byte header, while 9 and 0xFFFF exceed what is left. Length 4 is well formed but has no
  // payload for a 4-byte field. Only 8 sets bit 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in;
    putWord(in, 0x1000, 6);
    putWord(in, 0x1001, 11);
    std::memcpy(&in[8], &c.secondLen, 2);
    MessageType out{};
    ASSERT_EQ(decode(mMessenger, in, out), 0);
    EXPECT_EQ(out.mEventInfo.mask, c.mask);
    EXPECT_EQ(out.mEventInfo.eventType, 6);
  }
}

TEST_F(CodecTest, FirstAttributeLongerThanTheBufferDecodesNothing) {
  std::vector<uint8_t> in;
  putWord(in, 0x1000, 6);
  uint16_t tooLong = 12;
  // The attribute now claims 12 bytes in a buffer of 8.
  std::memcpy(&in[0], &tooLong, 2);
  MessageType out{};
  // Decoding still succeeds and marks the record as an event; only the empty mask tells that no
  // field was filled.
  ASSERT_EQ(decode(mMessenger, in, out), 0);
  EXPECT_EQ(out.mType, 1);
  EXPECT_EQ(out.mInfoMask, INFO_EVENT);
  EXPECT_EQ(out.mEventInfo.mask, 0u);
  EXPECT_EQ(out.mEventInfo.eventType, 0);
}

TEST_F(CodecTest, CuttingTheLastByteDropsOnlyTheLastAttribute) {
  MessageType msg = fullRecord();
  Encoded e = encode(mMessenger, msg);
  // The last attribute is the 12-byte id. Cutting 1 or 4 bytes leaves a readable header whose
  // length no longer fits; cutting 11 leaves a single byte, too little for a header.
  for (size_t cut : {1u, 4u, 11u}) {
    SCOPED_TRACE(cut);
    // Decode from a heap copy of exactly the shortened size, so that ASan
    // catches any read past it.
    std::vector<uint8_t> in(e.bytes.begin(), e.bytes.end() - cut);
    MessageType out{};
    ASSERT_EQ(decode(mMessenger, in, out), 0);
    EXPECT_EQ(out.mEventInfo.mask, kAllFields & ~0x40000u);
    EXPECT_EQ(out.mEventInfo.msgId, 0u);
  }
}

TEST_F(CodecTest, ShortFixedAttributeIsSkippedAndLongOneFillsItsField) {
  std::vector<uint8_t> in;
  uint8_t bytes[300];
  // Starts at 1, so even a partial copy of a skipped attribute would show in a field that should
  // stay zero.
  for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  putAttr(in, 0x1002, bytes, 4);         // 136 expected: skipped
  putAttr(in, 0x1012, bytes, 4);         // 8 expected: skipped
  putAttr(in, 0x1000, bytes, 2);         // 4 expected: skipped
  putAttr(in, 0x1008, bytes, 20);        // 12 expected: first 12 taken
  putAttr(in, 0x1007, bytes, 288);       // exact
  MessageType out{};
  ASSERT_EQ(decode(mMessenger, in, out), 0);
  // Bits 7 and 8: only the overlong and the exact attribute count as received.
  EXPECT_EQ(out.mEventInfo.mask, 0x180u);
  EXPECT_EQ(out.mEventInfo.attr1002[0], 0);
  EXPECT_EQ(out.mEventInfo.msgId, 0u);
  EXPECT_EQ(std::memcmp(out.mEventInfo.attr1008, bytes, 12), 0);
  EXPECT_EQ(out.mEventInfo.attr1009, 0);  // the excess did not spill over
  EXPECT_EQ(std::memcmp(out.mEventInfo.attr1007, bytes, 288), 0);
}

TEST_F(CodecTest, TextAttributeIsCopiedAsTerminatedText) {
  struct Case {
    const char* name;
    std::string payload;
    const char* text;
  };
  // The field holds 16 bytes, so at most 15 characters survive. The case with a terminator inside
  // passes its length explicitly, as the string constructor would otherwise stop at the zero byte.
  const Case cases[] = {
      {"no terminator in 16", std::string("ABCDEFGHIJKLMNOP"), "ABCDEFGHIJKLMNO"},
      {"short, unterminated", std::string("eth"), "eth"},
      {"terminator inside", std::string("wl\0XYZ", 6), "wl"},
      {"empty payload", std::string(), ""},
      {"longer than field", std::string(40, 'x'), "xxxxxxxxxxxxxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in;
    putAttr(in, 0x1006, c.payload.data(), static_cast<uint16_t>(c.payload.size()));
    MessageType out{};
    // Without this fill the zeroed record would supply a terminator that the decoder forgot to
    // write.
    std::memset(out.mEventInfo.attr1006, 'Z', sizeof(out.mEventInfo.attr1006));
    ASSERT_EQ(decode(mMessenger, in, out), 0);
    EXPECT_EQ(out.mEventInfo.mask, 0x40u);
    EXPECT_STREQ(out.mEventInfo.attr1006, c.text);
    EXPECT_EQ(out.mEventInfo.attr1006[15], '\0');
  }
}

TEST_F(CodecTest, RepeatedAttributeKeepsTheLaterValueAndOtherFieldsStay) {
  std::vector<uint8_t> in;
  putWord(in, 0x1009, 1);
  putWord(in, 0x1009, 2);
  MessageType out{};
  // The old mask is replaced, not added to: after decoding only bit 9 is set, for the attribute
  // that was present.
  out.mEventInfo.mask = 0xFFFF;
  out.mEventInfo.attr1010 = 42;  // not in the input: left as it was
  ASSERT_EQ(decode(mMessenger, in, out), 0);
  EXPECT_EQ(out.mEventInfo.mask, 0x200u);
  EXPECT_EQ(out.mEventInfo.attr1009, 2);
  EXPECT_EQ(out.mEventInfo.attr1010, 42);
}

TEST_F(CodecTest, IdWordsTravelSequenceFirst) {
  std::vector<uint8_t> in;
  // The first word becomes the lower half of msgId and the second the upper half; distinct digits
  // would expose swapped words or bytes.
  uint32_t idWords[2] = {0x11223344u, 0x55667788u};
  putAttr(in, 0x1012, idWords, 8);
  MessageType out{};
  ASSERT_EQ(decode(mMessenger, in, out), 0);
  EXPECT_EQ(out.mEventInfo.msgId, 0x5566778811223344ull);
  EXPECT_EQ(out.mEventInfo.mask, 0x40000u);
}

}  // namespace
