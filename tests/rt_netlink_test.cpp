// Address configuration: the exact requests sent (through a socket pair),
// requests refused before sending, and add / replace / delete of IPv4 and
// IPv6 addresses on a veth in a test namespace, checked against the kernel's
// own address dump. Kernel tests need root and skip without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FreeStdin.h"
#include "NetNs.h"
#include "NlPair.h"
#include "StdoutLog.h"
#include "VethNsTest.h"
#include "utils/TlvCursor.h"
#include "vexa/RtNetlink.h"

namespace {

using Vexa::RtNetlink;
using VexaTest::NlPair;
using VexaTest::RouteSocket;
using VexaTest::StdoutLog;
using Lines = std::vector<std::string>;

const uint8_t kV4[4] = {10, 1, 2, 3};
const uint8_t kV6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Low byte first, so 0x0405 becomes 05 04. Netlink uses host byte order, so these bytes stand for
// a little-endian host.
void put16(std::vector<uint8_t>* b, uint16_t v) { b->insert(b->end(), {uint8_t(v), uint8_t(v >> 8)}); }
void put32(std::vector<uint8_t>* b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
// The length field counts the 4 header bytes and the data but not the padding added afterwards to
// reach a multiple of 4. Padding by the size of the whole buffer works because the body starts
// with 8 bytes and every attribute ends aligned.
void putAttr(std::vector<uint8_t>* b, uint16_t type, const std::vector<uint8_t>& data) {
  put16(b, static_cast<uint16_t>(data.size() + 4));
  put16(b, type);
  b->insert(b->end(), data.begin(), data.end());
  b->resize((b->size() + 3) & ~size_t{3}, 0);
}

// The request the kernel should receive, built field by field.
std::vector<uint8_t> expected(uint16_t type, uint16_t flags, uint8_t family, uint8_t prefix, uint32_t ifindex,
                              const std::vector<uint8_t>& local, std::optional<std::pair<uint32_t, uint32_t>> lft) {
  std::vector<uint8_t> body;
  // Laid out as ifaddrmsg: family, prefix length, then flags and scope, both zero, followed by the
  // 4-byte interface index, 8 bytes in all.
  body.insert(body.end(), {family, prefix, 0, 0});
  put32(&body, ifindex);
  // No address means that the attribute is absent, not present with an empty payload.
  if (!local.empty()) putAttr(&body, IFA_LOCAL, local);
  if (lft) {
    // Laid out as ifa_cacheinfo: preferred lifetime, valid lifetime, then the two timestamps,
    // which a request leaves at zero.
    std::vector<uint8_t> ci;
    put32(&ci, lft->first);
    put32(&ci, lft->second);
    put32(&ci, 0);
    put32(&ci, 0);
    putAttr(&body, IFA_CACHEINFO, ci);
  }
  std::vector<uint8_t> msg;
  // The length includes the 16-byte header. An IPv4 request without lifetimes has 16 + 8 + 8 = 32
  // bytes, an IPv6 one 16 + 8 + 20 = 44; lifetimes add 20 more, giving 52 and 64.
  put32(&msg, static_cast<uint32_t>(16 + body.size()));
  put16(&msg, type);
  put16(&msg, flags);
  put32(&msg, 0);  // sequence
  put32(&msg, 0);  // port id
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

TEST(RtNetlinkTest, SendsExactRequests) {
  const std::vector<uint8_t> v4(kV4, kV4 + 4), v6(kV6, kV6 + 16), none;
  const std::pair<uint32_t, uint32_t> lft{50, 100};
  struct Case {
    const char* name;
    std::function<int(RtNetlink&)> call;
    size_t len;
    std::vector<uint8_t> want;
  };
  // The low 0x005 in each flags value is NLM_F_REQUEST with NLM_F_ACK; 0x400 is NLM_F_CREATE,
  // 0x100 NLM_F_REPLACE and 0x200 NLM_F_EXCL. The last case passes lifetimes 1 and 2 without the
  // replace flag and expects no lifetime attribute in the message.
  const Case cases[] = {
      {"add IPv4", [](RtNetlink& rt) { return rt.addAddress(7, AF_INET, (void*)kV4, 24); }, 32,
       expected(RTM_NEWADDR, 0x405, AF_INET, 24, 7, v4, std::nullopt)},
      {"add IPv6", [](RtNetlink& rt) { return rt.addAddress(7, AF_INET6, (void*)kV6, 64); }, 44,
       expected(RTM_NEWADDR, 0x405, AF_INET6, 64, 7, v6, std::nullopt)},
      {"delete IPv4", [](RtNetlink& rt) { return rt.delAddress(3, AF_INET, (void*)kV4, 8); }, 32,
       expected(RTM_DELADDR, 0x005, AF_INET, 8, 3, v4, std::nullopt)},
      {"update IPv4", [](RtNetlink& rt) { return rt.updateAddress(7, AF_INET, (void*)kV4, 24, 50, 100); }, 52,
       expected(RTM_NEWADDR, 0x105, AF_INET, 24, 7, v4, lft)},
      {"update IPv6", [](RtNetlink& rt) { return rt.updateAddress(7, AF_INET6, (void*)kV6, 64, 50, 100); }, 64,
       expected(RTM_NEWADDR, 0x105, AF_INET6, 64, 7, v6, lft)},
      {"update, equal lifetimes", [](RtNetlink& rt) { return rt.updateAddress(2, AF_INET, (void*)kV4, 32, 9, 9); }, 52,
       expected(RTM_NEWADDR, 0x105, AF_INET, 32, 2, v4, std::make_pair(9u, 9u))},
      {"add, no address", [](RtNetlink& rt) { return rt.addAddress(7, AF_INET, nullptr, 24); }, 24,
       expected(RTM_NEWADDR, 0x405, AF_INET, 24, 7, none, std::nullopt)},
      {"update, no address", [](RtNetlink& rt) { return rt.updateAddress(7, AF_INET6, nullptr, 64, 50, 100); }, 44,
       expected(RTM_NEWADDR, 0x105, AF_INET6, 64, 7, none, lft)},
      {"caller's flags kept",
       [](RtNetlink& rt) { return rt.configAddress(RTM_NEWADDR, 0x200, 5, AF_INET, (void*)kV4, 16, 1, 2); }, 32,
       expected(RTM_NEWADDR, 0x205, AF_INET, 16, 5, v4, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, so that sent() can only return what this call wrote.
    NlPair<RtNetlink> rt;
    EXPECT_EQ(c.call(rt), -1);  // no acknowledgement arrives on the pair
    std::vector<uint8_t> sent = rt.sent();
    // The length is written by hand in the table, so it also checks the message that expected()
    // builds.
    EXPECT_EQ(sent.size(), c.len);
    EXPECT_EQ(sent, c.want);
    EXPECT_TRUE(rt.sent().empty());  // one message only
  }
}

TEST(RtNetlinkTest, FailureLineCarriesCallersFlags) {
  StdoutLog log;
  NlPair<RtNetlink> rt;
  EXPECT_EQ(rt.addAddress(7, AF_INET, (void*)kV4, 24), -1);
  // The message on the wire carries 0x405, but the log shows 0x400, the flags as given before the
  // request and acknowledgement bits are added. Type 20 is RTM_NEWADDR.
  EXPECT_EQ(log.messages(),
            (Lines{"E recv error @Netlink", "E Failed to config address (type 20 flags 0x400) on ifindex 7 @Netlink"}));
}

TEST(RtNetlinkTest, BadArgumentsAreRefusedWithoutSending) {
  struct Case {
    const char* name;
    std::function<int(RtNetlink&)> call;
    const char* line;
  };
  // A valid lifetime must be above zero and not below the preferred one; equal values pass, as the
  // 9 and 9 case in SendsExactRequests shows. 0xFFFFFFFF is compared as a plain unsigned number,
  // so a valid lifetime of 100 is below it.
  const Case cases[] = {
      {"valid below preferred", [](RtNetlink& rt) { return rt.updateAddress(7, AF_INET, (void*)kV4, 24, 100, 50); },
       "Invalid preferedLft 100 validLft 50"},
      {"both zero", [](RtNetlink& rt) { return rt.updateAddress(7, AF_INET, (void*)kV4, 24, 0, 0); },
       "Invalid preferedLft 0 validLft 0"},
      {"valid zero", [](RtNetlink& rt) { return rt.updateAddress(7, AF_INET6, (void*)kV6, 64, 0, 0); },
       "Invalid preferedLft 0 validLft 0"},
      {"infinite preferred, finite valid",
       [](RtNetlink& rt) { return rt.updateAddress(7, AF_INET, (void*)kV4, 24, 0xFFFFFFFF, 100); },
       "Invalid preferedLft 4294967295 validLft 100"},
      {"delete, family 7", [](RtNetlink& rt) { return rt.delAddress(7, 7, (void*)kV4, 24); },
       "Invalid address family 7"},
      {"add, family 0", [](RtNetlink& rt) { return rt.addAddress(7, 0, (void*)kV4, 24); }, "Invalid address family 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutLog log;
    NlPair<RtNetlink> rt;
    EXPECT_EQ(c.call(rt), -1);
    // Exactly one line: a request that had been sent would also have logged the receive error and
    // the "Failed to config address" line.
    EXPECT_EQ(log.messages(), Lines{std::string("E ") + c.line + " @Netlink"});
    EXPECT_TRUE(rt.sent().empty());
  }
}

// One address as the kernel reports it.
struct KernelAddr {
  std::vector<uint8_t> addr;  // IFA_LOCAL, else IFA_ADDRESS
  unsigned int prefix = 0;
  // Seconds left, where 0xFFFFFFFF means forever. Both lifetimes stay 0 if the entry carries no
  // IFA_CACHEINFO.
  uint32_t preferred = 0;
  uint32_t valid = 0;
};

// The kernel's addresses of family on ifindex, read with an address dump on
// a route socket of the test's own.
std::vector<KernelAddr> dumpAddrs(const RouteSocket& sock, uint8_t family, unsigned int ifindex) {
  std::vector<KernelAddr> out;
  if (!sock.requestAddrDump(family)) {
    ADD_FAILURE() << "address dump request not sent";
    return out;
  }
  // A dump can span several datagrams, so reading goes on until an end message arrives or nothing
  // comes for 5 seconds. On a timeout the test is marked as failed and the entries read so far are
  // returned.
  for (;;) {
    std::optional<std::vector<uint8_t>> buf = sock.receive(std::chrono::seconds(5));
    if (!buf) {
      ADD_FAILURE() << "address dump unfinished";
      return out;
    }
    Vexa::NlMsgCursor msgs(buf->data(), buf->size());
    Vexa::TlvEntry m;
    while (msgs.next(&m)) {
      // Returns instead of breaking, since a break would only leave the inner loop and the outer
      // one would then wait for another datagram.
      if (m.type == NLMSG_DONE || m.type == NLMSG_ERROR) return out;
      ifaddrmsg ifa;
      // The length check protects the copy below and also keeps the subtraction for the attribute
      // length from wrapping around.
      if (m.type != RTM_NEWADDR || m.payloadLen < sizeof(ifa)) continue;
      std::memcpy(&ifa, m.payload, sizeof(ifa));
      // The request names only a family, so the answer covers the other interfaces of the
      // namespace too, such as loopback.
      if (ifa.ifa_index != ifindex) continue;
      KernelAddr a;
      a.prefix = ifa.ifa_prefixlen;
      // Kept aside until all attributes are read, so that IFA_LOCAL wins whichever comes first. On
      // IPv4 the two differ for point-to-point links, while ordinary IPv6 addresses come with
      // IFA_ADDRESS alone.
      std::vector<uint8_t> address;
      Vexa::AttrCursor attrs(m.payload + NLMSG_ALIGN(sizeof(ifa)), m.payloadLen - NLMSG_ALIGN(sizeof(ifa)));
      Vexa::TlvEntry at;
      while (attrs.next(&at)) {
        if (at.type == IFA_LOCAL) a.addr.assign(at.payload, at.payload + at.payloadLen);
        if (at.type == IFA_ADDRESS) address.assign(at.payload, at.payload + at.payloadLen);
        ifa_cacheinfo ci;
        if (at.type == IFA_CACHEINFO && at.payloadLen >= sizeof(ci)) {
          std::memcpy(&ci, at.payload, sizeof(ci));
          a.preferred = ci.ifa_prefered;
          a.valid = ci.ifa_valid;
        }
      }
      if (a.addr.empty()) a.addr = address;
      out.push_back(a);
    }
  }
}

// Exposes the socket.
class TestRt : public RtNetlink {
 public:
  using RtNetlink::mSock;
};

// An RtNetlink opened inside the test's namespace, and a route socket of the
// test's own there to read the kernel's view.
class RtNetlinkKernelTest : public VexaTest::VethNsTest {
 protected:
  void SetUp() override {
    VethNsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the code below would go on with a namespace that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // A netlink socket belongs to the namespace in which it was opened, so the object has to be
    // created inside it.
    mRt = mNs->makeInside<TestRt>();
    ASSERT_TRUE(mRt);
    // This is the fixture's own reading socket, separate from the mSock that TestRt exposes.
    mSock = std::make_unique<RouteSocket>(mNs->openRouteSocket({}));
    ASSERT_TRUE(mSock->ok());
  }

  // The kernel's entry for addr on veth0, if any.
  std::optional<KernelAddr> find(uint8_t family, const std::vector<uint8_t>& addr) {
    // Each call takes a new dump, so the result shows the kernel's state at that moment and not at
    // an earlier one.
    for (const KernelAddr& a : dumpAddrs(*mSock, family, mIndex)) {
      if (a.addr == addr) return a;
    }
    return std::nullopt;
  }

  std::unique_ptr<TestRt> mRt;
  std::unique_ptr<RouteSocket> mSock;
};

TEST_F(RtNetlinkKernelTest, AddReplaceDeleteAsTheKernelSeesIt) {
  struct Case {
    uint8_t family;
    std::vector<uint8_t> addr;
    unsigned char prefix;
  };
  const Case cases[] = {
      {AF_INET, {10, 9, 0, 1}, 24},
      {AF_INET6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family == AF_INET ? "IPv4" : "IPv6");
    // Created anew for each family, so that the check at the end sees only the six lines of this
    // round.
    StdoutLog log;
    const std::string on = " on ifindex " + std::to_string(mIndex) + " @Netlink";
    const std::string acked = "V NL ack success @Netlink";
    // The address parameter is a non-const void*, hence the cast.
    void* addr = const_cast<uint8_t*>(c.addr.data());

    // The three steps build on each other: the update needs the address added here, and the delete
    // needs it still present. An add carries no lifetimes, and the kernel then reports both as
    // infinite.
    ASSERT_EQ(mRt->addAddress(mIndex, c.family, addr, c.prefix), 0);
    std::optional<KernelAddr> seen = find(c.family, c.addr);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->prefix, c.prefix);
    EXPECT_EQ(seen->preferred, 0xFFFFFFFFu);
    EXPECT_EQ(seen->valid, 0xFFFFFFFFu);

    ASSERT_EQ(mRt->updateAddress(mIndex, c.family, addr, c.prefix, 50, 100), 0);
    seen = find(c.family, c.addr);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->prefix, c.prefix);
    // The kernel reports what is left of each lifetime; both count down
    // from the same moment, so they stay 50 s apart.
    EXPECT_LE(seen->preferred, 50u);
    EXPECT_LE(seen->valid, 100u);
    EXPECT_EQ(seen->valid - seen->preferred, 50u);

    ASSERT_EQ(mRt->delAddress(mIndex, c.family, addr, c.prefix), 0);
    EXPECT_FALSE(find(c.family, c.addr));
    // Each step logs the acknowledgement first and then its own success line. Types 20 and 21 are
    // RTM_NEWADDR and RTM_DELADDR, and the flags are again those given by the caller.
    EXPECT_EQ(log.messages(), (Lines{acked, "M Address config (type 20 flags 0x400) success" + on, acked,
                                     "M Address config (type 20 flags 0x100) success" + on, acked,
                                     "M Address config (type 21 flags 0x0) success" + on}));
  }
}

TEST_F(RtNetlinkKernelTest, KernelRefusalFails) {
  std::vector<uint8_t> v4 = {10, 9, 0, 7}, v6(kV6, kV6 + 16);
  // An index far above those a new namespace hands out, so that no interface has it.
  const unsigned int noSuchIf = 0x7FFF0000;
  struct Case {
    const char* name;
    std::function<int()> call;
    // The negative errno from the kernel's answer, which shows up only in the log; the call itself
    // returns -1 for each of these errors.
    int kernelErr;
    std::string failure;
  };
  const std::string idx = std::to_string(mIndex);
  const Case cases[] = {
      {"delete absent IPv4", [&] { return mRt->delAddress(mIndex, AF_INET, v4.data(), 24); }, -EADDRNOTAVAIL,
       "Failed to config address (type 21 flags 0x0) on ifindex " + idx},
      {"delete absent IPv6", [&] { return mRt->delAddress(mIndex, AF_INET6, v6.data(), 64); }, -EADDRNOTAVAIL,
       "Failed to config address (type 21 flags 0x0) on ifindex " + idx},
      {"add on unknown interface", [&] { return mRt->addAddress(noSuchIf, AF_INET, v4.data(), 24); }, -ENODEV,
       "Failed to config address (type 20 flags 0x400) on ifindex " + std::to_string(noSuchIf)},
      {"update on unknown interface", [&] { return mRt->updateAddress(noSuchIf, AF_INET6, v6.data(), 64, 5, 10); },
       -ENODEV, "Failed to config address (type 20 flags 0x100) on ifindex " + std::to_string(noSuchIf)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutLog log;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(log.messages(),
              (Lines{"E NL ack error " + std::to_string(c.kernelErr) + " @Netlink", "E " + c.failure + " @Netlink"}));
  }
}

TEST_F(RtNetlinkKernelTest, SocketOnDescriptorZeroConfiguresAddresses) {
  std::vector<uint8_t> v4 = {10, 9, 0, 3};
  {
    // Frees descriptor 0 for this block only. Zero is a valid descriptor, so neither sending nor
    // closing may take it for "no socket".
    VexaTest::FreeStdin freed;
    std::unique_ptr<TestRt> rt = mNs->makeInside<TestRt>();
    ASSERT_TRUE(rt);
    // Entering the namespace opens a descriptor of its own: move the socket.
    ASSERT_EQ(dup3(rt->mSock, STDIN_FILENO, O_CLOEXEC), 0);
    // Closes the first descriptor so that 0 is the only one left for the socket; setting mSock
    // then hands it to the object, whose destructor has to close it.
    close(rt->mSock);
    rt->mSock = 0;
    EXPECT_EQ(rt->addAddress(mIndex, AF_INET, v4.data(), 24), 0);
    rt.reset();
    // Shows that the destructor did close descriptor 0.
    EXPECT_FALSE(VexaTest::FreeStdin::taken());
  }
  EXPECT_TRUE(find(AF_INET, v4));
}

TEST_F(RtNetlinkKernelTest, ForgedAnswerIsSkippedAndEachRequestGetsItsOwn) {
  // A positive acknowledgement from a user socket, queued before the first
  // request: the first request must read the kernel's answer behind it, or
  // that answer (a success) would be taken by the second, refused request.
  sockaddr_nl port{};
  socklen_t portLen = sizeof(port);
  // Reads the port id of the object's socket, which is the destination the forged message needs.
  ASSERT_EQ(getsockname(mRt->mSock, reinterpret_cast<sockaddr*>(&port), &portLen), 0);
  struct {
    nlmsghdr h;
    nlmsgerr e;
  } ack{};
  // Everything else stays zero, and an error field of 0 in an NLMSG_ERROR message means success.
  ack.h.nlmsg_len = sizeof(ack);
  ack.h.nlmsg_type = NLMSG_ERROR;
  // Opened in the same namespace, because netlink port ids are only looked up within one
  // namespace.
  RouteSocket forger = mNs->openRouteSocket({});
  ASSERT_TRUE(forger.ok());
  ASSERT_EQ(sendto(forger.fd(), &ack, sizeof(ack), 0, reinterpret_cast<sockaddr*>(&port), sizeof(port)),
            static_cast<ssize_t>(sizeof(ack)));

  StdoutLog log;
  std::vector<uint8_t> v4 = {10, 9, 0, 4};
  const unsigned int noSuchIf = 0x7FFF0000;
  EXPECT_EQ(mRt->addAddress(mIndex, AF_INET, v4.data(), 24), 0);
  // Must fail with the kernel's own -19, which is -ENODEV. A success here would mean that it had
  // read the answer meant for the request before.
  EXPECT_EQ(mRt->addAddress(noSuchIf, AF_INET, v4.data(), 24), -1);
  EXPECT_TRUE(find(AF_INET, v4));
  // The forged message is reported once and skipped, and the first request then goes on to read
  // its real acknowledgement.
  EXPECT_EQ(log.messages(),
            (Lines{"E recv: message not from kernel @Netlink", "V NL ack success @Netlink",
                   "M Address config (type 20 flags 0x400) success on ifindex " + std::to_string(mIndex) + " @Netlink",
                   "E NL ack error -19 @Netlink",
                   "E Failed to config address (type 20 flags 0x400) on ifindex " + std::to_string(noSuchIf) +
                       " @Netlink"}));
}

}  // namespace
