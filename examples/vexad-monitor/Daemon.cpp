#include "Daemon.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <vexa/LogMgr.h>
#include <vexa/MessageEvents.h>
#include <vexa/Netlink.h>

#include "AnswerWire.h"

#define MONITOR_LOG(level, ...) Vexa::LogMgr::getInstance()->doLog(level, __FILE__, __LINE__, __VA_ARGS__)

namespace Monitor {

namespace {

constexpr unsigned int kQueueLimit = 1024;  // pending events: kernel bursts and requests
constexpr unsigned int kOwnEventId = 100;   // the start-up dump
// Route-netlink groups: links, IPv4 and IPv6 addresses, IPv4 and IPv6 rules
// (RTNLGRP_IPV4_RULE 8 and RTNLGRP_IPV6_RULE 19 as nl_groups bits).
constexpr unsigned int kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | (1u << 7) | (1u << 18);
constexpr size_t kDumpBufSize = 64 * 1024;  // larger than any dump datagram

std::string errText(int err) { return "[" + std::to_string(err) + " - " + strerror(err) + "]"; }

// Why the peer on conn may not change the system, or "" when it may: root
// and the daemon's own user may.
std::string changeRefusal(int conn, uid_t* uid, pid_t* pid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    *uid = static_cast<uid_t>(-1);
    *pid = 0;
    return "the peer's credentials are unknown";
  }
  *uid = cred.uid;
  *pid = cred.pid;
  if (cred.uid == 0 || cred.uid == geteuid()) return "";
  return "changes are taken only from root or uid " + std::to_string(geteuid()) + ", not uid " +
         std::to_string(cred.uid);
}

// True when something accepts connections on the Unix-domain socket at path.
bool socketAnswers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  bool answers = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return answers;
}

// Sends one dump request of type for every family; false when it could not be sent.
bool requestDump(Vexa::Netlink& nl, uint16_t type, uint32_t seq) {
  struct {
    nlmsghdr nh;
    union {
      ifinfomsg link;
      ifaddrmsg addr;
      fib_rule_hdr rule;
    } body;
  } req{};
  req.nh.nlmsg_type = type;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = seq;
  req.nh.nlmsg_len = NLMSG_LENGTH(type == RTM_GETLINK   ? sizeof(ifinfomsg)
                                  : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                        : sizeof(fib_rule_hdr));
  return nl.sendMsg(&req.nh) == 0;
}

// text with control characters shown as '?', so that a peer's bytes never
// make more than one log line.
std::string printable(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

void logRequest(const char* channel, const std::string& text, uid_t uid, pid_t pid, const Answer& a) {
  MONITOR_LOG(Vexa::LOG_HIGH, "request '%s' on %s from uid %d pid %d: %s%s", printable(text).c_str(), channel,
              static_cast<int>(uid), static_cast<int>(pid), a.ok ? "answered" : "refused: ",
              a.ok ? "" : printable(a.text).c_str());
}

}  // namespace

Daemon::Daemon(DaemonOptions options) : mOptions(std::move(options)) {}

Daemon::~Daemon() { stop(); }

bool Daemon::start() {
  // Whether notices go out is settled before anything runs on the context,
  // which reads mTipcNotices.
  bool tipc = tipcAvailable();
  if (tipc) {
    mTipcNotices = std::make_unique<Vexa::EventTIPCMessenger>(mOptions.tipcGroup, false, mOptions.tipcScope);
  }
  mCtx = std::make_unique<Vexa::Context>(kQueueLimit);
  mNetlink = std::make_unique<Vexa::NetlinkMessenger>(NETLINK_ROUTE, kGroups);
  if (mNetlink->listenerInit(mCtx.get(), [this](Vexa::Event* ev) { onKernelEvent(ev); }, nullptr) != 0) {
    MONITOR_LOG(Vexa::LOG_ERROR, "cannot listen to route netlink (groups 0x%x)", kGroups);
    return false;
  }
  // The dump runs after the listener has joined its groups, so that no
  // change between the two is missed; both run on the context, in order.
  auto* dump = new Vexa::Event(kOwnEventId, 0);
  dump->setCallback([this](Vexa::Event*) { dumpKernelState(); }, nullptr);
  mCtx->queueEvent(dump);
  if (!startRequestChannel()) return false;
  if (tipc) startTipcRequests();
  return true;
}

bool Daemon::startRequestChannel() {
  const std::string& path = mOptions.socketPath;
  // The listener replaces whatever is at the path: neither another file
  // nor the socket of a daemon still running there is taken over.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      MONITOR_LOG(Vexa::LOG_ERROR, "%s exists and is not a socket: not replacing it", path.c_str());
      return false;
    }
    if (socketAnswers(path)) {
      MONITOR_LOG(Vexa::LOG_ERROR, "another daemon serves %s: not replacing it", path.c_str());
      return false;
    }
  }
  mUnix = std::make_unique<Vexa::UnixMessenger>(path);
  if (mUnix->listenerInit(mCtx.get(), [this](Vexa::Event* ev) { onUnixRequest(ev); }, nullptr) != 0) {
    MONITOR_LOG(Vexa::LOG_ERROR, "cannot serve requests on %s", path.c_str());
    return false;
  }
  // The process umask made the socket file private from its creation; this
  // sets the mode asked for (which may open it to others).
  if (lstat(path.c_str(), &st) == 0) mSocketFile = st;
  if (chmod(path.c_str(), mOptions.socketMode) != 0) {
    MONITOR_LOG(Vexa::LOG_ERROR, "cannot set mode %04o on %s %s", static_cast<unsigned int>(mOptions.socketMode),
                path.c_str(), errText(errno).c_str());
    return false;
  }
  MONITOR_LOG(Vexa::LOG_HIGH, "requests on %s (mode %04o)", path.c_str(),
              static_cast<unsigned int>(mOptions.socketMode));
  return true;
}

bool Daemon::tipcAvailable() {
  int probe = socket(AF_TIPC, SOCK_RDM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    MONITOR_LOG(Vexa::LOG_HIGH, "TIPC is not available in this kernel %s: no TIPC request service, no change notices",
                errText(errno).c_str());
    return false;
  }
  close(probe);
  MONITOR_LOG(Vexa::LOG_HIGH, "change notices go to TIPC group %u (%s scope)", mOptions.tipcGroup,
              Vexa::tipcScopeName(mOptions.tipcScope));
  return true;
}

void Daemon::startTipcRequests() {
  mTipcRequests = std::make_unique<Vexa::RequestTIPCMessenger>(false, mOptions.tipcScope);
  if (mTipcRequests->listenerInit(mCtx.get(), [this](Vexa::Event* ev) { onTipcRequest(ev); }, nullptr) != 0) {
    MONITOR_LOG(Vexa::LOG_ERROR, "TIPC is available but its request service could not start (see above)");
    mTipcRequests.reset();
    return;
  }
  MONITOR_LOG(Vexa::LOG_HIGH, "TIPC request service started (%s scope)", Vexa::tipcScopeName(mOptions.tipcScope));
}

void Daemon::stop() {
  if (!mCtx) return;
  // Listeners first, so that nothing new is queued; then the context, whose
  // callbacks use the messengers; then the messengers themselves.
  for (Vexa::Messenger* m : std::initializer_list<Vexa::Messenger*>{mNetlink.get(), mUnix.get(), mTipcRequests.get()}) {
    if (m != nullptr) m->stopThread();
  }
  mCtx.reset();
  mTipcNotices.reset();
  mTipcRequests.reset();
  mUnix.reset();
  mNetlink.reset();
  // The socket file goes too, unless someone has replaced it meanwhile.
  struct stat st;
  if (mSocketFile && lstat(mOptions.socketPath.c_str(), &st) == 0 && st.st_dev == mSocketFile->st_dev &&
      st.st_ino == mSocketFile->st_ino) {
    unlink(mOptions.socketPath.c_str());
  }
  mSocketFile.reset();
}

void Daemon::onKernelEvent(Vexa::Event* ev) {
  auto* kev = ev->getId() == Vexa::KernelEvent::kId ? static_cast<Vexa::KernelEvent*>(ev) : nullptr;
  if (kev == nullptr) return;  // the library's own messages are not for us
  applyChange(KernelChange{kev->getMsgType(), kev->getLinkInfo(), kev->getAddrInfo(), kev->getRuleInfo()}, false);
}

void Daemon::applyChange(const KernelChange& change, bool fromDump) {
  std::string line;
  const char* kind = nullptr;
  int ifIndex = 0;
  if (!mState.apply(change, fromDump, &line, &kind, &ifIndex)) return;
  MONITOR_LOG(fromDump ? Vexa::LOG_MEDIUM : Vexa::LOG_HIGH, "%s%s", fromDump ? "at start: " : "", line.c_str());
  if (mTipcNotices && !fromDump) {
    Vexa::MessageType notice;
    packNotice(kind, change.nlType, ifIndex, line, &notice);
    mTipcNotices->sendMessage(&notice);
  }
}

void Daemon::dumpKernelState() {
  Vexa::Netlink nl(NETLINK_ROUTE);
  std::vector<char> buf(kDumpBufSize);
  unsigned int undecoded = 0;
  const uint16_t kinds[] = {RTM_GETLINK, RTM_GETADDR, RTM_GETRULE};
  for (uint32_t i = 0; i < std::size(kinds); ++i) {
    if (!requestDump(nl, kinds[i], i + 1)) {
      MONITOR_LOG(Vexa::LOG_ERROR, "start-up dump: request %u could not be sent", kinds[i]);
      continue;
    }
    while (readDumpChunk(nl, buf, &undecoded)) {
    }
  }
  MONITOR_LOG(Vexa::LOG_HIGH, "start-up state: %zu links, %zu addresses, %zu rules (%u messages could not be decoded)",
              mState.linkCount(), mState.addrCount(), mState.ruleCount(), undecoded);
}

bool Daemon::readDumpChunk(Vexa::Netlink& nl, std::vector<char>& buf, unsigned int* undecoded) {
  unsigned int len = 0;
  if (nl.recvMsg(buf.data(), static_cast<unsigned int>(buf.size()), &len) != 0) {
    MONITOR_LOG(Vexa::LOG_ERROR, "start-up dump: receive failed");
    return false;
  }
  for (size_t off = 0; off + sizeof(nlmsghdr) <= len;) {
    auto* nh = reinterpret_cast<nlmsghdr*>(buf.data() + off);
    if (nh->nlmsg_len < sizeof(nlmsghdr) || nh->nlmsg_len > len - off) {
      MONITOR_LOG(Vexa::LOG_ERROR, "start-up dump: malformed message at offset %zu", off);
      return false;
    }
    if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) return false;
    off += NLMSG_ALIGN(nh->nlmsg_len);
    // One message at a time: the decoder keeps only the last of a run.
    Vexa::MessageType rec{};
    if (mNetlink->decodeNLMessage(reinterpret_cast<char*>(nh), nh->nlmsg_len, &rec) != 0) {
      ++*undecoded;
      continue;
    }
    applyChange(KernelChange{rec.mType, rec.mLinkInfo, rec.mAddrInfo, rec.mRuleInfo}, true);
  }
  return true;
}

void Daemon::onUnixRequest(Vexa::Event* ev) {
  if (ev->getId() != Vexa::ULPrioEvent::kId) return;
  auto* req = static_cast<Vexa::ULPrioEvent*>(ev);
  int conn = req->getClientSock();
  std::string text = req->getULPrioInfo().text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  uid_t uid;
  pid_t pid;
  std::string refusal = changeRefusal(conn, &uid, &pid);
  Answer a = mRequests.handle(text, refusal.empty() ? nullptr : refusal.c_str());
  logRequest("unix", text, uid, pid, a);
  int rc;
  if (a.numeric) {
    rc = mUnix->sendRespInt(conn, a.value);
  } else {
    Vexa::MessageType msg;
    packAnswer(a.text, a.ok, &msg);
    rc = mUnix->sendResp(conn, &msg);
  }
  // A failed answer leaves the connection with us.
  if (rc != 0) {
    MONITOR_LOG(Vexa::LOG_ERROR, "could not answer request '%s' from pid %d", text.c_str(), static_cast<int>(pid));
    close(conn);
  }
}

void Daemon::onTipcRequest(Vexa::Event* ev) {
  if (ev->getId() != Vexa::ClientEvent::kId) return;
  auto* req = static_cast<Vexa::ClientEvent*>(ev);
  int conn = req->getClientSock();
  std::string text;
  Answer a;
  if (req->getInfo() == nullptr || !unpackRequest(*req->getInfo(), &text)) {
    a.ok = false;
    a.text = "not a request message\n";
  } else {
    // TIPC tells nothing about the peer's user: changes need the Unix channel.
    a = mRequests.handle(text, "changes are taken only on the local Unix-domain channel");
  }
  logRequest("tipc", text, static_cast<uid_t>(-1), 0, a);
  if (a.numeric) a.text = std::to_string(a.value) + "\n";
  Vexa::MessageType msg;
  packAnswer(a.text, a.ok, &msg);
  mTipcRequests->sendResp(conn, &msg);  // closes the connection whatever happens
}

}  // namespace Monitor
