// The Unix-domain request channel on real sockets: requests through a real
// listener answered from a Context, integer answers, clients that misbehave
// (silent, garbage, gone mid-request, never answered), many clients at once,
// a context that refuses requests, and a process out of descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "EventProbe.h"
#include "StdoutLog.h"
#include "TempDir.h"
#include "vexa/MessageEvents.h"
#include "vexa/UnixMessenger.h"

using namespace Vexa;
using VexaTest::StdoutLog;
using VexaTest::TempDir;
using VexaTest::WorkerHold;

namespace {

int openFds() {
  int count = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
  closedir(d);
  return count - 1;  // the directory's own descriptor
}

sockaddr_un unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof(a.sun_path) - 1);
  return a;
}

// A client socket connected to path, or -1.
int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = unixAddr(path);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Everything fd receives until the peer closes (at most 10 s); "<timeout>"
// when the peer keeps it open.
std::string readToEnd(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "<timeout>";
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Connects, sends bytes, and returns what comes back before the close.
std::string ask(const std::string& path, const std::string& bytes) {
  int fd = connectTo(path);
  if (fd < 0) return "<no connection>";
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return "<send failed>";
  }
  std::string got = readToEnd(fd);
  close(fd);
  return got;
}

// A Unix messenger whose connections may wait longer for their request.
class PatientUnixMessenger : public UnixMessenger {
 public:
  using UnixMessenger::UnixMessenger;
  // Takes effect at the next listenerInit.
  void setRequestWait(int ms) { mRequestWaitMs = ms; }
};

// A wait for the request longer than any test runs: a request answered
// while such silent peers wait was not held behind any of their deadlines.
constexpr int kPatientWaitMs = 600000;

// True when the peer of fd has closed it by now (no wait).
bool closedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A server on a fresh path whose callback runs on its own Context, records
// each request text and answers through the handler given to start().
class UnixServerTest : public ::testing::Test {
 protected:
  using Handler = std::function<void(UnixMessenger&, ULPrioEvent&)>;

  explicit UnixServerTest(unsigned int queueLimit = 0) : mCtx(queueLimit) {}

  void start(Handler handler) {
    mHandler = std::move(handler);
    ASSERT_EQ(mServer.listenerInit(&mCtx, [this](Event* ev) { onRequest(ev); }, nullptr), 0);
  }

  void onRequest(Event* ev) {
    auto* req = static_cast<ULPrioEvent*>(ev);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mTexts.push_back(req->getULPrioInfo().text);
      mThreads.insert(std::this_thread::get_id());
    }
    mTextsChanged.notify_all();
    mHandler(mServer, *req);
  }

  // Answers with the decimal value of the request text.
  static void answerInt(UnixMessenger& m, ULPrioEvent& req) {
    int fd = req.getClientSock();
    if (m.sendRespInt(fd, std::atoi(req.getULPrioInfo().text)) != 0) close(fd);
  }

  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTexts;
  }

  // The request texts once there are at least n of them, or after 10 s
  // those there are.
  std::vector<std::string> textsOnceThereAre(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    mTextsChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mTexts.size() >= n; });
    return mTexts;
  }

  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mThreads;
  }

  // Returns once every callback queued so far has run; the context's thread.
  std::thread::id drain() {
    std::promise<std::thread::id> done;
    auto* ev = new Event(1, 0);
    ev->setCallbackFn([&done](Event*) { done.set_value(std::this_thread::get_id()); });
    EXPECT_TRUE(mCtx.queueEvent(ev));
    return done.get_future().get();
  }

  TempDir mDir;
  std::string mPath = mDir.file("req.sock");
  Handler mHandler;
  std::mutex mMutex;  // guards mTexts and mThreads
  std::condition_variable mTextsChanged;  // a request text was added
  std::vector<std::string> mTexts;
  std::set<std::thread::id> mThreads;  // where the callback ran
  // Last, so that they stop before what their callbacks use goes away.
  Context mCtx;
  PatientUnixMessenger mServer{mPath};
};

TEST(UnixMessengerPathTest, LongestPathFitsAndOneMoreThrows) {
  EXPECT_NO_THROW(UnixMessenger(std::string(107, 'p')));
  try {
    UnixMessenger m(std::string(108, 'p'));
    FAIL() << "a path of 108 characters was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "truncation occurred!");
  }
}

TEST_F(UnixServerTest, SendMessageIsAnsweredBySendRespFromTheContext) {
  start([](UnixMessenger& m, ULPrioEvent& req) {
    MessageType answer{};
    answer.mEventInfo.eventType = 42;
    answer.mEventInfo.attr1009 = 7;
    answer.mEventInfo.mask = 0x201;
    ASSERT_EQ(m.sendResp(req.getClientSock(), &answer), 0);
  });
  UnixMessenger client(mPath);
  for (int i = 0; i < 3; ++i) {
    MessageType req{};
    req.mEventInfo.eventType = 5;
    MessageType resp{};
    resp.mEventInfo.attr1010 = 99;  // cleared when the answer is decoded
    ASSERT_EQ(client.sendMessage(&req, &resp, 2000), 0);
    EXPECT_EQ(resp.mType, 1);
    EXPECT_EQ(resp.mInfoMask, INFO_EVENT);
    EXPECT_EQ(resp.mEventInfo.mask, 0x40201u);
    EXPECT_EQ(resp.mEventInfo.eventType, 42);
    EXPECT_EQ(resp.mEventInfo.attr1009, 7);
    EXPECT_EQ(resp.mEventInfo.attr1010, 0);
  }
  // The request is binary: its text stops at the first NUL of the encoding.
  EXPECT_EQ(texts(), std::vector<std::string>(3, "\x08"));
  EXPECT_EQ(threads(), std::set<std::thread::id>{drain()}) << "the callback runs on the context";
}

TEST_F(UnixServerTest, RequestTextIsCutAt255CharactersAndTheFirstNul) {
  start([](UnixMessenger& m, ULPrioEvent& req) { answerInt(m, req); });
  struct {
    std::string sent;
    std::string text;
  } cases[] = {
      {"12", "12"},
      {std::string(300, '3'), std::string(255, '3')},
      {std::string("45\0xyz", 6), "45"},
      {std::string(5000, '6'), std::string(255, '6')},  // read only up to 2048 bytes
  };
  for (const auto& c : cases) {
    int fd = connectTo(mPath);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    readToEnd(fd);
    close(fd);
  }
  // A raw request from the client side, which waits for no answer, and an
  // asked one: the listener serves them as each becomes readable, so in
  // either order.
  UnixMessenger client(mPath);
  char raw[] = "raw text";
  EXPECT_EQ(client.sendRawMessage(raw, 8), 0);
  EXPECT_EQ(ask(mPath, "7"), std::string("7\0\0\0", 4));
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.text);
  const size_t all = want.size() + 2;
  std::vector<std::string> got = textsOnceThereAre(all);
  ASSERT_EQ(got.size(), all);
  std::sort(got.end() - 2, got.end());
  want.push_back("7");
  want.push_back("raw text");
  EXPECT_EQ(got, want);
}

TEST_F(UnixServerTest, SendRespIntPutsExactlyFourBytesOnTheWire) {
  start([](UnixMessenger& m, ULPrioEvent& req) { answerInt(m, req); });
  struct {
    const char* value;
    std::string wire;
  } cases[] = {
      {"7", std::string("7\0\0\0", 4)},
      {"0", std::string("0\0\0\0", 4)},
      {"-1", std::string("-1\0\0", 4)},
      {"1234", "1234"},
      {"12345", "1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(mPath, c.value), c.wire) << c.value;
}

TEST_F(UnixServerTest, ReceiveUnixMsgOnAClosedConnectionFailsButHandsOutTheBuffer) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(send(pair[1], "abc", 3, 0), 3);
  close(pair[1]);
  char* buf = nullptr;
  unsigned int len = 99;
  EXPECT_EQ(mServer.receiveUnixMsg(pair[0], &buf, &len), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, 3u);
  EXPECT_STREQ(buf, "abc");
  free(buf);
  buf = nullptr;
  EXPECT_EQ(mServer.receiveUnixMsg(pair[0], &buf, &len), -1);
  EXPECT_NE(buf, nullptr);
  EXPECT_EQ(len, 0u);
  free(buf);
  close(pair[0]);
}

TEST(UnixMessengerClientTest, BadArgumentsAndNoServerFail) {
  TempDir dir;
  UnixMessenger client(dir.file("nobody.sock"));
  MessageType req{};
  MessageType resp{};
  int before = openFds();
  EXPECT_EQ(client.sendMessage(&req, &resp, -1), -1);
  EXPECT_EQ(client.sendMessage(&req, nullptr, 100), -1);
  EXPECT_EQ(client.sendMessage(nullptr, &resp, 100), -1);
  EXPECT_EQ(client.sendMessage(&req, &resp, 100), -1);
  char raw[] = "x";
  EXPECT_EQ(client.sendRawMessage(raw, 1), -1);
  EXPECT_EQ(client.sendRawMessage(nullptr, 1), -1);
  EXPECT_EQ(openFds(), before);
}

// A server that accepts nothing and answers nothing: the client polls four
// times and logs each empty poll.
TEST(UnixMessengerClientTest, ServerThatNeverAnswersCostsFourPolls) {
  TempDir dir;
  std::string path = dir.file("mute.sock");
  int lsn = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = unixAddr(path);
  ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(lsn, 4), 0);
  UnixMessenger client(path);
  StdoutLog log;
  MessageType req{};
  MessageType resp{};
  resp.mEventInfo.eventType = 3;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(client.sendMessage(&req, &resp, 50), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  EXPECT_EQ(resp.mEventInfo.eventType, 3) << "no answer, so the record is untouched";
  const std::string invalid = "E waitForResp(): Invalid event was received in socket - 0 @UnixMessenger";
  EXPECT_THAT(log.messages(), ::testing::Contains(invalid).Times(4));
  close(lsn);
}

TEST(UnixMessengerStartTest, BindFailureIsLoggedAndListenerInitFails) {
  TempDir dir;
  UnixMessenger server(dir.file("no-such-dir/req.sock"));
  Context ctx(0);
  StdoutLog log;
  EXPECT_EQ(server.listenerInit(&ctx, [](Event*) {}, nullptr), -1);
  EXPECT_THAT(log.messages(),
              ::testing::IsSupersetOf({"E [Server] startThread(): Could not bind to " + dir.file("no-such-dir/req.sock") +
                                           "! [2 - No such file or directory] @Messenger",
                                       std::string("E [Server] listenerInit(): No listener thread is running! @Messenger")}));
}

// Connections that bring no request are closed without an event, and the
// clients behind them are served: one that closes at once, one that stays
// silent (the listener gives up on it), one that sends garbage, and one that
// goes away before its answer.
TEST_F(UnixServerTest, BadPeersDoNotStopTheOthers) {
  start([](UnixMessenger& m, ULPrioEvent& req) { answerInt(m, req); });
  int closer = connectTo(mPath);
  ASSERT_GE(closer, 0);
  close(closer);
  int silent = connectTo(mPath);
  ASSERT_GE(silent, 0);
  std::string garbage(3000, '\xff');
  garbage[10] = '\0';
  EXPECT_EQ(ask(mPath, garbage), std::string("0\0\0\0", 4));
  int leaver = connectTo(mPath);
  ASSERT_GE(leaver, 0);
  ASSERT_EQ(send(leaver, "9", 1, 0), 1);
  close(leaver);

  EXPECT_EQ(ask(mPath, "31"), std::string("31\0\0", 2 + 2));
  // The silent client's connection was closed by the listener.
  EXPECT_EQ(readToEnd(silent), "");
  close(silent);
  drain();
  std::vector<std::string> got = texts();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::string(10, '\xff'));
  EXPECT_EQ(got[1], "9");
  EXPECT_EQ(got[2], "31");
}

// The silent client is accepted first; a client with the usual answer limit
// behind it is still answered.
TEST_F(UnixServerTest, SilentClientIsDroppedBeforeTheNextClientGivesUp) {
  start([](UnixMessenger& m, ULPrioEvent& req) {
    MessageType answer{};
    answer.mEventInfo.eventType = 8;
    ASSERT_EQ(m.sendResp(req.getClientSock(), &answer), 0);
  });
  int silent = connectTo(mPath);
  ASSERT_GE(silent, 0);
  UnixMessenger client(mPath);
  MessageType req{};
  MessageType resp{};
  EXPECT_EQ(client.sendMessage(&req, &resp, 500), 0);
  EXPECT_EQ(resp.mEventInfo.eventType, 8);
  close(silent);
}

TEST_F(UnixServerTest, ManyClientsAtOnceAreEachAnsweredOnce) {
  std::atomic<int> next{0};
  start([&next](UnixMessenger& m, ULPrioEvent& req) {
    MessageType answer{};
    answer.mEventInfo.eventType = next++;
    ASSERT_EQ(m.sendResp(req.getClientSock(), &answer), 0);
  });
  constexpr int kClients = 64;
  constexpr int kRequests = 200;
  int before = openFds();
  std::vector<std::vector<int>> answers(kClients);
  std::vector<int> failures(kClients, 0);
  std::vector<std::thread> clients;
  UnixMessenger client(mPath);  // one object shared by every thread
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        MessageType req{};
        MessageType resp{};
        if (client.sendMessage(&req, &resp, 5000) == 0) {
          answers[c].push_back(resp.mEventInfo.eventType);
        } else {
          ++failures[c];
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  drain();
  std::set<int> distinct;
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(failures[c], 0) << "client " << c;
    distinct.insert(answers[c].begin(), answers[c].end());
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kClients * kRequests)) << "each answer reached one client";
  EXPECT_EQ(texts().size(), static_cast<size_t>(kClients * kRequests));
  EXPECT_EQ(openFds(), before);
}

// The library's client speaks what the listener reads: a text request, and
// either kind of answer back.
TEST_F(UnixServerTest, SendTextRequestReturnsEitherKindOfAnswer) {
  start([](UnixMessenger& m, ULPrioEvent& req) {
    std::string text = req.getULPrioInfo().text;
    int fd = req.getClientSock();
    if (text == "message") {
      MessageType answer{};
      answer.mEventInfo.eventType = 42;
      answer.mEventInfo.attr1009 = 7;
      answer.mEventInfo.mask = 0x201;
      ASSERT_EQ(m.sendResp(fd, &answer), 0);
    } else if (text == "close") {
      close(fd);
    } else {
      answerInt(m, req);
    }
  });
  UnixMessenger client(mPath);
  UnixAnswer answer;
  std::string error;
  ASSERT_EQ(client.sendTextRequest("message", &answer, 2000, &error), 0) << error;
  EXPECT_EQ(answer.kind, UnixAnswer::Kind::kMessage);
  EXPECT_EQ(answer.message.mInfoMask, INFO_EVENT);
  EXPECT_EQ(answer.message.mEventInfo.eventType, 42);
  EXPECT_EQ(answer.message.mEventInfo.attr1009, 7);

  struct {
    std::string text;
    int number;
  } numbers[] = {{"7", 7}, {"0", 0}, {"-1", -1}, {"1234", 1234}, {"12345", 1234}};
  for (const auto& c : numbers) {
    answer = UnixAnswer{};
    ASSERT_EQ(client.sendTextRequest(c.text, &answer, 2000, &error), 0) << c.text << ": " << error;
    EXPECT_EQ(answer.kind, UnixAnswer::Kind::kNumber) << c.text;
    EXPECT_EQ(answer.number, c.number) << c.text;
  }
  // The longest text travels whole; one byte more is refused before any
  // connection is made.
  std::string longest = "5" + std::string(UnixMessenger::kMaxTextRequest - 1, ' ');
  ASSERT_EQ(client.sendTextRequest(longest, &answer, 2000, &error), 0) << error;
  EXPECT_EQ(answer.number, 5);
  EXPECT_EQ(client.sendTextRequest(longest + "5", &answer, 2000, &error), -1);
  EXPECT_EQ(error, "request longer than 255 bytes");
  EXPECT_EQ(client.sendTextRequest("", &answer, 2000, &error), -1);
  EXPECT_EQ(error, "empty request");

  answer.number = 99;
  EXPECT_EQ(client.sendTextRequest("close", &answer, 2000, &error), -1);
  EXPECT_EQ(error, "closed without an answer");
  EXPECT_EQ(answer.number, 99) << "no answer, so the record is untouched";
  EXPECT_EQ(client.sendTextRequest("close", &answer, 2000, nullptr), -1) << "the error text is optional";

  drain();
  std::vector<std::string> got = texts();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0], "message");
  EXPECT_EQ(got[6], longest);
}

// A number is not an encoded message: sendMessage reports it as a failure
// instead of an empty record.
TEST_F(UnixServerTest, SendMessageFailsOnANumberAnswer) {
  start([](UnixMessenger& m, ULPrioEvent& req) { ASSERT_EQ(m.sendRespInt(req.getClientSock(), 7), 0); });
  UnixMessenger client(mPath);
  StdoutLog log;
  MessageType req{};
  MessageType resp{};
  resp.mEventInfo.eventType = 3;
  EXPECT_EQ(client.sendMessage(&req, &resp, 2000), -1);
  EXPECT_EQ(resp.mEventInfo.eventType, 3) << "the record is untouched";
  EXPECT_THAT(log.messages(),
              ::testing::Contains("E sendMessage(): The answer is a number, not an encoded message @UnixMessenger"));
}

// A callback that holds the connection without answering: the client gives
// up at its limit, and says so.
TEST_F(UnixServerTest, SendTextRequestGivesUpWhenNoAnswerComes) {
  std::promise<int> held;
  start([&held](UnixMessenger&, ULPrioEvent& req) { held.set_value(req.getClientSock()); });
  UnixMessenger client(mPath);
  UnixAnswer answer;
  std::string error;
  EXPECT_EQ(client.sendTextRequest("hold", &answer, 200, &error), -1);
  EXPECT_EQ(error, "no answer within 200 ms");
  close(held.get_future().get());
}

TEST(UnixMessengerClientTest, SendTextRequestSaysWhyItCouldNotConnect) {
  TempDir dir;
  // A socket file with nobody listening on it.
  std::string deaf = dir.file("deaf.sock");
  int bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = unixAddr(deaf);
  ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("nobody.sock"), "connect: No such file or directory"},
      {deaf, "connect: Connection refused"},
  };
  int before = openFds();
  for (const auto& c : cases) {
    UnixMessenger client(c.path);
    UnixAnswer answer;
    std::string error;
    EXPECT_EQ(client.sendTextRequest("links", &answer, 1000, &error), -1) << c.path;
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(openFds(), before);
  close(bound);
}

// A listener that accepts nothing and whose backlog is full: every client
// call returns its failure once its limit has passed, instead of waiting in
// connect for as long as the listener likes.
TEST(UnixMessengerClientTest, ClientsAgainstAFullBacklogFailWithinTheirLimit) {
  TempDir dir;
  std::string path = dir.file("full.sock");
  int lsn = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = unixAddr(path);
  ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(lsn, 1), 0);
  std::vector<int> fillers;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  UnixMessenger client(path);
  using Clock = std::chrono::steady_clock;
  // Bounds that only a client waiting without limit could miss.
  constexpr auto kSlack = std::chrono::seconds(5);

  UnixAnswer answer;
  std::string error;
  auto begin = Clock::now();
  EXPECT_EQ(client.sendTextRequest("links", &answer, 300, &error), -1);
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(300) + kSlack);
  EXPECT_EQ(error, "connect: no room in the listener's backlog within 300 ms");

  MessageType req{};
  MessageType resp{};
  begin = Clock::now();
  EXPECT_EQ(client.sendMessage(&req, &resp, 50), -1);
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(200) + kSlack);

  char raw[] = "raw";
  begin = Clock::now();
  EXPECT_EQ(client.sendRawMessage(raw, 3), -1);
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(UnixMessenger::kRawSendWaitMs) + kSlack);
  for (int fd : fillers) close(fd);
  close(lsn);
}

// Silent peers (some pushed out when more than 256 wait), a garbage peer, a
// half-closed one and peers that connect and close, while 64 clients make
// 200 requests each: every request is answered, although no silent peer's
// deadline passes during the test; stopThread then closes every connection
// still waiting, and no descriptor stays behind.
class UnixSilentPeersTest : public UnixServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnixSilentPeersTest, EveryRequestIsAnsweredWhileSilentPeersWait) {
  const int silentCount = GetParam();
  int before = openFds();
  mServer.setRequestWait(kPatientWaitMs);
  std::atomic<int> next{0};
  start([&next](UnixMessenger& m, ULPrioEvent& req) {
    MessageType answer{};
    answer.mEventInfo.eventType = next++;
    ASSERT_EQ(m.sendResp(req.getClientSock(), &answer), 0);
  });
  std::vector<int> silent;
  for (int i = 0; i < silentCount; ++i) {
    silent.push_back(connectTo(mPath));
    ASSERT_GE(silent.back(), 0) << "silent peer " << i;
  }
  int garbage = connectTo(mPath);
  ASSERT_GE(garbage, 0);
  std::string junk(3000, '\xff');
  ASSERT_EQ(send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  int halfClosed = connectTo(mPath);
  ASSERT_GE(halfClosed, 0);
  ASSERT_EQ(shutdown(halfClosed, SHUT_WR), 0);
  for (int i = 0; i < 10; ++i) close(connectTo(mPath));

  constexpr int kClients = 64;
  constexpr int kRequests = 200;
  std::vector<int> answered(kClients, 0);
  std::vector<std::thread> clients;
  UnixMessenger client(mPath);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequests; ++i) {
        MessageType req{};
        MessageType resp{};
        answered[c] += client.sendMessage(&req, &resp, 5000) == 0;
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(answered[c], kRequests) << "client " << c;
  EXPECT_NE(readToEnd(garbage), "") << "the garbage was a request, and answered";
  EXPECT_EQ(readToEnd(halfClosed), "") << "closed without a request";
  drain();
  EXPECT_EQ(texts().size(), static_cast<size_t>(kClients * kRequests + 1));

  // At most the newest 256 silent peers are still waiting.
  int waiting = 0;
  for (int fd : silent) waiting += !closedNow(fd);
  EXPECT_LE(waiting, static_cast<int>(UnixMessenger::kMaxPendingRequests));
  if (silentCount <= 50) {
    EXPECT_EQ(waiting, silentCount) << "room for all of them";
  }
  mServer.stopThread();
  for (size_t i = 0; i < silent.size(); ++i) EXPECT_EQ(readToEnd(silent[i]), "") << "silent peer " << i;
  for (int fd : silent) close(fd);
  close(garbage);
  close(halfClosed);
  mServer.closeSocket();
  EXPECT_EQ(openFds(), before);
}

INSTANTIATE_TEST_SUITE_P(Counts, UnixSilentPeersTest, ::testing::Values(50, 500));

// One connection more than may wait pushes the oldest out, with one line;
// stopThread returns at once (no deadline waited out) and closes the rest.
TEST_F(UnixServerTest, TheOldestWaitingConnectionMakesRoomAndStopClosesTheRest) {
  mServer.setRequestWait(kPatientWaitMs);
  start([](UnixMessenger& m, ULPrioEvent& req) { answerInt(m, req); });
  StdoutLog log;
  std::vector<int> silent;
  for (size_t i = 0; i <= UnixMessenger::kMaxPendingRequests; ++i) {
    silent.push_back(connectTo(mPath));
    ASSERT_GE(silent.back(), 0);
  }
  EXPECT_EQ(readToEnd(silent[0]), "") << "the oldest was closed to make room";
  EXPECT_EQ(ask(mPath, "4"), std::string("4\0\0\0", 4)) << "and a new client is still served";
  // The new client's connection may wait too (its request not there yet at
  // accept), pushing out silent[1]; every younger one is still waiting.
  for (size_t i = 2; i < silent.size(); ++i) EXPECT_FALSE(closedNow(silent[i])) << "silent peer " << i;
  mServer.stopThread();
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_EQ(readToEnd(silent[i]), "") << "silent peer " << i;
  for (int fd : silent) close(fd);
  EXPECT_THAT(log.messages(),
              ::testing::Contains("E [Server] receiveMessage(): 256 connections were waiting for their request: "
                                  "closed the oldest, 1 since the last report @Messenger"));
}

// A stopped listener still listens but accepts nothing: clients get their
// failure at their limit, first waiting for an answer, then, once the
// backlog is full, at connect.
TEST_F(UnixServerTest, ClientsOfAStoppedListenerFailWithinTheirLimit) {
  start([](UnixMessenger& m, ULPrioEvent& req) { answerInt(m, req); });
  mServer.stopThread();
  UnixMessenger client(mPath);
  std::string error;
  for (int i = 0; i < 30; ++i) {
    UnixAnswer answer;
    ASSERT_EQ(client.sendTextRequest("1", &answer, 50, &error), -1);
    EXPECT_THAT(error, ::testing::AnyOf("no answer within 50 ms", "connect: no room in the listener's backlog within 50 ms"));
  }
  EXPECT_EQ(error, "connect: no room in the listener's backlog within 50 ms");
}

// Started again after stopThread, the messenger serves on a fresh socket
// and registration; the first ones do not stay behind.
TEST_F(UnixServerTest, ListenerStartsAgainAfterStopWithoutLeaking) {
  EventCallback cb = [this](Event* ev) { onRequest(ev); };
  mHandler = [](UnixMessenger& m, ULPrioEvent& req) { answerInt(m, req); };
  ASSERT_EQ(mServer.listenerInit(&mCtx, cb, nullptr), 0);
  EXPECT_EQ(ask(mPath, "1"), std::string("1\0\0\0", 4));
  int running = openFds();
  for (int round = 2; round <= 4; ++round) {
    mServer.stopThread();
    ASSERT_EQ(mServer.listenerInit(&mCtx, cb, nullptr), 0) << "round " << round;
    std::string text = std::to_string(round);
    EXPECT_EQ(ask(mPath, text), text + std::string(3, '\0'));
    EXPECT_EQ(openFds(), running) << "round " << round;
  }
}

class UnixTinyQueueTest : public UnixServerTest {
 protected:
  UnixTinyQueueTest() : UnixServerTest(1) {}
};

// With the context's worker held and room for one event, the first request
// waits in the queue and every later one is refused: its connection is
// closed at once, and no descriptor stays behind.
TEST_F(UnixTinyQueueTest, RefusedRequestsAreClosed) {
  start([](UnixMessenger& m, ULPrioEvent& req) { answerInt(m, req); });
  int before = openFds();
  // The hold outlives the worker's wake-up: the first answer comes after it.
  WorkerHold hold(mCtx);
  ASSERT_TRUE(hold.held());
  int queued = connectTo(mPath);
  ASSERT_GE(queued, 0);
  ASSERT_EQ(send(queued, "1", 1, 0), 1);
  std::future<std::string> first = std::async(std::launch::async, [queued] {
    std::string got = readToEnd(queued);
    close(queued);
    return got;
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ask(mPath, "2"), "") << "request " << i;
  hold.release();
  EXPECT_EQ(first.get(), std::string("1\0\0\0", 4));
  drain();
  EXPECT_EQ(texts(), std::vector<std::string>{"1"});
  EXPECT_EQ(openFds(), before);
}

// Lowers the descriptor limit and fills every free slot, until release().
class FdExhaustion {
 public:
  FdExhaustion() {
    getrlimit(RLIMIT_NOFILE, &mSaved);
    rlimit low = mSaved;
    low.rlim_cur = static_cast<rlim_t>(openFds() + 16);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0;) mFds.push_back(fd);
  }
  ~FdExhaustion() { release(); }
  void release() {
    for (int fd : mFds) close(fd);
    mFds.clear();
    setrlimit(RLIMIT_NOFILE, &mSaved);
  }

 private:
  rlimit mSaved{};
  std::vector<int> mFds;
};

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// While the process has no descriptor to spare, the listener cannot accept
// the waiting client; it must neither spin on the readable socket nor give
// up, and serves the client once descriptors are free again.
TEST_F(UnixServerTest, OutOfDescriptorsTheListenerBacksOffAndRecovers) {
  start([](UnixMessenger& m, ULPrioEvent& req) { answerInt(m, req); });
  // The client's socket is made first; connecting needs no new descriptor.
  int waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_un a = unixAddr(mPath);
  FdExhaustion full;
  ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(send(waiting, "5", 1, 0), 1);
  double cpuBefore = cpuSeconds();
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2000), 0) << "answered although no descriptor was free";
  EXPECT_LT(cpuSeconds() - cpuBefore, 0.5) << "the listener spun while accept failed";
  full.release();
  EXPECT_EQ(readToEnd(waiting), std::string("5\0\0\0", 4));
  close(waiting);
}

}  // namespace
