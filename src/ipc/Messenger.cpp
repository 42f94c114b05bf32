// Messenger base: listener start and stop, events from decoded records,
// packet dumps and tagged logging.
#include "vexa/Messenger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include "ipc/LossReport.h"
#include "ipc/PendingConnections.h"
#include "utils/Log.h"
#include "vexa/ClientLogger.h"
#include "vexa/LogMgr.h"
#include "vexa/MessageEvents.h"

namespace Vexa {

namespace {
constexpr char kLogFile[] = "ipc/Messenger";
constexpr unsigned int kDumpMax = 2048;  // bytes dumped at most per packet
constexpr unsigned int kDumpLine = 16;   // bytes per dump line
constexpr size_t kTagLen = 9;            // "[Client] " / "[Server] "

uint64_t initialMsgId() {
  auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return (static_cast<uint64_t>(tid) << 32) + 1;
}
}  // namespace

Messenger::Messenger(bool isClient)
    : mIsClient(isClient),
      mFd(-1),
      mMsgId(initialMsgId()),
      mEventFd(-1),
      mRunning(false),
      mPacketDump(false) {}

Messenger::~Messenger() {
  mPending.reset();
  if (mEventFd != -1) close(mEventFd);
  if (mFd != -1) close(mFd);
}

int Messenger::listenerInit(Context* ctx, EventCallback cb, void* cbData) {
  // A second start would replace the descriptors the running listener polls.
  if (mThread) {
    msgrLogErr("%s(): Listener already running!", "listenerInit");
    return -1;
  }
  // A start after stopThread: the socket and registration of the first
  // start go before the new ones are made.
  if (mListenKey != kNoKey) {
    unregisterEvent(mListenKey);
    mListenKey = kNoKey;
    closeSocket();
  }
  if (openSocket() != 0) return -1;
  // A stop descriptor left by an earlier refused start is used again.
  if (mEventFd == -1) mEventFd = eventfd(0, EFD_CLOEXEC);
  if (mEventFd < 0) {
    int err = errno;
    msgrLogErr("%s(): Could not create event file descriptor! [%d - %s]", "listenerInit", err,
               ErrnoStr(err).c_str());
    return -1;
  }
  if (!registerEvent(mFd, ctx, std::move(cb), cbData)) {
    closeSocket();
    return -1;
  }
  mListenKey = mFd;
  startThread();
  // A transport whose bind, listen or thread start failed has no listener:
  // report it rather than leave the caller waiting for requests that never
  // come. The key is the one registered: a failed bind may have closed mFd.
  if (!mThread) {
    msgrLogErr("%s(): No listener thread is running!", "listenerInit");
    unregisterEvent(mListenKey);
    mListenKey = kNoKey;
    closeSocket();
    return -1;
  }
  return 0;
}

namespace {
// True when conn has input (or its peer closed) right now.
bool hasInput(int conn) {
  pollfd pfd{conn, POLLIN, 0};
  return poll(&pfd, 1, 0) > 0;
}
}  // namespace

void Messenger::launchRequestListener() {
  auto pending = std::make_unique<PendingConnections>(kMaxPendingRequests, std::chrono::milliseconds(mRequestWaitMs));
  // Accepting until the backlog is empty needs a socket that says so.
  int flags = fcntl(mFd, F_GETFL);
  if (flags < 0 || fcntl(mFd, F_SETFL, flags | O_NONBLOCK) != 0 || !pending->watch(mFd) || !pending->watch(mEventFd)) {
    int err = errno;
    msgrLogErr("%s(): Could not watch the listening socket! [%d - %s]", "startThread", err, ErrnoStr(err).c_str());
    return;
  }
  mPending = std::move(pending);
  launchListener();
  if (!mThread) mPending.reset();
}

void Messenger::serveRequests(const RequestHandlers& handlers) {
  auto note = [&handlers](ListenerNote what, uint64_t value) {
    if (handlers.note) handlers.note(what, value);
  };
  if (!mPending) return;
  PendingConnections& pending = *mPending;
  LossReport pushedOut;
  LossReport unanswered;
  std::vector<int> ready;
  while (mRunning) {
    if (pending.wait(&ready) < 0) {
      int err = errno;
      if (err != EINTR) note(ListenerNote::kWaitFailed, static_cast<uint64_t>(err));
      continue;
    }
    bool incoming = false;
    bool stop = false;
    for (int fd : ready) {
      incoming = incoming || fd == mFd;
      stop = stop || fd == mEventFd;
    }
    if (stop) {
      uint64_t value = 0;
      if (read(mEventFd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) value = 0;
      note(ListenerNote::kStopRead, value);
      continue;  // the loop test ends the thread
    }
    for (int fd : ready) {
      if (pending.take(fd)) handlers.serve(fd);
    }
    noteClosed(handlers, pushedOut, unanswered, 0, pending.expire(PendingConnections::Clock::now()));
    if (incoming) acceptPending(handlers, pending, pushedOut, unanswered);
  }
  // What was counted in the last second still gets its line.
  logPushedOut(pushedOut.flush());
  if (uint64_t n = unanswered.flush()) note(ListenerNote::kUnanswered, n);
  mPending.reset();  // closes every connection still waiting
}

void Messenger::acceptPending(const RequestHandlers& handlers, PendingConnections& pending, LossReport& pushedOut,
                              LossReport& unanswered) {
  // Bounded, so that a flood of connections cannot keep the loop from the
  // connections already waiting.
  for (size_t i = 0; i < kMaxPendingRequests; ++i) {
    int conn = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (handlers.note) handlers.note(ListenerNote::kAcceptFailed, static_cast<uint64_t>(err));
      // Out of descriptors the socket stays readable: pause instead of spinning.
      backOffAfterAcceptError(err);
      return;
    }
    if (handlers.note) handlers.note(ListenerNote::kAccepted, static_cast<uint64_t>(conn));
    // A client sends its request right after connecting: mostly it is here.
    if (hasInput(conn)) {
      handlers.serve(conn);
    } else if (pending.add(conn, PendingConnections::Clock::now())) {
      noteClosed(handlers, pushedOut, unanswered, 1, 0);
    }
  }
}

void Messenger::noteClosed(const RequestHandlers& handlers, LossReport& pushedOut, LossReport& unanswered,
                           uint64_t pushed, uint64_t expired) {
  if (pushed + expired == 0) return;
  auto now = LossReport::Clock::now();
  if (pushed > 0) logPushedOut(pushedOut.add(pushed, now));
  uint64_t n = unanswered.add(pushed + expired, now);
  if (n > 0 && handlers.note) handlers.note(ListenerNote::kUnanswered, n);
}

void Messenger::logPushedOut(uint64_t count) {
  if (count == 0) return;
  msgrLogErr("%s(): %zu connections were waiting for their request: closed the oldest, %llu since the last report",
             "receiveMessage", kMaxPendingRequests, static_cast<unsigned long long>(count));
}

void Messenger::backOffAfterAcceptError(int err) {
  if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;
  // Wait on the stop descriptor only: the listening socket stays readable.
  pollfd pfd{mEventFd, POLLIN, 0};
  poll(&pfd, 1, kAcceptBackoffMs);
}

void Messenger::launchListener() {
  mRunning = true;
  try {
    mThread = std::make_unique<std::thread>([this] { receiveMessage(); });
  } catch (const std::system_error& e) {
    mRunning = false;
    int err = e.code().value();
    msgrLogErr("%s(): Could not start the listener thread! [%d - %s]", "startThread", err, ErrnoStr(err).c_str());
  }
}

Event* Messenger::createEvent(MessageType* msg) {
  uint32_t mask = msg != nullptr ? msg->mInfoMask : 0;
  if ((mask & INFO_EVENT) != 0) return new (std::nothrow) ClientEvent(&msg->mEventInfo);
  if ((mask & (INFO_LINK | INFO_ADDR | INFO_PREFIX | INFO_RULE)) != 0) return new (std::nothrow) KernelEvent(msg);
  if ((mask & INFO_ULPRIO) != 0) return new (std::nothrow) ULPrioEvent(msg);
  msgrLogErr("%s(): Could not create an event!", "createEvent");
  return nullptr;
}

void Messenger::stopThread() {
  if (!mThread) return;
  mRunning = false;
  uint64_t one = 1;
  if (write(mEventFd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
    int err = errno;
    msgrLogErr("%s(): Could not write to the Event fd! [%d - %s]", "stopThread", err, ErrnoStr(err).c_str());
  }
  if (mThread->joinable()) mThread->join();
  close(mEventFd);
  mEventFd = -1;
  mThread.reset();
}

void Messenger::setPacketDump(bool on) { mPacketDump = on; }

void Messenger::printPacket(const char* packet, unsigned int length, const std::string& direction) {
  if (packet == nullptr || length == 0 || direction.empty()) {
    msgrLogErr("%s(): Invalid argument! packet = %p, packetLength = %u, direction = %s", "printPacket",
               static_cast<const void*>(packet), length, direction.c_str());
    return;
  }
  msgrLogLow("Printing at most %d bytes of packet of length %u", static_cast<int>(kDumpMax), length);
  msgrLogLow("[%s] Dumping Packet in hex:", direction.c_str());
  unsigned int total = std::min(length, kDumpMax);
  for (unsigned int n = 0; n < total; n += kDumpLine) {
    char piece[kDumpLine * 5 + 1];
    unsigned int count = std::min(kDumpLine, total - n);
    for (unsigned int i = 0; i < count; ++i) {
      snprintf(piece + i * 5, 6, "0x%02x ", static_cast<unsigned char>(packet[n + i]));
    }
    piece[count * 5] = '\0';
    msgrLogLow("Bytes %u to %u: %s", n, n + kDumpLine, piece);
  }
}

namespace {
// Formats the tag and message into one zero-filled 512-byte line and hands
// it on as text, never as a format.
void logTagged(bool isClient, log_level level, const char* format, va_list ap) {
  // Server lines below the threshold are dropped before any formatting.
  if (!isClient && !LogMgr::getInstance()->isLoggable(level)) return;
  char line[512] = {};
  std::memcpy(line, isClient ? clt_tag : server_tag, kTagLen);
  vsnprintf(line + kTagLen, sizeof(line) - kTagLen, format, ap);
  if (isClient) {
    vexa_client_logger(level, kLogFile, __LINE__, "%s", line);
  } else {
    LogMgr::getInstance()->doLog(level, kLogFile, __LINE__, "%s", line);
  }
}
}  // namespace

#define VEXA_MSGR_LOG(name, level)                 \
  void Messenger::name(const char* format, ...) {  \
    va_list ap;                                    \
    va_start(ap, format);                          \
    logTagged(mIsClient, (level), format, ap);     \
    va_end(ap);                                    \
  }

VEXA_MSGR_LOG(msgrLogVerbose, LOG_VERBOSE)
VEXA_MSGR_LOG(msgrLogLow, LOG_LOW)
VEXA_MSGR_LOG(msgrLogMed, LOG_MEDIUM)
VEXA_MSGR_LOG(msgrLogHigh, LOG_HIGH)
VEXA_MSGR_LOG(msgrLogErr, LOG_ERROR)

#undef VEXA_MSGR_LOG

}  // namespace Vexa
