#include "Daemon.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <vexa/Escape.h>
#include <vexa/LogMgr.h>
#include <vexa/MessageEvents.h>
#include <vexa/Netlink.h>

#include "AnswerWire.h"

#define MONITOR_LOG(level, ...) Vexa::LogMgr::getInstance()->doLog(level, __FILE__, __LINE__, __VA_ARGS__)

namespace Monitor {

namespace {

constexpr unsigned int kQueueLimit = 1024;  // pending events: kernel bursts and requests
constexpr unsigned int kOwnEventId = 100;   // a dump of the kernel's state
// How often the loss watcher looks at the listener's loss counters.
constexpr auto kLossCheck = std::chrono::milliseconds(100);
// A resync marker sent again when it has not come back by then (lost in
// another overrun).
constexpr auto kMarkerWait = std::chrono::seconds(1);
// Markers waited for at once, at most (the oldest is forgotten).
constexpr size_t kMarkersKept = 16;
// Route-netlink groups: links, IPv4 and IPv6 addresses, IPv4 and IPv6 rules
// (RTNLGRP_IPV4_RULE 8 and RTNLGRP_IPV6_RULE 19 as nl_groups bits), and the
// library's own messages (group 31), which carry the resync markers.
constexpr unsigned int kOwnMessages = 0x40000000;
constexpr unsigned int kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | (1u << 7) | (1u << 18) | kOwnMessages;
// eventType of a resync marker; attr1001 is its number, attr1009 our pid.
constexpr int kResyncMarker = 100;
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

// The text of a request or answer as it may stand in a log line.
std::string logged(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return Vexa::escapeText(text);
}

void logRequest(const char* channel, const std::string& text, uid_t uid, pid_t pid, const Answer& a) {
  MONITOR_LOG(Vexa::LOG_HIGH, "request '%s' on %s from uid %d pid %d: %s%s", logged(text).c_str(), channel,
              static_cast<int>(uid), static_cast<int>(pid), a.ok ? "answered" : "refused: ",
              a.ok ? "" : logged(a.text).c_str());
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
    mNotices = std::make_unique<NoticeSender>([this](Vexa::MessageType* m) { return mTipcNotices->sendMessage(m); });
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
  dump->setCallback([this](Vexa::Event*) { (void)syncWithKernel(false); }, nullptr);
  mCtx->queueEvent(dump);
  mWatcher = std::thread([this] { watchLosses(); });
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
  if (mWatcher.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mWatchMutex);
      mWatchStop = true;
    }
    mWatchCond.notify_all();
    mWatcher.join();
  }
  for (Vexa::Messenger* m : std::initializer_list<Vexa::Messenger*>{mNetlink.get(), mUnix.get(), mTipcRequests.get()}) {
    if (m != nullptr) m->stopThread();
  }
  mCtx.reset();
  mNotices.reset();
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
  if (ev->getId() == Vexa::ClientEvent::kId) {
    onOwnMessage(static_cast<Vexa::ClientEvent*>(ev)->getInfo());
    return;
  }
  auto* kev = ev->getId() == Vexa::KernelEvent::kId ? static_cast<Vexa::KernelEvent*>(ev) : nullptr;
  if (kev == nullptr) return;
  applyChange(KernelChange{kev->getMsgType(), kev->getLinkInfo(), kev->getAddrInfo(), kev->getRuleInfo()});
}

void Daemon::applyChange(const KernelChange& change) {
  std::string line;
  const char* kind = nullptr;
  int ifIndex = 0;
  if (!mState.apply(change, false, &line, &kind, &ifIndex)) return;
  MONITOR_LOG(Vexa::LOG_HIGH, "%s", line.c_str());
  if (mNotices) {
    Vexa::MessageType notice;
    packNotice(kind, change.nlType, ifIndex, line, &notice);
    mNotices->post(notice);
  }
}

// After a loss, the notifications still queued on the listener's socket
// are older than the loss: applied after a fresh dump they would bring back
// what the lost ones undid. So the resync is asked for with a marker sent
// to the listener's own socket: it arrives behind every one of them, and
// the dump is taken then.
void Daemon::watchLosses() {
  Vexa::NetlinkMessenger sender(NETLINK_ROUTE, 0);
  uint32_t number = 0;
  auto sentAt = std::chrono::steady_clock::now();
  bool warned = false;
  std::unique_lock<std::mutex> lock(mWatchMutex);
  while (!mWatchCond.wait_for(lock, kLossCheck, [this] { return mWatchStop; })) {
    uint64_t losses = mNetlink->overrunCount() + mNetlink->refusedCount();
    if (losses == mLossesMended) continue;
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> marker(mMarkerMutex);
      if (!mMarkers.empty() && now - sentAt < kMarkerWait) continue;
      if (mMarkers.size() >= kMarkersKept) mMarkers.erase(mMarkers.begin());
      mMarkers[++number] = losses;
    }
    sentAt = now;
    Vexa::MessageType msg{};
    msg.mEventInfo.mask = 0x1 | 0x2 | 0x200;  // eventType, attr1001, attr1009
    msg.mEventInfo.eventType = kResyncMarker;
    msg.mEventInfo.attr1001 = static_cast<int32_t>(number);
    msg.mEventInfo.attr1009 = static_cast<int32_t>(getpid());
    if (sender.sendMessage(&msg) == 0) continue;
    // Without the marker (no right to send it), the resync goes ahead at once.
    if (!warned) {
      MONITOR_LOG(Vexa::LOG_ERROR, "resync marker could not be sent %s: resyncing without waiting for the queue",
                  errText(errno).c_str());
      warned = true;
    }
    auto* resync = new Vexa::Event(kOwnEventId, number);
    resync->setCallback([this](Vexa::Event* ev) { resyncFor(static_cast<uint32_t>(ev->getData())); }, nullptr);
    mCtx->queueEvent(resync);  // refused: tried again after kMarkerWait
  }
}

void Daemon::onOwnMessage(const VexaEventInfo* info) {
  if (info == nullptr || (info->mask & 0x203) != 0x203 || info->eventType != kResyncMarker ||
      info->attr1009 != static_cast<int32_t>(getpid())) {
    return;  // another process's message: not for us
  }
  resyncFor(static_cast<uint32_t>(info->attr1001));
}

void Daemon::resyncFor(uint32_t marker) {
  uint64_t losses;
  {
    std::lock_guard<std::mutex> lock(mMarkerMutex);
    auto it = mMarkers.find(marker);
    if (it == mMarkers.end()) return;  // mended already
    losses = it->second;
  }
  if (!syncWithKernel(true)) return;  // the watcher sends another marker
  // What was counted when this marker went is mended, and so is every
  // earlier marker's share.
  std::lock_guard<std::mutex> lock(mMarkerMutex);
  mMarkers.erase(mMarkers.begin(), mMarkers.upper_bound(marker));
  if (losses > mLossesMended) mLossesMended = losses;
}

bool Daemon::syncWithKernel(bool afterLoss) {
  NetState kernel;
  unsigned int undecoded = 0;
  if (!readDump(&kernel, &undecoded)) return false;
  std::vector<std::string> lines;
  mState.reconcile(kernel, &lines);
  for (const std::string& line : lines) {
    MONITOR_LOG(afterLoss ? Vexa::LOG_HIGH : Vexa::LOG_MEDIUM, "%s%s", afterLoss ? "resync: " : "at start: ",
                line.c_str());
  }
  if (afterLoss) ++mResyncs;
  MONITOR_LOG(Vexa::LOG_HIGH,
              "%s: %zu links, %zu addresses, %zu rules; %zu differences from what was known (%u messages could not "
              "be decoded)",
              afterLoss ? "resynced with the kernel after lost notifications" : "start-up state", mState.linkCount(),
              mState.addrCount(), mState.ruleCount(), lines.size(), undecoded);
  return true;
}

bool Daemon::readDump(NetState* kernel, unsigned int* undecoded) {
  Vexa::Netlink nl(NETLINK_ROUTE);
  std::vector<char> buf(kDumpBufSize);
  const uint16_t kinds[] = {RTM_GETLINK, RTM_GETADDR, RTM_GETRULE};
  for (uint32_t i = 0; i < std::size(kinds); ++i) {
    if (!requestDump(nl, kinds[i], i + 1)) {
      MONITOR_LOG(Vexa::LOG_ERROR, "dump: request %u could not be sent; the state is left as it was", kinds[i]);
      return false;
    }
    bool failed = false;
    while (readDumpChunk(nl, buf, kernel, undecoded, &failed)) {
    }
    if (failed) return false;
  }
  return true;
}

bool Daemon::readDumpChunk(Vexa::Netlink& nl, std::vector<char>& buf, NetState* kernel, unsigned int* undecoded,
                           bool* failed) {
  unsigned int len = 0;
  if (nl.recvMsg(buf.data(), static_cast<unsigned int>(buf.size()), &len) != 0) {
    MONITOR_LOG(Vexa::LOG_ERROR, "dump: receive failed; the state is left as it was");
    *failed = true;
    return false;
  }
  for (size_t off = 0; off + sizeof(nlmsghdr) <= len;) {
    auto* nh = reinterpret_cast<nlmsghdr*>(buf.data() + off);
    if (nh->nlmsg_len < sizeof(nlmsghdr) || nh->nlmsg_len > len - off) {
      MONITOR_LOG(Vexa::LOG_ERROR, "dump: malformed message at offset %zu; the state is left as it was", off);
      *failed = true;
      return false;
    }
    if (nh->nlmsg_type == NLMSG_DONE) return false;
    if (nh->nlmsg_type == NLMSG_ERROR) {
      MONITOR_LOG(Vexa::LOG_ERROR, "dump: the kernel reported an error; the state is left as it was");
      *failed = true;
      return false;
    }
    off += NLMSG_ALIGN(nh->nlmsg_len);
    // One message at a time: the decoder keeps only the last of a run.
    Vexa::MessageType rec{};
    if (mNetlink->decodeNLMessage(reinterpret_cast<char*>(nh), nh->nlmsg_len, &rec) != 0) {
      ++*undecoded;
      continue;
    }
    std::string line;
    const char* kind = nullptr;
    int ifIndex = 0;
    kernel->apply(KernelChange{rec.mType, rec.mLinkInfo, rec.mAddrInfo, rec.mRuleInfo}, true, &line, &kind, &ifIndex);
  }
  return true;
}

std::string Daemon::daemonStats() const {
  std::string text = "netlink-overruns " + std::to_string(mNetlink->overrunCount()) + "\nnetlink-refused " +
                     std::to_string(mNetlink->refusedCount()) + "\nresyncs " + std::to_string(mResyncs) + "\n";
  return mNotices ? text + mNotices->statsText() : text;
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
    MONITOR_LOG(Vexa::LOG_ERROR, "could not answer request '%s' from pid %d", logged(text).c_str(),
                static_cast<int>(pid));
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
