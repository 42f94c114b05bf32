// Unix-domain request channel: one request and at most one answer per
// connection.
#include "vexa/UnixMessenger.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "utils/Log.h"
#include "vexa/MessageEvents.h"

namespace Vexa {

namespace {
constexpr char kLogFile[] = "ipc/UnixMessenger";
constexpr size_t kChunk = 2048;   // one read of a request or an answer
constexpr int kBacklog = 20;
constexpr int kRespPolls = 4;     // waitForResp polls at most this often
constexpr short kPollEvents = POLLIN | POLLERR | POLLHUP | POLLNVAL;

int newSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }
}  // namespace

UnixMessenger::UnixMessenger(std::string path) : Messenger(false), mAddr{} {
  mAddr.sun_family = AF_UNIX;
  snprintf(mAddr.sun_path, sizeof(mAddr.sun_path), "%s", path.c_str());
  if (path.size() >= sizeof(mAddr.sun_path)) throw std::runtime_error("truncation occurred!");
}

UnixMessenger::~UnixMessenger() {
  Messenger::stopThread();
  closeSocket();
}

socklen_t UnixMessenger::addrLen() const {
  return static_cast<socklen_t>(strlen(mAddr.sun_path) + sizeof(mAddr.sun_family));
}

int UnixMessenger::openSocket() {
  mFd = newSocket();
  return mFd < 0 ? -1 : 0;
}

int UnixMessenger::closeSocket() {
  if (mFd >= 0) {
    close(mFd);
    mFd = -1;
  }
  return 0;
}

void UnixMessenger::startThread() {
  if (mThread) return;
  unlink(mAddr.sun_path);
  if (bind(mFd, reinterpret_cast<const sockaddr*>(&mAddr), addrLen()) != 0) {
    int err = errno;
    msgrLogErr("%s(): Could not bind to %s! [%d - %s]", "startThread", mAddr.sun_path, err, ErrnoStr(err).c_str());
    return;
  }
  if (listen(mFd, kBacklog) != 0) {
    int err = errno;
    msgrLogErr("%s(): Could not listen on %s! [%d - %s]", "startThread", mAddr.sun_path, err, ErrnoStr(err).c_str());
    return;
  }
  launchListener();
}

void UnixMessenger::receiveMessage() {
  sockaddr_un peer{};
  socklen_t peerLen = sizeof(peer);
  while (mRunning) {
    pollfd fds[2] = {{mFd, kPollEvents, 0}, {mEventFd, kPollEvents, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t value;
      ssize_t n = read(mEventFd, &value, sizeof(value));  // the loop test ends the thread
      (void)n;
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = accept4(mFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors the socket stays readable: pause instead of spinning.
      backOffAfterAcceptError(errno);
      continue;
    }
    serveConnection(conn);
  }
}

void UnixMessenger::serveConnection(int conn) {
  // A client that connects and stays silent is dropped after a bounded wait,
  // so it cannot hold up the clients queued behind it.
  if (!waitForRequest(conn)) {
    close(conn);
    return;
  }
  char* buf = nullptr;
  unsigned int len = 0;
  if (receiveUnixMsg(conn, &buf, &len) != 0) {
    free(buf);
    close(conn);
    return;
  }
  MessageType msg{};
  msg.mInfoMask = INFO_ULPRIO;
  // The request is text: at most 255 characters, up to its first NUL.
  size_t textLen = strnlen(buf, std::min<size_t>(len, sizeof(msg.mULPrioInfo.text) - 1));
  std::memcpy(msg.mULPrioInfo.text, buf, textLen);
  free(buf);
  Event* ev = createEvent(&msg);
  if (ev == nullptr) {
    close(conn);
    return;
  }
  static_cast<ULPrioEvent*>(ev)->setClientSock(conn);
  // A refused event (no registration, full context) was destroyed unanswered.
  if (!emitEvent(mFd, ev, true)) close(conn);
}

int UnixMessenger::sendMessage(MessageType* req, MessageType* resp, int timeout) {
  if (req == nullptr || resp == nullptr || timeout < 0) return -1;
  int fd = newSocket();
  if (fd < 0) return -1;
  char rsp[kChunk] = {};
  char* enc = nullptr;
  unsigned int encLen = 0;
  int rc = encodeMessage(&enc, &encLen, req);
  if (rc == 0) {
    rc = -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&mAddr), addrLen()) == 0) {
      if (mPacketDump) printPacket(enc, encLen, "Tx");
      if (sendto(fd, enc, encLen, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0) != -1 && waitForResp(fd, timeout) == 0) {
        ssize_t n = recvfrom(fd, rsp, sizeof(rsp), 0, nullptr, nullptr);
        if (n >= 1) {
          if (mPacketDump) printPacket(rsp, static_cast<unsigned int>(n), "Rx");
          *resp = MessageType{};
          rc = decodeEventMessage(rsp, static_cast<unsigned int>(n), resp);
        }
      }
    }
  }
  free(enc);
  close(fd);
  return rc;
}

int UnixMessenger::waitForResp(int fd, int timeout) {
  constexpr char kFn[] = "waitForResp";
  for (int attempt = 0; attempt < kRespPolls; ++attempt) {
    pollfd pfd{fd, kPollEvents, 0};
    int rc = poll(&pfd, 1, timeout);
    if (rc < 0) {
      int err = errno;
      VEXA_LOG(LOG_ERROR, "%s(): Error occurred while polling rsp socket - %s", kFn, ErrnoStr(err).c_str());
      if (err != EINTR) return -1;
      VEXA_LOG(LOG_ERROR, "%s(): Polling fd %d socket again - %s", kFn, fd, ErrnoStr(err).c_str());
      continue;
    }
    if ((pfd.revents & POLLIN) != 0) return 0;
    VEXA_LOG(LOG_ERROR, "%s(): Invalid event was received in socket - %d", kFn, static_cast<int>(pfd.revents));
  }
  return -1;
}

int UnixMessenger::sendRawMessage(char* buf, unsigned int len) {
  if (buf == nullptr) return -1;
  int fd = newSocket();
  if (fd < 0) return -1;
  int rc = -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&mAddr), addrLen()) == 0) {
    ssize_t n = sendto(fd, buf, len, MSG_NOSIGNAL, nullptr, 0);
    rc = n < 0 || n < static_cast<ssize_t>(len) ? -1 : 0;
  }
  close(fd);
  return rc;
}

int UnixMessenger::sendResp(int fd, MessageType* msg) {
  char* enc = nullptr;
  unsigned int encLen = 0;
  if (encodeMessage(&enc, &encLen, msg) != 0) return -1;
  ssize_t n = sendto(fd, enc, encLen, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0);
  free(enc);
  if (n == -1) return -1;
  close(fd);
  return 0;
}

int UnixMessenger::sendRespInt(int fd, int value) {
  char buf[kChunk] = {};
  snprintf(buf, sizeof(buf), "%d", value);
  if (sendto(fd, buf, 4, MSG_NOSIGNAL, nullptr, 0) == -1) return -1;
  close(fd);
  return 0;
}

int UnixMessenger::receiveUnixMsg(int fd, char** buf, unsigned int* len) {
  if (buf == nullptr || len == nullptr) return -1;
  *buf = static_cast<char*>(calloc(1, kChunk));
  if (*buf == nullptr) return -1;
  ssize_t n = recvfrom(fd, *buf, kChunk, 0, nullptr, nullptr);
  if (n == -1) return -1;
  *len = static_cast<unsigned int>(n);
  if (n == 0) return -1;
  if (mPacketDump) printPacket(*buf, *len, "Rx");
  return 0;
}

}  // namespace Vexa
