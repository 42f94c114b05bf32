// Generic netlink: the exact messages genlSend sends (through a socket pair),
// and exchanges with the kernel's own controller family ("nlctrl", id 16),
// which answers any process in any namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FreeStdin.h"
#include "NlPair.h"
#include "StdoutLog.h"
#include "utils/TlvCursor.h"
#include "vexa/GenlNetlink.h"

namespace {

using Vexa::genl_msg;
using Vexa::GenlNetlink;
using VexaTest::NlPair;
using VexaTest::StdoutLog;
using Lines = std::vector<std::string>;

// Exposes the socket and the reply check.
class TestGenl : public GenlNetlink {
 public:
  using GenlNetlink::mSock;
  using GenlNetlink::parseReply;
};

// Joins the bytes low one first, so 0x34 0x12 reads as 0x1234. Netlink headers are in host byte
// order, so these readers fit a little-endian machine. Neither reader checks bounds: the caller
// must know the message is long enough.
uint16_t get16(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }
uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
  // The upper half is widened to unsigned before the shift. A uint16_t would be promoted to int,
  // and a half of 0x8000 or more would run into the sign bit.
  return get16(b, off) | static_cast<uint32_t>(get16(b, off + 2)) << 16;
}

TEST(GenlNetlinkTest, SendsExactMessages) {
  struct Case {
    unsigned short len;
    bool withData;
    size_t wantLen;
  };
  // wantLen is 16 bytes of netlink header, 4 of generic header, 4 of attribute header, then the
  // payload rounded up to a multiple of 4. Length 5 gives 24 + 8 = 32, and 1007 and 1008 both give
  // 1032. With a null payload the attribute is left out whatever len says, which leaves 20.
  const Case cases[] = {
      {0, true, 24}, {1, true, 28}, {5, true, 32}, {1007, true, 1032}, {1008, true, 1032}, {5, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << (c.withData ? "" : ", no data"));
    NlPair<GenlNetlink> genl;
    std::vector<uint8_t> payload(c.len);
    // Neighbouring bytes differ and the first is 1, so a payload copied to the wrong offset or
    // left zeroed fails the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(genl.genlSend(0x1234, 0x56, 0x789A, c.withData ? payload.data() : nullptr, c.len), 0);
    std::vector<uint8_t> m = genl.sent();
    // Must stop the test on a mismatch, since the reads below index the message unchecked.
    ASSERT_EQ(m.size(), c.wantLen);
    EXPECT_EQ(get32(m, 0), c.wantLen);
    EXPECT_EQ(get16(m, 4), 0x1234);                            // family id
    EXPECT_EQ(get16(m, 6), NLM_F_REQUEST);                     // no ack asked
    EXPECT_EQ(get32(m, 8), 0u);                                // first sequence number
    EXPECT_EQ(get32(m, 12), static_cast<uint32_t>(getpid()));  // port id
    EXPECT_EQ(m[16], 0x56);                                    // command
    EXPECT_EQ(m[17], 1);                                       // version
    EXPECT_EQ(get16(m, 18), 0);                                // reserved
    // A message without an attribute ends at byte 20, so the checks below would read past it.
    if (!c.withData) continue;
    // The attribute's own length counts its header but not the padding: for 5 bytes it is 9, while
    // the message length covers all 32.
    EXPECT_EQ(get16(m, 20), c.len + 4);
    EXPECT_EQ(get16(m, 22), 0x789A);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), m.begin() + 24));
    for (size_t i = 24 + c.len; i < m.size(); ++i) EXPECT_EQ(m[i], 0) << "padding at " << i;
  }
}

TEST(GenlNetlinkTest, OversizedPayloadIsRefusedWithoutSending) {
  StdoutLog log;
  NlPair<GenlNetlink> genl;
  // 1009 is one more than the largest length accepted in SendsExactMessages.
  std::vector<uint8_t> payload(1009);
  EXPECT_EQ(genl.genlSend(16, 3, 2, payload.data(), 1009), -1);
  // Claims far more than the vector holds, so the refusal has to come before the payload is read.
  EXPECT_EQ(genl.genlSend(16, 3, 2, payload.data(), 0xFFFF), -1);
  EXPECT_EQ(log.messages(), Lines(2, "E attr data too large @Netlink"));
  EXPECT_TRUE(genl.sent().empty());
}

TEST(GenlNetlinkTest, SequenceNumbersCountSentMessages) {
  NlPair<GenlNetlink> genl;
  char data[4] = {};
  ASSERT_EQ(genl.genlSend(16, 3, 2, data, 4), 0);
  // The buffer has only 4 bytes; the call is harmless because the length is refused before
  // anything is copied.
  EXPECT_EQ(genl.genlSend(16, 3, 2, data, 1009), -1);  // refused: takes no number
  genl_msg own{};
  own.n.nlmsg_len = 20;
  own.n.nlmsg_seq = 77;
  ASSERT_EQ(genl.genlMsgSend(&own), 0);  // sent as filled: takes no number
  ASSERT_EQ(genl.genlSend(16, 3, 2, data, 4), 0);

  std::vector<uint32_t> seqs;
  // An empty result means nothing more is waiting, which ends the loop. The messages come out in
  // the order sent.
  for (std::vector<uint8_t> m = genl.sent(); !m.empty(); m = genl.sent()) seqs.push_back(get32(m, 8));
  EXPECT_EQ(seqs, (std::vector<uint32_t>{0, 77, 1}));
}

TEST(GenlNetlinkTest, NullAndOverlongMessagesAreRefused) {
  StdoutLog log;
  NlPair<GenlNetlink> genl;
  EXPECT_EQ(genl.genlMsgSend(nullptr), -1);
  EXPECT_EQ(genl.genlMsgRecv(nullptr), -1);
  // A length beyond the record would send what lies after it.
  genl_msg own{};
  own.n.nlmsg_len = sizeof(own) + 1;
  EXPECT_EQ(genl.genlMsgSend(&own), -1);
  // Three calls were refused but one line is expected: the two null pointers are turned down
  // silently, and only the overlong length is logged.
  EXPECT_EQ(log.messages(), Lines{"E Invalid parameters @Netlink"});
  EXPECT_TRUE(genl.sent().empty());
  // The limit is inclusive: a message filling the whole record is still sent.
  own.n.nlmsg_len = sizeof(own);
  EXPECT_EQ(genl.genlMsgSend(&own), 0);
  EXPECT_EQ(genl.sent().size(), sizeof(own));
}

// Asks the controller for the family named name.
int askFamily(GenlNetlink& genl, const char* name) {
  // The terminating null is part of the attribute, so "nlctrl" goes out as 7 bytes.
  return genl.genlSend(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, const_cast<char*>(name),
                       static_cast<unsigned short>(std::strlen(name) + 1));
}

TEST(GenlNetlinkTest, ControllerAnswersGetFamily) {
  GenlNetlink genl;
  // The controller's reply starts with the family name, then its id.
  ASSERT_EQ(askFamily(genl, "nlctrl"), 0);
  // Six letters and the null. genlRecv takes only an attribute of exactly the expected length, so
  // the size must match.
  char name[7] = {};
  ASSERT_EQ(genl.genlRecv(CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_NAME, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "nlctrl");

  // The same exchange through genlMsgRecv, the whole reply walked.
  ASSERT_EQ(askFamily(genl, "nlctrl"), 0);
  genl_msg reply{};
  ASSERT_EQ(genl.genlMsgRecv(&reply), 0);
  EXPECT_EQ(reply.n.nlmsg_type, GENL_ID_CTRL);
  // The second request on this object carries number 1, and the kernel echoes the request's number
  // in its answer.
  EXPECT_EQ(reply.n.nlmsg_seq, 1u);
  EXPECT_EQ(reply.g.cmd, CTRL_CMD_NEWFAMILY);
  // The length is unsigned, so subtracting the 20 header bytes from a shorter one would wrap to a
  // huge attribute area.
  ASSERT_GE(reply.n.nlmsg_len, 20u);
  Vexa::AttrCursor attrs(reply.buf, reply.n.nlmsg_len - 20);
  Vexa::TlvEntry at;
  // Stays 0 if the walk finds no id of the right size, which then fails the last check.
  uint16_t id = 0;
  while (attrs.next(&at)) {
    if (at.type == CTRL_ATTR_FAMILY_ID && at.payloadLen == sizeof(id)) std::memcpy(&id, at.payload, sizeof(id));
  }
  EXPECT_EQ(id, GENL_ID_CTRL);
}

TEST(GenlNetlinkTest, ReplyNotMatchingExpectationIsRejected) {
  // The reply carries command 1 and first CTRL_ATTR_FAMILY_NAME "nlctrl" (7 bytes).
  struct Case {
    const char* name;
    unsigned char cmd;
    unsigned short attrType;
    unsigned short len;
    const char* line;
  };
  // Each row departs from the real reply in one respect. In the logged mismatch the received
  // command comes first, then the expected one.
  const Case cases[] = {
      {"other command", CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, 7, "cmd type mismatch: 1, 3"},
      {"attribute one byte longer than expected", CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_NAME, 6,
       "Invalid attr type or length"},
      {"attribute shorter than expected", CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_NAME, 8, "Invalid attr type or length"},
      {"other attribute type", CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_ID, 7, "Invalid attr type or length"},
      {"attribute type differing in a high bit", CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_NAME | 0x8000, 7,
       "Invalid attr type or length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutLog log;
    // A new socket for each case, so a reply rejected in one cannot be read by the next.
    GenlNetlink genl;
    ASSERT_EQ(askFamily(genl, "nlctrl"), 0);
    char out[8];
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(genl.genlRecv(c.cmd, c.attrType, out, c.len), -1);
    EXPECT_EQ(log.messages(), Lines{std::string("E ") + c.line + " @Netlink"});
    EXPECT_EQ(out[0], static_cast<char>(0xEE));  // untouched
  }
}

TEST(GenlNetlinkTest, KernelErrorReplyFails) {
  // Both ways of receiving must recognise an error message, which the kernel sends in place of a
  // family description when the name is unknown.
  const std::function<int(GenlNetlink&)> receivers[] = {
      [](GenlNetlink& g) {
        uint16_t id;
        return g.genlRecv(CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_ID, &id, sizeof(id));
      },
      [](GenlNetlink& g) {
        genl_msg m{};
        return g.genlMsgRecv(&m);
      },
  };
  for (const auto& receive : receivers) {
    StdoutLog log;
    GenlNetlink genl;
    ASSERT_EQ(askFamily(genl, "vexa-no-such-family"), 0);
    EXPECT_EQ(receive(genl), -1);
    EXPECT_EQ(log.messages(), Lines{"E nlmsg error @Netlink"});
  }
}

TEST(GenlNetlinkTest, FirstAttributeMustLieWithinTheReply) {
  // A reply of command 1 whose first attribute is type 2 with a length field
  // of attrLen, in a message of msgLen bytes; the caller expects want bytes.
  struct Case {
    const char* name;
    uint32_t msgLen;
    uint16_t attrLen;
    unsigned short want;
    int result;
  };
  // An attribute of length 8 is a 4-byte header and 4 bytes of payload, so it ends at 20 + 8 = 28
  // and a message of 27 cuts it short. In the last two rows 2004 agrees with the 2000 bytes
  // wanted, so only a bounds check can reject them; with a message length of 0xFFFF, that check
  // cannot rely on the message length alone.
  const Case cases[] = {
      {"exact fit", 28, 8, 4, 0},
      {"payload-less attribute", 24, 4, 0, 0},
      {"attribute past the message's end", 27, 8, 4, -1},
      {"no room for an attribute header", 20, 8, 4, -1},
      {"attribute past the buffer", sizeof(genl_msg), 2004, 2000, -1},
      {"message length past the buffer", 0xFFFF, 2004, 2000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutLog log;
    genl_msg msg{};
    msg.n.nlmsg_len = c.msgLen;
    msg.g.cmd = 1;
    std::memcpy(msg.buf, &c.attrLen, 2);
    const uint16_t type = 2;
    std::memcpy(msg.buf + 2, &type, 2);
    std::memcpy(msg.buf + 4, "wxyz", 4);
    // One byte more than wanted, so a copy that runs over by one shows in the final dot.
    std::vector<char> out(c.want + 1, '.');
    EXPECT_EQ(TestGenl::parseReply(msg, 1, 2, out.data(), c.want), c.result);
    std::string copied(out.begin(), out.end());
    if (c.result == 0) {
      // Takes the first want letters: "wxyz." for 4, and just "." for the attribute without
      // payload.
      EXPECT_EQ(copied, std::string("wxyz", c.want) + ".");
      EXPECT_EQ(log.messages(), Lines{});
    } else {
      EXPECT_EQ(copied, std::string(c.want + 1, '.'));  // untouched
      EXPECT_EQ(log.messages(), Lines{"E Invalid attr type or length @Netlink"});
    }
  }
}

TEST(GenlNetlinkTest, SocketOnDescriptorZeroHasItsLimitAndIsClosed) {
  VexaTest::FreeStdin freed;
  {
    // Lives in an inner scope so that its destructor has run before descriptor 0 is looked at
    // again.
    TestGenl genl;
    // The kernel hands out the lowest free descriptor, here 0. It is a valid socket, so code
    // taking 0 for "not open" would skip the time limit or the close.
    ASSERT_EQ(genl.mSock, 0);
    timeval limit{};
    socklen_t size = sizeof(limit);
    ASSERT_EQ(getsockopt(genl.mSock, SOL_SOCKET, SO_RCVTIMEO, &limit, &size), 0);
    EXPECT_EQ(limit.tv_sec, 1);
    ASSERT_EQ(askFamily(genl, "nlctrl"), 0);
    char name[7] = {};
    ASSERT_EQ(genl.genlRecv(CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_NAME, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "nlctrl");
  }
  EXPECT_FALSE(VexaTest::FreeStdin::taken());
}

TEST(GenlNetlinkTest, NoReplyWithinOneSecondFails) {
  StdoutLog log;
  TestGenl genl;
  timeval limit{};
  socklen_t size = sizeof(limit);
  ASSERT_EQ(getsockopt(genl.mSock, SOL_SOCKET, SO_RCVTIMEO, &limit, &size), 0);
  EXPECT_EQ(limit.tv_sec, 1);
  EXPECT_EQ(limit.tv_usec, 0);
  // A marker value that shows whether a failed receive wrote to the caller's variable.
  uint16_t id = 0x5555;
  // No request was sent, so nothing arrives and the receive limit ends the wait with EAGAIN, whose
  // text is in the logged line.
  EXPECT_EQ(genl.genlRecv(CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_ID, &id, sizeof(id)), -1);
  EXPECT_EQ(id, 0x5555);
  EXPECT_EQ(log.messages(), Lines{"E recv: Resource temporarily unavailable @Netlink"});
}

}  // namespace
