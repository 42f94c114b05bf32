// Unix-domain request channel: one request and at most one answer per
// connection.
#include "vexa/UnixMessenger.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ipc/ClientDeadline.h"
#include "utils/Log.h"
#include "vexa/MessageEvents.h"

namespace Vexa {

namespace {
// Carries requests over Unix-domain stream sockets, both as the listening side and as the client.
// The listener turns the text of each connection into an event that takes over the connection, and
// sendResp or sendRespInt later writes the answer and closes it. Clients go through
// connectAndSend, which opens a new socket per request, and then read the answer with a single
// recv. An answer is either an encoded message or four bytes of decimal text, and numberAnswer
// tells them apart before anything is decoded. One ClientDeadline spans connecting, sending and
// waiting, so a slow step leaves less time for the next.
constexpr char kLogFile[] = "ipc/UnixMessenger";
constexpr size_t kChunk = 2048;   // one read of a request or an answer
constexpr int kBacklog = 20;
constexpr int kRespPolls = 4;     // waitForResp polls at most this often
constexpr short kPollEvents = POLLIN | POLLERR | POLLHUP | POLLNVAL;

int newSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// sendMessage's limit for its whole exchange: the four polls of timeout ms.
int respLimitMs(int timeout) {
  // Multiplied as long long so that a large timeout cannot overflow, then capped at INT_MAX: 500
  // gives 2000.
  return static_cast<int>(std::min<long long>(static_cast<long long>(timeout) * kRespPolls, INT_MAX));
}

// True when the n bytes are sendRespInt's answer: exactly four bytes of
// decimal text (an optional minus sign and at least one digit) padded with
// NULs. An encoded message never looks like this: its first attribute's
// type has 0x10 in its fourth byte. The value goes to *number when given.
bool numberAnswer(const char* buf, size_t n, int* number) {
  constexpr size_t kIntAnswer = 4;
  if (n != kIntAnswer) return false;
  size_t len = strnlen(buf, kIntAnswer);
  for (size_t i = len; i < kIntAnswer; ++i)
    if (buf[i] != '\0') return false;
  size_t first = len > 0 && buf[0] == '-' ? 1 : 0;
  // Rejects four NULs (len 0, first 0) and a lone minus sign (len 1, first 1). For "-5" with two
  // NULs, len is 2 and first is 1, so the digit check goes on and the value is -5.
  if (first == len) return false;
  for (size_t i = first; i < len; ++i)
    if (buf[i] < '0' || buf[i] > '9') return false;
  if (number != nullptr) *number = static_cast<int>(strtol(std::string(buf, len).c_str(), nullptr, 10));
  return true;
}

// Writes a printf-style text to *error when error is not null.
void setError(std::string* error, const char* format, ...) __attribute__((format(printf, 2, 3)));
void setError(std::string* error, const char* format, ...) {
  if (error == nullptr) return;
  char text[256];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  *error = text;
}
}  // namespace

UnixMessenger::UnixMessenger(std::string path) : Messenger(false), mAddr{} {
  mAddr.sun_family = AF_UNIX;
  snprintf(mAddr.sun_path, sizeof(mAddr.sun_path), "%s", path.c_str());
  // snprintf has already cut and terminated the copy; the original length shows whether anything
  // was lost. A path must leave room for the final NUL.
  if (path.size() >= sizeof(mAddr.sun_path)) throw std::runtime_error("truncation occurred!");
}

UnixMessenger::~UnixMessenger() {
  // The listener thread uses mFd, so it is stopped before the descriptor is closed.
  Messenger::stopThread();
  closeSocket();
}

socklen_t UnixMessenger::addrLen() const {
  // Leaves out the terminating NUL. bind and connect both take their length from here, so the two
  // sides name the same address.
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
  // Must come before the unlink: a repeated call would otherwise remove the name under which
  // clients reach the running listener.
  if (mThread) return;
  // Closing a socket leaves its name in the file system, and bind fails on a name that exists.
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
  launchRequestListener();
}

void UnixMessenger::receiveMessage() { serveRequests({[this](int conn) { serveConnection(conn); }, nullptr}); }

void UnixMessenger::serveConnection(int conn) {
  char* buf = nullptr;
  unsigned int len = 0;
  if (receiveUnixMsg(conn, &buf, &len) != 0) {
    // A failed receive may still have allocated the buffer, so it is freed here too.
    free(buf);
    close(conn);
    return;
  }
  MessageType msg{};
  msg.mInfoMask = INFO_ULPRIO;
  // The request is text: at most 255 characters, up to its first NUL.
  size_t textLen = strnlen(buf, std::min<size_t>(len, sizeof(msg.mULPrioInfo.text) - 1));
  // msg starts zeroed and the copy stops short of the last byte, so the text stays NUL-terminated.
  std::memcpy(msg.mULPrioInfo.text, buf, textLen);
  free(buf);
  Event* ev = createEvent(&msg);
  if (ev == nullptr) {
    close(conn);
    return;
  }
  // From here the event holds the connection: one refused (no registration,
  // full context) is destroyed unanswered and closes it.
  static_cast<ULPrioEvent*>(ev)->setClientSock(conn);
  emitEvent(mFd, ev, true);
}

// Returns a connected descriptor that the caller must close, once the whole buffer is sent. On
// failure it closes the socket itself and returns -1, with the reason in error unless that is
// null.
int UnixMessenger::connectAndSend(const char* buf, size_t len, const ClientDeadline& limit, std::string* error) {
  int fd = newSocket();
  if (fd < 0) {
    setError(error, "socket: %s", ErrnoStr(errno).c_str());
    return -1;
  }
  int err = limit.connect(fd, reinterpret_cast<const sockaddr*>(&mAddr), addrLen());
  if (err == ETIMEDOUT) {
    setError(error, "connect: no room in the listener's backlog within %d ms", limit.limitMs());
  } else if (err != 0) {
    setError(error, "connect: %s", ErrnoStr(err).c_str());
  } else {
    if (mPacketDump && len > 0) printPacket(buf, static_cast<unsigned int>(len), "Tx");
    err = limit.sendAll(fd, buf, len);
    if (err == 0) return fd;
    setError(error, "send: %s", ErrnoStr(err).c_str());
  }
  close(fd);
  return -1;
}

int UnixMessenger::sendMessage(MessageType* req, MessageType* resp, int timeout) {
  if (req == nullptr || resp == nullptr || timeout < 0) return -1;
  char* enc = nullptr;
  unsigned int encLen = 0;
  int rc = encodeMessage(&enc, &encLen, req);
  if (rc != 0) return rc;
  ClientDeadline limit(respLimitMs(timeout));
  int fd = connectAndSend(enc, encLen, limit, nullptr);
  free(enc);
  if (fd < 0) return -1;
  // rc is 0 from the encoding; it is reset so that a failed wait, an empty read or a numeric
  // answer returns -1.
  rc = -1;
  char rsp[kChunk] = {};
  if (waitForResp(fd, timeout, limit) == 0) {
    ssize_t n = recv(fd, rsp, sizeof(rsp), 0);
    if (n >= 1) {
      if (mPacketDump) printPacket(rsp, static_cast<unsigned int>(n), "Rx");
      if (numberAnswer(rsp, static_cast<size_t>(n), nullptr)) {
        // Four bytes of decimal text decode to an empty record: not an answer
        // this call can report.
        VEXA_LOG(LOG_ERROR, "%s(): The answer is a number, not an encoded message", "sendMessage");
      } else {
        *resp = MessageType{};
        rc = decodeEventMessage(rsp, static_cast<unsigned int>(n), resp);
      }
    }
  }
  close(fd);
  return rc;
}

int UnixMessenger::waitForResp(int fd, int timeout) { return waitForResp(fd, timeout, ClientDeadline(respLimitMs(timeout))); }

int UnixMessenger::waitForResp(int fd, int timeout, const ClientDeadline& limit) {
  constexpr char kFn[] = "waitForResp";
  for (int attempt = 0; attempt < kRespPolls; ++attempt) {
    pollfd pfd{fd, kPollEvents, 0};
    // Each poll gets the smaller of timeout and what is left of the whole exchange. With a timeout
    // of 500 the limit is 2000 ms; if connecting and sending took 1800, the first poll waits at
    // most 200.
    int rc = poll(&pfd, 1, std::min(timeout, limit.remainingMs()));
    if (rc < 0) {
      int err = errno;
      VEXA_LOG(LOG_ERROR, "%s(): Error occurred while polling rsp socket - %s", kFn, ErrnoStr(err).c_str());
      if (err != EINTR) return -1;
      VEXA_LOG(LOG_ERROR, "%s(): Polling fd %d socket again - %s", kFn, fd, ErrnoStr(err).c_str());
      continue;
    }
    // Tested ahead of error bits, because a peer that answers and then closes can raise POLLIN and
    // POLLHUP together. A poll that timed out has no bits set and falls through to the next
    // attempt.
    if ((pfd.revents & POLLIN) != 0) return 0;
    VEXA_LOG(LOG_ERROR, "%s(): Invalid event was received in socket - %d", kFn, static_cast<int>(pfd.revents));
  }
  return -1;
}

int UnixMessenger::sendRawMessage(char* buf, unsigned int len) {
  if (buf == nullptr) return -1;
  int fd = connectAndSend(buf, len, ClientDeadline(kRawSendWaitMs), nullptr);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

// Returns 0 with answer filled in, or -1 with answer untouched and the reason in error. On success
// error is not written, so callers must go by the return value.
int UnixMessenger::sendTextRequest(const std::string& text, UnixAnswer* answer, int timeoutMs, std::string* error) {
  if (answer == nullptr || timeoutMs < 0) {
    setError(error, "no answer record or a negative time limit");
    return -1;
  }
  // Without any bytes the listener would see only the end of the stream, which receiveUnixMsg
  // treats as no request.
  if (text.empty()) {
    setError(error, "empty request");
    return -1;
  }
  if (text.size() > kMaxTextRequest) {
    setError(error, "request longer than %zu bytes", kMaxTextRequest);
    return -1;
  }
  ClientDeadline limit(timeoutMs);
  int fd = connectAndSend(text.data(), text.size(), limit, error);
  if (fd < 0) return -1;
  int rc = -1;
  char rsp[kChunk] = {};
  int err = limit.waitReadable(fd);
  ssize_t n = err == 0 ? recv(fd, rsp, sizeof(rsp), 0) : -1;
  if (err == ETIMEDOUT) {
    setError(error, "no answer within %d ms", timeoutMs);
  } else if (err != 0 || n < 0) {
    // When the wait failed, recv was not called and err holds the cause; errno counts only after a
    // failed recv.
    setError(error, "recv: %s", ErrnoStr(err != 0 ? err : errno).c_str());
  } else if (n == 0) {
    setError(error, "closed without an answer");
  } else {
    if (mPacketDump) printPacket(rsp, static_cast<unsigned int>(n), "Rx");
    int number = 0;
    // Comes before decoding, since the decoder would accept four bytes of decimal text as an empty
    // record.
    if (numberAnswer(rsp, static_cast<size_t>(n), &number)) {
      answer->kind = UnixAnswer::Kind::kNumber;
      answer->message = MessageType{};
      answer->number = number;
      rc = 0;
    } else {
      MessageType msg{};
      if (decodeEventMessage(rsp, static_cast<unsigned int>(n), &msg) == 0) {
        answer->kind = UnixAnswer::Kind::kMessage;
        answer->message = msg;
        answer->number = 0;
        rc = 0;
      } else {
        setError(error, "undecodable answer of %zd bytes", n);
      }
    }
  }
  close(fd);
  return rc;
}

// Closes fd only after a successful send; on -1 it is still open and remains the caller's.
// MSG_DONTWAIT keeps a client that does not read from blocking the sender, and MSG_NOSIGNAL turns
// a closed peer into an error return instead of SIGPIPE.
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
  // The zeroed buffer supplies the padding that numberAnswer expects: 7 goes out as one digit and
  // three NULs. Four bytes hold values from -999 to 9999.
  if (sendto(fd, buf, 4, MSG_NOSIGNAL, nullptr, 0) == -1) return -1;
  close(fd);
  return 0;
}

// Does one read of at most kChunk bytes. The caller owns *buf and must free it even after -1, as
// the failures that follow the allocation leave it set.
int UnixMessenger::receiveUnixMsg(int fd, char** buf, unsigned int* len) {
  if (buf == nullptr || len == nullptr) return -1;
  *buf = static_cast<char*>(calloc(1, kChunk));
  if (*buf == nullptr) return -1;
  ssize_t n = recvfrom(fd, *buf, kChunk, 0, nullptr, nullptr);
  if (n == -1) return -1;
  *len = static_cast<unsigned int>(n);
  // The peer closed without sending anything, which counts as a failure although recvfrom reported
  // no error.
  if (n == 0) return -1;
  if (mPacketDump) printPacket(*buf, *len, "Rx");
  return 0;
}

}  // namespace Vexa
