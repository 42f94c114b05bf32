// vexad-monitor's TIPC side, with the daemon's parts running in this process
// on a kernel that has TIPC: requests over the TIPC request service are
// answered, changes asked for there are refused (TIPC tells nothing about
// the peer's user), and a kernel change is announced on the event group.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AnswerWire.h"
#include "Daemon.h"
#include "TempDir.h"
#include "TipcTest.h"
#include "vexa/EventTIPCMessenger.h"
#include "vexa/RequestTIPCMessenger.h"
#include "vexa/RtNetlink.h"

namespace {

using ::testing::HasSubstr;

constexpr uint32_t kGroup = 0x7e570001;

class TipcMonitorTest : public VexaTest::TipcTest {
 protected:
  void SetUp() override {
    VexaTest::TipcTest::SetUp();
    if (!ready()) return;
    mOptions.socketPath = mDir.file("monitor.sock");
    mOptions.tipcGroup = kGroup;
  }

  // Sends request to the TIPC request service: whether it was answered, the
  // answer's text and whether it was taken.
  static bool ask(const std::string& request, std::string* text, bool* ok) {
    Vexa::RequestTIPCMessenger client(true);
    Vexa::MessageType req;
    Monitor::packRequest(request, &req);
    Vexa::MessageType resp{};
    return client.sendMessage(&req, &resp) == 0 && Monitor::unpackAnswer(resp, text, ok);
  }

  VexaTest::TempDir mDir;
  Monitor::DaemonOptions mOptions;
};

TEST_F(TipcMonitorTest, RequestsAreAnsweredAndChangesRefused) {
  if (!ready()) return;
  Monitor::Daemon daemon(mOptions);
  ASSERT_TRUE(daemon.start());
  std::string text;
  bool ok = false;
  ASSERT_TRUE(ask("links", &text, &ok));
  EXPECT_TRUE(ok);
  EXPECT_THAT(text, HasSubstr(" lo "));
  ASSERT_TRUE(ask("count links", &text, &ok));
  EXPECT_TRUE(ok);
  EXPECT_GE(std::atoi(text.c_str()), 1) << text;
  EXPECT_EQ(text.back(), '\n');

  ASSERT_TRUE(ask("addr add lo 10.81.0.1/8", &text, &ok));
  EXPECT_FALSE(ok);
  EXPECT_THAT(text, HasSubstr("not permitted: changes are taken only on the local Unix-domain channel"));
  ASSERT_TRUE(ask("bogus", &text, &ok));
  EXPECT_FALSE(ok);
  EXPECT_THAT(text, HasSubstr("unknown request 'bogus'"));
  daemon.stop();
}

TEST_F(TipcMonitorTest, KernelChangeIsAnnouncedOnTheEventGroup) {
  if (!ready()) return;
  VexaTest::Inbox inbox;
  Vexa::Context ctx(16);
  Vexa::EventTIPCMessenger member(kGroup, true);
  ASSERT_EQ(member.listenerInit(&ctx, [&inbox](Vexa::Event* ev) { inbox.add(ev); }, nullptr), 0);
  Monitor::Daemon daemon(mOptions);
  ASSERT_TRUE(daemon.start());

  Vexa::RtNetlink rt;
  in_addr addr{};
  addr.s_addr = htonl(0x0a510002);  // 10.81.0.2
  ASSERT_EQ(rt.addAddress(if_nametoindex("lo"), AF_INET, &addr, 8), 0);
  // The kernel may report more than the address; the address notice is among them.
  const VexaEventInfo* notice = nullptr;
  std::vector<VexaTest::Inbox::Entry> got;
  for (size_t n = 1; notice == nullptr && inbox.waitFor(n); ++n) {
    got = inbox.snapshot();
    if (std::strcmp(got[n - 1].info.attr1006, "addr") == 0) notice = &got[n - 1].info;
  }
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->eventType, Monitor::kNoticeEvent);
  EXPECT_EQ(notice->attr1001, RTM_NEWADDR);
  EXPECT_EQ(notice->attr1009, static_cast<int>(if_nametoindex("lo")));
  EXPECT_THAT(reinterpret_cast<const char*>(notice->attr1007), HasSubstr("addr added inet 10.81.0.2/8 on 1 lo"));
  daemon.stop();
  member.stopThread();
}


TEST_F(TipcMonitorTest, ClusterScopeDaemonAnswersAndAnnouncesToClusterMembersOnly) {
  if (!ready()) return;
  mOptions.tipcScope = Vexa::TipcScope::Cluster;
  VexaTest::Inbox inbox;
  Vexa::Context ctx(16);
  Vexa::EventTIPCMessenger member(kGroup, true, Vexa::TipcScope::Cluster);
  ASSERT_EQ(member.listenerInit(&ctx, [&inbox](Vexa::Event* ev) { inbox.add(ev); }, nullptr), 0);
  // A node-scope member of the same group, read directly: a local group
  // message is queued to its members before the sender's send returns.
  int nodeMember = socket(AF_TIPC, SOCK_RDM | SOCK_CLOEXEC, 0);
  ASSERT_GE(nodeMember, 0);
  tipc_group_req join{kGroup, 77, TIPC_NODE_SCOPE, 0};
  ASSERT_EQ(setsockopt(nodeMember, SOL_TIPC, TIPC_GROUP_JOIN, &join, sizeof(join)), 0);
  Monitor::Daemon daemon(mOptions);
  ASSERT_TRUE(daemon.start());

  std::string text;
  bool ok = false;
  ASSERT_TRUE(ask("links", &text, &ok));
  EXPECT_TRUE(ok);
  EXPECT_THAT(text, HasSubstr(" lo "));

  Vexa::RtNetlink rt;
  in_addr addr{};
  addr.s_addr = htonl(0x0a510003);  // 10.81.0.3
  ASSERT_EQ(rt.addAddress(if_nametoindex("lo"), AF_INET, &addr, 8), 0);
  bool announced = false;
  for (size_t n = 1; !announced && inbox.waitFor(n); ++n) {
    announced = std::strcmp(inbox.snapshot()[n - 1].info.attr1006, "addr") == 0;
  }
  EXPECT_TRUE(announced);
  char byte;
  EXPECT_EQ(recv(nodeMember, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(nodeMember);
  daemon.stop();
  member.stopThread();
}

// A notice that finds no member of the group is counted as undelivered, not
// as a failure; the daemon answers on meanwhile.
TEST_F(TipcMonitorTest, ANoticeNobodyReceivesIsCounted) {
  if (!ready()) return;
  Monitor::Daemon daemon(mOptions);
  ASSERT_TRUE(daemon.start());
  Vexa::RtNetlink rt;
  in_addr addr{};
  addr.s_addr = htonl(0x0a530003);  // 10.83.0.3
  ASSERT_EQ(rt.addAddress(if_nametoindex("lo"), AF_INET, &addr, 16), 0);
  std::string text;
  bool ok = false;
  // The notices leave on their own context: asked again until it has sent them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ask("stats", &text, &ok) && text.find("notices-undelivered 0\n") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_THAT(text, ::testing::ContainsRegex("notices-undelivered [1-9]"));
  EXPECT_THAT(text, HasSubstr("notices-failed 0\n"));
  EXPECT_THAT(text, HasSubstr("notices-dropped 0\n"));
  daemon.stop();
}

}  // namespace
