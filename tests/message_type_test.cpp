// Layout of the message records: field order and sizes are shared with the
// daemon's peers and with the kernel headers they mirror.
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "vexa/MessageType.h"

using namespace Vexa;

namespace {

struct FieldLayout {
  const char* name;
  size_t offset;
  size_t size;
};

// Builds one FieldLayout row from the member itself, so the name shown on a failure cannot drift
// from the member measured.
#define FIELD(rec, f) {#f, offsetof(rec, f), sizeof(rec::f)}

TEST(MessageTypeTest, VexaEventInfoFieldsFollowEachOtherInOrder) {
  const FieldLayout fields[] = {
      FIELD(VexaEventInfo, mask),     FIELD(VexaEventInfo, eventType), FIELD(VexaEventInfo, attr1001),
      FIELD(VexaEventInfo, attr1002), FIELD(VexaEventInfo, attr100e),  FIELD(VexaEventInfo, attr100f),
      FIELD(VexaEventInfo, attr1003), FIELD(VexaEventInfo, attr1004),  FIELD(VexaEventInfo, attr1005),
      FIELD(VexaEventInfo, attr1006), FIELD(VexaEventInfo, attr1008),  FIELD(VexaEventInfo, attr1009),
      FIELD(VexaEventInfo, attr100a), FIELD(VexaEventInfo, attr1007),  FIELD(VexaEventInfo, attr100b),
      FIELD(VexaEventInfo, attr100c), FIELD(VexaEventInfo, attr100d),  FIELD(VexaEventInfo, attr1010),
      FIELD(VexaEventInfo, attr1011), FIELD(VexaEventInfo, msgId),
  };
  // Entry i belongs to row i of fields, so a new or moved member needs the same change in both
  // lists. The loop adds these sizes up to get each expected offset: attr1002 starts at 4 + 4 + 4
  // = 12, and attr100e at 12 + 136 = 148.
  const size_t sizes[] = {4, 4, 4, 136, 16, 4, 132, 128, 128, 16, 12, 4, 4, 288, 8, 8, 8, 4, 4, 8};
  size_t expectOffset = 0;
  for (size_t i = 0; i < std::size(fields); ++i) {
    SCOPED_TRACE(fields[i].name);
    EXPECT_EQ(fields[i].size, sizes[i]);
    EXPECT_EQ(fields[i].offset, expectOffset);  // no padding anywhere
    expectOffset += sizes[i];
  }
  // The sum is 920, so this also rules out padding after the last member, which the offset checks
  // cannot see.
  EXPECT_EQ(sizeof(VexaEventInfo), expectOffset);
}

// With equal size and equal offsets, the bytes of an ifinfomsg can be read as an NlLinkInfo
// without converting fields.
TEST(MessageTypeTest, LinkInfoMirrorsIfinfomsg) {
  EXPECT_EQ(sizeof(NlLinkInfo), sizeof(ifinfomsg));
  EXPECT_EQ(offsetof(NlLinkInfo, family), offsetof(ifinfomsg, ifi_family));
  EXPECT_EQ(offsetof(NlLinkInfo, pad), offsetof(ifinfomsg, __ifi_pad));
  EXPECT_EQ(offsetof(NlLinkInfo, type), offsetof(ifinfomsg, ifi_type));
  EXPECT_EQ(offsetof(NlLinkInfo, index), offsetof(ifinfomsg, ifi_index));
  EXPECT_EQ(offsetof(NlLinkInfo, flags), offsetof(ifinfomsg, ifi_flags));
  EXPECT_EQ(offsetof(NlLinkInfo, change), offsetof(ifinfomsg, ifi_change));
}

TEST(MessageTypeTest, AddrInfoHeaderAndCacheInfoMirrorTheKernel) {
  EXPECT_EQ(offsetof(NlAddrInfo, family), offsetof(ifaddrmsg, ifa_family));
  EXPECT_EQ(offsetof(NlAddrInfo, prefixLen), offsetof(ifaddrmsg, ifa_prefixlen));
  EXPECT_EQ(offsetof(NlAddrInfo, flags), offsetof(ifaddrmsg, ifa_flags));
  EXPECT_EQ(offsetof(NlAddrInfo, scope), offsetof(ifaddrmsg, ifa_scope));
  EXPECT_EQ(offsetof(NlAddrInfo, index), offsetof(ifaddrmsg, ifa_index));
  // The kernel's ifaddrmsg ends after 8 bytes. From here on the record has fields of its own, so
  // their offsets are compared with plain numbers.
  EXPECT_EQ(offsetof(NlAddrInfo, mask), 8u);
  EXPECT_EQ(offsetof(NlAddrInfo, label), 12u);
  EXPECT_EQ(sizeof(NlAddrInfo::label), 16u);
  EXPECT_EQ(sizeof(NlAddrInfo::address), 128u);
  // For the address blocks the test fixes just the order, not the exact offsets.
  EXPECT_LT(offsetof(NlAddrInfo, address), offsetof(NlAddrInfo, local));
  EXPECT_LT(offsetof(NlAddrInfo, local), offsetof(NlAddrInfo, broadcast));
  EXPECT_LT(offsetof(NlAddrInfo, broadcast), offsetof(NlAddrInfo, anycast));
  EXPECT_LT(offsetof(NlAddrInfo, anycast), offsetof(NlAddrInfo, multicast));
  EXPECT_LT(offsetof(NlAddrInfo, multicast), offsetof(NlAddrInfo, cacheInfo));
  EXPECT_EQ(sizeof(NlAddrCacheInfo), sizeof(ifa_cacheinfo));
  // The one-r spelling is the kernel's own member name and must stay.
  EXPECT_EQ(offsetof(NlAddrCacheInfo, preferred), offsetof(ifa_cacheinfo, ifa_prefered));
  EXPECT_EQ(offsetof(NlAddrCacheInfo, valid), offsetof(ifa_cacheinfo, ifa_valid));
  EXPECT_EQ(offsetof(NlAddrCacheInfo, created), offsetof(ifa_cacheinfo, cstamp));
  EXPECT_EQ(offsetof(NlAddrCacheInfo, updated), offsetof(ifa_cacheinfo, tstamp));
}

TEST(MessageTypeTest, RuleAndRequestRecordsAndPartOrder) {
  // The five offsets step by 4 and the last field ends at 20, which leaves no room for tail
  // padding.
  EXPECT_EQ(sizeof(NlRuleInfo), 20u);
  EXPECT_EQ(offsetof(NlRuleInfo, table), 0u);
  EXPECT_EQ(offsetof(NlRuleInfo, mark), 4u);
  EXPECT_EQ(offsetof(NlRuleInfo, fwMask), 8u);
  EXPECT_EQ(offsetof(NlRuleInfo, family), 12u);
  EXPECT_EQ(offsetof(NlRuleInfo, priority), 16u);
  EXPECT_EQ(sizeof(ULPrioInfo), 256u);
  EXPECT_EQ(offsetof(MessageType, mType), 0u);
  EXPECT_EQ(offsetof(MessageType, mInfoMask), 4u);
  // The first two members have fixed offsets. The parts behind them are checked by order alone, so
  // a size change in one part does not fail here but in the test of that part, where its size is
  // checked.
  EXPECT_LT(offsetof(MessageType, mInfoMask), offsetof(MessageType, mEventInfo));
  EXPECT_LT(offsetof(MessageType, mEventInfo), offsetof(MessageType, mLinkInfo));
  EXPECT_LT(offsetof(MessageType, mLinkInfo), offsetof(MessageType, mAddrInfo));
  EXPECT_LT(offsetof(MessageType, mAddrInfo), offsetof(MessageType, mULPrioInfo));
  EXPECT_LT(offsetof(MessageType, mULPrioInfo), offsetof(MessageType, mRuleInfo));
}

// The values are separate bits, so they can be combined: link, address and rule together give 0x2
// | 0x4 | 0x20 = 0x26.
TEST(MessageTypeTest, InfoBitsHaveTheirWireValues) {
  EXPECT_EQ(INFO_EVENT, 0x1u);
  EXPECT_EQ(INFO_LINK, 0x2u);
  EXPECT_EQ(INFO_ADDR, 0x4u);
  EXPECT_EQ(INFO_PREFIX, 0x8u);
  EXPECT_EQ(INFO_ULPRIO, 0x10u);
  EXPECT_EQ(INFO_RULE, 0x20u);
}

TEST(MessageTypeTest, NewRecordIsAllZero) {
  // Dirty the heap block first so that a reused block cannot pass by luck.
  void* raw = ::operator new(sizeof(MessageType));
  std::memset(raw, 0xA5, sizeof(MessageType));
  // Placement new builds the record on the dirtied block. The empty parentheses ask for
  // value-initialization; without them, members lacking an initializer could keep 0xA5.
  auto* msg = new (raw) MessageType();
  const auto* bytes = reinterpret_cast<const unsigned char*>(msg);
  size_t nonZero = 0;
  // The scan goes over raw bytes rather than named fields, so leftovers in padding between the
  // parts count as well.
  for (size_t i = 0; i < sizeof(MessageType); ++i) nonZero += bytes[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  EXPECT_EQ(msg->mType, 0);
  EXPECT_EQ(msg->mInfoMask, 0u);
  // Placement new leaves the block with the test, so ending the object and freeing the memory are
  // two steps, in this order.
  msg->~MessageType();
  ::operator delete(raw);

  MessageType onStack{};
  EXPECT_EQ(onStack.mEventInfo.mask, 0u);
  EXPECT_EQ(onStack.mEventInfo.msgId, 0u);
  EXPECT_EQ(onStack.mAddrInfo.cacheInfo.updated, 0u);
  EXPECT_EQ(onStack.mRuleInfo.priority, 0u);
  // Index 255 is the last byte of the 256-byte text, so zeroing that stopped short would show
  // here.
  EXPECT_EQ(onStack.mULPrioInfo.text[255], '\0');
}

}  // namespace
