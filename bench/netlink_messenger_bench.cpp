// Kernel notifications reaching a callback per second while a flood of
// address changes runs in a network namespace of the benchmark's own: the
// library's NetlinkMessenger (callback on its listener thread), next to a
// bare loop on one thread that receives from a route-netlink socket with
// recvmsg and decodes each datagram with the same decoder. Both receive the
// same flood at the same time, for the whole run; each benchmark counts one
// of them. The flood adds
// and removes one IPv4 address on the namespace's loopback device as fast as
// the kernel takes the requests (four request loops side by side); what a receiver cannot keep up with, the
// kernel drops (and reports), so the count is what reaches the callback.
// Needs root (a new network namespace); skipped with a message otherwise.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "vexa/LogMgr.h"
#include "vexa/NetlinkMessenger.h"

namespace {

constexpr int kBatch = 2000;  // notifications per benchmark iteration
constexpr int kLoopbackIndex = 1;

// Runs fn on a thread of its own that has entered a new network namespace;
// sockets it opens stay in that namespace. False when none could be made.
bool inNewNamespace(const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

int routeSocket(uint32_t groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_groups = groups;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Adds and removes 10.77.0.n/32 on the loopback device until stopped.
class AddressFlood {
 public:
  // fd: a route-netlink socket of the namespace, taken over.
  AddressFlood(int fd, uint8_t n) : mFd(fd), mHost(n) {
    mThread = std::thread([this] { run(); });
  }
  ~AddressFlood() {
    mStop = true;
    mThread.join();
    close(mFd);
  }

 private:
  struct Request {
    nlmsghdr hdr;
    ifaddrmsg ifa;
    rtattr rta;
    in_addr addr;
  };

  void run() {
    Request req{};
    req.hdr.nlmsg_len = sizeof(req);
    req.ifa.ifa_family = AF_INET;
    req.ifa.ifa_prefixlen = 32;
    req.ifa.ifa_index = kLoopbackIndex;
    req.rta.rta_type = IFA_LOCAL;
    req.rta.rta_len = RTA_LENGTH(sizeof(in_addr));
    req.addr.s_addr = htonl(0x0A4D0000 | mHost);
    char sink[4096];
    for (uint32_t seq = 1; !mStop; ++seq) {
      req.hdr.nlmsg_type = (seq & 1) != 0 ? RTM_NEWADDR : RTM_DELADDR;
      req.hdr.nlmsg_flags = NLM_F_REQUEST | ((seq & 1) != 0 ? NLM_F_CREATE | NLM_F_REPLACE : 0);
      req.hdr.nlmsg_seq = seq;
      send(mFd, &req, sizeof(req), 0);
      // Errors come back only for failed requests: drop them.
      while (recv(mFd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
      }
    }
  }

  int mFd;
  uint8_t mHost;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// Several floods side by side, so that the kernel makes notifications
// faster than one request loop could.
constexpr int kFloods = 4;
struct Floods {
  // Opens their sockets: call inside the namespace. ok() when all run.
  Floods() {
    for (int i = 0; i < kFloods; ++i) {
      int fd = routeSocket(0);
      if (fd >= 0) all.push_back(std::make_unique<AddressFlood>(fd, static_cast<uint8_t>(i + 1)));
    }
  }
  bool ok() const { return all.size() == kFloods; }
  std::vector<std::unique_ptr<AddressFlood>> all;
};

// Each iteration waits until kBatch more notifications were counted.
void measure(benchmark::State& state, const std::atomic<uint64_t>& count) {
  for (auto _ : state) {
    uint64_t target = count.load() + kBatch;
    while (count.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The bare loop: recvmsg into a 2048-byte buffer (the messenger's datagram
// size), decode, count.
class BareReceiver {
 public:
  BareReceiver(int fd, std::atomic<uint64_t>& count) : mFd(fd), mCount(count) {
    mThread = std::thread([this] { run(); });
  }
  ~BareReceiver() {
    mStop = true;
    mThread.join();
    close(mFd);
  }

 private:
  void run() {
    Vexa::NetlinkMessenger codec(NETLINK_ROUTE, 0);  // decodes only
    char buf[2048];
    // A bounded wait, so that the loop sees the stop flag.
    timeval tv{0, 100000};
    setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (!mStop) {
      sockaddr_nl src{};
      iovec iov{buf, sizeof(buf)};
      msghdr msg{};
      msg.msg_name = &src;
      msg.msg_namelen = sizeof(src);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = recvmsg(mFd, &msg, 0);
      if (n < 1 || (msg.msg_flags & MSG_TRUNC) != 0) continue;
      Vexa::MessageType rec{};
      if (codec.decodeNLMessage(buf, static_cast<unsigned int>(n), &rec) == 0) {
        mCount.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  int mFd;
  std::atomic<uint64_t>& mCount;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// One namespace with the flood and both receivers side by side, so that
// both see the same notifications and share the processors alike; a
// benchmark counts what reaches one of them.
struct FloodedReceivers {
  FloodedReceivers() : listener(NETLINK_ROUTE, RTMGRP_IPV4_IFADDR) {
    int rc = -1;
    bool made = inNewNamespace([&] {
      rc = listener.listenerInit(
          nullptr, [this](Vexa::Event*) { ours.fetch_add(1, std::memory_order_relaxed); }, nullptr);
      int rx = routeSocket(RTMGRP_IPV4_IFADDR);
      if (rx >= 0) bare = std::make_unique<BareReceiver>(rx, ref);
      flood = std::make_unique<Floods>();
    });
    ok = made && rc == 0 && bare && flood->ok();
  }
  ~FloodedReceivers() {
    flood.reset();  // first, so that the receivers stop on a quiet socket
    listener.stopThread();
  }

  std::atomic<uint64_t> ours{0};
  std::atomic<uint64_t> ref{0};
  Vexa::NetlinkMessenger listener;
  std::unique_ptr<BareReceiver> bare;
  std::unique_ptr<Floods> flood;
  bool ok = false;
};

// One set-up for the whole program: the rate at which the kernel makes
// notifications depends on every other user of its routing lock on this
// machine, so both benchmarks sample the same flood, interleaved, rather
// than floods of their own. Made after the log manager, so gone before it.
FloodedReceivers& sharedSetup() {
  static FloodedReceivers setup;
  return setup;
}

void notifications(benchmark::State& state, bool ours) {
  Vexa::LogMgr::getInstance()->disableLog(Vexa::LOG_TYPE_ALL);
  FloodedReceivers& setup = sharedSetup();
  if (!setup.ok) {
    state.SkipWithError("needs root: no network namespace, listener, socket or flood");
    return;
  }
  measure(state, ours ? setup.ours : setup.ref);
}

void BM_NetlinkNotificationsOurs(benchmark::State& state) { notifications(state, true); }
void BM_NetlinkNotificationsRef(benchmark::State& state) { notifications(state, false); }

}  // namespace

BENCHMARK(BM_NetlinkNotificationsOurs)->Name("BM_NetlinkNotifications/ours")->UseRealTime();
BENCHMARK(BM_NetlinkNotificationsRef)->Name("BM_NetlinkNotifications/ref")->UseRealTime();
