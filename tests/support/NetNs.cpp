/*
 * Makes throwaway network namespaces through the ip shell command and exchanges raw netlink
 * datagrams with the kernel inside them. Commands go through run, which reports an exit status and
 * optionally the output; ip and ifIndex build on it. Code that must act inside the namespace goes
 * through runInside, which enters it on a temporary thread. A route socket opened there can be
 * used from the caller's thread afterwards. mOk records whether creation succeeded and decides
 * whether the destructor deletes the namespace.
 */
#include "NetNs.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace VexaTest {

namespace {
constexpr size_t kRecvBufSize = 64 * 1024;
constexpr int kSocketBufSize = 1 << 20;  // room for a burst of notifications

// Runs a shell command line: its exit status, its output (stderr too) in *out.
int run(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "re");
  if (p == nullptr) return -1;
  char buf[512];
  size_t n;
  // Read to the end even when the caller wants no output, so the command can't block on a full
  // pipe while pclose waits for it.
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
    if (out != nullptr) out->append(buf, n);
  }
  int status = pclose(p);
  // A command killed by a signal has no exit status, so it yields -1, the same as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens a route socket joined to groups; runs on a thread that has entered
// the namespace, so the socket belongs to it.
int openJoined(std::initializer_list<unsigned int> groups) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // nl_pid stays 0, which lets the kernel choose a free port id at bind. The first failing step
  // turns ok false, skips the later ones and closes the socket below.
  bool ok = setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufSize, sizeof(kSocketBufSize)) == 0 &&
            bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  for (unsigned int g : groups) {
    ok = ok && setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, sizeof(g)) == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

RouteSocket::~RouteSocket() {
  if (mFd >= 0) close(mFd);
}

bool RouteSocket::send(const void* buf, size_t len) const {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n = sendto(mFd, buf, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
  return n == static_cast<ssize_t>(len);
}

bool RouteSocket::requestAddrDump(unsigned char family) const {
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
  } req{};
  // The length covers the header and the address part: 16 + 8 = 24 bytes.
  req.nh.nlmsg_len = sizeof(req);
  req.nh.nlmsg_type = RTM_GETADDR;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifa.ifa_family = family;
  return send(&req, sizeof(req));
}

std::optional<std::vector<uint8_t>> RouteSocket::receive(std::chrono::milliseconds timeout) const {
  pollfd p{mFd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  std::vector<uint8_t> buf(kRecvBufSize);
  // With MSG_TRUNC recv returns the real datagram length, even beyond the buffer: 70000 bytes
  // return 70000, which exceeds 65536 and is rejected below.
  ssize_t n = recv(mFd, buf.data(), buf.size(), MSG_TRUNC);
  if (n < 0 || static_cast<size_t>(n) > buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string NetNs::unavailable() {
  if (geteuid() != 0) return "network namespaces need root";
  if (run("ip -V", nullptr) != 0) return "the ip command is missing";
  return "";
}

NetNs::NetNs() {
  static std::atomic<unsigned int> counter{0};
  mName = "vexa-nl-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // One left by an earlier run that died with this process id goes first.
  run("ip netns del " + mName, nullptr);
  mOk = run("ip netns add " + mName, nullptr) == 0;
}

NetNs::~NetNs() {
  if (mOk) run("ip netns del " + mName, nullptr);
}

int NetNs::ip(const std::string& args, std::string* out) const { return run("ip -n " + mName + " " + args, out); }

int NetNs::ifIndex(const std::string& dev) const {
  std::string out;
  if (ip("-o link show dev " + dev, &out) != 0) return 0;
  // atoi stops at the colon, so "7: veth0" gives 7.
  return std::atoi(out.c_str());  // "<index>: <name>..."
}

RouteSocket NetNs::openRouteSocket(std::initializer_list<unsigned int> groups) const {
  int fd = -1;
  // When the namespace can't be entered, fd keeps its -1 and the returned socket is not ok().
  runInside([&] { fd = openJoined(groups); });
  return RouteSocket(fd);
}

bool NetNs::runInside(const std::function<void()>& fn) const {
  int nsFd = open(("/run/netns/" + mName).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) return false;
  bool entered = false;
  // setns moves just the calling thread, so the caller's own namespace is untouched. The join must
  // come before nsFd is closed and before the captured locals go out of scope.
  std::thread([&] {
    entered = setns(nsFd, CLONE_NEWNET) == 0;
    if (entered) fn();
  }).join();
  close(nsFd);
  return entered;
}

}  // namespace VexaTest
