// Message events hold their own copies of the records they are built from.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "vexa/MessageEvents.h"

using namespace Vexa;

namespace {

// The record fills more parts than its mask announces: INFO_ULPRIO is not set, yet the priority
// text is present. A test can therefore switch the mask and find its data ready, while the link,
// address and rule values are already covered by the mask.
std::unique_ptr<MessageType> sampleRecord() {
  auto msg = std::make_unique<MessageType>();
  msg->mType = 20;
  msg->mInfoMask = INFO_LINK | INFO_ADDR | INFO_RULE;
  msg->mEventInfo.eventType = 9;
  msg->mLinkInfo.index = 7;
  msg->mLinkInfo.flags = 0x10043;
  msg->mAddrInfo.family = 2;
  std::strcpy(msg->mAddrInfo.label, "veth0");
  msg->mRuleInfo.table = 254;
  msg->mRuleInfo.fwMask = 0xFFFF;
  std::strcpy(msg->mULPrioInfo.text, "prio high");
  return msg;
}

TEST(MessageEventsTest, ClientEventKeepsItsCopyAfterTheSourceIsReleased) {
  auto msg = sampleRecord();
  msg->mEventInfo.mask = 0x40041;
  std::strcpy(msg->mEventInfo.attr1006, "wlan0");
  ClientEvent ev(&msg->mEventInfo);
  // Overwriting the block before releasing it matters: freed memory often keeps its old contents,
  // so an event holding just the pointer could still pass. After this step such an event would see
  // 0x5A5A5A5A in mask instead of 0x40041.
  std::memset(msg.get(), 0x5A, sizeof(MessageType));
  msg.reset();

  EXPECT_EQ(ev.getId(), 2u);
  EXPECT_EQ(ev.getData(), 0u);
  EXPECT_EQ(ev.getClientSock(), -1);
  ASSERT_NE(ev.getInfo(), nullptr);
  EXPECT_EQ(ev.getInfo()->mask, 0x40041u);
  EXPECT_EQ(ev.getInfo()->eventType, 9);
  EXPECT_STREQ(ev.getInfo()->attr1006, "wlan0");
  ev.setClientSock(12);
  // 12 is a plain number, not a descriptor opened here. Reading it back also hands it out, so the
  // event's destructor leaves descriptor 12 alone.
  EXPECT_EQ(ev.getClientSock(), 12);
}

TEST(MessageEventsTest, KernelEventGettersReturnTheHeldCopy) {
  auto msg = sampleRecord();
  auto* ev = new KernelEvent(msg.get());
  // The source changes while it is still alive, so 20 and 7 below (not 99 and 1) show that the
  // copy was taken in the constructor.
  msg->mType = 99;
  msg->mLinkInfo.index = 1;
  msg.reset();

  EXPECT_EQ(ev->getId(), 3u);
  EXPECT_EQ(ev->getData(), 0u);
  EXPECT_EQ(ev->getMsgType(), 20);
  EXPECT_EQ(ev->getLinkInfo().index, 7);
  EXPECT_EQ(ev->getLinkInfo().flags, 0x10043u);
  EXPECT_EQ(ev->getAddrInfo().family, 2);
  EXPECT_STREQ(ev->getAddrInfo().label, "veth0");
  EXPECT_EQ(ev->getEventInfo().eventType, 9);
  EXPECT_EQ(ev->getRuleInfo().table, 254u);
  EXPECT_EQ(ev->getRuleInfo().fwMask, 0xFFFFu);
  delete ev;
}

TEST(MessageEventsTest, ULPrioEventCarriesTextAndClientSocket) {
  auto msg = sampleRecord();
  msg->mInfoMask = INFO_ULPRIO;
  Event* base = new ULPrioEvent(msg.get());
  msg.reset();
  // The downcast is valid because the object was created as a ULPrioEvent two lines up; nothing
  // checks it at run time.
  auto* ev = static_cast<ULPrioEvent*>(base);

  EXPECT_EQ(base->getId(), 7u);
  EXPECT_EQ(ev->getMsgType(), 20);
  EXPECT_STREQ(ev->getULPrioInfo().text, "prio high");
  EXPECT_EQ(ev->getClientSock(), -1);
  ev->setClientSock(5);
  EXPECT_EQ(ev->getClientSock(), 5);
  delete base;  // the virtual destructor releases the copy (checked by ASan)
}

// A null record is a permitted argument for the three constructors. getInfo() still returns a
// usable pointer, so callers need no null check for this case.
TEST(MessageEventsTest, NullRecordGivesZeroCopy) {
  ClientEvent client(nullptr);
  KernelEvent kernel(nullptr);
  ULPrioEvent prio(nullptr);
  ASSERT_NE(client.getInfo(), nullptr);
  EXPECT_EQ(client.getInfo()->mask, 0u);
  EXPECT_EQ(kernel.getMsgType(), 0);
  EXPECT_EQ(kernel.getRuleInfo().fwMask, 0u);
  EXPECT_EQ(prio.getMsgType(), 0);
  EXPECT_STREQ(prio.getULPrioInfo().text, "");
}

// The connection of a request that nobody asked for (the event refused by
// a full context, dropped at a stop, or seen by a callback that never took
// it) is closed by its event; one handed out belongs to whoever took it.
TEST(MessageEventsTest, AnEventClosesTheConnectionNobodyTook) {
  struct Case {
    const char* what;
    bool taken;
  } cases[] = {{"never taken", false}, {"handed out", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2][2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair[0]), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair[1]), 0);
    std::unique_ptr<Event> events[] = {std::make_unique<ULPrioEvent>(nullptr), std::make_unique<ClientEvent>(nullptr)};
    static_cast<ULPrioEvent*>(events[0].get())->setClientSock(pair[0][0]);
    static_cast<ClientEvent*>(events[1].get())->setClientSock(pair[1][0]);
    if (c.taken) {
      // getClientSock() is more than a read: calling it is what makes the caller the owner. In the
      // other case the getter must stay uncalled, or the event would no longer close its socket.
      EXPECT_EQ(static_cast<ULPrioEvent*>(events[0].get())->getClientSock(), pair[0][0]);
      EXPECT_EQ(static_cast<ClientEvent*>(events[1].get())->getClientSock(), pair[1][0]);
    }
    for (auto& ev : events) ev.reset();
    for (auto& p : pair) {
      // F_GETFD fails on a closed descriptor, so "still open" has to equal "taken" once the events
      // are gone.
      EXPECT_EQ(fcntl(p[0], F_GETFD) != -1, c.taken);
      // An untaken end was closed by its event already. Closing that number again could hit an
      // unrelated descriptor that has reused it.
      if (c.taken) close(p[0]);
      close(p[1]);
    }
  }
}

}  // namespace
