// Netlink request socket: opening, parameter checks, attribute building, the
// acknowledgement walk over malformed chunks, and requests to the real kernel
// (route protocol; no namespace needed: nothing is changed).
#include "vexa/Netlink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FreeStdin.h"
#include "StdoutLog.h"

namespace {

using Vexa::Netlink;
using VexaTest::StdoutLog;
using Lines = std::vector<std::string>;

// Exposes the socket and the acknowledgement walk.
class TestNetlink : public Netlink {
 public:
  using Netlink::mSock;
  using Netlink::Netlink;
  using Netlink::parseAck;
};

// A bare request of type with flags, 16 bytes.
nlmsghdr request(uint16_t type, uint16_t flags) {
  nlmsghdr h{};
  h.nlmsg_len = sizeof(h);
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  return h;
}

// Appends a netlink message of type with total length len (payload: error
// code first, when there is room, then zeros) and its padding.
void appendMsg(std::vector<char>* chunk, uint16_t type, uint32_t len, int32_t code = 0) {
  std::vector<char> msg((len + 3u) & ~3u, 0);
  nlmsghdr h{};
  h.nlmsg_len = len;
  h.nlmsg_type = type;
  std::memcpy(msg.data(), &h, std::min<size_t>(sizeof(h), msg.size()));
  if (msg.size() >= sizeof(h) + sizeof(code)) std::memcpy(msg.data() + sizeof(h), &code, sizeof(code));
  chunk->insert(chunk->end(), msg.begin(), msg.end());
}

TEST(NetlinkTest, OpensCloseOnExecSocket) {
  TestNetlink nl(NETLINK_ROUTE);
  ASSERT_GE(nl.mSock, 1);
  EXPECT_NE(fcntl(nl.mSock, F_GETFD) & FD_CLOEXEC, 0);
  sockaddr_nl local{};
  socklen_t len = sizeof(local);
  ASSERT_EQ(getsockname(nl.mSock, reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(local.nl_family, AF_NETLINK);
  EXPECT_NE(local.nl_pid, 0u);  // bound: the kernel assigned a port id
  EXPECT_EQ(local.nl_groups, 0u);
}

TEST(NetlinkTest, FailedOpenLeavesObjectUsableButEveryCallFails) {
  StdoutLog log;
  TestNetlink nl(9999);
  EXPECT_EQ(nl.mSock, -1);

  nlmsghdr h = request(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK);
  char buf[64];
  unsigned int len = 7;
  int err = 5;
  EXPECT_EQ(nl.sendMsg(&h), -1);
  EXPECT_EQ(nl.recvMsg(buf, sizeof(buf), &len), -1);
  EXPECT_EQ(len, 7u);
  EXPECT_EQ(nl.recvAck(&err), -1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(nl.transact(&h, &err), -1);
  const std::string noSock = "E Invalid NL socket @Netlink";
  EXPECT_EQ(log.messages(),
            (Lines{"E socket (proto 9999): Protocol not supported @Netlink", noSock, noSock, noSock, noSock}));
}

TEST(NetlinkTest, InvalidParametersAreRefused) {
  StdoutLog log;
  TestNetlink nl(NETLINK_ROUTE);
  char buf[64];
  unsigned int len = 0;
  EXPECT_EQ(nl.sendMsg(nullptr), -1);
  EXPECT_EQ(nl.transact(nullptr, nullptr), -1);
  EXPECT_EQ(nl.recvMsg(nullptr, sizeof(buf), &len), -1);
  EXPECT_EQ(nl.recvMsg(buf, 0, &len), -1);
  EXPECT_EQ(nl.recvMsg(buf, sizeof(buf), nullptr), -1);
  EXPECT_EQ(log.messages(), Lines(5, "E Invalid parameters @Netlink"));
}

TEST(NetlinkTest, AttrPutAppendsAlignedAttributes) {
  struct Case {
    const char* name;
    uint32_t startLen;
    int len;
    bool withData;
    uint32_t wantLen;    // message length afterwards
    uint32_t wantStart;  // where the attribute starts (when appended)
  };
  const Case cases[] = {
      {"empty payload", 16, 0, true, 20, 16},
      {"empty payload, no data", 16, 0, false, 20, 16},
      {"five bytes grow by twelve", 16, 5, true, 28, 16},
      {"four bytes", 20, 4, true, 28, 20},
      {"unaligned start", 18, 3, true, 28, 20},
      {"negative length", 16, -1, true, 16, 0},
      {"data missing", 16, 5, false, 16, 0},
      {"length beyond the 16-bit field", 16, 0xFFFC, true, 16, 0},
  };
  Netlink nl(NETLINK_ROUTE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(4) unsigned char buf[128];
    std::memset(buf, 0xAA, sizeof(buf));
    auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
    nlh->nlmsg_len = c.startLen;
    unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    nl.attrPut(nlh, 0x1234, c.len, c.withData ? data : nullptr);
    ASSERT_EQ(nlh->nlmsg_len, c.wantLen);
    if (c.wantLen == c.startLen) {
      EXPECT_EQ(buf[16], 0xAA);  // nothing written
      continue;
    }
    uint16_t attrLen, attrType;
    std::memcpy(&attrLen, buf + c.wantStart, 2);
    std::memcpy(&attrType, buf + c.wantStart + 2, 2);
    EXPECT_EQ(attrLen, c.len + 4);
    EXPECT_EQ(attrType, 0x1234);
    EXPECT_EQ(std::memcmp(buf + c.wantStart + 4, data, c.len), 0);
  }
  nl.attrPut(nullptr, 1, 0, nullptr);  // no message: nothing to write, no crash
}

TEST(NetlinkTest, AckWalkOverMalformedAndValidChunks) {
  struct Case {
    const char* name;
    std::vector<char> chunk;
    int want;
    int wantErr;
    Lines lines;  // the lines logged
  };
  auto chunk = [](std::initializer_list<std::tuple<uint16_t, uint32_t, int32_t>> msgs) {
    std::vector<char> c;
    for (const auto& [type, len, code] : msgs) appendMsg(&c, type, len, code);
    return c;
  };
  std::vector<Case> cases = {
      {"empty chunk", {}, 0, 0, {}},
      {"shorter than a header", std::vector<char>(15, 0), 0, 0, {}},
      {"positive ack", chunk({{NLMSG_ERROR, 36, 0}}), 0, 0, {"V NL ack success @Netlink"}},
      {"kernel error", chunk({{NLMSG_ERROR, 36, -17}}), -1, -17, {"E NL ack error -17 @Netlink"}},
      {"error too short for nlmsgerr", chunk({{NLMSG_ERROR, 20, -17}}), -1, 0, {"E Invalid NL ack @Netlink"}},
      {"error one byte short", chunk({{NLMSG_ERROR, 35, -17}}), -1, 0, {"E Invalid NL ack @Netlink"}},
      {"only other types", chunk({{NLMSG_NOOP, 16, 0}, {RTM_NEWLINK, 24, 0}}), 0, 0, {}},
      {"done", chunk({{NLMSG_DONE, 20, 0}, {NLMSG_ERROR, 36, -1}}), 0, 0, {}},
      {"error after other types",
       chunk({{NLMSG_NOOP, 17, 0}, {NLMSG_ERROR, 36, -22}}),
       -1,
       -22,
       {"E NL ack error -22 @Netlink"}},
      {"length below the header", chunk({{NLMSG_ERROR, 12, -1}}), 0, 0, {}},
  };
  // An acknowledgement whose length runs past the bytes that arrived.
  std::vector<char> cut = chunk({{NLMSG_ERROR, 36, -1}});
  cut.resize(30);
  cases.push_back({"error cut short", cut, 0, 0, {}});
  std::vector<char> longer = chunk({{NLMSG_NOOP, 16, 0}});
  std::vector<char> bigLen = chunk({{NLMSG_ERROR, 36, -1}});
  uint32_t huge = 0xFFFFFFF0u;
  std::memcpy(bigLen.data(), &huge, sizeof(huge));
  longer.insert(longer.end(), bigLen.begin(), bigLen.end());
  cases.push_back({"huge length after a message", longer, 0, 0, {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutLog log;
    // An exact-size copy: a read past the end is caught by the address sanitizer.
    std::unique_ptr<char[]> exact(new char[c.chunk.size()]);
    if (!c.chunk.empty()) std::memcpy(exact.get(), c.chunk.data(), c.chunk.size());
    int err = 0;
    EXPECT_EQ(TestNetlink::parseAck(exact.get(), static_cast<unsigned int>(c.chunk.size()), &err), c.want);
    EXPECT_EQ(err, c.wantErr);
    EXPECT_EQ(TestNetlink::parseAck(exact.get(), static_cast<unsigned int>(c.chunk.size()), nullptr), c.want);
    Lines twice = c.lines;
    twice.insert(twice.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log.messages(), twice);
  }
}

TEST(NetlinkTest, KernelAcknowledgesRequest) {
  StdoutLog log;
  Netlink nl(NETLINK_ROUTE);
  nlmsghdr h = request(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK);
  int err = 5;
  EXPECT_EQ(nl.transact(&h, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(log.messages(), Lines{"V NL ack success @Netlink"});
}

TEST(NetlinkTest, KernelRefusalReachesCaller) {
  StdoutLog log;
  Netlink nl(NETLINK_ROUTE);
  struct {
    nlmsghdr h;
    ifinfomsg ifi;
  } req{};
  req.h = request(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK);
  req.h.nlmsg_len = sizeof(req);
  req.ifi.ifi_index = 0x7FFFFFF0;  // no such interface
  int err = 0;
  EXPECT_EQ(nl.transact(&req.h, &err), -1);
  EXPECT_EQ(err, -ENODEV);
  EXPECT_EQ(log.messages(), Lines{"E NL ack error -19 @Netlink"});
}

TEST(NetlinkTest, TransactWithoutAckReadsNothing) {
  StdoutLog log;
  TestNetlink nl(NETLINK_ROUTE);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  close(nl.mSock);
  nl.mSock = pair[0];
  ASSERT_EQ(send(pair[1], "queued", 6, 0), 6);

  nlmsghdr h = request(NLMSG_NOOP, NLM_F_REQUEST);
  int err = 5;
  EXPECT_EQ(nl.transact(&h, &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(log.messages(), Lines{"V No ack requested. Return success @Netlink"});
  nlmsghdr sent{};
  EXPECT_EQ(recv(pair[1], &sent, sizeof(sent), MSG_DONTWAIT), static_cast<ssize_t>(sizeof(sent)));
  EXPECT_EQ(std::memcmp(&sent, &h, sizeof(h)), 0);
  char queued[8];
  EXPECT_EQ(recv(pair[0], queued, sizeof(queued), MSG_DONTWAIT), 6);  // still there
  close(pair[1]);
}

TEST(NetlinkTest, LargeAnswersAreRejectedAndLargeRefusalsKeepTheirError) {
  // A link dump's first answer is larger than the 512 bytes recvAck reads:
  // read cut, it would be taken for something else. A refusal of a 620-byte
  // request fits, since the kernel does not echo the request back.
  struct Case {
    const char* name;
    uint16_t flags;
    int ifindex;
    int err;
    Lines logged;
  };
  const Case cases[] = {
      {"link dump", NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK, 0, 0, {"E recv: message truncated @Netlink"}},
      {"refused large request", NLM_F_REQUEST | NLM_F_ACK, 0x7FFFFFF0, -ENODEV, {"E NL ack error -19 @Netlink"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdoutLog log;
    Netlink nl(NETLINK_ROUTE);
    struct {
      nlmsghdr h;
      ifinfomsg ifi;
      uint8_t attrs[588];
    } req{};
    req.h = request(RTM_GETLINK, c.flags);
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(req.ifi));
    req.ifi.ifi_index = c.ifindex;
    if (c.ifindex != 0) {
      // An attribute type the kernel does not know, to make the request large.
      std::vector<char> filler(584, 'x');
      nl.attrPut(&req.h, 0x7000, static_cast<int>(filler.size()), filler.data());
      ASSERT_EQ(req.h.nlmsg_len, sizeof(req));
    }
    int err = 5;
    EXPECT_EQ(nl.transact(&req.h, &err), -1);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(log.messages(), c.logged);
  }
}

TEST(NetlinkTest, SocketOnDescriptorZeroIsUsedAndClosed) {
  StdoutLog log;
  VexaTest::FreeStdin freed;
  {
    TestNetlink nl(NETLINK_ROUTE);
    ASSERT_EQ(nl.mSock, 0);
    nlmsghdr h = request(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(nl.transact(&h, nullptr), 0);
  }
  EXPECT_FALSE(VexaTest::FreeStdin::taken());
  EXPECT_EQ(log.messages(), Lines{"V NL ack success @Netlink"});
}

TEST(NetlinkTest, FloodOfDatagramsNotFromKernelEndsTheReceive) {
  // Sixteen datagrams from a user socket are skipped; at the seventeenth the
  // receive gives up and drops what is queued, the rest of the flood too.
  StdoutLog log;
  TestNetlink nl(NETLINK_USERSOCK);
  ASSERT_GE(nl.mSock, 0);
  sockaddr_nl dst{};
  socklen_t len = sizeof(dst);
  ASSERT_EQ(getsockname(nl.mSock, reinterpret_cast<sockaddr*>(&dst), &len), 0);

  int peer = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  ASSERT_GE(peer, 0);
  std::vector<char> ack;
  appendMsg(&ack, NLMSG_ERROR, 36, 0);  // a well-formed positive ack
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(sendto(peer, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)),
              static_cast<ssize_t>(ack.size()));
  }
  int err = 5;
  EXPECT_EQ(nl.recvAck(&err), -1);
  EXPECT_EQ(err, 0);
  Lines want(16, "E recv: message not from kernel @Netlink");
  want.push_back("E recv: too many messages not from kernel @Netlink");
  EXPECT_EQ(log.messages(), want);
  char rest[64];
  EXPECT_EQ(recv(nl.mSock, rest, sizeof(rest), MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(peer);
}

// Each handled signal counts and writes one byte to the pipe, so that the
// test waits for the handler itself rather than for time to pass.
std::atomic<int> gSignals{0};
int gHandled[2] = {-1, -1};
void countSignal(int) {
  gSignals.fetch_add(1);
  char one = 1;
  ssize_t n = write(gHandled[1], &one, 1);  // async-signal-safe
  (void)n;
}

// Waits for the handler's byte until deadline; true when it came.
bool handlerRan(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{gHandled[0], POLLIN, 0};
    int rc = poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    char byte;
    return rc > 0 && read(gHandled[0], &byte, 1) == 1;
  }
}

// True while thread tid of this process sits in system call nr: its
// /proc entry then starts with the call's number instead of "running".
bool blockedIn(pid_t tid, long nr) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  return !first.empty() && first.find_first_not_of("0123456789") == std::string::npos && std::stol(first) == nr;
}

TEST(NetlinkTest, InterruptedReceiveIsRetried) {
  gSignals = 0;
  ASSERT_EQ(pipe2(gHandled, O_CLOEXEC), 0);
  struct sigaction sa {};
  sa.sa_handler = countSignal;  // no SA_RESTART: a blocked receive fails with EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  StdoutLog log;
  Netlink nl(NETLINK_ROUTE);
  std::atomic<int> result{1};
  std::atomic<pid_t> receiverTid{0};
  std::thread receiver([&] {
    receiverTid = static_cast<pid_t>(syscall(SYS_gettid));
    result = nl.recvAck(nullptr);
  });
  // Interrupt the receive three times, each time once the thread is blocked
  // in it (again); then let the kernel answer. The bound only ends a failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto waiting = [&] { return result.load() == 1 && std::chrono::steady_clock::now() < deadline; };
  bool blocked = true;
  for (int interrupts = 1; interrupts <= 3 && blocked; ++interrupts) {
    // Nothing announces that a thread has entered a system call: its state
    // in /proc is checked until it shows the receive.
    while (!(blocked = blockedIn(receiverTid.load(), SYS_recvmsg)) && waiting()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!blocked) break;
    pthread_kill(receiver.native_handle(), SIGUSR1);
    blocked = handlerRan(deadline);
  }
  EXPECT_EQ(gSignals.load(), 3);
  EXPECT_EQ(result.load(), 1);  // still waiting
  nlmsghdr h = request(NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(nl.sendMsg(&h), 0);
  receiver.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(log.messages(), Lines{"V NL ack success @Netlink"});
  sigaction(SIGUSR1, &old, nullptr);
  close(gHandled[0]);
  close(gHandled[1]);
}

}  // namespace
