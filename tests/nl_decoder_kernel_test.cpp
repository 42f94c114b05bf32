// Route-netlink decoders on what the real kernel sends: in a network
// namespace of the test's own, a veth pair goes up and down, IPv4 and IPv6
// addresses and rules come and go, and every notification decodes to what
// was configured.
//
// With VEXA_NL_CORPUS_DIR set to a directory, every datagram received is also
// written there: that is how fuzz/corpus/fuzz_nl_decode/ was made.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <linux/if.h>  // after net/if.h: adds IFF_LOWER_UP

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DgramMessenger.h"
#include "NetNs.h"
#include "VethNsTest.h"
#include "utils/TlvCursor.h"

using namespace Vexa;
using VexaTest::DgramMessenger;
using VexaTest::RouteSocket;
using VexaTest::VethNsTest;

namespace {

using Bytes = std::vector<uint8_t>;
using Match = std::function<bool(const MessageType&)>;

std::string ipv4(const sockaddr_storage& ss) {
  sockaddr_in a;
  std::memcpy(&a, &ss, sizeof(a));
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  return (a.sin_family == AF_INET ? "" : "?") + std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string ipv6(const sockaddr_storage& ss) {
  sockaddr_in6 a;
  std::memcpy(&a, &ss, sizeof(a));
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
  return (a.sin6_family == AF_INET6 ? "" : "?") + std::string(text) + " port " + std::to_string(a.sin6_port) +
         " flow " + std::to_string(a.sin6_flowinfo) + " scope " + std::to_string(a.sin6_scope_id);
}

// Writes a datagram into the corpus directory, when one is asked for.
void save(const Bytes& d, const std::string& name) {
  const char* dir = std::getenv("VEXA_NL_CORPUS_DIR");
  if (dir == nullptr) return;
  FILE* f = std::fopen((std::string(dir) + "/" + name).c_str(), "wbe");
  if (f == nullptr) return;
  std::fwrite(d.data(), 1, d.size(), f);
  std::fclose(f);
}

// What is left of lifetimes given as preferred_lft and valid_lft: both
// count down from the same moment, so they stay the same distance apart.
void expectLifetimes(const NlAddrCacheInfo& c, uint32_t preferred, uint32_t valid) {
  EXPECT_LE(c.preferred, preferred);
  EXPECT_LE(c.valid, valid);
  EXPECT_EQ(c.valid - c.preferred, valid - preferred);
}

class KernelNlTest : public VethNsTest {
 protected:
  void SetUp() override {
    VethNsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    mSock = std::make_unique<RouteSocket>(mNs->openRouteSocket(
        {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE}));
    ASSERT_TRUE(mSock->ok());
  }

  int decode(Bytes& d, MessageType* msg) {
    return mM.decodeNLMessage(reinterpret_cast<char*>(d.data()), static_cast<unsigned int>(d.size()), msg);
  }

  // Decodes the notifications that arrive until one gives a record that
  // matches; each of them must decode. False after 3 s without a match.
  bool await(const Match& match, MessageType* msg, Bytes* raw = nullptr) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(3);
    for (;;) {
      auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
      if (left.count() <= 0) return false;
      std::optional<Bytes> d = mSock->receive(left);
      if (!d) return false;
      save(*d, std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                   std::to_string(mSaved++));
      int rc = decode(*d, msg);
      EXPECT_EQ(rc, 0) << "netlink type " << msg->mType;
      if (rc == 0 && match(*msg)) {
        if (raw != nullptr) *raw = *d;
        return true;
      }
    }
  }

  Match link(const std::function<bool(const NlLinkInfo&)>& also) {
    return [this, also](const MessageType& m) {
      return (m.mInfoMask & INFO_LINK) != 0 && m.mLinkInfo.index == mIndex && also(m.mLinkInfo);
    };
  }
  static Match addr(int type, int family) {
    return [=](const MessageType& m) { return m.mType == type && m.mAddrInfo.family == family; };
  }
  static Match rule(int type, uint32_t family, uint32_t priority) {
    return [=](const MessageType& m) {
      return m.mType == type && m.mRuleInfo.family == family && m.mRuleInfo.priority == priority;
    };
  }

  DgramMessenger mM;
  std::unique_ptr<RouteSocket> mSock;
  int mSaved = 0;
};

TEST_F(KernelNlTest, VethUpAndDownDecodeToTheLinkHeader) {
  MessageType msg;
  Bytes raw;
  ASSERT_TRUE(ip("link set veth0 up"));
  ASSERT_TRUE(await(link([](const NlLinkInfo& l) { return (l.flags & IFF_UP) != 0; }), &msg, &raw));
  EXPECT_EQ(msg.mType, RTM_NEWLINK);
  EXPECT_EQ(msg.mInfoMask, INFO_LINK);
  EXPECT_EQ(msg.mLinkInfo.family, AF_UNSPEC);
  EXPECT_EQ(msg.mLinkInfo.type, ARPHRD_ETHER);
  EXPECT_EQ(msg.mLinkInfo.flags & IFF_LOWER_UP, 0u) << "the peer is still down";
  EXPECT_EQ(std::memcmp(&msg.mLinkInfo, raw.data() + sizeof(nlmsghdr), sizeof(NlLinkInfo)), 0);

  ASSERT_TRUE(ip("link set veth1 up"));
  ASSERT_TRUE(await(link([](const NlLinkInfo& l) { return (l.flags & IFF_LOWER_UP) != 0; }), &msg));
  EXPECT_NE(msg.mLinkInfo.flags & IFF_RUNNING, 0u);

  ASSERT_TRUE(ip("link set veth0 down"));
  ASSERT_TRUE(await(link([](const NlLinkInfo& l) { return (l.flags & IFF_UP) == 0; }), &msg));
  EXPECT_EQ(msg.mType, RTM_NEWLINK);
  EXPECT_NE(msg.mLinkInfo.change & IFF_UP, 0u);

  ASSERT_TRUE(ip("link del veth0"));
  ASSERT_TRUE(await(link([](const NlLinkInfo&) { return true; }), &msg));
  EXPECT_EQ(msg.mType, RTM_DELLINK);
}

TEST_F(KernelNlTest, Ipv4AddressesWithLabelAndLifetimes) {
  MessageType msg;
  ASSERT_TRUE(ip("addr add 10.1.2.3/24 brd + dev veth0 label veth0:lbl valid_lft 300 preferred_lft 200"));
  ASSERT_TRUE(await(addr(RTM_NEWADDR, AF_INET), &msg));
  const NlAddrInfo& a = msg.mAddrInfo;
  EXPECT_EQ(msg.mInfoMask, INFO_ADDR);
  EXPECT_EQ(a.index, static_cast<uint32_t>(mIndex));
  EXPECT_EQ(a.prefixLen, 24);
  EXPECT_EQ(a.scope, RT_SCOPE_UNIVERSE);
  EXPECT_EQ(a.flags & IFA_F_PERMANENT, 0) << "an address with lifetimes is not permanent";
  EXPECT_EQ(a.mask, ADDR_INFO_LABEL | ADDR_INFO_ADDRESS | ADDR_INFO_LOCAL | ADDR_INFO_BROADCAST | ADDR_INFO_CACHEINFO);
  EXPECT_EQ(ipv4(a.address), "10.1.2.3:0");
  EXPECT_EQ(ipv4(a.local), "10.1.2.3:0");
  EXPECT_EQ(ipv4(a.broadcast), "10.1.2.255:0");
  EXPECT_STREQ(a.label, "veth0:lbl");
  expectLifetimes(a.cacheInfo, 200, 300);

  // A point-to-point address: the peer is IFA_ADDRESS, our end IFA_LOCAL.
  ASSERT_TRUE(ip("addr add 10.9.0.1 peer 10.9.0.2/32 dev veth0"));
  ASSERT_TRUE(await(addr(RTM_NEWADDR, AF_INET), &msg));
  EXPECT_EQ(a.mask, ADDR_INFO_LABEL | ADDR_INFO_ADDRESS | ADDR_INFO_LOCAL | ADDR_INFO_CACHEINFO);
  EXPECT_EQ(ipv4(a.address), "10.9.0.2:0");
  EXPECT_EQ(ipv4(a.local), "10.9.0.1:0");
  EXPECT_STREQ(a.label, "veth0");
  EXPECT_NE(a.flags & IFA_F_PERMANENT, 0);

  ASSERT_TRUE(ip("addr del 10.1.2.3/24 dev veth0"));
  ASSERT_TRUE(await(addr(RTM_DELADDR, AF_INET), &msg));
  EXPECT_EQ(ipv4(a.local), "10.1.2.3:0");
  EXPECT_STREQ(a.label, "veth0:lbl");
}

TEST_F(KernelNlTest, Ipv6AddressWithLifetimes) {
  MessageType msg;
  ASSERT_TRUE(ip("addr add 2001:db8::5/64 dev veth0 valid_lft 300 preferred_lft 200 nodad"));
  ASSERT_TRUE(await(addr(RTM_NEWADDR, AF_INET6), &msg));
  const NlAddrInfo& a = msg.mAddrInfo;
  EXPECT_EQ(a.index, static_cast<uint32_t>(mIndex));
  EXPECT_EQ(a.prefixLen, 64);
  EXPECT_NE(a.flags & IFA_F_NODAD, 0);
  // The kernel sends no label and no local address for IPv6; its IFA_FLAGS
  // attribute is not decoded.
  EXPECT_EQ(a.mask, ADDR_INFO_ADDRESS | ADDR_INFO_CACHEINFO);
  EXPECT_EQ(ipv6(a.address), "2001:db8::5 port 0 flow 0 scope 0");
  expectLifetimes(a.cacheInfo, 200, 300);

  ASSERT_TRUE(ip("addr del 2001:db8::5/64 dev veth0"));
  ASSERT_TRUE(await(addr(RTM_DELADDR, AF_INET6), &msg));
  EXPECT_EQ(ipv6(a.address), "2001:db8::5 port 0 flow 0 scope 0");
}

TEST_F(KernelNlTest, RulesAtTheMarkPriorityAndAnotherPriority) {
  // At another priority than 16000 the mark is not taken; a table above 255
  // comes only in the table attribute.
  struct Step {
    const char* command;
    int type;
    uint32_t family;
    uint32_t priority;
    uint32_t table;
    uint32_t mark;
    uint32_t fwMask;
  } steps[] = {
      {"rule add priority 16000 fwmark 0x10/0xff table 100", RTM_NEWRULE, AF_INET, 16000, 100, 0x10, 0xFF},
      {"rule add priority 100 fwmark 7 table 1000", RTM_NEWRULE, AF_INET, 100, 1000, 0, 0xFFFF},
      {"-6 rule add priority 16000 fwmark 0x20/0xf0 table 101", RTM_NEWRULE, AF_INET6, 16000, 101, 0x20, 0xF0},
      {"rule del priority 100", RTM_DELRULE, AF_INET, 100, 1000, 0, 0xFFFF},
      // The kernel leaves out a zero priority and a zero mark and mask.
      {"rule add prio 0 from 192.0.2.9 table 204", RTM_NEWRULE, AF_INET, 0, 204, 0, 0xFFFF},
      {"rule add prio 16000 table 203", RTM_NEWRULE, AF_INET, 16000, 203, 0, 0},
      {"rule del prio 0 from 192.0.2.9 table 204", RTM_DELRULE, AF_INET, 0, 204, 0, 0xFFFF},
      {"rule del prio 16000 table 203", RTM_DELRULE, AF_INET, 16000, 203, 0, 0},
  };
  for (const Step& s : steps) {
    MessageType msg;
    ASSERT_TRUE(ip(s.command)) << s.command;
    ASSERT_TRUE(await(rule(s.type, s.family, s.priority), &msg)) << s.command;
    EXPECT_EQ(msg.mInfoMask, INFO_RULE) << s.command;
    EXPECT_EQ(msg.mRuleInfo.table, s.table) << s.command;
    EXPECT_EQ(msg.mRuleInfo.mark, s.mark) << s.command;
    EXPECT_EQ(msg.mRuleInfo.fwMask, s.fwMask) << s.command;
  }
}

// A dump answer carries several address messages in one datagram: they all
// decode into one record, which ends with the last of them.
TEST_F(KernelNlTest, AddressDumpDecodesEveryMessageIntoOneRecord) {
  for (const char* a : {"10.1.2.3/24 label veth0:one", "10.1.3.4/16", "192.168.7.1/32 valid_lft 500 preferred_lft 400",
                        "2001:db8::5/64 nodad", "2001:db8:1::6/48 nodad valid_lft 600 preferred_lft 60"}) {
    ASSERT_TRUE(ip(std::string("addr add ") + a + " dev veth0"));
  }
  RouteSocket dumper = mNs->openRouteSocket({});
  ASSERT_TRUE(dumper.ok());
  ASSERT_TRUE(dumper.requestAddrDump(AF_UNSPEC));
  std::optional<Bytes> d = dumper.receive(std::chrono::seconds(3));
  ASSERT_TRUE(d.has_value());
  save(*d, "addr_dump");

  // The messages in it, and the last address message alone.
  NlMsgCursor cursor(d->data(), d->size());
  TlvEntry e;
  int addrs = 0;
  Bytes last;
  uint16_t lastType = 0;
  while (cursor.next(&e)) {
    lastType = e.type;
    if (e.type == RTM_NEWADDR) {
      ++addrs;
      last.assign(e.hdr, e.hdr + e.len);
    }
  }
  ASSERT_GE(addrs, 5);
  MessageType alone;
  ASSERT_EQ(decode(last, &alone), 0);

  MessageType msg;
  ASSERT_EQ(decode(*d, &msg), 0);
  EXPECT_EQ(msg.mType, lastType);
  EXPECT_EQ(msg.mInfoMask, INFO_ADDR);
  // The header and every field the mask names come from the last message;
  // fields it does not name may still hold an earlier message's values.
  const NlAddrInfo& got = msg.mAddrInfo;
  const NlAddrInfo& want = alone.mAddrInfo;
  EXPECT_EQ(std::memcmp(&got, &want, offsetof(NlAddrInfo, label)), 0);
  EXPECT_EQ(got.family, AF_INET6);
  EXPECT_EQ(got.mask, ADDR_INFO_ADDRESS | ADDR_INFO_CACHEINFO);
  EXPECT_EQ(ipv6(got.address), ipv6(want.address));
  EXPECT_EQ(std::memcmp(&got.cacheInfo, &want.cacheInfo, sizeof(got.cacheInfo)), 0);
}

}  // namespace
