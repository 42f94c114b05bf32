// TIPC request messenger: one request and one answer per stream connection
// at the fixed service address, bound with node or cluster scope.
#include "vexa/RequestTIPCMessenger.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "ipc/ClientDeadline.h"
#include "ipc/TipcSupport.h"
#include "utils/Log.h"
#include "vexa/MessageEvents.h"

namespace Vexa {

namespace {
constexpr uint32_t kServiceType = 292010038;
constexpr uint32_t kServiceInstance = 843237;
constexpr int kListenBacklog = 20;
constexpr int kAnswerWaitMs = 2000;  // a client's limit for its whole exchange
constexpr short kPollEvents = POLLIN | POLLERR | POLLHUP | POLLNVAL;

// Requests of eventType 1 whose attr1007 block holds 0 in its word at byte
// 12 go to the fallback registration rather than to the listener's own.
constexpr int32_t kFallbackEventType = 1;
constexpr size_t kRouteWordOffset = 12;
constexpr int kFallbackKey = -1;

int emitKey(ClientEvent* ev, int listenKey) {
  VexaEventInfo* info = ev->getInfo();
  if (info == nullptr || info->eventType != kFallbackEventType) return listenKey;
  uint32_t word;
  std::memcpy(&word, info->attr1007 + kRouteWordOffset, sizeof(word));
  return word == 0 ? kFallbackKey : listenKey;
}

// Hands what ended an exchange to a caller that asked for it.
void tell(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

std::string withErrno(const char* what, int err) {
  return std::string(what) + " [" + std::to_string(err) + " - " + ErrnoStr(err).c_str() + "]";
}

// Why the wait for an answer on fd ended without one: the connection
// failed or was closed, or the limit passed.
std::string waitFailure(int fd) {
  pollfd pfd{fd, kPollEvents, 0};
  if (poll(&pfd, 1, 0) != 1 || (pfd.revents & (POLLERR | POLLHUP)) == 0) {
    return "no answer within " + std::to_string(kAnswerWaitMs / 1000) + " s";
  }
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return withErrno("the connection failed", err);
  return "the connection was closed without an answer";
}
}  // namespace

RequestTIPCMessenger::RequestTIPCMessenger(bool isClient, TipcScope scope)
    : Messenger(isClient),
      mSockOpenCount(0),
      mSendErrCount(0),
      mTipcAddr(tipc::serviceAddr(kServiceType, kServiceInstance, scope)) {
  msgrLogMed("%s(): RequestTIPCMessenger  init!", "RequestTIPCMessenger");
}

RequestTIPCMessenger::~RequestTIPCMessenger() {
  msgrLogLow("%s Deinit Started", "~RequestTIPCMessenger");
  stopThread();
  closeSocket();
  msgrLogLow("%s Deinit Finished", "~RequestTIPCMessenger");
}

int RequestTIPCMessenger::openSocket() {
  std::lock_guard<std::mutex> lock(mSockMutex);
  int fd = socket(AF_TIPC, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    msgrLogErr("%s(): Failed to open tipc socket! [%d - %s]", "openSocket", err, ErrnoStr(err).c_str());
    return -1;
  }
  mFd = fd;
  msgrLogMed("%s(): Opened tipc socket %d", "openSocket", mFd);
  ++mSockOpenCount;
  return 0;
}

int RequestTIPCMessenger::closeSocket() {
  std::lock_guard<std::mutex> lock(mSockMutex);
  tipc::closeCounted(*this, mFd, mSockOpenCount);
  return 0;
}

void RequestTIPCMessenger::startThread() {
  std::unique_lock<std::mutex> lock(mSockMutex);
  if (bind(mFd, reinterpret_cast<sockaddr*>(&mTipcAddr), sizeof(mTipcAddr)) != 0) {
    int err = errno;
    msgrLogErr("%s():RequestTIPC Bind Failed! [%d - %s] for socket %d closing", "startThread", err,
               ErrnoStr(err).c_str(), mFd);
    lock.unlock();
    closeSocket();
    return;
  }
  msgrLogLow("%s(): Bind Success!", "startThread");
  msgrLogMed("RequestTIPC Setting socket option to join vexa group... socket %d", mFd);
  if (listen(mFd, kListenBacklog) != 0) {
    int err = errno;
    msgrLogErr("%s():RequestTIPC Listen Failed! [%d - %s]", "startThread", err, ErrnoStr(err).c_str());
    return;
  }
  if (!mThread) launchRequestListener();
}

void RequestTIPCMessenger::receiveMessage() {
  msgrLogMed("ReqTipc Listening for Tipc Message...");
  serveRequests({[this](int conn) { serveConnection(conn); },
                 [this](ListenerNote note, uint64_t value) { noteListener(note, value); }});
  msgrLogHigh("%s(): Exiting ReqTipc Listener thread!", "receiveMessage");
}

void RequestTIPCMessenger::noteListener(ListenerNote note, uint64_t value) {
  int err = static_cast<int>(value);
  switch (note) {
    case ListenerNote::kAccepted:
      msgrLogMed("ReqTipc Accepted remote connection from %d", static_cast<int>(value));
      break;
    case ListenerNote::kAcceptFailed:
      msgrLogErr("ReqTipc %s(): Accept4 failed! [%d - %s]", "receiveMessage", err, ErrnoStr(err).c_str());
      break;
    case ListenerNote::kWaitFailed:
      msgrLogErr("ReqTipc %s(): Block on poll failed! [%d - %s]", "receiveMessage", err, ErrnoStr(err).c_str());
      break;
    case ListenerNote::kStopRead:
      msgrLogMed("%s(): Event fd set! Time to clean up...", "receiveMessage");
      if (value != 1) msgrLogLow("Error occurred while checking mEventFd!");
      break;
    case ListenerNote::kUnanswered:
      msgrLogErr("ReqTipc %s(): Closed %llu connections that sent no request within %d ms", "receiveMessage",
                 static_cast<unsigned long long>(value), mRequestWaitMs);
      break;
  }
}

void RequestTIPCMessenger::serveConnection(int conn) {
  if (!acceptsPeer(conn)) {
    close(conn);
    return;
  }
  msghdr* holder = nullptr;
  unsigned int len = 0;
  if (receiveTIPCMsg(conn, &holder, &len) != 0) {
    close(conn);
    return;
  }
  msgrLogMed("ReqTipc Received a Tipc Message! Length = %u", len);
  std::unique_ptr<MessageType> record(new (std::nothrow) MessageType());
  if (!record) {
    msgrLogErr("%s: Failed to allocate nlMsg", "receiveMessage");
    close(conn);
    deallocateMessage(holder);
    return;
  }
  char* data = static_cast<char*>(holder->msg_iov->iov_base);
  Event* ev = nullptr;
  if (decodeEventMessage(data, len, record.get()) != 0) {
    close(conn);
  } else if ((ev = createEvent(record.get())) == nullptr) {
    msgrLogErr("%s(): ReqTIPC Failed to create an event!", "receiveMessage");
    close(conn);
  } else {
    int key = mFd;
    if (ev->getId() == ClientEvent::kId) {
      auto* client = static_cast<ClientEvent*>(ev);
      // From here the event holds the connection: one refused is destroyed
      // unanswered and closes it.
      client->setClientSock(conn);
      key = emitKey(client, mFd);
    } else {
      close(conn);  // no event kind but ClientEvent carries a connection
    }
    if (!emitEvent(key, ev, true)) msgrLogErr("%s: Failed to post ReqTIPC event", "receiveMessage");
  }
  deallocateMessage(holder);
}

bool RequestTIPCMessenger::acceptsPeer(int conn) {
  if (mTipcAddr.scope != TIPC_NODE_SCOPE) return true;
  // This node's address as it is now: it may have been set after the bind.
  sockaddr_tipc self, peer;
  std::memset(&self, 0, sizeof(self));
  std::memset(&peer, 0, sizeof(peer));
  socklen_t selfLen = sizeof(self), peerLen = sizeof(peer);
  if (getsockname(conn, reinterpret_cast<sockaddr*>(&self), &selfLen) == 0 &&
      getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 && self.addr.id.node == peer.addr.id.node) {
    return true;
  }
  msgrLogErr("ReqTipc %s(): Refused connection %d from node %x: the service has node scope", "receiveMessage", conn,
             peer.addr.id.node);
  // The request that came with the connection is read first: closed with
  // it unread, the connection is rejected in a way that a client on
  // another node, still connecting, is not told of until its limit.
  char drain[tipc::kMaxMsgLen];
  (void)recv(conn, drain, sizeof(drain), MSG_DONTWAIT);
  return false;
}

int RequestTIPCMessenger::sendMessage(MessageType* req, MessageType* resp, uint32_t node, std::string* error) {
  char rspbuf[tipc::kMaxMsgLen] = {};
  msgrLogLow("%s(): RequestTIPC ENTER", "sendMessage");
  std::lock_guard<std::mutex> lock(mSockMutex);
  if (req == nullptr || resp == nullptr) {
    msgrLogErr("%s():RequestTIPC Invalid params msg or payload", "sendMessage");
    tell(error, "no request or no answer record given");
    return -1;
  }
  // The limit covers the whole exchange: a non-blocking socket does not wait
  // for the connection to be set up, a listener that never accepts it costs
  // the wait for the answer and no more.
  ClientDeadline limit(kAnswerWaitMs);
  int fd = socket(AF_TIPC, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int err = errno;
    msgrLogErr("%s():RequestTIPC Failed to open tipc socket! [%d - %s]", "sendMessage", err, ErrnoStr(err).c_str());
    tell(error, withErrno("cannot open a TIPC socket", err));
    return -1;
  }
  ++mSockOpenCount;
  msgrLogLow("%s():RequestTIPC Opened Fd for req message [%d] sockopencount %d", "sendMessage", fd, mSockOpenCount);

  char* buf = nullptr;
  unsigned int len = 0;
  int result = encodeMessage(&buf, &len, req);
  if (result != 0) {
    msgrLogErr("%s(): Failed to encode ReqTIPC message!", "sendMessage");
    tell(error, "the request could not be encoded");
  } else {
    result = -1;
    if (mPacketDump) printPacket(buf, len, "Tx");
    // On an unconnected stream socket the destination sets up the
    // connection and the request travels with it. The lookup domain limits
    // the servers considered to those on that node.
    sockaddr_tipc dest = mTipcAddr;
    dest.addr.name.domain = node;
    if (sendto(fd, buf, len, 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest)) == -1) {
      int err = errno;
      ++mSendErrCount;
      msgrLogErr("%s():RequestTIPC Send failed! Err [%d][%s] Total Errs: %d", "sendMessage", err, ErrnoStr(err).c_str(),
                 mSendErrCount);
      tell(error, withErrno("cannot send the request", err));
    } else if (waitForResp(limit.remainingMs(), fd) != 0) {
      msgrLogErr("%s(): RequestTIPC Error occurred while waiting for response.. %d", "sendMessage", fd);
      tell(error, waitFailure(fd));
    } else {
      ssize_t n = recvfrom(fd, rspbuf, sizeof(rspbuf), 0, nullptr, nullptr);
      if (n == -1) {
        int err = errno;
        msgrLogErr("%s(): RequestTIPC Error on recv [%d - %s]", "sendMessage", err, ErrnoStr(err).c_str());
        tell(error, withErrno("cannot read the answer", err));
      } else {
        msgrLogLow("%s(): RequestTIPC Recieved Response from Server! Printing", "sendMessage");
        if (mPacketDump) printPacket(rspbuf, static_cast<unsigned int>(n), "Rx");
        std::memset(resp, 0, sizeof(*resp));
        if (decodeEventMessage(rspbuf, static_cast<unsigned int>(n), resp) != 0) {
          msgrLogErr("%s(): RequestTIPC Failed to decode message!", "sendMessage");
          tell(error, n == 0 ? "the connection was closed without an answer" : "the answer could not be decoded");
        } else {
          msgrLogLow("%s(): RequestTIPC Decoded Event Message", "sendMessage");
          tell(error, "");
          result = 0;
        }
      }
    }
  }
  std::free(buf);
  --mSockOpenCount;
  msgrLogMed("%s():RequestTIPC closing tipc socket %d, sockopencount %d", "sendMessage", fd, mSockOpenCount);
  close(fd);
  return result;
}

int RequestTIPCMessenger::waitForResp(int timeout, int fd) {
  // A time-out ends the wait at once; an interrupted poll or a wake-up
  // without readable data earns one more poll, with what is left of timeout.
  ClientDeadline limit(timeout);
  for (int pass = 1; pass <= 2; ++pass) {
    pollfd pfd{fd, kPollEvents, 0};
    int rc = poll(&pfd, 1, limit.remainingMs());
    if (rc < 0) {
      int err = errno;
      msgrLogErr("%s(): Client%s Error occurred while polling rsp socket - %s", "waitForResp", "",
                 ErrnoStr(err).c_str());
      if (err != EINTR) return -1;
      msgrLogErr("%s(): Polling fd %d socket again - %s", "waitForResp", fd, ErrnoStr(err).c_str());
      continue;
    }
    if (rc == 0) {
      msgrLogErr("%s(): ReqTipc Poll Timeout waitForResp Failed on fd %d", "waitForResp", fd);
      return -1;
    }
    if ((pfd.revents & POLLIN) != 0) return 0;
    msgrLogErr("%s(): Invalid event was received in socket - %d for fd %d", "waitForResp",
               static_cast<int>(static_cast<int16_t>(pfd.revents)), fd);
  }
  return -1;
}

int RequestTIPCMessenger::sendResp(int connSock, MessageType* msg) {
  if (connSock <= 0) {
    msgrLogErr("%s(): Invalid connSock!", "sendResp");
    return -1;
  }
  char* buf = nullptr;
  unsigned int len = 0;
  int result = -1;
  {
    std::lock_guard<std::mutex> lock(mSockMutex);
    if (encodeMessage(&buf, &len, msg) != 0) {
      msgrLogErr("%s(): Encode failed!", "sendResp");
    } else if (sendto(connSock, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0) == -1) {
      int err = errno;
      msgrLogErr("%s(): send failed to sock %d ! [%d - %s]", "sendResp", connSock, err, ErrnoStr(err).c_str());
    } else {
      msgrLogMed("Successfully sent response to user!");
      result = 0;
    }
  }
  std::free(buf);
  msgrLogMed("Closing socket after sendResp %d", connSock);
  close(connSock);
  return result;
}

int RequestTIPCMessenger::receiveTIPCMsg(int fd, msghdr** msg, unsigned int* len) {
  return tipc::recvChunk(*this, fd, mPacketDump, msg, len);
}

msghdr* RequestTIPCMessenger::allocateMsgHeader(unsigned int len) { return tipc::allocHolder(*this, len); }

void RequestTIPCMessenger::deallocateMessage(msghdr* msg) { tipc::freeHolder(msg); }

}  // namespace Vexa
