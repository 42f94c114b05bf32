// Generic netlink: the exact messages genlSend sends (through a socket pair),
// and exchanges with the kernel's own controller family ("nlctrl", id 16),
// which answers any process in any namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "NlLogCapture.h"
#include "NlPair.h"
#include "utils/TlvCursor.h"
#include "vexa/GenlNetlink.h"

namespace {

using Vexa::genl_msg;
using Vexa::GenlNetlink;
using VexaTest::NlLogCapture;
using VexaTest::NlPair;

uint16_t get16(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }
uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
  return get16(b, off) | static_cast<uint32_t>(get16(b, off + 2)) << 16;
}

TEST(GenlNetlinkTest, SendsExactMessages) {
  struct Case {
    unsigned short len;
    bool withData;
    size_t wantLen;
  };
  const Case cases[] = {
      {0, true, 24}, {1, true, 28}, {5, true, 32}, {1007, true, 1032}, {1008, true, 1032}, {5, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << (c.withData ? "" : ", no data"));
    NlPair<GenlNetlink> genl;
    std::vector<uint8_t> payload(c.len);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(genl.genlSend(0x1234, 0x56, 0x789A, c.withData ? payload.data() : nullptr, c.len), 0);
    std::vector<uint8_t> m = genl.sent();
    ASSERT_EQ(m.size(), c.wantLen);
    EXPECT_EQ(get32(m, 0), c.wantLen);
    EXPECT_EQ(get16(m, 4), 0x1234);                            // family id
    EXPECT_EQ(get16(m, 6), NLM_F_REQUEST);                     // no ack asked
    EXPECT_EQ(get32(m, 8), 0u);                                // first sequence number
    EXPECT_EQ(get32(m, 12), static_cast<uint32_t>(getpid()));  // port id
    EXPECT_EQ(m[16], 0x56);                                    // command
    EXPECT_EQ(m[17], 1);                                       // version
    EXPECT_EQ(get16(m, 18), 0);                                // reserved
    if (!c.withData) continue;
    EXPECT_EQ(get16(m, 20), c.len + 4);
    EXPECT_EQ(get16(m, 22), 0x789A);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), m.begin() + 24));
    for (size_t i = 24 + c.len; i < m.size(); ++i) EXPECT_EQ(m[i], 0) << "padding at " << i;
  }
}

TEST(GenlNetlinkTest, OversizedPayloadIsRefusedWithoutSending) {
  NlLogCapture log;
  NlPair<GenlNetlink> genl;
  std::vector<uint8_t> payload(1009);
  EXPECT_EQ(genl.genlSend(16, 3, 2, payload.data(), 1009), -1);
  EXPECT_EQ(genl.genlSend(16, 3, 2, payload.data(), 0xFFFF), -1);
  EXPECT_TRUE(log.has('E', "attr data too large"));
  EXPECT_TRUE(genl.sent().empty());
}

TEST(GenlNetlinkTest, SequenceNumbersCountSentMessages) {
  NlPair<GenlNetlink> genl;
  char data[4] = {};
  ASSERT_EQ(genl.genlSend(16, 3, 2, data, 4), 0);
  EXPECT_EQ(genl.genlSend(16, 3, 2, data, 1009), -1);  // refused: takes no number
  genl_msg own{};
  own.n.nlmsg_len = 20;
  own.n.nlmsg_seq = 77;
  ASSERT_EQ(genl.genlMsgSend(&own), 0);  // sent as filled: takes no number
  ASSERT_EQ(genl.genlSend(16, 3, 2, data, 4), 0);

  std::vector<uint32_t> seqs;
  for (std::vector<uint8_t> m = genl.sent(); !m.empty(); m = genl.sent()) seqs.push_back(get32(m, 8));
  EXPECT_EQ(seqs, (std::vector<uint32_t>{0, 77, 1}));
}

TEST(GenlNetlinkTest, NullMessagesAreRefused) {
  GenlNetlink genl;
  EXPECT_EQ(genl.genlMsgSend(nullptr), -1);
  EXPECT_EQ(genl.genlMsgRecv(nullptr), -1);
}

// Asks the controller for the family named name.
int askFamily(GenlNetlink& genl, const char* name) {
  return genl.genlSend(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, const_cast<char*>(name),
                       static_cast<unsigned short>(std::strlen(name) + 1));
}

TEST(GenlNetlinkTest, ControllerAnswersGetFamily) {
  GenlNetlink genl;
  // The controller's reply starts with the family name, then its id.
  ASSERT_EQ(askFamily(genl, "nlctrl"), 0);
  char name[7] = {};
  ASSERT_EQ(genl.genlRecv(CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_NAME, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "nlctrl");

  // The same exchange through genlMsgRecv, the whole reply walked.
  ASSERT_EQ(askFamily(genl, "nlctrl"), 0);
  genl_msg reply{};
  ASSERT_EQ(genl.genlMsgRecv(&reply), 0);
  EXPECT_EQ(reply.n.nlmsg_type, GENL_ID_CTRL);
  EXPECT_EQ(reply.n.nlmsg_seq, 1u);
  EXPECT_EQ(reply.g.cmd, CTRL_CMD_NEWFAMILY);
  ASSERT_GE(reply.n.nlmsg_len, 20u);
  Vexa::AttrCursor attrs(reply.buf, reply.n.nlmsg_len - 20);
  Vexa::TlvEntry at;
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
    NlLogCapture log;
    GenlNetlink genl;
    ASSERT_EQ(askFamily(genl, "nlctrl"), 0);
    char out[8];
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(genl.genlRecv(c.cmd, c.attrType, out, c.len), -1);
    EXPECT_TRUE(log.has('E', c.line));
    EXPECT_EQ(out[0], static_cast<char>(0xEE));  // untouched
  }
}

TEST(GenlNetlinkTest, KernelErrorReplyFails) {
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
    NlLogCapture log;
    GenlNetlink genl;
    ASSERT_EQ(askFamily(genl, "vexa-no-such-family"), 0);
    EXPECT_EQ(receive(genl), -1);
    EXPECT_TRUE(log.has('E', "nlmsg error"));
  }
}

TEST(GenlNetlinkTest, NoReplyWithinOneSecondFails) {
  NlLogCapture log;
  GenlNetlink genl;
  uint16_t id = 0x5555;
  EXPECT_EQ(genl.genlRecv(CTRL_CMD_NEWFAMILY, CTRL_ATTR_FAMILY_ID, &id, sizeof(id)), -1);
  EXPECT_EQ(id, 0x5555);
  EXPECT_TRUE(log.has('E', "recv: Resource temporarily unavailable"));
}

}  // namespace
