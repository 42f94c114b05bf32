// The TIPC event messenger: broadcasts through the kernel's TIPC
// communication groups (the cases of EventTipcTest need TIPC), and the parts
// that work on any descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Capture.h"
#include "StdoutLog.h"
#include "TipcTest.h"
#include "vexa/EventTIPCMessenger.h"
#include "vexa/MessageEvents.h"

using namespace Vexa;
using VexaTest::countOf;
using VexaTest::countStarting;
using VexaTest::eventMessage;
using VexaTest::Inbox;
using VexaTest::serverLine;
using VexaTest::StdoutLog;

namespace {

// Group ids of 64 and above: lower service types are reserved by the kernel.
constexpr uint32_t kReservedGroup = 5;

// Shows the state that the messenger keeps for itself.
class ProbeMessenger : public EventTIPCMessenger {
 public:
  using EventTIPCMessenger::EventTIPCMessenger;
  int fd() const { return mFd; }
  // A plain assignment that does not close the descriptor held before. Whatever is stored when the
  // messenger is destroyed gets closed by it, so a borrowed descriptor has to be replaced with -1
  // first.
  void setFd(int fd) { mFd = fd; }
  int socketCount() const { return mSocketCount; }
  int sendErrs() const { return sendErrsCount; }
  int lastErrSeq() const { return LastErrSeq; }
};

// Lists the event types in the order of arrival. It works on the copy made by snapshot(), so a
// listener may still be adding events meanwhile.
std::vector<int> eventTypes(Inbox& inbox) {
  std::vector<int> types;
  for (const auto& e : inbox.snapshot()) types.push_back(e.info.eventType);
  return types;
}

// ---- Parts that need no TIPC -------------------------------------------

TEST(EventTipcMessenger, ConstructionAndDestructionAreLogged) {
  // The log is set up first and the messenger lives in a block of its own, so the lines of both
  // its constructor and its destructor are captured before the comparison. The group id is logged
  // in hexadecimal without a prefix.
  StdoutLog log;
  { EventTIPCMessenger m(0x4d2, false); }
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                serverLine('L', "EventTIPCMessenger New EventTIPCMessenger 4d2"),
                                serverLine('L', "~EventTIPCMessenger Cleanup start"),
                                serverLine('L', "~EventTIPCMessenger Finished"),
                            }));
}

// A Unix datagram pair can stand in for a TIPC socket because receiveTIPCMsg reads from whatever
// descriptor mFd holds. Datagrams keep their boundaries: of the 5000 bytes sent in one piece 4096
// are returned and the other 904 are dropped, not left for a next read.
TEST(EventTipcMessenger, ReadsOneDatagramFromItsSocketCutTo4096Bytes) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  ProbeMessenger m(100, false);
  m.setFd(fds[0]);  // closed by the messenger's destructor
  std::vector<char> big(5000, 'x');
  ASSERT_EQ(send(fds[1], big.data(), big.size(), 0), 5000);
  msghdr* h = nullptr;
  unsigned int len = 0;
  ASSERT_EQ(m.receiveTIPCMsg(&h, &len), 0);
  EXPECT_EQ(len, 4096u);
  EXPECT_EQ(h->msg_iov->iov_len, 4096u);
  // The header comes from the receive call and is given back here, after the checks that read
  // through it.
  EventTIPCMessenger::deallocateMessage(h);
  close(fds[1]);
}

// ---- Groups of the kernel's TIPC ---------------------------------------

class EventTipcTest : public VexaTest::TipcTest {
 protected:
  // Starts m's listener on the context, delivering into inbox.
  void listen(EventTIPCMessenger& m, Inbox& inbox) {
    // A fatal assertion leaves only this helper, not the calling test; after a failed start the
    // test goes on until its wait for an event times out. The callback keeps a reference to inbox,
    // which therefore has to outlive the listener.
    ASSERT_EQ(m.listenerInit(
                  &ctx, [&inbox](Event* ev) { inbox.add(ev); }, nullptr),
              0);
  }

  StdoutLog log;
  // Listener callbacks refer to these; a test's local messengers are destroyed before the
  // fixture's members, so the references stay valid that long.
  Inbox inboxA, inboxB;
  Context ctx{0};  // declared before the messengers: their listeners stop first
};

TEST_F(EventTipcTest, BroadcastReachesEveryOtherMemberOnce) {
  if (!ready()) return;
  constexpr uint32_t kGroup = 1000;
  EventTIPCMessenger a(kGroup, false), b(kGroup, false);
  // The sender never starts a listener, so it holds no socket between sends and its mFd stays -1.
  ProbeMessenger sender(kGroup, false);
  listen(a, inboxA);
  listen(b, inboxB);

  MessageType msg = eventMessage(7, 4242);
  ASSERT_EQ(sender.sendMessage(&msg), 0);
  // sendMessage changes the caller's record: the mask 0x201 from eventMessage comes back with the
  // bit 0x40000 added, and the msgId that the receivers are compared with below is read from the
  // same record.
  EXPECT_EQ(msg.mEventInfo.mask, 0x40201u);
  ASSERT_TRUE(inboxA.waitFor(1));
  ASSERT_TRUE(inboxB.waitFor(1));
  // A second message behind the first: a duplicate of the first from the
  // same sender would have arrived before it.
  MessageType marker = eventMessage(8);
  ASSERT_EQ(sender.sendMessage(&marker), 0);
  ASSERT_TRUE(inboxA.waitFor(2));
  ASSERT_TRUE(inboxB.waitFor(2));
  // The listeners are stopped before the inboxes are compared, because an event added later would
  // change the exact list {7, 8}.
  a.stopThread();
  b.stopThread();

  for (Inbox* inbox : {&inboxA, &inboxB}) {
    EXPECT_EQ(eventTypes(*inbox), (std::vector<int>{7, 8}));
    auto got = inbox->snapshot();
    EXPECT_EQ(got[0].clientSock, -1);
    EXPECT_EQ(got[0].info.attr1009, 4242);
    EXPECT_EQ(got[0].info.msgId, msg.mEventInfo.msgId);
  }
  EXPECT_EQ(sender.socketCount(), 0);  // each send's socket is gone again
  EXPECT_EQ(sender.fd(), -1);
  // Group 1000 is 3e8 in hexadecimal. Only the start of the line is compared since the descriptor
  // number after it varies, and the count of 2 stands for the two sends.
  EXPECT_EQ(countStarting(log.messages(), 'L', "sendMessage() EXIT sent TIPC Message! ID 3e8 [Default Group] mFd ["),
            2u);
}

TEST_F(EventTipcTest, ClientMemberReceivesWithoutBeingBound) {
  if (!ready()) return;
  constexpr uint32_t kGroup = 1001;
  // The flag true makes both messengers clients, which join the group without a bind.
  EventTIPCMessenger member(kGroup, true);
  EventTIPCMessenger sender(kGroup, true);
  listen(member, inboxA);
  MessageType msg = eventMessage(9);
  ASSERT_EQ(sender.sendMessage(&msg), 0);
  ASSERT_TRUE(inboxA.waitFor(1));
  EXPECT_EQ(eventTypes(inboxA), (std::vector<int>{9}));
  EXPECT_EQ(inboxA.snapshot()[0].clientSock, -1);
}

TEST_F(EventTipcTest, RefusedBindOrJoinLeavesCountersAndSocketAsTheyWere) {
  if (!ready()) return;
  // Client lines go to the diagnostic channel: listen there from the start.
  VexaTest::DiagListener diag;
  // This descriptor plays a socket the messenger already holds: after each refused call mFd must
  // still be this very number, neither replaced nor reset to -1.
  int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(placeholder, 0);
  ProbeMessenger server(kReservedGroup, false), client(kReservedGroup, true);
  for (ProbeMessenger* m : {&server, &client}) {
    m->setFd(placeholder);
    EXPECT_EQ(m->openSocket(), -1);
    EXPECT_EQ(m->listenerInit(
                  &ctx, [](Event*) {}, nullptr),
              -1);
    MessageType msg = eventMessage(1);
    EXPECT_EQ(m->sendMessage(&msg), -1);
    EXPECT_EQ(m->fd(), placeholder);
    EXPECT_EQ(m->socketCount(), 0);
    // Takes the placeholder back, since both messengers borrow the same descriptor and a
    // destructor would close the one it still holds.
    m->setFd(-1);
  }
  close(placeholder);

  // A server member is bound first, and the kernel refuses the binding;
  // a sending socket is not bound: its join is refused.
  auto lines = log.messages();
  // The server's three attempts split up: openSocket and listenerInit fail at the bind, giving two
  // lines, while sendMessage gets as far as the join, giving one setsockopt line and one line for
  // the socket it could not create.
  EXPECT_EQ(countOf(lines, serverLine('E', "createSocket(): Bind Failed! [13 - Permission denied]")), 2u);
  EXPECT_EQ(countOf(lines, serverLine('E', "sendMessage(): Failed to create Socket!")), 1u);
  EXPECT_EQ(countStarting(lines, 'E', "createSocket(): setsockopt failed!"), 1u);
  // A client member is not bound: its join is what the kernel refuses.
  std::vector<std::string> refusals;
  // All three attempts of the client fail at the join, hence three refusals. Other client lines on
  // the channel are passed over, and a line that does not come within 10 s ends the test.
  while (refusals.size() < 3) {
    auto m = diag.next(std::chrono::seconds(10));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text.find("Bind Failed!"), std::string::npos);
    if (m->text.find(" [Client] createSocket(): setsockopt failed! closing fd:") != std::string::npos) {
      refusals.push_back(m->text);
    }
  }
  EXPECT_NE(refusals[0].find(" [13 - Permission denied]"), std::string::npos);
}

// sendMessage has three results: 0 for a delivery, 1 when the group has no member to receive the
// message and -1 for a failure.
TEST_F(EventTipcTest, BroadcastReachesOnlyMembersThatJoinedBeforeIt) {
  if (!ready()) return;
  constexpr uint32_t kGroup = 1003;
  ProbeMessenger sender(kGroup, false);
  MessageType lost = eventMessage(10);
  // Nobody to receive it: told apart from a delivery, counted, not kept
  // for later members.
  EXPECT_EQ(sender.sendMessage(&lost), 1);
  EXPECT_EQ(sender.undeliveredCount(), 1u);
  EXPECT_EQ(sender.socketCount(), 0);
  EXPECT_EQ(countOf(log.messages(), serverLine('M',
                                               "sendMessage(): No member of group 3eb [Default Group] to send to "
                                               "(node scope), undelivered 1")),
            1u);

  EventTIPCMessenger member(kGroup, false);
  listen(member, inboxA);
  MessageType msg = eventMessage(11);
  ASSERT_EQ(sender.sendMessage(&msg), 0);
  ASSERT_TRUE(inboxA.waitFor(1));
  member.stopThread();
  // Event 10 was sent before the member joined and must not turn up here.
  EXPECT_EQ(eventTypes(inboxA), (std::vector<int>{11}));
  EXPECT_EQ(sender.sendErrs(), 0);
  // The count of undelivered messages is a running total that a later successful send does not
  // reset.
  EXPECT_EQ(sender.undeliveredCount(), 1u);
  // Just one line for two sends: the one that found no member does not log itself as sent.
  EXPECT_EQ(countStarting(log.messages(), 'L', "sendMessage() EXIT sent TIPC Message! ID 3eb [Default Group] mFd ["),
            1u);
}

TEST_F(EventTipcTest, FailedEncodingSendsNothing) {
  if (!ready()) return;
  constexpr uint32_t kGroup = 1005;
  EventTIPCMessenger member(kGroup, false);
  ProbeMessenger sender(kGroup, false);
  listen(member, inboxA);
  // A null message cannot be encoded; the call must fail and leave no socket counted.
  EXPECT_EQ(sender.sendMessage(nullptr), -1);
  EXPECT_EQ(sender.socketCount(), 0);
  EXPECT_EQ(countOf(log.messages(), serverLine('E', "sendMessage(): Failed to encode TIPC message!")), 1u);
  // The marker gives the test something to wait for: if the failed call had sent an event after
  // all, the list would hold more than 12.
  MessageType marker = eventMessage(12);
  ASSERT_EQ(sender.sendMessage(&marker), 0);
  ASSERT_TRUE(inboxA.waitFor(1));
  member.stopThread();
  EXPECT_EQ(eventTypes(inboxA), (std::vector<int>{12}));
}

TEST_F(EventTipcTest, GroupNameInLogLines) {
  if (!ready()) return;
  struct Case {
    uint32_t group;
    const char* hex;
    const char* name;
  };
  const Case cases[] = {{EventTIPCMessenger::kVhGroupId, "631a631a", "VH Group"}, {1004, "3ec", "Default Group"}};
  // Each round has an inbox of its own, because an event left from the first round would satisfy
  // waitFor(1) at once in the second.
  Inbox* inboxes[] = {&inboxA, &inboxB};
  for (int i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EventTIPCMessenger member(c.group, false), sender(c.group, false);
    listen(member, *inboxes[i]);
    MessageType msg = eventMessage(13);
    ASSERT_EQ(sender.sendMessage(&msg), 0);
    ASSERT_TRUE(inboxes[i]->waitFor(1));
    member.stopThread();
    std::string tag = std::string(c.hex) + " [" + c.name + "]";
    auto lines = log.messages();
    // The log keeps the lines of both rounds, and the group tag in the text is what holds each
    // count to its own round. The descriptor is -1 on entry because the sender has no listener.
    EXPECT_EQ(countOf(lines, serverLine('L', "sendMessage(): ENTER Id: " + tag + " mFd [-1]")), 1u);
    // At least once, not exactly once: the number of times the listener logs this line is left
    // open.
    EXPECT_GE(countStarting(lines, 'M', "Listening for Tipc Event Messages Group Id: " + tag + " mFd ["), 1u);
    EXPECT_EQ(countStarting(lines, 'L', "sendMessage() EXIT sent TIPC Message! ID " + tag + " mFd ["), 1u);
  }
}

TEST_F(EventTipcTest, MembersSeeOnlyMembersOfTheirOwnScope) {
  if (!ready()) return;
  struct Case {
    TipcScope member, sender;
    int result;
  };
  const Case cases[] = {
      {TipcScope::Node, TipcScope::Node, 0},
      {TipcScope::Cluster, TipcScope::Cluster, 0},
      {TipcScope::Node, TipcScope::Cluster, 1},
      {TipcScope::Cluster, TipcScope::Node, 1},
  };
  // Every round takes the next group id, so a member of an earlier round cannot receive the
  // message or be counted as a receiver.
  uint32_t group = 1010;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(tipcScopeName(c.member)) + " member, " + tipcScopeName(c.sender) + " sender");
    // Declared before the member so that it is destroyed after it, as the member's listener
    // delivers into it.
    Inbox inbox;
    EventTIPCMessenger member(group, false, c.member);
    ProbeMessenger sender(group, false, c.sender);
    listen(member, inbox);
    MessageType msg = eventMessage(14);
    EXPECT_EQ(sender.sendMessage(&msg), c.result);
    // A scope mismatch looks just like an empty group: the result is 1 and one message counts as
    // undelivered, while the error counter stays at 0.
    EXPECT_EQ(sender.undeliveredCount(), c.result == 1 ? 1u : 0u);
    EXPECT_EQ(sender.sendErrs(), 0);
    if (c.result == 0) {
      ASSERT_TRUE(inbox.waitFor(1));
      EXPECT_EQ(eventTypes(inbox), (std::vector<int>{14}));
    }
    member.stopThread();
    ++group;
  }
}

}  // namespace
