// The TIPC request messenger: requests and answers over the kernel's TIPC
// stream connections at the fixed service address (the cases of
// RequestTipcTest need TIPC), and the parts that work on any descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/tipc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "EventProbe.h"
#include "StdoutLog.h"
#include "TipcName.h"
#include "TipcTest.h"
#include "vexa/MessageEvents.h"
#include "vexa/RequestTIPCMessenger.h"

using namespace Vexa;
using VexaTest::countOf;
using VexaTest::countStarting;
using VexaTest::eventMessage;
using VexaTest::Gate;
using VexaTest::Inbox;
using VexaTest::indexOf;
using VexaTest::serverLine;
using VexaTest::StdoutLog;
using VexaTest::waitLogged;

namespace {

constexpr uint32_t kServiceType = 292010038;
constexpr uint32_t kServiceInstance = 843237;

sockaddr_tipc serviceAddress() { return VexaTest::tipcName(kServiceType, kServiceInstance, TIPC_NODE_SCOPE, 0); }

// A request whose attr1007 block is full of 0xAB except for the 32-bit word
// at byte 12.
MessageType requestWithWord(int eventType, uint32_t word) {
  MessageType msg = eventMessage(eventType);
  std::memset(msg.mEventInfo.attr1007, 0xAB, sizeof(msg.mEventInfo.attr1007));
  std::memcpy(msg.mEventInfo.attr1007 + 12, &word, sizeof(word));
  msg.mEventInfo.mask |= 0x80;
  return msg;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// True when the peer of the connection fd closed it (within 10 s): the
// stream ends, or, where the peer closed without shutting down first, the
// connection is reset.
bool closedByPeer(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, 10000) != 1) return false;
  char byte;
  ssize_t n = recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// ---- Parts that need no TIPC -------------------------------------------

TEST(RequestTipcMessenger, ConstructionAndDestructionAreLogged) {
  StdoutLog log;
  { RequestTIPCMessenger m(false); }
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                serverLine('M', "RequestTIPCMessenger(): RequestTIPCMessenger  init!"),
                                serverLine('L', "~RequestTIPCMessenger Deinit Started"),
                                serverLine('L', "~RequestTIPCMessenger Deinit Finished"),
                            }));
}

TEST(RequestTipcMessenger, MessageHolderLengthsUpTo4096) {
  RequestTIPCMessenger m(false);
  StdoutLog log;
  struct Case {
    unsigned int len;
    bool made;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{4096, true}, Case{4097, false}}) {
    SCOPED_TRACE(c.len);
    msghdr* h = m.allocateMsgHeader(c.len);
    ASSERT_EQ(h != nullptr, c.made);
    if (h == nullptr) {
      EXPECT_EQ(countOf(log.messages(),
                        serverLine('E', "allocateMsgHeader(): Requested Invalid Msg Length! Max = 4096, Requested = " +
                                            std::to_string(c.len))),
                1u);
      continue;
    }
    ASSERT_NE(h->msg_iov, nullptr);
    EXPECT_EQ(h->msg_iovlen, 1u);
    EXPECT_EQ(h->msg_iov->iov_len, c.len);
    EXPECT_NE(h->msg_iov->iov_base, nullptr);
    EXPECT_EQ(h->msg_name, nullptr);
    EXPECT_EQ(h->msg_control, nullptr);
    EXPECT_EQ(h->msg_flags, 0);
    static_cast<char*>(h->msg_iov->iov_base)[c.len - 1] = 1;  // the whole buffer is ours
    RequestTIPCMessenger::deallocateMessage(h);
  }
  RequestTIPCMessenger::deallocateMessage(nullptr);
}

TEST(RequestTipcMessenger, ReadsOneChunkFromTheGivenDescriptor) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  RequestTIPCMessenger m(false);
  m.setPacketDump(true);
  StdoutLog log;
  ASSERT_EQ(send(fds[1], "abc", 3, 0), 3);
  msghdr* h = nullptr;
  unsigned int len = 0;
  ASSERT_EQ(m.receiveTIPCMsg(fds[0], &h, &len), 0);
  ASSERT_EQ(len, 3u);
  EXPECT_EQ(std::string(static_cast<char*>(h->msg_iov->iov_base), len), "abc");
  RequestTIPCMessenger::deallocateMessage(h);
  EXPECT_EQ(countOf(log.messages(), serverLine('L', "[Rx] Dumping Packet in hex:")), 1u);

  // An empty read (the peer sent nothing and left) is a failure.
  ASSERT_EQ(send(fds[1], "", 0, 0), 0);
  h = reinterpret_cast<msghdr*>(&len);
  len = 7;
  EXPECT_EQ(m.receiveTIPCMsg(fds[0], &h, &len), -1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(countOf(log.messages(), serverLine('E', "receiveTIPCMsg(): recv failed! [0 - Success]")), 1u);
  close(fds[0]);
  close(fds[1]);
}

TEST(RequestTipcMessenger, WaitForRespOutcomes) {
  RequestTIPCMessenger m(false);
  StdoutLog log;
  int p[2];

  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(m.waitForResp(2000, p[0]), 0);
  close(p[0]);
  close(p[1]);

  // Nothing arrives: the first time-out ends the wait.
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(m.waitForResp(10, p[0]), -1);
  EXPECT_EQ(countOf(log.messages(), serverLine('E', "waitForResp(): ReqTipc Poll Timeout waitForResp Failed on fd " +
                                                        std::to_string(p[0]))),
            1u);
  close(p[1]);

  // Hang-up without data: two polls, each reporting the event, then -1.
  EXPECT_EQ(m.waitForResp(2000, p[0]), -1);
  EXPECT_EQ(countOf(log.messages(), serverLine('E', "waitForResp(): Invalid event was received in socket - " +
                                                        std::to_string(POLLHUP) + " for fd " + std::to_string(p[0]))),
            2u);
  close(p[0]);
}

TEST(RequestTipcMessenger, SendRespRefusesNonPositiveDescriptors) {
  RequestTIPCMessenger m(false);
  StdoutLog log;
  for (int sock : {0, -1}) {
    MessageType msg = eventMessage(3);
    EXPECT_EQ(m.sendResp(sock, &msg), -1);
    EXPECT_EQ(msg.mEventInfo.mask, 0x201u);  // not encoded: no message id stamped
  }
  EXPECT_TRUE(isOpen(0));
  EXPECT_EQ(countOf(log.messages(), serverLine('E', "sendResp(): Invalid connSock!")), 2u);
}

TEST(RequestTipcMessenger, SendMessageRefusesNullRecords) {
  RequestTIPCMessenger m(false);
  StdoutLog log;
  MessageType msg = eventMessage(3);
  EXPECT_EQ(m.sendMessage(nullptr, &msg), -1);
  EXPECT_EQ(m.sendMessage(&msg, nullptr), -1);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                serverLine('L', "sendMessage(): RequestTIPC ENTER"),
                                serverLine('E', "sendMessage():RequestTIPC Invalid params msg or payload"),
                                serverLine('L', "sendMessage(): RequestTIPC ENTER"),
                                serverLine('E', "sendMessage():RequestTIPC Invalid params msg or payload"),
                            }));
}

// ---- Exchanges over the kernel's TIPC ----------------------------------

// A request messenger whose connections may wait longer for their request
// and whose service address a test may change.
class TestTipcMessenger : public RequestTIPCMessenger {
 public:
  using RequestTIPCMessenger::RequestTIPCMessenger;
  // Take effect at the next listenerInit.
  void setRequestWait(int ms) { mRequestWaitMs = ms; }
  void setServiceType(uint32_t type) { mTipcAddr.addr.name.name.type = type; }
};

// A wait for the request longer than any test runs: a request answered
// while such silent peers wait was not held behind any of their deadlines.
constexpr int kPatientWaitMs = 600000;

// A connection to the service, returned once the listener accepted it.
int connectService() {
  int fd = socket(AF_TIPC, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_tipc addr = serviceAddress();
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// True when the peer of fd has closed it by now (no wait).
bool closedNow(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1;
}

// The sum of the counts in the listener's lines for connections closed
// without a request.
unsigned long long unansweredLogged(const std::vector<std::string>& lines) {
  const std::string prefix = "E [Server] ReqTipc receiveMessage(): Closed ";
  unsigned long long sum = 0;
  for (const std::string& l : lines) {
    if (l.rfind(prefix, 0) == 0) sum += std::stoull(l.substr(prefix.size()));
  }
  return sum;
}

// A server listening on a Context whose callback the test chooses, and a
// client object of its own.
class RequestTipcTest : public VexaTest::TipcTest {
 protected:
  using Handler = std::function<void(ClientEvent*)>;

  ~RequestTipcTest() override {
    hold.release();
    server.stopThread();  // before the context goes: the listener emits to it
  }

  // Starts the server; every request is recorded in inbox, then handled.
  void serve(Handler handler) {
    ASSERT_EQ(server.listenerInit(
                  &ctx,
                  [this, handler](Event* ev) {
                    inbox.add(ev);
                    handler(static_cast<ClientEvent*>(ev));
                  },
                  nullptr),
              0);
  }
  // Answers with eventType + offset and the request's attr1009.
  Handler answerWith(int offset) {
    return [this, offset](ClientEvent* ev) {
      MessageType rsp = eventMessage(ev->getInfo()->eventType + offset, ev->getInfo()->attr1009);
      server.sendResp(ev->getClientSock(), &rsp);
    };
  }
  std::thread::id contextThread() {
    std::promise<std::thread::id> id;
    auto* ev = new Event(1, 0);
    ev->setCallbackFn([&id](Event*) { id.set_value(std::this_thread::get_id()); });
    ctx.queueEvent(ev);
    return id.get_future().get();
  }

  StdoutLog log;
  Gate hold;  // a callback may wait on it; released before teardown
  Inbox inbox;
  TestTipcMessenger server{false};
  Context ctx{0};  // declared after server: it finishes its callbacks while server lives
  RequestTIPCMessenger client{false};
};

TEST_F(RequestTipcTest, AnswerComesFromTheCallbackOnTheContext) {
  if (!ready()) return;
  serve(answerWith(100));
  client.setPacketDump(true);
  server.setPacketDump(true);
  MessageType req = eventMessage(7, 4242);
  MessageType resp{};
  ASSERT_EQ(client.sendMessage(&req, &resp), 0);
  EXPECT_EQ(resp.mType, 1);
  EXPECT_EQ(resp.mInfoMask, INFO_EVENT);
  EXPECT_EQ(resp.mEventInfo.eventType, 107);
  EXPECT_EQ(resp.mEventInfo.attr1009, 4242);
  EXPECT_EQ(resp.mEventInfo.mask, 0x40201u);

  auto got = inbox.snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].info.eventType, 7);
  EXPECT_EQ(got[0].info.attr1009, 4242);
  EXPECT_EQ(got[0].info.msgId, req.mEventInfo.msgId);
  EXPECT_GT(got[0].clientSock, 0);
  EXPECT_EQ(got[0].thread, contextThread());

  auto lines = log.messages();
  std::string conn = std::to_string(got[0].clientSock);
  EXPECT_EQ(countOf(lines, serverLine('M', "ReqTipc Accepted remote connection from " + conn)), 1u);
  EXPECT_EQ(countOf(lines, serverLine('M', "Successfully sent response to user!")), 1u);
  EXPECT_EQ(countOf(lines, serverLine('M', "Closing socket after sendResp " + conn)), 1u);
  EXPECT_EQ(countOf(lines, serverLine('L', "sendMessage(): RequestTIPC Decoded Event Message")), 1u);
  EXPECT_EQ(countOf(lines, serverLine('L', "[Tx] Dumping Packet in hex:")), 1u);  // the request
  EXPECT_EQ(countOf(lines, serverLine('L', "[Rx] Dumping Packet in hex:")), 2u);  // request and answer
}

TEST_F(RequestTipcTest, ServesTheFixedServiceAddressOneAnswerPerConnection) {
  if (!ready()) return;
  serve(answerWith(1));
  MessageType req = eventMessage(30);
  char* buf = nullptr;
  unsigned int len = 0;
  ASSERT_EQ(client.encodeMessage(&buf, &len, &req), 0);
  int fd = socket(AF_TIPC, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_tipc addr = serviceAddress();
  ASSERT_EQ(sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), static_cast<ssize_t>(len));
  free(buf);

  char answer[4096];
  ssize_t n = recv(fd, answer, sizeof(answer), 0);
  ASSERT_GT(n, 0);
  MessageType resp{};
  ASSERT_EQ(client.decodeEventMessage(answer, static_cast<unsigned int>(n), &resp), 0);
  EXPECT_EQ(resp.mEventInfo.eventType, 31);
  EXPECT_TRUE(closedByPeer(fd));  // by the answer
  close(fd);
}

TEST_F(RequestTipcTest, LateAnswerTimesOutAndLeavesTheAnswerRecord) {
  if (!ready()) return;
  Handler answer = answerWith(100);
  serve([this, answer](ClientEvent* ev) {
    hold.wait();
    answer(ev);
  });
  MessageType req = eventMessage(8);
  MessageType resp = eventMessage(55);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.sendMessage(&req, &resp), -1);
  auto waited = std::chrono::steady_clock::now() - start;
  hold.release();

  EXPECT_GE(waited, std::chrono::milliseconds(1900));  // the 2-second limit was used
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(resp.mEventInfo.eventType, 55);
  ASSERT_TRUE(inbox.waitFor(1));  // the request did arrive
  auto lines = log.messages();
  EXPECT_EQ(countStarting(lines, 'E', "waitForResp(): ReqTipc Poll Timeout waitForResp Failed on fd "), 1u);
  EXPECT_EQ(countStarting(lines, 'E', "sendMessage(): RequestTIPC Error occurred while waiting for response.. "), 1u);
}

TEST_F(RequestTipcTest, ConnectionClosedWithoutAnswerFailsAfterTheDecodeFailure) {
  if (!ready()) return;
  // An orderly close: the client reads the end of the stream (0 bytes).
  serve([](ClientEvent* ev) {
    shutdown(ev->getClientSock(), SHUT_RDWR);
    close(ev->getClientSock());
  });
  MessageType req = eventMessage(9);
  MessageType resp = eventMessage(55);
  EXPECT_EQ(client.sendMessage(&req, &resp), -1);
  MessageType zero{};
  EXPECT_EQ(std::memcmp(&resp, &zero, sizeof(resp)), 0);  // cleared before the failed decode

  auto lines = log.messages();
  size_t read = indexOf(lines, serverLine('L', "sendMessage(): RequestTIPC Recieved Response from Server! Printing"));
  ASSERT_LT(read, lines.size());
  // The listener thread logs too, so the client's lines are found in order,
  // not at fixed distances.
  size_t bad = read + 1;
  while (bad < lines.size() && lines[bad].rfind("E [Server] decodeEventMessage(): Bad input param! buffer = ", 0) != 0) {
    ++bad;
  }
  ASSERT_LT(bad, lines.size());
  EXPECT_NE(lines[bad].find(", buffLen = 0, msgPtr = "), std::string::npos);
  size_t failed = bad + 1;
  while (failed < lines.size() && lines[failed] != serverLine('E', "sendMessage(): RequestTIPC Failed to decode message!")) {
    ++failed;
  }
  EXPECT_LT(failed, lines.size());
  EXPECT_EQ(countStarting(lines, 'E', "waitForResp()"), 0u);
}

TEST_F(RequestTipcTest, RequestsThroughOneObjectRunOneAfterAnother) {
  if (!ready()) return;
  Handler answer = answerWith(100);
  serve([this, answer](ClientEvent* ev) {
    if (ev->getInfo()->eventType == 10) hold.wait();  // the first exchange stays open
    answer(ev);
  });
  MessageType req1 = eventMessage(10), resp1{};
  MessageType req2 = eventMessage(20), resp2{};
  int rc1 = -2, rc2 = -2;
  std::thread first([&] { rc1 = client.sendMessage(&req1, &resp1); });
  ASSERT_TRUE(inbox.waitFor(1));
  // The second caller has entered sendMessage while the first exchange is
  // held open by the server.
  std::thread second([&] { rc2 = client.sendMessage(&req2, &resp2); });
  bool entered = waitLogged(log, serverLine('L', "sendMessage(): RequestTIPC ENTER"), 2);
  hold.release();
  first.join();
  second.join();
  ASSERT_TRUE(entered);
  EXPECT_EQ(rc1, 0);
  EXPECT_EQ(rc2, 0);
  EXPECT_EQ(resp1.mEventInfo.eventType, 110);
  EXPECT_EQ(resp2.mEventInfo.eventType, 120);

  auto got = inbox.snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].info.eventType, 10);
  EXPECT_EQ(got[1].info.eventType, 20);
  // The client's socket lines: the second socket opens only after the first closed.
  std::vector<std::string> sockets;
  for (const auto& l : log.messages()) {
    if (l.find("sendMessage():RequestTIPC Opened Fd for req message") != std::string::npos) {
      sockets.push_back("open " + l.substr(l.find("sockopencount")));
    } else if (l.find("sendMessage():RequestTIPC closing tipc socket") != std::string::npos) {
      sockets.push_back("close " + l.substr(l.find("sockopencount")));
    }
  }
  EXPECT_EQ(sockets, (std::vector<std::string>{"open sockopencount 1 @Messenger", "close sockopencount 0 @Messenger",
                                               "open sockopencount 1 @Messenger", "close sockopencount 0 @Messenger"}));
}

TEST_F(RequestTipcTest, SilentConnectionDoesNotDelayAnotherRequest) {
  if (!ready()) return;
  serve(answerWith(100));
  int silent = socket(AF_TIPC, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_tipc addr = serviceAddress();
  // Returns once the listener accepted the connection: it now waits on it.
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  MessageType req = eventMessage(11), resp{};
  EXPECT_EQ(client.sendMessage(&req, &resp), 0);
  EXPECT_EQ(resp.mEventInfo.eventType, 111);

  EXPECT_TRUE(closedByPeer(silent));  // by the listener, at its deadline
  close(silent);
  server.stopThread();  // the line of the last second is written at the latest now
  EXPECT_EQ(unansweredLogged(log.messages()), 1u);
}

// Silent peers (some pushed out when more than 256 wait) and peers that
// connect and close, while several clients make their requests: every one
// is answered although no silent peer's deadline passes; stopThread then
// closes every connection still waiting, at once.
class RequestTipcSilentPeersTest : public RequestTipcTest, public ::testing::WithParamInterface<int> {};

TEST_P(RequestTipcSilentPeersTest, EveryRequestIsAnsweredWhileSilentPeersWait) {
  if (!ready()) return;
  const int silentCount = GetParam();
  server.setRequestWait(kPatientWaitMs);
  serve(answerWith(100));
  std::vector<int> silent;
  for (int i = 0; i < silentCount; ++i) {
    silent.push_back(connectService());
    ASSERT_GE(silent.back(), 0) << "silent peer " << i;
  }
  for (int i = 0; i < 10; ++i) close(connectService());

  constexpr int kClients = 8;
  constexpr int kRequests = 25;
  std::vector<int> answered(kClients, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&answered, c] {
      RequestTIPCMessenger own(false);  // one object serialises its requests
      for (int i = 0; i < kRequests; ++i) {
        // eventType 1 would go to the fallback registration: start at 10.
        MessageType req = eventMessage(c + 10), resp{};
        answered[c] += own.sendMessage(&req, &resp) == 0 && resp.mEventInfo.eventType == c + 110;
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(answered[c], kRequests) << "client " << c;

  int waiting = 0;
  for (int fd : silent) waiting += !closedNow(fd);
  EXPECT_LE(waiting, static_cast<int>(RequestTIPCMessenger::kMaxPendingRequests));
  if (silentCount <= 50) {
    EXPECT_EQ(waiting, silentCount) << "room for all of them";
  }
  server.stopThread();
  for (size_t i = 0; i < silent.size(); ++i) EXPECT_TRUE(closedByPeer(silent[i])) << "silent peer " << i;
  for (int fd : silent) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Counts, RequestTipcSilentPeersTest, ::testing::Values(50, 500));

// A refused bind leaves no registration behind: the next start, on a new
// socket that may well have the same number, is not refused.
TEST_F(RequestTipcTest, FailedBindRemovesTheRegistrationAndALaterStartWorks) {
  if (!ready()) return;
  server.setServiceType(1);  // reserved for the kernel's own services
  EXPECT_EQ(server.listenerInit(&ctx, [](Event*) {}, nullptr), -1);
  EXPECT_EQ(countStarting(log.messages(), 'E', "startThread():RequestTIPC Bind Failed! [13 - Permission denied]"), 1u);
  server.setServiceType(kServiceType);
  serve(answerWith(100));
  MessageType req = eventMessage(3), resp{};
  ASSERT_EQ(client.sendMessage(&req, &resp), 0);
  EXPECT_EQ(resp.mEventInfo.eventType, 103);
}

// Started again after stopThread, the messenger binds a fresh socket; in
// between, a client gets its failure within its limit instead of waiting
// for a connection the stopped listener never accepts.
TEST_F(RequestTipcTest, StoppedListenerFailsClientsInTimeAndStartsAgain) {
  if (!ready()) return;
  serve(answerWith(100));
  MessageType req = eventMessage(4), resp{};
  ASSERT_EQ(client.sendMessage(&req, &resp), 0);
  server.stopThread();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(client.sendMessage(&req, &resp), -1);
  // A bound only a client waiting without limit could miss.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  serve(answerWith(200));
  resp = MessageType{};
  ASSERT_EQ(client.sendMessage(&req, &resp), 0);
  EXPECT_EQ(resp.mEventInfo.eventType, 204);
}

TEST_F(RequestTipcTest, EventType1WithZeroRoutingWordGoesToTheFallbackRegistration) {
  if (!ready()) return;
  serve(answerWith(2000));
  ASSERT_TRUE(server.registerEvent(
      0, &ctx, [this](Event* ev) { answerWith(1000)(static_cast<ClientEvent*>(ev)); }, nullptr));
  struct Case {
    const char* what;
    MessageType req;
    int answer;
  };
  const Case cases[] = {
      {"eventType 1, word 0", requestWithWord(1, 0), 1001},
      {"eventType 1, no attr1007", eventMessage(1), 1001},
      {"eventType 1, word 5", requestWithWord(1, 5), 2001},
      {"eventType 2, word 0", requestWithWord(2, 0), 2002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageType req = c.req, resp{};
    ASSERT_EQ(client.sendMessage(&req, &resp), 0);
    EXPECT_EQ(resp.mEventInfo.eventType, c.answer);
  }
}

TEST_F(RequestTipcTest, FallbackRequestWithoutFallbackRegistrationIsClosedUnanswered) {
  if (!ready()) return;
  serve(answerWith(100));
  MessageType req = eventMessage(1), resp{};
  EXPECT_EQ(client.sendMessage(&req, &resp), -1);
  // The refused event closed the connection; the listener's line follows.
  EXPECT_TRUE(waitLogged(log, serverLine('E', "receiveMessage: Failed to post ReqTIPC event")));
  auto lines = log.messages();
  EXPECT_EQ(countOf(lines, serverLine('E', "receiveMessage: Failed to post ReqTIPC event")), 1u);
  // Closed, not left open: the client did not wait out its limit.
  EXPECT_EQ(countStarting(lines, 'E', "waitForResp(): ReqTipc Poll Timeout"), 0u);
  EXPECT_TRUE(inbox.snapshot().empty());
}

// ---- Scope, lookup domain and what failed --------------------------------

// A node address that no node of this machine's (one-node) cluster has.
constexpr uint32_t kAbsentNode = 0x01001099;

TEST_F(RequestTipcTest, ErrorTextSaysWhatEndedTheExchange) {
  if (!ready()) return;
  Handler answer = answerWith(100);
  serve([this, answer](ClientEvent* ev) {
    int type = ev->getInfo()->eventType;
    if (type == 5) {
      shutdown(ev->getClientSock(), SHUT_RDWR);
      close(ev->getClientSock());
      return;
    }
    if (type == 6) hold.wait();
    answer(ev);
  });
  struct Case {
    const char* what;
    int eventType;
    uint32_t node;
    int result;
    std::string error;
  };
  const Case cases[] = {
      {"answered", 4, 0, 0, ""},
      {"no server on that node", 4, kAbsentNode, -1, "cannot send the request [113 - No route to host]"},
      {"closed without an answer", 5, 0, -1, "the connection was closed without an answer"},
      {"answer too late", 6, 0, -1, "no answer within 2 s"},  // last: the gate stays open after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageType req = eventMessage(c.eventType), resp{};
    std::string error = "left from before";
    EXPECT_EQ(client.sendMessage(&req, &resp, c.node, &error), c.result);
    EXPECT_EQ(error, c.error);
  }
  hold.release();
  // A failed send reached no server: only the other three arrived.
  ASSERT_TRUE(inbox.waitFor(3));
  EXPECT_EQ(inbox.snapshot().size(), 3u);
}

TEST_F(RequestTipcTest, ClusterScopeServerAnswersClientsOfThisNode) {
  if (!ready()) return;
  RequestTIPCMessenger wide(false, TipcScope::Cluster);
  // Destroyed in reverse: the listener stops, then the context finishes the
  // callback still answering through wide (the client may have its answer
  // before sendResp returns), then wide goes.
  Context wideCtx{0};
  struct StopFirst {
    RequestTIPCMessenger& messenger;
    ~StopFirst() { messenger.stopThread(); }
  } stopFirst{wide};
  ASSERT_EQ(wide.listenerInit(
                &wideCtx,
                [&wide](Event* ev) {
                  auto* req = static_cast<ClientEvent*>(ev);
                  MessageType rsp = eventMessage(req->getInfo()->eventType + 1);
                  wide.sendResp(req->getClientSock(), &rsp);
                },
                nullptr),
            0);
  // A client's own scope does not matter; a domain naming another node
  // finds nothing.
  RequestTIPCMessenger nodeClient(true), clusterClient(true, TipcScope::Cluster);
  for (RequestTIPCMessenger* c : {&nodeClient, &clusterClient}) {
    MessageType req = eventMessage(40), resp{};
    ASSERT_EQ(c->sendMessage(&req, &resp), 0);
    EXPECT_EQ(resp.mEventInfo.eventType, 41);
    std::string error;
    EXPECT_EQ(c->sendMessage(&req, &resp, kAbsentNode, &error), -1);
    EXPECT_EQ(error, "cannot send the request [113 - No route to host]");
  }
}

}  // namespace
