// The netlink messenger against the real kernel, in a network namespace of
// the test's own: route notifications for veth links, addresses and rules
// the test makes, the library's own messages between two messengers on
// NETLINK_USERSOCK, datagrams that must be refused (route notifications
// from a user process, oversized datagrams) and notifications lost while
// the listener is held up.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EventProbe.h"
#include "StdoutLog.h"
#include "TempDir.h"
#include "VethNsTest.h"
#include "vexa/MessageEvents.h"
#include "vexa/NetlinkMessenger.h"

using namespace Vexa;
using VexaTest::Gate;
using VexaTest::StdoutLog;
using VexaTest::TempDir;
using VexaTest::WorkerHold;
using VexaTest::VethNsTest;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kOwnGroups = 0x40000000;  // group 31

// What one event brought to the callback.
struct Got {
  unsigned int id;  // ClientEvent::kId or KernelEvent::kId
  int type;         // netlink type of a kernel event
  NlLinkInfo link;
  NlAddrInfo addr;
  NlRuleInfo rule;
  VexaEventInfo info;
};

std::string ipv4(const sockaddr_storage& ss) {
  sockaddr_in a;
  std::memcpy(&a, &ss, sizeof(a));
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
  return text;
}

// Collects the events that reach the callback, on whatever thread runs it.
// An optional gate holds the first callback until the test releases it.
class Inbox {
 public:
  EventCallback callback(Gate* holdFirst = nullptr) {
    return [this, holdFirst](Event* ev) {
      Got g{};
      g.id = ev->getId();
      if (g.id == KernelEvent::kId) {
        auto* k = static_cast<KernelEvent*>(ev);
        g.type = k->getMsgType();
        g.link = k->getLinkInfo();
        g.addr = k->getAddrInfo();
        g.rule = k->getRuleInfo();
      } else if (g.id == ClientEvent::kId) {
        g.info = *static_cast<ClientEvent*>(ev)->getInfo();
      }
      bool first;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        first = mGot.empty();
        mGot.push_back(g);
        mCond.notify_all();
      }
      if (first && holdFirst != nullptr) holdFirst->wait();
    };
  }

  // The first event after the last one awaited that matches, within limit.
  std::optional<Got> await(const std::function<bool(const Got&)>& match,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mMutex);
    std::optional<Got> found;
    mCond.wait_for(lock, limit, [&] {
      for (; mNext < mGot.size(); ++mNext) {
        if (match(mGot[mNext])) {
          found = mGot[mNext++];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Got> all() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mGot;
  }

 private:
  std::mutex mMutex;  // guards mGot and mNext
  std::condition_variable mCond;
  std::vector<Got> mGot;
  size_t mNext = 0;
};

// A messenger whose socket the test can name.
class NlMessenger : public NetlinkMessenger {
 public:
  using NetlinkMessenger::NetlinkMessenger;
  int fd() const { return mFd; }
  uint32_t portId() const {
    sockaddr_nl a{};
    socklen_t len = sizeof(a);
    getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.nl_pid;
  }
};

// A plain netlink socket of protocol in the namespace, bound to groups.
class RawNl {
 public:
  RawNl(const VexaTest::NetNs& ns, int protocol, uint32_t groups) {
    ns.runInside([&] {
      mFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
      sockaddr_nl a{};
      a.nl_family = AF_NETLINK;
      a.nl_groups = groups;
      if (mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(mFd);
        mFd = -1;
      }
    });
  }
  ~RawNl() {
    if (mFd >= 0) close(mFd);
  }
  bool ok() const { return mFd >= 0; }
  // Sends bytes to a port id (0 with groups: a multicast, after which the
  // copy for port 0 is refused where no kernel socket takes it).
  bool send(const Bytes& b, uint32_t portId, uint32_t groups) const {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = portId;
    to.nl_groups = groups;
    ssize_t n = sendto(mFd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    return n == static_cast<ssize_t>(b.size()) || (n < 0 && errno == ECONNREFUSED && groups != 0);
  }
  std::optional<Bytes> receive() const {
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return std::nullopt;
    Bytes b(8192);
    ssize_t n = recv(mFd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int mFd = -1;
};

// One netlink message of type with payload, padded to 4 bytes.
Bytes nlMessage(uint16_t type, const void* payload, size_t len) {
  Bytes b(NLMSG_ALIGN(sizeof(nlmsghdr) + len), 0);
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(sizeof(h) + len);
  h.nlmsg_type = type;
  h.nlmsg_pid = static_cast<uint32_t>(getpid());
  std::memcpy(b.data(), &h, sizeof(h));
  std::memcpy(b.data() + sizeof(h), payload, len);
  return b;
}

// A link notification as the kernel would send it, for interface index.
Bytes fakeLink(int index) {
  ifinfomsg ifi{};
  ifi.ifi_index = index;
  ifi.ifi_flags = IFF_UP;
  return nlMessage(RTM_NEWLINK, &ifi, sizeof(ifi));
}

// The library's own message with eventType, as another process sends it.
Bytes ownMessage(int eventType) {
  uint32_t attr[2] = {0x10000008, static_cast<uint32_t>(eventType)};
  return nlMessage(1, attr, sizeof(attr));
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NetlinkMessengerHolderTest, HoldersUpTo2048BytesNameANetlinkAddress) {
  NetlinkMessenger m(NETLINK_USERSOCK, 0);
  for (unsigned int size : {1u, 2047u, 2048u}) {
    msghdr* h = m.allocateNlMemory(size);
    ASSERT_NE(h, nullptr) << size;
    EXPECT_EQ(h->msg_namelen, sizeof(sockaddr_nl));
    EXPECT_EQ(static_cast<sockaddr_nl*>(h->msg_name)->nl_family, AF_NETLINK);
    EXPECT_EQ(static_cast<sockaddr_nl*>(h->msg_name)->nl_groups, 0u);
    ASSERT_EQ(h->msg_iovlen, 1u);
    EXPECT_EQ(h->msg_iov->iov_len, size);
    EXPECT_EQ(h->msg_control, nullptr);
    m.deallocateNlMemory(h);
  }
  EXPECT_EQ(m.allocateNlMemory(2049), nullptr);
  m.deallocateNlMemory(nullptr);
  EXPECT_EQ(m.sendMessage(nullptr), -1);
}

class NetlinkMessengerTest : public VethNsTest {
 protected:
  // Starts listener on a thread inside the namespace, with a context or
  // (ctx null) with the callback run on the listener thread.
  void listen(NlMessenger& listener, Context* ctx, Gate* holdFirst = nullptr) {
    int rc = -1;
    ASSERT_TRUE(mNs->runInside([&] { rc = listener.listenerInit(ctx, mInbox.callback(holdFirst), nullptr); }));
    ASSERT_EQ(rc, 0);
  }
  // Opens a sender's socket inside the namespace.
  void open(NlMessenger& sender) {
    int rc = -1;
    ASSERT_TRUE(mNs->runInside([&] { rc = sender.openSocket(); }));
    ASSERT_EQ(rc, 0);
  }

  Inbox mInbox;
  Context mCtx{0};
};

TEST_F(NetlinkMessengerTest, KernelNotificationsOfLinksAddressesAndRules) {
  NlMessenger listener(NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_RULE);
  listen(listener, &mCtx);
  auto kernel = [](int type) { return [type](const Got& g) { return g.id == KernelEvent::kId && g.type == type; }; };

  ASSERT_TRUE(ip("link set veth0 up"));
  auto up = mInbox.await([&](const Got& g) {
    return g.id == KernelEvent::kId && g.type == RTM_NEWLINK && g.link.index == mIndex && (g.link.flags & IFF_UP);
  });
  ASSERT_TRUE(up.has_value());

  ASSERT_TRUE(ip("addr add 10.7.0.1/24 dev veth0"));
  auto addr = mInbox.await(kernel(RTM_NEWADDR));
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->addr.family, AF_INET);
  EXPECT_EQ(addr->addr.index, static_cast<uint32_t>(mIndex));
  EXPECT_EQ(addr->addr.prefixLen, 24);
  EXPECT_EQ(ipv4(addr->addr.local), "10.7.0.1");

  // The kernel leaves out a zero priority and a zero mark and mask.
  struct {
    const char* command;
    int type;
    NlRuleInfo rule;  // table, mark, fwMask, family, priority
  } rules[] = {
      {"rule add prio 0 from 192.0.2.9 table 204", RTM_NEWRULE, {204, 0, 0xFFFF, AF_INET, 0}},
      {"rule add prio 16000 table 203", RTM_NEWRULE, {203, 0, 0, AF_INET, 16000}},
      {"rule add prio 16000 fwmark 0x10/0xff table 202", RTM_NEWRULE, {202, 0x10, 0xFF, AF_INET, 16000}},
      {"rule del prio 0 from 192.0.2.9 table 204", RTM_DELRULE, {204, 0, 0xFFFF, AF_INET, 0}},
      {"rule del prio 16000 table 203", RTM_DELRULE, {203, 0, 0, AF_INET, 16000}},
  };
  for (const auto& r : rules) {
    ASSERT_TRUE(ip(r.command));
    auto got = mInbox.await(kernel(r.type));
    ASSERT_TRUE(got.has_value()) << r.command;
    EXPECT_EQ(std::memcmp(&got->rule, &r.rule, sizeof(r.rule)), 0)
        << r.command << ": table " << got->rule.table << " mark " << got->rule.mark << " mask " << got->rule.fwMask
        << " prio " << got->rule.priority;
  }

  ASSERT_TRUE(ip("link del veth0"));
  ASSERT_TRUE(mInbox.await([&](const Got& g) { return g.type == RTM_DELLINK && g.link.index == mIndex; }));
}

TEST_F(NetlinkMessengerTest, OwnMessagesTravelBetweenTwoMessengers) {
  NlMessenger listener(NETLINK_USERSOCK, kOwnGroups);
  listen(listener, &mCtx);
  NlMessenger sender(NETLINK_USERSOCK, 0);
  NlMessenger other(NETLINK_USERSOCK, 0);
  open(sender);
  open(other);
  RawNl watcher(*mNs, NETLINK_USERSOCK, kOwnGroups);
  ASSERT_TRUE(watcher.ok());

  MessageType msg{};
  msg.mEventInfo.eventType = 11;
  msg.mEventInfo.attr1009 = 5;
  msg.mEventInfo.mask = 0x201;
  ASSERT_EQ(sender.sendMessage(&msg), 0);
  auto got = mInbox.await([](const Got& g) { return g.id == ClientEvent::kId; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->info.eventType, 11);
  EXPECT_EQ(got->info.attr1009, 5);
  EXPECT_EQ(got->info.msgId, msg.mEventInfo.msgId);
  ASSERT_EQ(other.sendMessage(&msg), 0);
  ASSERT_TRUE(mInbox.await([](const Got& g) { return g.id == ClientEvent::kId; }));

  // On the wire: header of type 1 from this process, sequence numbers that
  // follow each other across objects, the encoded message, padding.
  std::optional<Bytes> first = watcher.receive();
  std::optional<Bytes> second = watcher.receive();
  ASSERT_TRUE(first && second);
  nlmsghdr h1;
  nlmsghdr h2;
  std::memcpy(&h1, first->data(), sizeof(h1));
  std::memcpy(&h2, second->data(), sizeof(h2));
  EXPECT_EQ(h1.nlmsg_len, first->size());
  EXPECT_EQ(h1.nlmsg_len % 4, 0u);
  EXPECT_EQ(h1.nlmsg_len, NLMSG_ALIGN(16 + 28));  // eventType, attr1009 and the id
  EXPECT_EQ(h1.nlmsg_type, 1);
  EXPECT_EQ(h1.nlmsg_flags, 0);
  EXPECT_EQ(h1.nlmsg_pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(h2.nlmsg_seq, h1.nlmsg_seq + 1);
  uint32_t words[2];
  std::memcpy(words, first->data() + 16, sizeof(words));
  EXPECT_EQ(words[0], 0x10000008u);
  EXPECT_EQ(words[1], 11u);
}

// Datagrams another process sends are taken only when they hold nothing but
// the library's own messages, and only when they fit 2048 bytes. Each case
// is followed by a good message; only the good ones arrive.
TEST_F(NetlinkMessengerTest, UserProcessesCannotPassOffRouteNotifications) {
  NlMessenger listener(NETLINK_USERSOCK, kOwnGroups | RTMGRP_LINK);
  listen(listener, &mCtx);
  RawNl spoofer(*mNs, NETLINK_USERSOCK, 0);
  ASSERT_TRUE(spoofer.ok());
  Bytes big(3000, 0);
  struct {
    const char* name;
    Bytes datagram;
    uint32_t groups;  // multicast groups, or 0 for the listener's port
  } cases[] = {
      {"link notification to group 31", fakeLink(4242), kOwnGroups},
      {"link notification to the link group", fakeLink(4242), RTMGRP_LINK},
      {"link notification to the port", fakeLink(4242), 0},
      {"own message, then a link notification", ownMessage(1) + fakeLink(4242), kOwnGroups},
      {"own message over 2048 bytes", nlMessage(1, big.data(), big.size()), kOwnGroups},
  };
  int marker = 100;
  for (const auto& c : cases) {
    ASSERT_TRUE(spoofer.send(c.datagram, c.groups == 0 ? listener.portId() : 0, c.groups)) << c.name;
    ASSERT_TRUE(spoofer.send(ownMessage(++marker), 0, kOwnGroups));
    int want = marker;
    ASSERT_TRUE(mInbox.await([want](const Got& g) { return g.id == ClientEvent::kId && g.info.eventType == want; }))
        << c.name;
  }
  std::vector<Got> all = mInbox.all();
  ASSERT_EQ(all.size(), std::size(cases)) << "only the good messages arrive";
}

// On the route protocol a user process can still send to the listener's
// port: such a link notification is dropped, the kernel's own arrives.
TEST_F(NetlinkMessengerTest, RouteNotificationsSentToThePortByAUserProcessAreDropped) {
  NlMessenger listener(NETLINK_ROUTE, RTMGRP_LINK);
  listen(listener, &mCtx);
  RawNl spoofer(*mNs, NETLINK_ROUTE, 0);
  ASSERT_TRUE(spoofer.ok());
  ASSERT_TRUE(spoofer.send(fakeLink(4242), listener.portId(), 0));
  ASSERT_TRUE(ip("link set veth0 up"));
  ASSERT_TRUE(mInbox.await([&](const Got& g) { return g.type == RTM_NEWLINK && g.link.index == mIndex; }));
  for (const Got& g : mInbox.all()) EXPECT_NE(g.link.index, 4242);
}

// The listener is held up inside its first callback (run on the listener
// thread) while thousands of addresses come and go: the kernel drops what
// does not fit, the loss is logged, and later notifications still arrive.
TEST_F(NetlinkMessengerTest, LostNotificationsAreLoggedAndListeningGoesOn) {
  StdoutLog log;
  Gate gate;
  NlMessenger listener(NETLINK_ROUTE, RTMGRP_IPV4_IFADDR);
  listen(listener, nullptr, &gate);
  ASSERT_TRUE(ip("addr add 10.250.0.1/32 dev veth0"));
  gate.waitEntered();

  TempDir dir;
  std::string batch = dir.file("flood");
  FILE* f = std::fopen(batch.c_str(), "we");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 4000; ++i) std::fprintf(f, "addr add 10.251.%d.%d/32 dev veth0\n", i / 250, i % 250 + 1);
  std::fclose(f);
  ASSERT_TRUE(ip("-batch " + batch));
  gate.release();

  // A new address while the queue is still overrun may be lost too: add
  // more until one arrives.
  bool delivered = false;
  int markers = 0;
  while (!delivered && markers < 20) {
    ++markers;
    ASSERT_TRUE(ip("addr add 10.252.0." + std::to_string(markers) + "/32 dev veth0"));
    delivered = mInbox
                    .await([](const Got& g) { return g.type == RTM_NEWADDR && ipv4(g.addr.local).rfind("10.252.", 0) == 0; },
                           std::chrono::seconds(1))
                    .has_value();
  }
  EXPECT_TRUE(delivered) << "the listener stopped delivering";
  EXPECT_THAT(log.messages(),
              ::testing::Contains("E [Server] receiveNetlinkMsg(): Notifications were lost, the receive queue "
                                  "overran! [105 - No buffer space available] @Messenger"));
  EXPECT_LT(mInbox.all().size(), static_cast<size_t>(1 + 4000 + markers)) << "nothing was lost";
  EXPECT_GE(listener.overrunCount(), 1u);
  EXPECT_EQ(listener.refusedCount(), 0u);
}

// A context with room for one event, its worker held: the first address
// notification waits in its queue, the next ones are refused. Each refusal
// is counted, and logged at most once a second with the count since.
TEST_F(NetlinkMessengerTest, NotificationsAFullContextRefusedAreCountedAndLogged) {
  StdoutLog log;
  Context tiny(1);
  WorkerHold hold(tiny);
  ASSERT_TRUE(hold.held());
  NlMessenger listener(NETLINK_ROUTE, RTMGRP_IPV4_IFADDR);
  listen(listener, &tiny);
  constexpr int kAddresses = 5;
  for (int i = 1; i <= kAddresses; ++i) ASSERT_TRUE(ip("addr add 10.253.0." + std::to_string(i) + "/32 dev veth0"));
  // The bound only ends a failing test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (listener.refusedCount() < kAddresses - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  listener.stopThread();
  EXPECT_EQ(listener.refusedCount(), static_cast<uint64_t>(kAddresses - 1));
  EXPECT_EQ(listener.overrunCount(), 0u);
  const std::string prefix = "E [Server] receiveMessage(): The context refused ";
  unsigned long long logged = 0;
  std::vector<std::string> lines;
  for (const std::string& line : log.messages()) {
    if (line.rfind(prefix, 0) != 0) continue;
    lines.push_back(line);
    logged += std::stoull(line.substr(prefix.size()));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], prefix + "1 notifications, 1 in all @Messenger") << "the first loss is logged at once";
  EXPECT_EQ(logged, static_cast<unsigned long long>(kAddresses - 1)) << "every loss is in a line";
}

}  // namespace
