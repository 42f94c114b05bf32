// What the cluster test needs inside its virtual machines, where no TIPC
// configuration tool exists: the node's address and a bearer set through the
// kernel's generic-netlink TIPC family, names published and awaited to pace
// the two machines, and a cluster-scope member that waits for a change
// notice.
//
//   tipc_node_tool addr HEX                  this node's 32-bit address
//   tipc_node_tool bearer DEVICE             an Ethernet bearer on DEVICE
//   tipc_node_tool publish TYPE INSTANCE     binds the name, cluster scope, until killed
//   tipc_node_tool wait TYPE INSTANCE SECONDS  until the name is in this node's table
//   tipc_node_tool listen GROUP SECONDS TEXT  a notice whose text has TEXT
//
// Exit status 0 on success, 1 on failure (after a line on standard error),
// 2 for bad arguments.
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/tipc.h>
#include <linux/tipc_netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "TipcName.h"
#include "vexa/EventTIPCMessenger.h"
#include "vexa/MessageEvents.h"

namespace {

constexpr size_t kNlBuf = 8192;

int fail(const char* what) {
  fprintf(stderr, "tipc_node_tool: %s: %s\n", what, strerror(errno));
  return 1;
}

// A netlink message under construction: attributes appended, nests closed.
class NlMessage {
 public:
  NlMessage(uint16_t type, uint8_t cmd) : mBuf(NLMSG_HDRLEN + GENL_HDRLEN, 0) {
    auto* n = reinterpret_cast<nlmsghdr*>(mBuf.data());
    n->nlmsg_type = type;
    n->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    n->nlmsg_seq = 1;
    auto* g = reinterpret_cast<genlmsghdr*>(mBuf.data() + NLMSG_HDRLEN);
    g->cmd = cmd;
    g->version = type == GENL_ID_CTRL ? 1 : TIPC_GENL_V2_VERSION;
  }
  void put(uint16_t type, const void* data, size_t len) {
    size_t at = mBuf.size();
    mBuf.resize(at + NLA_ALIGN(NLA_HDRLEN + len), 0);
    nlattr a{static_cast<uint16_t>(NLA_HDRLEN + len), type};
    memcpy(&mBuf[at], &a, sizeof(a));
    if (len != 0) memcpy(&mBuf[at + NLA_HDRLEN], data, len);
  }
  size_t open(uint16_t type) {
    size_t at = mBuf.size();
    put(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0);
    return at;
  }
  void close(size_t at) {
    uint16_t len = static_cast<uint16_t>(mBuf.size() - at);
    memcpy(&mBuf[at], &len, sizeof(len));
  }
  const char* data() {
    reinterpret_cast<nlmsghdr*>(mBuf.data())->nlmsg_len = static_cast<uint32_t>(mBuf.size());
    return mBuf.data();
  }
  size_t size() const { return mBuf.size(); }

 private:
  std::vector<char> mBuf;
};

// Sends msg on a new generic-netlink socket and reads the answer into
// reply: 0, or the kernel's negative error (or -1 for a local failure).
int exchange(NlMessage& msg, std::vector<char>* reply) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) return -1;
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  int rc = -1;
  if (send(fd, msg.data(), msg.size(), 0) == static_cast<ssize_t>(msg.size())) {
    reply->assign(kNlBuf, 0);
    for (;;) {
      ssize_t n = recv(fd, reply->data(), reply->size(), 0);
      if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) break;
      auto* h = reinterpret_cast<nlmsghdr*>(reply->data());
      if (h->nlmsg_type == NLMSG_ERROR) {
        rc = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        break;
      }
      reply->resize(static_cast<size_t>(n));  // a data answer; its ack follows
      std::vector<char> ack(kNlBuf);
      ssize_t m = recv(fd, ack.data(), ack.size(), 0);
      auto* a = reinterpret_cast<nlmsghdr*>(ack.data());
      rc = m >= static_cast<ssize_t>(NLMSG_HDRLEN) && a->nlmsg_type == NLMSG_ERROR
               ? reinterpret_cast<nlmsgerr*>(NLMSG_DATA(a))->error
               : -1;
      break;
    }
  }
  ::close(fd);
  return rc;
}

// The id of the TIPC generic-netlink family, or 0.
uint16_t tipcFamily() {
  NlMessage msg(GENL_ID_CTRL, CTRL_CMD_GETFAMILY);
  msg.put(CTRL_ATTR_FAMILY_NAME, TIPC_GENL_V2_NAME, sizeof(TIPC_GENL_V2_NAME));
  std::vector<char> reply;
  if (exchange(msg, &reply) != 0) return 0;
  size_t at = NLMSG_HDRLEN + GENL_HDRLEN;
  while (at + NLA_HDRLEN <= reply.size()) {
    nlattr a;
    memcpy(&a, &reply[at], sizeof(a));
    if (a.nla_len < NLA_HDRLEN || at + a.nla_len > reply.size()) break;
    if (a.nla_type == CTRL_ATTR_FAMILY_ID && a.nla_len >= NLA_HDRLEN + 2) {
      uint16_t id;
      memcpy(&id, &reply[at + NLA_HDRLEN], sizeof(id));
      return id;
    }
    at += NLA_ALIGN(a.nla_len);
  }
  return 0;
}

// One TIPC command with one nest of one attribute.
int tipcCommand(uint8_t cmd, uint16_t nest, uint16_t type, const void* data, size_t len, const char* what) {
  uint16_t family = tipcFamily();
  if (family == 0) {
    fprintf(stderr, "tipc_node_tool: no %s generic-netlink family (is the tipc module loaded?)\n", TIPC_GENL_V2_NAME);
    return 1;
  }
  NlMessage msg(family, cmd);
  size_t at = msg.open(nest);
  msg.put(type, data, len);
  msg.close(at);
  std::vector<char> reply;
  int rc = exchange(msg, &reply);
  if (rc != 0) {
    fprintf(stderr, "tipc_node_tool: %s refused: %s\n", what, rc < -1 ? strerror(-rc) : "no answer");
    return 1;
  }
  return 0;
}

bool parseU32(const char* text, int base, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, base);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFUL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int publish(uint32_t type, uint32_t instance) {
  int fd = socket(AF_TIPC, SOCK_RDM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  sockaddr_tipc a = VexaTest::tipcName(type, instance, TIPC_CLUSTER_SCOPE, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return fail("bind");
  char byte;
  for (;;) recv(fd, &byte, 1, 0);  // what waiters send is dropped
}

// Waits until the name is in this node's table (published here or by
// another node of the cluster) or the time is up: the kernel's topology
// service reports the publication as it happens.
int awaitName(uint32_t type, uint32_t instance, int seconds) {
  int fd = socket(AF_TIPC, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  sockaddr_tipc top = VexaTest::tipcName(TIPC_TOP_SRV, TIPC_TOP_SRV, TIPC_NODE_SCOPE, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&top), sizeof(top)) != 0) return fail("connect to the topology service");
  tipc_subscr sub{};
  sub.seq = {type, instance, instance};
  sub.timeout = static_cast<uint32_t>(seconds) * 1000u;
  sub.filter = TIPC_SUB_SERVICE;
  if (send(fd, &sub, sizeof(sub), 0) != static_cast<ssize_t>(sizeof(sub))) return fail("subscribe");
  tipc_event ev{};
  if (recv(fd, &ev, sizeof(ev), 0) != static_cast<ssize_t>(sizeof(ev))) return fail("topology event");
  ::close(fd);
  if (ev.event != TIPC_PUBLISHED) {
    fprintf(stderr, "tipc_node_tool: {%u, %u} not seen within %d s\n", type, instance, seconds);
    return 1;
  }
  return 0;
}

// A cluster-scope member of group: prints every notice's text and ends when
// one holds text.
int listen(uint32_t group, int seconds, const std::string& text) {
  std::mutex mutex;
  std::condition_variable cond;
  bool seen = false;
  Vexa::EventTIPCMessenger member(group, true, Vexa::TipcScope::Cluster);
  auto onNotice = [&](Vexa::Event* ev) {
    if (ev->getId() != Vexa::ClientEvent::kId) return;
    const VexaEventInfo* info = static_cast<Vexa::ClientEvent*>(ev)->getInfo();
    if (info == nullptr) return;
    std::string line(reinterpret_cast<const char*>(info->attr1007),
                     strnlen(reinterpret_cast<const char*>(info->attr1007), sizeof(info->attr1007)));
    printf("notice: %s\n", line.c_str());
    fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex);
    seen = seen || line.find(text) != std::string::npos;
    cond.notify_all();
  };
  if (member.listenerInit(nullptr, onNotice, nullptr) != 0) return fail("joining the group");
  printf("joined group %u\n", group);
  fflush(stdout);
  std::unique_lock<std::mutex> lock(mutex);
  bool ok = cond.wait_for(lock, std::chrono::seconds(seconds), [&] { return seen; });
  lock.unlock();
  member.stopThread();
  if (!ok) fprintf(stderr, "tipc_node_tool: no notice with '%s' within %d s\n", text.c_str(), seconds);
  return ok ? 0 : 1;
}

int usage() {
  fprintf(stderr,
          "usage: tipc_node_tool addr HEX | bearer DEVICE | publish TYPE INSTANCE |\n"
          "       wait TYPE INSTANCE SECONDS | listen GROUP SECONDS TEXT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string verb = argv[1];
  uint32_t a = 0, b = 0, c = 0;
  if (verb == "addr" && argc == 3 && parseU32(argv[2], 16, &a) && a != 0) {
    return tipcCommand(TIPC_NL_NET_SET, TIPC_NLA_NET, TIPC_NLA_NET_ADDR, &a, sizeof(a), "setting the node address");
  }
  if (verb == "bearer" && argc == 3) {
    std::string bearer = std::string("eth:") + argv[2];
    return tipcCommand(TIPC_NL_BEARER_ENABLE, TIPC_NLA_BEARER, TIPC_NLA_BEARER_NAME, bearer.c_str(), bearer.size() + 1,
                       "enabling the bearer");
  }
  if (verb == "publish" && argc == 4 && parseU32(argv[2], 10, &a) && parseU32(argv[3], 10, &b)) return publish(a, b);
  if (verb == "wait" && argc == 5 && parseU32(argv[2], 10, &a) && parseU32(argv[3], 10, &b) &&
      parseU32(argv[4], 10, &c)) {
    return awaitName(a, b, static_cast<int>(c));
  }
  if (verb == "listen" && argc == 5 && parseU32(argv[2], 10, &a) && parseU32(argv[3], 10, &b)) {
    return listen(a, static_cast<int>(b), argv[4]);
  }
  return usage();
}
