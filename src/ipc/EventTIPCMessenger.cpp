// TIPC event messenger: broadcasts to and receives from a TIPC
// communication group.
#include "vexa/EventTIPCMessenger.h"

#include <linux/tipc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "ipc/TipcSupport.h"
#include "utils/Log.h"

namespace Vexa {

namespace {
// Exchanges encoded event messages with a TIPC group. A listener thread waits on the long-lived
// socket mFd, decodes what arrives and emits it as an event, while each send opens a group socket
// of its own and closes it again. mSockMutex guards opening, closing, sending and the socket
// count; the receive loop does not take it.
constexpr time_t kSendTimeoutSec = 6;  // a broadcast blocked by congestion gives up after this
constexpr int kUndelivered = 1;        // sendMessage's result when no member was there
}  // namespace

EventTIPCMessenger::EventTIPCMessenger(unsigned int groupId, bool isClient, TipcScope scope)
    : Messenger(isClient),
      mGroupId(groupId),
      mSocketCount(0),
      sendErrsCount(0),
      LastErrSeq(0),
      mMemberInstance(0),
      mScope(scope),
      mUndelivered(0) {
  msgrLogLow("%s New EventTIPCMessenger %x", "EventTIPCMessenger", groupId);
  if (scope != TipcScope::Node)
    msgrLogLow("%s group %x has %s scope", "EventTIPCMessenger", groupId, tipcScopeName(scope));
}

// The listener is stopped before the socket is closed, because receiveMessage uses mFd without the
// lock.
EventTIPCMessenger::~EventTIPCMessenger() {
  msgrLogLow("%s Cleanup start", "~EventTIPCMessenger");
  stopThread();
  closeSocket();
  msgrLogLow("%s Finished", "~EventTIPCMessenger");
}

// Every group other than kVhGroupId gets the same name, so log lines print the id beside it.
const char* EventTIPCMessenger::groupName() const { return mGroupId == kVhGroupId ? "VH Group" : "Default Group"; }

// Counts only the sends that found no member; other send failures go to sendErrsCount.
uint64_t EventTIPCMessenger::undeliveredCount() const { return mUndelivered.load(); }

// The listening socket of a client joins the group without being bound to a service address; any
// other side binds first.
int EventTIPCMessenger::createSocket() { return createMember(!mIsClient); }

// Returns a joined socket that the caller must close and take off mSocketCount, or -1 with both
// already undone. Callers that can run concurrently hold mSockMutex, since the count and
// mMemberInstance are plain shared state. As an example of the instance, descriptor 7 and a thread
// handle ending in 0x1234 give 0x12340007.
int EventTIPCMessenger::createMember(bool bindMember) {
  int fd = socket(AF_TIPC, SOCK_RDM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // errno is saved first, as the logging calls may change it.
    int err = errno;
    msgrLogErr("%s(): Failed to open tipc socket! [%d - %s]", "createSocket", err, ErrnoStr(err).c_str());
    return -1;
  }
  ++mSocketCount;
  // The thread handle's low 16 bits in the upper half, the descriptor in
  // the lower half.
  mMemberInstance = static_cast<uint32_t>(fd) + (static_cast<uint32_t>(pthread_self()) << 16);
  if (bindMember) {
    sockaddr_tipc addr = tipc::serviceAddr(mGroupId, mMemberInstance, mScope);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      int err = errno;
      msgrLogErr("%s(): Bind Failed! [%d - %s]", "createSocket", err, ErrnoStr(err).c_str());
      close(fd);
      --mSocketCount;
      return -1;
    }
  }
  // Flags 0: no loopback of this socket's own broadcasts, no membership events.
  tipc_group_req req{mGroupId, mMemberInstance, static_cast<uint32_t>(mScope), 0};
  if (setsockopt(fd, SOL_TIPC, TIPC_GROUP_JOIN, &req, sizeof(req)) != 0) {
    int err = errno;
    msgrLogErr("%s(): setsockopt failed! closing fd:%d [%d - %s]", "createSocket", fd, err, ErrnoStr(err).c_str());
    close(fd);
    --mSocketCount;
    return -1;
  }
  msgrLogMed("Successfully joined EventTIPC group! SocketCount: %d, Bind: %d", mSocketCount, mIsClient ? 1 : 0);
  return fd;
}

int EventTIPCMessenger::openSocket() {
  std::lock_guard<std::mutex> lock(mSockMutex);
  int fd = createSocket();
  if (fd < 0) return -1;
  // Stored only on success, so a failed open leaves mFd as it was.
  mFd = fd;
  return 0;
}

int EventTIPCMessenger::closeSocket() {
  std::lock_guard<std::mutex> lock(mSockMutex);
  tipc::closeCounted(*this, mFd, mSocketCount);
  return 0;
}

void EventTIPCMessenger::startThread() {
  std::lock_guard<std::mutex> lock(mSockMutex);
  // The test and the launch share one hold of the lock, so two callers cannot be between them at
  // once.
  if (!mThread) launchListener();
}

// Returns 0 when the message was sent, kUndelivered when the group had no other member, and -1
// when creating the socket, encoding or sending failed. The lock is held throughout, so a send
// blocked by congestion also holds up other senders and openSocket, closeSocket and startThread.
int EventTIPCMessenger::sendMessage(MessageType* msg) {
  msgrLogLow("%s(): ENTER Id: %x [%s] mFd [%d]", "sendMessage", mGroupId, groupName(), -1);
  std::lock_guard<std::mutex> lock(mSockMutex);
  // A sending socket bound to a service address of the group would count
  // as a member itself, and a broadcast to an otherwise empty group would
  // report success; unbound, the kernel says there is nobody to send to.
  int fd = createMember(false);
  if (fd < 0) {
    msgrLogErr("%s(): Failed to create Socket!", "sendMessage");
    return -1;
  }
  // Starts as null so that the free at the end does nothing when encoding fails before a buffer is
  // allocated.
  char* buf = nullptr;
  unsigned int len = 0;
  int result = encodeMessage(&buf, &len, msg);
  if (result != 0) {
    msgrLogErr("%s(): Failed to encode TIPC message!", "sendMessage");
  } else {
    if (mPacketDump) printPacket(buf, len, "Tx");
    timeval limit{kSendTimeoutSec, 0};
    // A failure here is only logged; the message is still sent, but without this limit.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
      msgrLogErr("%s(): Failed to set timeout TIPC message!", "sendMessage");
    }
    // No destination: a member's send goes to every other member.
    ssize_t sent = sendto(fd, buf, len, 0, nullptr, 0);
    // Read before any logging can change it; it has a meaning only when sent is -1.
    int err = errno;
    // An empty group is kept apart from real errors: sendErrsCount and LastErrSeq stay unchanged.
    if (sent == -1 && err == EHOSTUNREACH) {
      uint64_t undelivered = ++mUndelivered;
      msgrLogMed("%s(): No member of group %x [%s] to send to (%s scope), undelivered %llu", "sendMessage", mGroupId,
                 groupName(), tipcScopeName(mScope), static_cast<unsigned long long>(undelivered));
      result = kUndelivered;
    } else if (sent == -1) {
      msgrLogErr("%s(): Send failed! Err [%d][%s]", "sendMessage", err, ErrnoStr(err).c_str());
      ++sendErrsCount;
      // The low 32 bits of the message counter are the sequence half of an id: 0x0000002A00000005
      // gives 5.
      LastErrSeq = static_cast<int>(static_cast<uint32_t>(mMsgId.load()));
      result = -1;
    } else {
      msgrLogLow("%s() EXIT sent TIPC Message! ID %x [%s] mFd [%d] sendErrsCount [%d] LastErrSeq [%d]:", "sendMessage",
                 mGroupId, groupName(), fd, sendErrsCount, LastErrSeq);
    }
  }
  close(fd);
  --mSocketCount;
  std::free(buf);
  return result;
}

// Body of the listener thread. A failure costs at most the message at hand: each path returns to
// the loop test, and the thread ends once mRunning is false.
void EventTIPCMessenger::receiveMessage() {
  while (mRunning) {
    msgrLogMed("Listening for Tipc Event Messages Group Id: %x [%s] mFd [%d]", mGroupId, groupName(), mFd);
    if (!tipc::waitListener(*this, "", mFd, mEventFd)) continue;
    msgrLogMed("Tipc listener file descriptor set! Data waiting... Group Id: %x [%s] mFd [%d]", mGroupId, groupName(),
               mFd);

    msghdr* holder = nullptr;
    unsigned int len = 0;
    if (receiveTIPCMsg(&holder, &len) != 0) continue;
    msgrLogMed("Received a Tipc Message! Length = %u on id %x and socket %d ", len, mGroupId, mFd);
    // The non-throwing new turns lack of memory into a dropped message, where an exception would
    // leave the thread function and skip the release of holder.
    std::unique_ptr<MessageType> record(new (std::nothrow) MessageType());
    char* data = static_cast<char*>(holder->msg_iov->iov_base);
    if (!record) {
      msgrLogErr("%s: Failed to allocate nlMsg", "receiveMessage");
    } else if (decodeEventMessage(data, len, record.get()) == 0) {
      msgrLogMed("Decoded TIPC Message! Length = %u on id %x and socket %d ", len, mGroupId, mFd);
      // The event is emitted under the key mFd, with the key 0 callback as the fallback. emitEvent
      // takes over ev even when it returns false, so ev must not be deleted here. The record
      // itself is freed at the end of this pass.
      Event* ev = createEvent(record.get());
      if (ev == nullptr) {
        msgrLogErr("%s(): Failed to create an event!", "receiveMessage");
      } else if (!emitEvent(mFd, ev, true)) {
        msgrLogErr("%s: Failed to send event", "receiveMessage");
      }
    }
    // Comes after decoding because data points into the holder's buffer; it is reached whether or
    // not the message was decoded.
    deallocateMessage(holder);
  }
  msgrLogHigh("%s(): Exiting Tipc Listener thread!", "receiveMessage");
}

int EventTIPCMessenger::receiveTIPCMsg(msghdr** msg, unsigned int* len) {
  return tipc::recvChunk(*this, mFd, mPacketDump, msg, len);
}

msghdr* EventTIPCMessenger::allocateMsgHeader(unsigned int len) { return tipc::allocHolder(*this, len); }

// Releases a holder filled by receiveTIPCMsg; its data must not be used afterwards.
void EventTIPCMessenger::deallocateMessage(msghdr* msg) { tipc::freeHolder(msg); }

}  // namespace Vexa
