// Route-netlink decoders on hand-made bytes: what the kernel never sends
// (truncations, bad lengths, short attributes, undecodable messages first in
// a buffer) and the exact rules of the dispatcher and the rule decoder. The
// same decoders on real kernel messages: nl_decoder_kernel_test.cpp.
#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "DgramMessenger.h"
#include "StdoutLog.h"

using namespace Vexa;
using VexaTest::DgramMessenger;
using VexaTest::StdoutLog;

namespace {

using Bytes = std::vector<uint8_t>;

// Rounds a size up to the 4-byte boundary that netlink headers and attributes start on: 5 gives 8,
// while 4 stays 4 and 0 stays 0.
size_t align4(size_t n) { return (n + 3u) & ~size_t{3}; }

// Builds netlink datagrams: messages of a family header and attributes. Each
// message's length field covers what was added to it, unless overridden.
class NlBuilder {
 public:
  // Closes the message before it, then appends a zeroed header of 16 bytes plus the padded family
  // header. The type goes in at offset 4, behind the 32-bit length field, which stays 0 until
  // finish() fills it in. With an 8-byte ifaddrmsg the message starts out 24 bytes long. A null
  // hdr needs hdrLen 0.
  NlBuilder& msg(uint16_t type, const void* hdr = nullptr, size_t hdrLen = 0) {
    finish();
    mStart = mBytes.size();
    mBytes.resize(mStart + sizeof(nlmsghdr) + align4(hdrLen), 0);
    std::memcpy(&mBytes[mStart + 4], &type, sizeof(type));
    if (hdrLen != 0) std::memcpy(&mBytes[mStart + sizeof(nlmsghdr)], hdr, hdrLen);
    mOpen = true;
    return *this;
  }
  // An attribute whose length field is attrLen (default: header + payload).
  NlBuilder& attr(uint16_t type, const void* payload, size_t len, int attrLen = -1) {
    // No message needs to be open. Called on a fresh builder, this leaves a buffer that holds bare
    // attributes with no netlink header.
    size_t at = mBytes.size();
    // attrLen changes the length field alone; the bytes appended still follow len. That lets a
    // test write a field that contradicts its payload. By default a 5-byte payload gets length 9.
    auto l = static_cast<uint16_t>(attrLen < 0 ? 4 + len : static_cast<size_t>(attrLen));
    // The padding is appended but not counted in the attribute's own length: 5 payload bytes have
    // length 9 and take up 12, so the next attribute starts aligned.
    mBytes.resize(at + align4(4 + len), 0);
    std::memcpy(&mBytes[at], &l, 2);
    std::memcpy(&mBytes[at + 2], &type, 2);
    if (len != 0) std::memcpy(&mBytes[at + 4], payload, len);
    return *this;
  }
  // The value is stored in host byte order.
  NlBuilder& word(uint16_t type, uint32_t value) { return attr(type, &value, sizeof(value)); }
  // The terminating NUL is sent as part of the payload, so "x" makes a 2-byte payload.
  NlBuilder& text(uint16_t type, const char* s) { return attr(type, s, std::strlen(s) + 1); }
  NlBuilder& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    mBytes.insert(mBytes.end(), b, b + n);
    return *this;
  }
  // Sets the current message's length field to len instead.
  NlBuilder& length(uint32_t len) {
    // The value is only remembered here; finish() writes it when the next message begins or
    // bytes() is called. Call it after msg(), while the message it is meant for is open.
    mLen = len;
    mLenSet = true;
    return *this;
  }
  // Closes the last message, so its length field is valid from here on. The result refers to the
  // builder's own buffer: from a temporary builder it must be copied within the same expression,
  // and from a named one it must not outlive the builder.
  Bytes& bytes() {
    finish();
    return mBytes;
  }

 private:
  // Writes the length field of the open message, either the override or the distance from its
  // start to the end of the buffer, padding included. An address header with one 4-byte attribute
  // gives 24 + 8 = 32. Without an open message it must do nothing, or it would overwrite the first
  // bytes of a buffer of bare attributes.
  void finish() {
    if (!mOpen) return;
    auto len = mLenSet ? mLen : static_cast<uint32_t>(mBytes.size() - mStart);
    std::memcpy(&mBytes[mStart], &len, sizeof(len));
    mOpen = false;
    // The override is dropped here so that it does not carry over to the next message.
    mLenSet = false;
  }
  Bytes mBytes;
  // An offset rather than a pointer, because growing mBytes can move its storage.
  size_t mStart = 0;
  bool mOpen = false;
  uint32_t mLen = 0;
  bool mLenSet = false;
};

// The pad byte and the change mask are non-zero, so a comparison with the decoded record notices
// if either was not copied.
ifinfomsg linkHdr(int index, unsigned int flags) {
  ifinfomsg h{};
  h.ifi_family = AF_UNSPEC;
  h.__ifi_pad = 0x5A;
  h.ifi_type = ARPHRD_ETHER;
  h.ifi_index = index;
  h.ifi_flags = flags;
  h.ifi_change = 0xFFFFFFFFu;
  return h;
}

// The flags are fixed to a non-zero value, so a test can tell that they were taken from this
// header.
ifaddrmsg addrHdr(uint8_t family, uint8_t prefixLen, uint32_t index) {
  ifaddrmsg h{};
  h.ifa_family = family;
  h.ifa_prefixlen = prefixLen;
  h.ifa_flags = IFA_F_NODAD;
  h.ifa_scope = RT_SCOPE_UNIVERSE;
  h.ifa_index = index;
  return h;
}

// The header's table field is a placeholder. A decoder that took the table from it would not
// return the numbers the tests put in FRA_TABLE, such as 1000, which does not fit its 8 bits.
fib_rule_hdr ruleHdr(uint8_t family) {
  fib_rule_hdr h{};
  h.family = family;
  h.table = RT_TABLE_COMPAT;  // the real table is in FRA_TABLE
  h.action = FR_ACT_TO_TBL;
  return h;
}

// Gives the address in network byte order, the form in which an address attribute carries it.
in_addr v4(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a;
}

in6_addr v6(const char* s) {
  in6_addr a{};
  inet_pton(AF_INET6, s, &a);
  return a;
}

// The IPv4 address held in a decoded field, with its port, as "a.b.c.d:port".
std::string shown(const sockaddr_storage& ss) {
  sockaddr_in a;
  // Copied out instead of cast, so the storage is not read through a pointer of another type. The
  // port is printed as well, so a port that was not cleared shows up in the comparison.
  std::memcpy(&a, &ss, sizeof(a));
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

// A logged error line as the capture shows it.
std::string err(const std::string& text) { return "E [Server] " + text + " @Messenger"; }

// True for n equal to 0 as well.
bool allZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Looks at all bytes of the object, padding included, so it holds for a record that was cleared as
// a block and not just field by field.
template <typename T>
bool isZero(const T& v) {
  return allZero(&v, sizeof(v));
}

// Gives the tests short ways into the decoders: decode() goes through the dispatcher, which picks
// a decoder by message type, while decodeAddr() and decodeRule() call one decoder directly.
// GoogleTest builds a new fixture for each test, so no messenger state passes between tests.
class NlDecoderTest : public ::testing::Test {
 protected:
  int decode(Bytes& b, MessageType& msg) {
    return mM.decodeNLMessage(reinterpret_cast<char*>(b.data()), static_cast<unsigned int>(b.size()), &msg);
  }
  int decodeAddr(Bytes& b, NlAddrInfo& info) {
    return mM.decodeAddrMessage(reinterpret_cast<char*>(b.data()), static_cast<unsigned int>(b.size()), info);
  }
  // No buffer size is passed here: the decoder has just the message's own length field to go by.
  // The buffer must therefore hold at least as many bytes as that field claims.
  int decodeRule(Bytes& b, NlRuleInfo& info) { return mM.decodeRuleMessage(reinterpret_cast<nlmsghdr*>(b.data()), info); }

  // The messages logged while f runs, tags included.
  template <typename F>
  std::vector<std::string> logged(F f) {
    // The capture has to exist before f runs. A fatal assertion inside f would leave only f and
    // not the test, which is why the callers use EXPECT there.
    StdoutLog log;
    f();
    return log.messages();
  }

  DgramMessenger mM;
};

// A record full of a non-zero pattern, to see what a decoder clears or keeps.
MessageType dirtyRecord() {
  MessageType msg;
  // Fills padding as well as fields, so whole records can be compared with memcmp, and a field
  // that a decoder failed to clear cannot pass for zero.
  std::memset(&msg, 0xAB, sizeof(msg));
  return msg;
}

// Each case breaks one parameter and leaves the other two valid. The refusal comes before the
// record is cleared, unlike the short buffers in the next test, which return 0 with a zeroed
// record.
TEST_F(NlDecoderTest, BadParametersFailAndLeaveTheRecordUntouched) {
  Bytes b(32, 0);
  char* buf = reinterpret_cast<char*>(b.data());
  MessageType msg = dirtyRecord();
  const MessageType before = msg;
  struct Case {
    char* buf;
    unsigned int len;
    MessageType* msg;
  } cases[] = {{nullptr, 32, &msg}, {buf, 0, &msg}, {buf, 32, nullptr}};
  for (const Case& c : cases) {
    std::vector<std::string> logs = logged([&] { EXPECT_EQ(mM.decodeNLMessage(c.buf, c.len, c.msg), -1); });
    char expect[256];
    // The expected text is formatted with the same conversions as the logged line, so the
    // addresses, and the way the C library prints a null pointer, agree.
    snprintf(expect, sizeof(expect), "decodeNLMessage(): Bad Param! buffer = %p, buffLen = %u, msgPtr = %p",
             static_cast<void*>(c.buf), c.len, static_cast<void*>(c.msg));
    EXPECT_EQ(logs, std::vector<std::string>{err(expect)});
    EXPECT_EQ(std::memcmp(&msg, &before, sizeof(msg)), 0);
  }
}

// A buffer in which no whole message can be found counts as empty, not as an error: the result is
// 0, nothing is logged and the record is cleared. The sizes sit on the edges: 15 is one less than
// the 16-byte header, and 33 is one more than the 32 bytes that a header and an ifinfomsg take.
TEST_F(NlDecoderTest, ShortBuffersAndBadHeaderLengthsEndQuietlyWithAZeroRecord) {
  ifinfomsg link = linkHdr(3, IFF_UP);
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"15 bytes", Bytes(15, 0x11)},
      {"length 0", NlBuilder().msg(RTM_NEWLINK, &link, sizeof(link)).length(0).bytes()},
      {"length 15", NlBuilder().msg(RTM_NEWLINK, &link, sizeof(link)).length(15).bytes()},
      {"length one past the buffer", NlBuilder().msg(RTM_NEWLINK, &link, sizeof(link)).length(33).bytes()},
      {"length 0xFFFFFFFF", NlBuilder().msg(RTM_NEWLINK, &link, sizeof(link)).length(0xFFFFFFFFu).bytes()},
  };
  for (Case& c : cases) {
    // Starting from the pattern shows that the zeros found below were written by the call.
    MessageType msg = dirtyRecord();
    std::vector<std::string> logs = logged([&] { EXPECT_EQ(decode(c.bytes, msg), 0) << c.name; });
    EXPECT_TRUE(isZero(msg)) << c.name;
    EXPECT_TRUE(logs.empty()) << c.name;
  }
}

// The position decides the outcome. An undecodable message at the front makes the call return -1,
// and the valid link message behind it is not decoded; behind a decoded message it is passed over
// and the call returns 0.
TEST_F(NlDecoderTest, MessagesWithoutDecoderFailOnlyWhenFirstInTheBuffer) {
  ifinfomsg link = linkHdr(3, IFF_UP);
  struct Case {
    uint16_t type;
    bool invalidLogged;   // "Invalid Attribute Type!" for types with no meaning here
    uint32_t extraMask;   // what the type adds to mInfoMask
  } cases[] = {
      {RTM_NEWNEIGH, false, 0}, {RTM_DELNEIGH, false, 0}, {RTM_NEWPREFIX, false, INFO_PREFIX},
      {0, true, 0},           {NLMSG_ERROR, true, 0},     {NLMSG_DONE, true, 0},
      {RTM_GETLINK, true, 0}, {53, true, 0},
  };
  for (const Case& c : cases) {
    std::string type = std::to_string(c.type);
    std::vector<std::string> invalid;
    if (c.invalidLogged) invalid.push_back(err("Invalid Attribute Type! mType = " + type));

    // First in the buffer: the call fails.
    Bytes first = NlBuilder().msg(c.type, &link, sizeof(link)).msg(RTM_NEWLINK, &link, sizeof(link)).bytes();
    MessageType msg{};
    std::vector<std::string> logs = logged([&] { EXPECT_EQ(decode(first, msg), -1) << type; });
    std::vector<std::string> expect = invalid;
    expect.push_back(err("decodeNLMessage(): Failed to decode message type " + type));
    EXPECT_EQ(logs, expect);
    EXPECT_EQ(msg.mType, c.type);
    // The link bit is absent, which shows that the walk did not go on to the second message. For
    // RTM_NEWPREFIX its own bit is set even though the call fails.
    EXPECT_EQ(msg.mInfoMask, c.extraMask) << type;

    // After a decodable message: skipped, the call succeeds.
    Bytes later = NlBuilder().msg(RTM_NEWLINK, &link, sizeof(link)).msg(c.type, &link, sizeof(link)).bytes();
    msg = MessageType{};
    logs = logged([&] { EXPECT_EQ(decode(later, msg), 0) << type; });
    // The dispatcher's "Failed to decode" line is missing here; at most the complaint about the
    // type itself is logged.
    EXPECT_EQ(logs, invalid);
    // mType follows the last message seen, including one that was skipped, so it need not name the
    // message that filled the record. The mask is what tells which parts are valid.
    EXPECT_EQ(msg.mType, c.type);
    EXPECT_EQ(msg.mInfoMask, INFO_LINK | c.extraMask) << type;
    EXPECT_EQ(msg.mLinkInfo.index, 3);
  }
}

// Type 1 goes to the event decoder, which gets nothing after the 16-byte header. The failure logs
// two lines, the decoder's own and then the dispatcher's, and the event bit is set all the same.
TEST_F(NlDecoderTest, IpcEventWithoutPayloadFails) {
  Bytes b = NlBuilder().msg(1).bytes();
  ASSERT_EQ(b.size(), 16u);
  MessageType msg{};
  std::vector<std::string> logs = logged([&] { EXPECT_EQ(decode(b, msg), -1); });
  ASSERT_EQ(logs.size(), 2u);
  // rfind with position 0 tests for a prefix; the rest of that line is not checked.
  EXPECT_EQ(logs[0].rfind("E [Server] decodeEventMessage(): Bad input param!", 0), 0u) << logs[0];
  EXPECT_EQ(logs[1], err("decodeNLMessage(): Failed to decode message type 1"));
  EXPECT_EQ(msg.mInfoMask, INFO_EVENT);
}

// Wraps an encoded event in a netlink header and puts one more attribute behind it. Only the
// message's length field separates the two, so decoding up to the end of the buffer would pick up
// the stray value 7.
TEST_F(NlDecoderTest, IpcEventBehindANetlinkHeaderIsDecodedWithinItsOwnLength) {
  MessageType sent{};
  sent.mEventInfo.eventType = 42;
  char* enc = nullptr;
  unsigned int encLen = 0;
  ASSERT_EQ(mM.encodeMessage(&enc, &encLen, &sent), 0);
  // An attribute after the message, inside the buffer, is not part of it.
  int32_t stray = 7;
  Bytes b = NlBuilder().msg(1, enc, encLen).bytes();
  NlBuilder tail;
  // No message is opened on this builder, so it yields the bare 8-byte attribute. That is less
  // than a netlink header, so the dispatcher finds no second message in it either.
  tail.attr(0x1001, &stray, sizeof(stray));
  b.insert(b.end(), tail.bytes().begin(), tail.bytes().end());
  // The encoder hands over a buffer that the caller releases with free(). The bytes were copied
  // into b above, so it can go now.
  std::free(enc);

  MessageType msg = dirtyRecord();
  ASSERT_EQ(decode(b, msg), 0);
  EXPECT_EQ(msg.mType, 1);
  EXPECT_EQ(msg.mInfoMask, INFO_EVENT);
  EXPECT_EQ(msg.mEventInfo.eventType, 42);
  EXPECT_EQ(msg.mEventInfo.msgId, sent.mEventInfo.msgId);
  EXPECT_EQ(msg.mEventInfo.mask, 0x40001u);
  // Zero rules out both the stray 7 and the 0xAB pattern that the record held before the call.
  EXPECT_EQ(msg.mEventInfo.attr1001, 0);
}

// One call can fill several parts of the record: the mask collects a bit per kind of message,
// while mType keeps the type of the last one. The indexes 5 and 9 differ, so a mix-up between the
// two parts would be seen.
TEST_F(NlDecoderTest, LinkThenAddressFillBothPartsEachFromItsOwnMessage) {
  ifinfomsg link = linkHdr(5, IFF_UP | IFF_RUNNING);
  ifaddrmsg addr = addrHdr(AF_INET, 24, 9);
  in_addr a = v4("192.0.2.1");
  const char name[] = "eth9";
  Bytes b = NlBuilder()
                .msg(RTM_NEWLINK, &link, sizeof(link))
                .attr(IFLA_IFNAME, name, sizeof(name))
                .msg(RTM_DELADDR, &addr, sizeof(addr))
                .attr(IFA_ADDRESS, &a, sizeof(a))
                .bytes();
  MessageType msg{};
  ASSERT_EQ(decode(b, msg), 0);
  EXPECT_EQ(msg.mInfoMask, INFO_LINK | INFO_ADDR);
  EXPECT_EQ(msg.mType, RTM_DELADDR);
  // The link record is the ifinfomsg byte for byte; link attributes are not read.
  EXPECT_EQ(std::memcmp(&msg.mLinkInfo, &link, sizeof(link)), 0);
  EXPECT_EQ(msg.mLinkInfo.pad, 0x5A);
  EXPECT_EQ(msg.mAddrInfo.index, 9u);
  EXPECT_EQ(msg.mAddrInfo.mask, ADDR_INFO_ADDRESS);
  EXPECT_EQ(shown(msg.mAddrInfo.address), "192.0.2.1:0");
}

// There is one slot per kind of message, so a caller that passes a buffer with two link messages
// gets just the second, along with its type.
TEST_F(NlDecoderTest, LaterMessageOfTheSameKindOverwritesTheEarlier) {
  ifinfomsg first = linkHdr(1, IFF_UP);
  ifinfomsg second = linkHdr(2, 0);
  Bytes b = NlBuilder().msg(RTM_NEWLINK, &first, sizeof(first)).msg(RTM_DELLINK, &second, sizeof(second)).bytes();
  MessageType msg{};
  ASSERT_EQ(decode(b, msg), 0);
  EXPECT_EQ(msg.mType, RTM_DELLINK);
  EXPECT_EQ(msg.mInfoMask, INFO_LINK);
  EXPECT_EQ(msg.mLinkInfo.index, 2);
}

// The address and the local address differ in their last byte, so swapped fields would fail.
// IFA_FLAGS stands between them to show that an attribute which is not decoded does not stop the
// walk.
TEST_F(NlDecoderTest, Ipv4AddressAttributesBecomeIpv4SocketAddresses) {
  ifaddrmsg h = addrHdr(AF_INET, 24, 4);
  in_addr addr = v4("10.1.2.3");
  in_addr local = v4("10.1.2.4");
  uint32_t flags = IFA_F_NODAD;
  Bytes b = NlBuilder()
                .msg(RTM_NEWADDR, &h, sizeof(h))
                .attr(IFA_ADDRESS, &addr, sizeof(addr))
                .word(IFA_FLAGS, flags)  // not decoded: skipped, the walk goes on
                .attr(IFA_LOCAL, &local, sizeof(local))
                .text(IFA_LABEL, "veth0:lbl")
                .bytes();
  NlAddrInfo info{};
  ASSERT_EQ(decodeAddr(b, info), 0);
  EXPECT_EQ(info.family, AF_INET);
  EXPECT_EQ(info.prefixLen, 24);
  EXPECT_EQ(info.flags, IFA_F_NODAD);
  EXPECT_EQ(info.scope, RT_SCOPE_UNIVERSE);
  EXPECT_EQ(info.index, 4u);
  EXPECT_EQ(info.mask, ADDR_INFO_ADDRESS | ADDR_INFO_LOCAL | ADDR_INFO_LABEL);
  EXPECT_EQ(info.address.ss_family, AF_INET);
  EXPECT_EQ(shown(info.address), "10.1.2.3:0");
  EXPECT_EQ(shown(info.local), "10.1.2.4:0");
  EXPECT_STREQ(info.label, "veth0:lbl");
  // A sockaddr_in fills just the front of the storage; the remainder must be zero, so that whole
  // fields can be compared byte by byte.
  EXPECT_TRUE(allZero(reinterpret_cast<uint8_t*>(&info.address) + sizeof(sockaddr_in),
                      sizeof(sockaddr_storage) - sizeof(sockaddr_in)));
}

// All 16 address bytes are copied, and port, flow info and scope id stay 0, since the attribute
// carries none of them.
TEST_F(NlDecoderTest, Ipv6AddressBecomesAnIpv6SocketAddress) {
  ifaddrmsg h = addrHdr(AF_INET6, 64, 4);
  in6_addr addr = v6("2001:db8::5");
  Bytes b = NlBuilder().msg(RTM_NEWADDR, &h, sizeof(h)).attr(IFA_ADDRESS, &addr, sizeof(addr)).bytes();
  NlAddrInfo info{};
  ASSERT_EQ(decodeAddr(b, info), 0);
  EXPECT_EQ(info.mask, ADDR_INFO_ADDRESS);
  sockaddr_in6 got;
  std::memcpy(&got, &info.address, sizeof(got));
  EXPECT_EQ(got.sin6_family, AF_INET6);
  EXPECT_EQ(std::memcmp(&got.sin6_addr, &addr, sizeof(addr)), 0);
  EXPECT_EQ(got.sin6_port, 0);
  EXPECT_EQ(got.sin6_flowinfo, 0u);
  EXPECT_EQ(got.sin6_scope_id, 0u);
}

// For a family other than IPv4 and IPv6 the payload is not interpreted, so its length does not
// matter either: 6 bytes and 0 bytes both set the bit and the family, and the hardware address is
// not copied.
TEST_F(NlDecoderTest, AddressOfAnotherFamilySetsOnlyTheFamilyAndTheBit) {
  ifaddrmsg h = addrHdr(AF_PACKET, 0, 4);
  uint8_t hw[6] = {1, 2, 3, 4, 5, 6};
  Bytes b = NlBuilder()
                .msg(RTM_NEWADDR, &h, sizeof(h))
                .attr(IFA_BROADCAST, hw, sizeof(hw))
                .attr(IFA_MULTICAST, hw, 0)  // no payload at all: still only the family
                .bytes();
  NlAddrInfo info{};
  ASSERT_EQ(decodeAddr(b, info), 0);
  EXPECT_EQ(info.mask, ADDR_INFO_BROADCAST | ADDR_INFO_MULTICAST);
  for (const sockaddr_storage* ss : {&info.broadcast, &info.multicast}) {
    EXPECT_EQ(ss->ss_family, AF_PACKET);
    EXPECT_TRUE(allZero(reinterpret_cast<const uint8_t*>(ss) + sizeof(ss->ss_family),
                        sizeof(*ss) - sizeof(ss->ss_family)));
  }
}

// A fixed-size value that does not arrive whole is skipped (field and bit
// unchanged); the label is text and is copied as far as it goes.
TEST_F(NlDecoderTest, ShortAttributesAreSkippedAndLabelsAreCutAndTerminated) {
  const char longLabel[] = "abcdefghijklmnopqrst";  // 20 characters, sent without its NUL
  const char shortLabel[] = "ab";                  // 2 characters, sent without its NUL
  uint8_t zeros[16] = {};
  // The lengths come in pairs around the size needed: 3 and 4 for IPv4, 15 and 16 for IPv6 and for
  // the cache info. Four bytes in an IPv6 message are too short, although they would do for IPv4.
  // The label field keeps 15 characters and a NUL, so the 20 characters end at "o".
  struct Case {
    uint8_t family;
    uint16_t type;
    const void* payload;
    size_t len;
    uint32_t mask;
    const char* label;
  } cases[] = {
      {AF_INET, IFA_ADDRESS, zeros, 3, 0, ""},
      {AF_INET, IFA_ADDRESS, zeros, 4, ADDR_INFO_ADDRESS, ""},
      {AF_INET6, IFA_LOCAL, zeros, 15, 0, ""},
      {AF_INET6, IFA_LOCAL, zeros, 16, ADDR_INFO_LOCAL, ""},
      {AF_INET6, IFA_ANYCAST, zeros, 4, 0, ""},
      {AF_INET, IFA_CACHEINFO, zeros, 15, 0, ""},
      {AF_INET, IFA_CACHEINFO, zeros, 16, ADDR_INFO_CACHEINFO, ""},
      {AF_INET, IFA_LABEL, longLabel, 20, ADDR_INFO_LABEL, "abcdefghijklmno"},
      {AF_INET, IFA_LABEL, longLabel, 16, ADDR_INFO_LABEL, "abcdefghijklmno"},
      {AF_INET, IFA_LABEL, shortLabel, 2, ADDR_INFO_LABEL, "ab"},
      {AF_INET, IFA_LABEL, shortLabel, 0, ADDR_INFO_LABEL, ""},
  };
  for (const Case& c : cases) {
    ifaddrmsg h = addrHdr(c.family, 8, 1);
    // The short attribute ends the message, so any over-read leaves it.
    Bytes b = NlBuilder().msg(RTM_NEWADDR, &h, sizeof(h)).attr(c.type, c.payload, c.len).bytes();
    // Cuts off the builder's padding, which would otherwise give an over-read somewhere to land. A
    // 3-byte address leaves 16 + 8 + 4 + 3 = 31 bytes instead of 32.
    b.resize(sizeof(nlmsghdr) + sizeof(h) + 4 + c.len);
    uint32_t len = static_cast<uint32_t>(b.size());
    // The length field still counts the padding that was removed; left alone, it would claim more
    // bytes than the buffer holds.
    std::memcpy(b.data(), &len, sizeof(len));
    NlAddrInfo info;
    std::memset(&info, 0, sizeof(info));
    // The marker tells a skipped address from one decoded as zeros, because a decoded one would
    // have replaced the family.
    info.address.ss_family = 0x77;  // a skipped address leaves its field as it was
    ASSERT_EQ(decodeAddr(b, info), 0);
    EXPECT_EQ(info.mask, c.mask) << c.type << "/" << c.len;
    EXPECT_STREQ(info.label, c.label);
    if (c.type == IFA_ADDRESS && c.mask == 0) {
      EXPECT_EQ(info.address.ss_family, 0x77);
    }
  }
}

// An attribute with a bad length gives no way to find the next one, so the walk ends there without
// an error. Both addresses come before that point and the second replaces the first; the label
// "after" is never reached.
TEST_F(NlDecoderTest, AttributeRunThatEndsEarlyKeepsWhatCameBeforeAndLaterValuesWin) {
  ifaddrmsg h = addrHdr(AF_INET, 24, 1);
  in_addr first = v4("10.0.0.1");
  in_addr second = v4("10.0.0.2");
  struct Case {
    const char* name;
    // 0 and 3 are less than the 4-byte attribute header. The message is 60 bytes long and this
    // attribute starts at 40, so 20 bytes are left and 64 runs past the end.
    int badLen;  // length field of the attribute after the two addresses
  } cases[] = {{"length 0", 0}, {"length 3", 3}, {"length past the message", 64}};
  for (const Case& c : cases) {
    Bytes b = NlBuilder()
                  .msg(RTM_NEWADDR, &h, sizeof(h))
                  .attr(IFA_ADDRESS, &first, sizeof(first))
                  .attr(IFA_ADDRESS, &second, sizeof(second))
                  .attr(IFA_LABEL, "x", 2, c.badLen)
                  .text(IFA_LABEL, "after")
                  .bytes();
    NlAddrInfo info{};
    ASSERT_EQ(decodeAddr(b, info), 0) << c.name;
    EXPECT_EQ(info.mask, ADDR_INFO_ADDRESS) << c.name;
    EXPECT_EQ(shown(info.address), "10.0.0.2:0") << c.name;
    EXPECT_STREQ(info.label, "") << c.name;
  }
}

// The walk is bounded by the message's own length, not by the bytes after it
// in the buffer, which belong to whatever follows.
TEST_F(NlDecoderTest, AddressWalkStopsAtTheMessageLengthNotTheBufferEnd) {
  ifaddrmsg h = addrHdr(AF_INET, 24, 1);
  in_addr a = v4("10.0.0.1");
  NlBuilder label;
  label.text(IFA_LABEL, "stray");
  Bytes b = NlBuilder().msg(RTM_NEWADDR, &h, sizeof(h)).attr(IFA_ADDRESS, &a, sizeof(a)).bytes();
  b.insert(b.end(), label.bytes().begin(), label.bytes().end());
  // Now 20 bytes follow the 32-byte message, enough for the dispatcher to look for another header
  // there. The label's length and type, read as one 32-bit message length, far exceed 20, so its
  // walk ends.
  b.resize(b.size() + 8, 0);

  MessageType msg{};
  ASSERT_EQ(decode(b, msg), 0);
  EXPECT_EQ(msg.mAddrInfo.mask, ADDR_INFO_ADDRESS);
  EXPECT_STREQ(msg.mAddrInfo.label, "");
  // Called directly with more bytes than the message holds: the same.
  NlAddrInfo info{};
  ASSERT_EQ(decodeAddr(b, info), 0);
  EXPECT_EQ(info.mask, ADDR_INFO_ADDRESS);
  // And with fewer bytes than the length field claims: only what was given.
  NlAddrInfo cut{};
  // 27 bytes cover the two headers (24) and 3 bytes of the attribute, less than its own header.
  // The fixed part is still decoded, hence index 1 with an empty mask and a result of 0.
  ASSERT_EQ(mM.decodeAddrMessage(reinterpret_cast<char*>(b.data()), 27, cut), 0);
  EXPECT_EQ(cut.mask, 0u);
  EXPECT_EQ(cut.index, 1u);
}

// A link message needs 16 + 16 = 32 bytes and an address message 16 + 8 = 24; one byte less is
// refused. In the cases with 32 extra bytes the buffer is large enough but the length field says
// 20, and the field decides.
TEST_F(NlDecoderTest, MessagesTooShortForTheirHeaderAreRejected) {
  struct Case {
    uint16_t type;
    uint32_t len;    // length field
    uint32_t extra;  // bytes the buffer holds beyond it
    int rc;
    const char* error;
  } cases[] = {
      {RTM_NEWLINK, 16, 0, -1, "decodeLinkMessage(): No link message to decode!"},
      {RTM_NEWLINK, 31, 0, -1, "decodeLinkMessage(): No link message to decode!"},
      {RTM_NEWLINK, 20, 32, -1, "decodeLinkMessage(): No link message to decode!"},
      {RTM_NEWLINK, 32, 0, 0, nullptr},
      {RTM_NEWADDR, 16, 0, -1, "decodeAddrMessage(): No Address to Decode!"},
      {RTM_NEWADDR, 23, 0, -1, "decodeAddrMessage(): No Address to Decode!"},
      {RTM_NEWADDR, 20, 32, -1, "decodeAddrMessage(): No Address to Decode!"},
      {RTM_NEWADDR, 24, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    // What follows the message must not be read as its header.
    Bytes b(c.len + c.extra, 0x5A);
    // Length and type are written by hand at offsets 0 and 4, because the builder would not
    // produce a header cut in the middle.
    std::memcpy(b.data(), &c.len, sizeof(c.len));
    std::memcpy(b.data() + 4, &c.type, sizeof(c.type));
    MessageType msg{};
    std::vector<std::string> logs = logged([&] { EXPECT_EQ(decode(b, msg), c.rc) << c.type << "/" << c.len; });
    std::vector<std::string> expect;
    if (c.error != nullptr) {
      // Through the dispatcher a refusal logs twice, first the decoder's reason and then the type
      // that failed. The direct calls further down log just the reason.
      expect = {err(c.error), err("decodeNLMessage(): Failed to decode message type " + std::to_string(c.type))};
    }
    EXPECT_EQ(logs, expect);
  }
  // Null or empty input to the decoders themselves.
  NlLinkInfo link{};
  NlAddrInfo addr{};
  char byte = 0;
  std::vector<std::string> logs = logged([&] {
    EXPECT_EQ(mM.decodeLinkMessage(nullptr, 32, link), -1);
    EXPECT_EQ(mM.decodeLinkMessage(&byte, 0, link), -1);
    EXPECT_EQ(mM.decodeAddrMessage(nullptr, 32, addr), -1);
    EXPECT_EQ(mM.decodeAddrMessage(&byte, 0, addr), -1);
  });
  std::vector<std::string> expect = {
      err("decodeLinkMessage(): No link message to decode!"), err("decodeLinkMessage(): No link message to decode!"),
      err("decodeAddrMessage(): No Address to Decode!"), err("decodeAddrMessage(): No Address to Decode!")};
  EXPECT_EQ(logs, expect);
}

// A rule message: header of family AF_INET, then the attributes given.
struct RuleAttr {
  uint16_t type;
  uint32_t value;
  int attrLen;  // -1: 8, the proper length
};

Bytes ruleMessage(uint16_t msgType, std::initializer_list<RuleAttr> attrs) {
  fib_rule_hdr h = ruleHdr(AF_INET);
  NlBuilder b;
  b.msg(msgType, &h, sizeof(h));
  for (const RuleAttr& a : attrs) {
    // Two words, so that an overlong attribute of length 12 still has 8 payload bytes to copy.
    // attrLen must be -1 or from 4 to 12: a smaller value would wrap around in the subtraction
    // below, and a larger one would read past this array.
    uint32_t v[2] = {a.value, 0};
    size_t payload = a.attrLen < 0 ? 4 : static_cast<size_t>(a.attrLen) - 4;
    b.attr(a.type, v, payload);
  }
  return b.bytes();
}

// Priority 16000 is the one at which mark and mask are taken from the message. At another priority
// the result is mark 0 and mask 0xFFFF even when both attributes are present, as in the case with
// mark 7 and mask 7. A missing priority counts as 0. The order of the attributes does not matter:
// in some cases the table comes before the priority.
TEST_F(NlDecoderTest, RuleMessagesDecodeTheirFiveValues) {
  struct Case {
    const char* name;
    Bytes bytes;
    // In the order table, mark, mask, family, priority.
    NlRuleInfo expect;
  } cases[] = {
      {"mark priority",
       ruleMessage(RTM_NEWRULE, {{FRA_PRIORITY, 16000, -1}, {FRA_FWMARK, 0x10, -1}, {FRA_FWMASK, 0xFF, -1},
                                 {FRA_TABLE, 1000, -1}}),
       {1000, 0x10, 0xFF, AF_INET, 16000}},
      {"other priority, no mark", ruleMessage(RTM_NEWRULE, {{FRA_TABLE, 200, -1}, {FRA_PRIORITY, 100, -1}}),
       {200, 0, 0xFFFF, AF_INET, 100}},
      {"other priority with a mark",
       ruleMessage(RTM_DELRULE, {{FRA_PRIORITY, 100, -1}, {FRA_FWMARK, 7, -1}, {FRA_FWMASK, 7, -1},
                                 {FRA_TABLE, 200, -1}}),
       {200, 0, 0xFFFF, AF_INET, 100}},
      // The kernel leaves out a zero priority, a zero mark, and the mask when
      // mark and mask are both zero.
      {"priority 0", ruleMessage(RTM_NEWRULE, {{FRA_TABLE, 204, -1}}), {204, 0, 0xFFFF, AF_INET, 0}},
      {"mark priority, no mark and no mask", ruleMessage(RTM_DELRULE, {{FRA_PRIORITY, 16000, -1}, {FRA_TABLE, 203, -1}}),
       {203, 0, 0, AF_INET, 16000}},
      {"mark priority, mask without mark",
       ruleMessage(RTM_NEWRULE, {{FRA_PRIORITY, 16000, -1}, {FRA_FWMASK, 0xF0, -1}, {FRA_TABLE, 202, -1}}),
       {202, 0, 0xF0, AF_INET, 16000}},
      {"nested flag on the priority", ruleMessage(RTM_NEWRULE, {{NLA_F_NESTED | FRA_PRIORITY, 5, -1}, {FRA_TABLE, 9, -1}}),
       {9, 0, 0xFFFF, AF_INET, 5}},
  };
  for (Case& c : cases) {
    NlRuleInfo info{};
    ASSERT_EQ(decodeRule(c.bytes, info), 0) << c.name;
    EXPECT_EQ(std::memcmp(&info, &c.expect, sizeof(info)), 0) << c.name << ": table " << info.table << " mark "
                                                            << info.mark << " mask " << info.fwMask << " prio "
                                                            << info.priority;
    // Through the dispatcher.
    MessageType msg{};
    // The same bytes must give the same record when the dispatcher chooses the decoder by type.
    ASSERT_EQ(decode(c.bytes, msg), 0) << c.name;
    EXPECT_EQ(msg.mInfoMask, INFO_RULE);
    EXPECT_EQ(std::memcmp(&msg.mRuleInfo, &c.expect, sizeof(info)), 0) << c.name;
  }
}

// A rule is decoded completely or not at all: whichever attribute is wrong, the caller's record
// keeps its old values. At priority 16000 a mark needs a mask, although the reverse is accepted in
// the test above. A value with more or less than 4 payload bytes is malformed, so lengths 12, 6
// and 4 are all refused.
TEST_F(NlDecoderTest, BadRuleMessagesFailAndLeaveTheRecordUntouched) {
  Bytes shortRule = ruleMessage(RTM_NEWRULE, {});
  uint32_t twenty = 20;
  // The buffer keeps its 28 bytes, a 16-byte header and a 12-byte rule header, and just the field
  // is lowered to 20. That is where the 8 missing bytes in the expected text come from.
  std::memcpy(shortRule.data(), &twenty, sizeof(twenty));
  ifinfomsg link = linkHdr(1, 0);
  struct Case {
    Bytes bytes;
    const char* error;
  } cases[] = {
      {ruleMessage(RTM_NEWRULE, {{FRA_PRIORITY, 16000, -1}, {FRA_FWMARK, 1, -1}, {FRA_TABLE, 1, -1}}),
       "Mask attribute is missing in NEWRULE message for prio 16000"},
      {ruleMessage(RTM_NEWRULE, {{FRA_PRIORITY, 16000, -1}, {FRA_FWMARK, 1, 12}, {FRA_FWMASK, 1, -1}}),
       "Mark attribute is malformed"},
      {ruleMessage(RTM_NEWRULE, {{FRA_PRIORITY, 16000, -1}, {FRA_FWMARK, 1, -1}, {FRA_FWMASK, 1, 6}}),
       "Mask attribute is malformed"},
      {ruleMessage(RTM_DELRULE, {{FRA_PRIORITY, 100, -1}}), "Table attribute is missing in NEWRULE message"},
      {ruleMessage(RTM_NEWRULE, {{FRA_PRIORITY, 100, -1}, {FRA_TABLE, 1, 12}}), "Table attribute is malformed"},
      {ruleMessage(RTM_NEWRULE, {{FRA_PRIORITY, 100, 4}, {FRA_TABLE, 1, -1}}), "Priority attribute is malformed"},
      {shortRule, "Wrong message length 20, need 8 more bytes"},
      {NlBuilder().msg(RTM_NEWLINK, &link, sizeof(link)).bytes(), "Wrong message type 16"},
  };
  for (Case& c : cases) {
    // Five different values, so a write to any one field is noticed.
    NlRuleInfo info{1, 2, 3, 4, 5};
    std::vector<std::string> logs = logged([&] { EXPECT_EQ(decodeRule(c.bytes, info), -1) << c.error; });
    EXPECT_EQ(logs, std::vector<std::string>{err(std::string("decodeRuleMessage(): ") + c.error)});
    NlRuleInfo same{1, 2, 3, 4, 5};
    EXPECT_EQ(std::memcmp(&info, &same, sizeof(info)), 0) << c.error;
  }
}

// Works on bare attributes, without a message around them. The flag bits are removed before a type
// is compared with the limit, which is itself included: 30 is indexed and 31 is not. Three entries
// remain, as the first table is replaced and the last priority lies behind the bad length.
TEST_F(NlDecoderTest, RuleAttributesAreIndexedByTypeWithoutFlagsUpToTheLimit) {
  NlBuilder b;
  b.word(FRA_TABLE, 1)
      .word(31, 2)                          // above the limit: not indexed
      .word(NLA_F_NET_BYTEORDER | 30, 3)    // indexed as 30
      .word(NLA_F_NESTED | FRA_FWMARK, 4)   // indexed as FRA_FWMARK
      .word(FRA_TABLE, 5)                   // replaces the first
      .attr(FRA_PRIORITY, "", 0, 3)         // bad length: the walk ends
      .word(FRA_PRIORITY, 6);
  // The map filled below holds pointers into this buffer, so nothing may be appended to the
  // builder while they are in use.
  Bytes& bytes = b.bytes();
  auto* attrs = reinterpret_cast<nlattr*>(bytes.data());
  auto len = static_cast<unsigned int>(bytes.size());
  std::unordered_map<int, nlattr*> out;
  mM.parseRuleAttributes(attrs, out, len, 30);
  ASSERT_EQ(out.size(), 3u);
  auto payload = [&](int type) {
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<uint8_t*>(out.at(type)) + 4, sizeof(v));
    return v;
  };
  EXPECT_EQ(payload(FRA_TABLE), 5u);
  EXPECT_EQ(payload(30), 3u);
  EXPECT_EQ(payload(FRA_FWMARK), 4u);
  // Values point into the caller's buffer.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(out.at(FRA_TABLE)), bytes.data() + 32);

  std::unordered_map<int, nlattr*> limited;
  // With the limit one below FRA_TABLE, both tables and type 30 drop out too, and only the mark is
  // left.
  mM.parseRuleAttributes(attrs, limited, len, FRA_TABLE - 1);
  EXPECT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited.count(FRA_FWMARK), 1u);

  std::unordered_map<int, nlattr*> none;
  // Three bytes cannot hold an attribute header, and a null pointer is refused even with a real
  // length. Both calls leave the map empty.
  mM.parseRuleAttributes(attrs, none, 3, 30);
  mM.parseRuleAttributes(nullptr, none, len, 30);
  EXPECT_TRUE(none.empty());
}

}  // namespace
