// The Messenger base: listener start and stop around a real socket and
// eventfd, events from decoded records, packet dumps and tagged logging.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DgramMessenger.h"
#include "Capture.h"
#include "StdoutLog.h"
#include "vexa/MessageEvents.h"

using namespace Vexa;
using VexaTest::DgramMessenger;
using VexaTest::StdoutLog;

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Collects the events that reach a callback, on whatever thread runs it.
struct Inbox {
  // The callback may run on a listener or context thread while the test thread reads, so tests
  // lock this before touching the vectors.
  std::mutex mutex;  // guards the fields below
  std::condition_variable cond;
  std::vector<int> eventTypes;
  std::vector<void*> cbData;
  std::vector<std::thread::id> threads;

  // The returned function captures this, so the Inbox must outlive whatever can still call it. It
  // also casts without a check and is fit for ClientEvent objects only.
  EventCallback callback() {
    return [this](Event* ev) {
      std::lock_guard<std::mutex> lock(mutex);
      auto* client = static_cast<ClientEvent*>(ev);
      eventTypes.push_back(client->getInfo()->eventType);
      cbData.push_back(ev->getCbData());
      threads.push_back(std::this_thread::get_id());
      cond.notify_all();
    };
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // The bound only ends a failing test.
    return cond.wait_for(lock, std::chrono::seconds(30), [&] { return eventTypes.size() >= count; });
  }
};

// Sends one encoded event message with the given eventType to the messenger.
void sendEvent(DgramMessenger& m, int eventType) {
  // The buffer from encodeMessage() belongs to the caller and is released with free(). A failed
  // ASSERT here leaves just this helper; the calling test goes on and fails later, in its wait.
  MessageType msg{};
  msg.mEventInfo.eventType = eventType;
  char* buf = nullptr;
  unsigned int len = 0;
  ASSERT_EQ(m.encodeMessage(&buf, &len, &msg), 0);
  ASSERT_EQ(send(m.peer(), buf, len, 0), static_cast<ssize_t>(len));
  free(buf);
}

TEST(MessengerTest, ConstructionOpensNothing) {
  DgramMessenger m;
  EXPECT_EQ(m.fd(), -1);
  EXPECT_EQ(m.eventFd(), -1);
  EXPECT_FALSE(m.hasThread());
  EXPECT_FALSE(m.running());
  EXPECT_FALSE(m.packetDump());
  m.setPacketDump(true);
  EXPECT_TRUE(m.packetDump());
}

TEST(MessengerTest, ListenerDeliversEventsToTheRegisteredContextUntilStopped) {
  // Locals are destroyed in reverse order, so declaring the context and the inbox before the
  // messenger keeps both alive until the messenger is gone.
  Context ctx(0);
  Inbox inbox;
  int cookie = 0;
  DgramMessenger m;
  ASSERT_EQ(m.listenerInit(&ctx, inbox.callback(), &cookie), 0);
  ASSERT_GE(m.fd(), 0);
  ASSERT_GE(m.eventFd(), 0);
  EXPECT_TRUE(m.hasThread());
  EXPECT_TRUE(m.running());
  EXPECT_EQ(fcntl(m.eventFd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  sendEvent(m, 41);
  sendEvent(m, 42);
  ASSERT_TRUE(inbox.waitFor(2));
  {
    // The lock ends with this block, before stopThread(). Held any longer, it could block a
    // callback that the stop may have to wait for.
    std::lock_guard<std::mutex> lock(inbox.mutex);
    EXPECT_EQ(inbox.eventTypes, (std::vector<int>{41, 42}));
    EXPECT_EQ(inbox.cbData[0], &cookie);
    EXPECT_NE(inbox.threads[0], std::this_thread::get_id());
  }

  // The number has to be saved now, because stopThread() sets the member to -1 and the check for a
  // closed descriptor needs the old value.
  int eventFd = m.eventFd();
  m.stopThread();
  EXPECT_FALSE(m.hasThread());
  EXPECT_FALSE(m.running());
  EXPECT_EQ(m.eventFd(), -1);
  EXPECT_FALSE(isOpen(eventFd));
  EXPECT_GE(m.fd(), 0);  // the socket stays open until closeSocket
  // The registration stays: a second listenerInit on the same descriptor
  // number is refused.
  EXPECT_FALSE(m.registerEvent(m.fd(), &ctx, inbox.callback(), nullptr));
}

TEST(MessengerTest, WithoutContextTheCallbackRunsOnTheListenerThread) {
  Inbox inbox;
  DgramMessenger m;
  ASSERT_EQ(m.listenerInit(nullptr, inbox.callback(), nullptr), 0);
  sendEvent(m, 7);
  ASSERT_TRUE(inbox.waitFor(1));
  m.stopThread();
  // The listener has been joined by now, but the lock keeps to the rule stated for the Inbox
  // fields.
  std::lock_guard<std::mutex> lock(inbox.mutex);
  EXPECT_NE(inbox.threads[0], std::this_thread::get_id());
}

TEST(MessengerTest, FailedOpenReturnsMinusOneAndStartsNothing) {
  StdoutLog log;
  DgramMessenger m;
  m.failOpen = true;
  EXPECT_EQ(m.listenerInit(nullptr, [](Event*) {}, nullptr), -1);
  EXPECT_EQ(m.eventFd(), -1);
  EXPECT_FALSE(m.hasThread());
  // The base adds no message of its own when openSocket() fails.
  EXPECT_TRUE(log.messages().empty());
}

TEST(MessengerTest, RefusedRegistrationClosesTheSocketAndStartsNoThread) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  close(fds[1]);
  DgramMessenger m;
  // A preset descriptor gives listenerInit() a number known in advance. Registering that number
  // first makes the registration inside listenerInit() a duplicate, which is refused.
  m.presetFd = fds[0];
  ASSERT_TRUE(m.registerEvent(fds[0], nullptr, [](Event*) {}, nullptr));
  EXPECT_EQ(m.listenerInit(nullptr, [](Event*) {}, nullptr), -1);
  EXPECT_EQ(m.fd(), -1);
  EXPECT_EQ(m.closeCount(), 1);
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_FALSE(m.hasThread());
  // The eventfd exists although the start failed, so it is created before the registration is
  // tried. Unlike the socket, it is kept for the next attempt.
  int eventFd = m.eventFd();
  EXPECT_GE(eventFd, 0);  // stays open until destruction

  // A retry that is refused again keeps using that descriptor.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  close(fds[1]);
  m.presetFd = fds[0];
  (void)m.registerEvent(fds[0], nullptr, [](Event*) {}, nullptr);  // the number may be taken already
  EXPECT_EQ(m.listenerInit(nullptr, [](Event*) {}, nullptr), -1);
  // The same number shows that the retry did not open a second eventfd and leak the first.
  EXPECT_EQ(m.eventFd(), eventFd);
}

TEST(MessengerTest, ListenerInitFailsWhenTheTransportStartedNoThread) {
  StdoutLog log;
  Inbox inbox;
  DgramMessenger m;
  // The socket and the registration succeed here and just the thread is missing, so this reaches
  // the last check in listenerInit() and the clean-up behind it.
  m.failStart = true;
  EXPECT_EQ(m.listenerInit(nullptr, inbox.callback(), nullptr), -1);
  EXPECT_THAT(log.messages(), ::testing::Contains("E [Server] listenerInit(): No listener thread is running! @Messenger"));
  EXPECT_EQ(m.fd(), -1);
  EXPECT_EQ(m.closeCount(), 1);
  // The registration went with the socket, so a later start can succeed.
  m.failStart = false;
  // The new socket may well get the number that was just closed. A registration left behind would
  // then refuse this start, as it does after a plain stopThread().
  ASSERT_EQ(m.listenerInit(nullptr, inbox.callback(), nullptr), 0);
  sendEvent(m, 5);
  ASSERT_TRUE(inbox.waitFor(1));
  m.stopThread();
}

TEST(MessengerTest, SecondListenerInitWhileRunningIsRefused) {
  StdoutLog log;
  Inbox inbox;
  DgramMessenger m;
  ASSERT_EQ(m.listenerInit(nullptr, inbox.callback(), nullptr), 0);
  int fd = m.fd();
  int eventFd = m.eventFd();
  EXPECT_EQ(m.listenerInit(nullptr, inbox.callback(), nullptr), -1);
  EXPECT_THAT(log.messages(), ::testing::Contains("E [Server] listenerInit(): Listener already running! @Messenger"));
  // The refusal must come before anything is opened or replaced; otherwise the running listener
  // would lose its descriptors. The event sent below shows that it still works.
  EXPECT_EQ(m.fd(), fd);
  EXPECT_EQ(m.eventFd(), eventFd);
  sendEvent(m, 9);
  ASSERT_TRUE(inbox.waitFor(1));
  m.stopThread();
  EXPECT_FALSE(m.hasThread());
}

TEST(MessengerTest, StopThreadWithoutListenerDoesNothing) {
  StdoutLog log;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    DgramMessenger m;
    // A descriptor without a thread is the state under test: stopThread() goes by the thread, so
    // it must neither close the descriptor nor reset the member.
    m.setEventFd(fds[1]);
    m.stopThread();
    m.stopThread();
    EXPECT_EQ(m.eventFd(), fds[1]);
    EXPECT_TRUE(isOpen(fds[1]));
    // The destructor closes a descriptor still held.
  }
  EXPECT_FALSE(isOpen(fds[1]));
  close(fds[0]);
  EXPECT_TRUE(log.messages().empty());
}

TEST(MessengerTest, SecondStopAndDestructionCloseNothingTwice) {
  Context ctx(0);
  auto m = std::make_unique<DgramMessenger>();
  ASSERT_EQ(m->listenerInit(&ctx, [](Event*) {}, nullptr), 0);
  int eventFd = m->eventFd();
  m->stopThread();
  m->stopThread();
  // The old eventfd number is free again; a descriptor that reuses it must
  // survive the messenger's destruction.
  int reused = eventfd(0, EFD_CLOEXEC);
  // The kernel gives out the lowest free number, so the new eventfd lands on the old one as long
  // as nothing else is opened in between. Without this match the check after the reset would prove
  // nothing.
  ASSERT_EQ(reused, eventFd);
  int sock = m->fd();
  m.reset();
  EXPECT_TRUE(isOpen(reused));
  EXPECT_FALSE(isOpen(sock));
  close(reused);
}

TEST(MessengerTest, DestructorClosesDescriptorsStillOpen) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  int efd = eventfd(0, EFD_CLOEXEC);
  {
    // A messenger whose transport leaves both descriptors to the base.
    struct Bare : Messenger {
      Bare(int sock, int ev) : Messenger(false) {
        mFd = sock;
        mEventFd = ev;
      }
      int openSocket() override { return -1; }
      int closeSocket() override { return 0; }
      void receiveMessage() override {}
      void startThread() override {}
    } bare(fds[0], efd);
  }
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_FALSE(isOpen(efd));
  close(fds[1]);
}

TEST(MessengerTest, FailedStopWriteIsLoggedAndTheJoinStillHappens) {
  Context ctx(0);
  DgramMessenger m;
  ASSERT_EQ(m.listenerInit(&ctx, [](Event*) {}, nullptr), 0);
  // Put a pipe's read end in the eventfd's place: the stop write fails while
  // the listener keeps waiting on the eventfd it polls already.
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // dup3() swaps the file behind the number, while a poll already waiting holds on to the old
  // eventfd. Writing to the read end of a pipe then fails with EBADF.
  ASSERT_EQ(dup3(pipeFds[0], m.eventFd(), O_CLOEXEC), m.eventFd());
  StdoutLog log;
  // Traffic on the socket wakes the listener until it sees mRunning false.
  // Sent without blocking: once the listener is gone nobody drains the
  // socket, and a full one must not keep this thread from seeing the stop.
  MessageType wake{};
  char* wakeBuf = nullptr;
  unsigned int wakeLen = 0;
  ASSERT_EQ(m.encodeMessage(&wakeBuf, &wakeLen, &wake), 0);
  std::atomic<bool> stopped{false};
  // This thread has to run before stopThread() is called, because stopThread() blocks in its join
  // until the listener has woken.
  std::thread poke([&] {
    while (!stopped) {
      (void)send(m.peer(), wakeBuf, wakeLen, MSG_DONTWAIT);
      // One message would not be enough: the listener could consume it before mRunning turns false
      // and then wait again. Sending every 5 ms ensures that a later one arrives after the change.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  m.stopThread();
  // The order matters: the flag ends the loop, the join waits for the last send, and after that
  // the buffer can be freed.
  stopped = true;
  poke.join();
  free(wakeBuf);
  EXPECT_FALSE(m.hasThread());
  EXPECT_EQ(m.eventFd(), -1);
  bool found = false;
  for (const auto& msg : log.messages()) {
    // rfind() with position 0 is a prefix test. The 9 is EBADF; the error text after it is left
    // out because its wording belongs to the C library.
    if (msg.rfind("E [Server] stopThread(): Could not write to the Event fd! [9 - ", 0) == 0) found = true;
  }
  EXPECT_TRUE(found);
  // The messenger closed just the duplicate under the eventfd's number, so both original pipe ends
  // are still the test's to close.
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(MessengerTest, CreateEventPicksTheEventByMaskWithTheEventBitFirst) {
  struct Case {
    uint32_t mask;
    unsigned int id;  // 0: no event
  };
  // The rows fix an order of precedence: the event bit wins over the others, then the link,
  // address, prefix and rule bits, then ULPRIO. So 0x10 | 0x20 gives a KernelEvent, and ULPRIO
  // alone gives a ULPrioEvent. With 0x40 no known bit is set and no event results.
  const Case cases[] = {
      {INFO_EVENT | INFO_ULPRIO, ClientEvent::kId}, {INFO_EVENT | INFO_LINK, ClientEvent::kId},
      {INFO_ULPRIO | INFO_RULE, KernelEvent::kId},  {INFO_LINK, KernelEvent::kId},
      {INFO_ADDR, KernelEvent::kId},                {INFO_PREFIX, KernelEvent::kId},
      {INFO_RULE, KernelEvent::kId},                {INFO_ULPRIO, ULPrioEvent::kId},
      {0x40, 0},                                    {0, 0},
  };
  DgramMessenger m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    MessageType msg{};
    msg.mInfoMask = c.mask;
    msg.mType = 16;
    msg.mEventInfo.eventType = 3;
    // createEvent() returns a raw pointer that the caller must delete; the unique_ptr also covers
    // the null result.
    std::unique_ptr<Event> ev(m.createEvent(&msg));
    if (c.id == 0) {
      EXPECT_EQ(ev, nullptr);
      continue;
    }
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->getId(), c.id);
    if (c.id == ClientEvent::kId) {
      EXPECT_EQ(static_cast<ClientEvent*>(ev.get())->getInfo()->eventType, 3);
    } else if (c.id == KernelEvent::kId) {
      EXPECT_EQ(static_cast<KernelEvent*>(ev.get())->getMsgType(), 16);
    } else {
      EXPECT_EQ(static_cast<ULPrioEvent*>(ev.get())->getMsgType(), 16);
    }
  }
}

TEST(MessengerTest, CreateEventWithoutInfoBitLogsAndReturnsNull) {
  StdoutLog log;
  DgramMessenger m;
  MessageType msg{};
  EXPECT_EQ(m.createEvent(&msg), nullptr);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"E [Server] createEvent(): Could not create an event! @Messenger"}));
}

TEST(MessengerTest, PrintPacketOfThreeBytes) {
  StdoutLog log;
  DgramMessenger m;
  // 0xAB and 0xFF are negative where char is signed. The dump has to treat them as unsigned bytes,
  // or they would print as 0xffffffab and 0xffffffff.
  const char packet[] = {0x01, static_cast<char>(0xAB), static_cast<char>(0xFF)};
  m.printPacket(packet, 3, "Tx");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "L [Server] Printing at most 2048 bytes of packet of length 3 @Messenger",
                                "L [Server] [Tx] Dumping Packet in hex: @Messenger",
                                "L [Server] Bytes 0 to 16: 0x01 0xab 0xff  @Messenger",
                            }));
}

TEST(MessengerTest, PrintPacketCutsLinesAt16BytesAndStopsAt2048) {
  struct Case {
    unsigned int length;
    size_t pieces;
    const char* last;  // the last piece line
  };
  // Pieces are the dumped length divided by 16, rounded up: 17 gives 2, and 2047 gives 128 with 15
  // bytes in the last. A length of 5000 is cut to 2048 and also gives 128, now with a full last
  // line.
  const Case cases[] = {
      {16, 1, "Bytes 0 to 16: 0x00 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a 0x0b 0x0c 0x0d 0x0e 0x0f "},
      {17, 2, "Bytes 16 to 32: 0x10 "},
      {2047, 128, "Bytes 2032 to 2048: 0xf0 0xf1 0xf2 0xf3 0xf4 0xf5 0xf6 0xf7 0xf8 0xf9 0xfa 0xfb 0xfc 0xfd 0xfe "},
      {5000, 128, "Bytes 2032 to 2048: 0xf0 0xf1 0xf2 0xf3 0xf4 0xf5 0xf6 0xf7 0xf8 0xf9 0xfa 0xfb 0xfc 0xfd 0xfe 0xff "},
  };
  std::vector<char> packet(5000);
  // The byte values repeat every 256, so offset 2032 = 7 * 256 + 240 holds 0xf0, the first value
  // in the last line.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<char>(i);
  DgramMessenger m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    StdoutLog log;
    m.printPacket(packet.data(), c.length, "Rx");
    std::vector<std::string> msgs = log.messages();
    // Two heading lines come before the pieces. The first of them reports the real length, even
    // when the dump is cut.
    ASSERT_EQ(msgs.size(), 2 + c.pieces);
    EXPECT_EQ(msgs[0], "L [Server] Printing at most 2048 bytes of packet of length " + std::to_string(c.length) +
                           " @Messenger");
    EXPECT_EQ(msgs[1], "L [Server] [Rx] Dumping Packet in hex: @Messenger");
    EXPECT_EQ(msgs.back(), std::string("L [Server] ") + c.last + " @Messenger");
  }
}

TEST(MessengerTest, PrintPacketRejectsMissingArguments) {
  DgramMessenger m;
  const char byte = 1;
  struct Case {
    const char* packet;
    unsigned int length;
    const char* direction;
  };
  const Case cases[] = {{&byte, 1, ""}, {nullptr, 1, "Tx"}, {&byte, 0, "Rx"}};
  for (const Case& c : cases) {
    StdoutLog log;
    m.printPacket(c.packet, c.length, c.direction);
    char expect[160];
    // The expected text is made with %p as well, because the form of a printed pointer, null above
    // all, depends on the C library.
    snprintf(expect, sizeof(expect),
             "E [Server] printPacket(): Invalid argument! packet = %p, packetLength = %u, direction = %s @Messenger",
             static_cast<const void*>(c.packet), c.length, c.direction);
    std::vector<std::string> msgs = log.messages();
    // Exactly one line means that the error ends the call and no part of a dump follows.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], expect);
  }
}

TEST(MessengerTest, ServerWrappersLogAtTheirLevelsWithTheServerTag) {
  StdoutLog log;
  DgramMessenger m(false);
  m.msgrLogVerbose("v %d", 0);
  m.msgrLogLow("l %d", 1);
  m.msgrLogMed("m %d", 2);
  m.msgrLogHigh("h %d", 3);
  m.msgrLogErr("e %d", 4);
  // The wrappers differ in the level letter alone; the tag comes from the false given to the
  // constructor.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "V [Server] v 0 @Messenger",
                                "L [Server] l 1 @Messenger",
                                "M [Server] m 2 @Messenger",
                                "H [Server] h 3 @Messenger",
                                "E [Server] e 4 @Messenger",
                            }));
}

TEST(MessengerTest, LongAndPercentTextsAreLoggedCutAndLiterally) {
  StdoutLog log;
  DgramMessenger m;
  std::string longText(600, 'a');
  m.msgrLogErr("%s", longText.c_str());
  // The percent signs arrive as an argument. If the finished text were used as a format again, %s
  // and %n would read arguments that do not exist.
  m.msgrLogErr("%s", "100% %d %s %n");
  std::vector<std::string> msgs = log.messages();
  ASSERT_EQ(msgs.size(), 2u);
  // "[Server] " takes 9 characters, so 502 letters bring the text to 511, which fills 512 bytes
  // with the terminator.
  EXPECT_EQ(msgs[0], "E [Server] " + std::string(502, 'a') + " @Messenger");
  EXPECT_EQ(msgs[1], "E [Server] 100% %d %s %n @Messenger");
}

TEST(MessengerTest, ClientWrappersWriteToTheDiagnosticChannelOnly) {
  // The listener is set up before the message is logged, so that it is there to receive it.
  VexaTest::DiagListener diag;
  StdoutLog log;
  DgramMessenger m(true);
  m.msgrLogErr("%s(): failed %d%%", "sendMessage", 5);
  std::optional<VexaTest::DiagMessage> got = diag.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mask, 8u);
  // "<tid> [Client] <message> [Messenger:<line>]"
  const std::string& text = got->text;
  size_t space = text.find(' ');
  ASSERT_NE(space, std::string::npos);
  // The thread id and the source line vary, so just the part between them is compared. The search
  // for " [" runs from the end because the same two characters also stand before "Client]".
  EXPECT_EQ(text.substr(space + 1, text.rfind(" [") - space - 1), "[Client] sendMessage(): failed 5%");
  EXPECT_EQ(text.substr(text.rfind(" [") + 2, 10), "Messenger:");
  // A client message must not reach the standard output log as well.
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
