// UnixMessenger: the local request channel over a Unix-domain stream socket
// bound to a filesystem path. A server calls listenerInit; every request
// reaches its callback as a ULPrioEvent whose client socket is the accepted
// connection, which the callback answers (and so closes) with sendResp or
// sendRespInt. A client never starts a listener: each sendMessage or
// sendRawMessage opens a fresh connection, sends one request, reads at most
// one answer and closes; sendTextRequest sends a text request the way the
// listener reads it and returns either kind of answer. One request and at
// most one answer per connection, each one read of at most 2048 bytes; no
// length prefix. Every client call bounds its whole exchange, connect
// included, by its time limit.
//
// Thread safety: sendMessage, sendRawMessage and sendTextRequest use only a
// socket of their own and may run on several threads at once. The listener thread alone
// accepts and reads; sendResp and sendRespInt run on whichever thread
// answers. listenerInit and stopThread as for Messenger.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "vexa/Export.h"
#include "vexa/Messenger.h"

namespace Vexa {

class ClientDeadline;

// What the listener's callback sent back to a text request.
struct UnixAnswer {
  enum class Kind { kMessage, kNumber };
  Kind kind = Kind::kMessage;
  MessageType message;  // kMessage: the decoded answer
  int number = 0;       // kNumber: sendRespInt's value (four bytes of decimal text)
};

class VEXA_EXPORT UnixMessenger : public Messenger {
 public:
  // The longest request text the listener hands on whole.
  static constexpr size_t kMaxTextRequest = 255;
  // The time limit of sendRawMessage, connect and send together.
  static constexpr int kRawSendWaitMs = 2000;

  // Stores the path; throws std::runtime_error("truncation occurred!") when
  // it has 108 characters or more (107 is the longest that fits).
  explicit UnixMessenger(std::string path);
  // Stops the listener and closes the socket; the socket file stays.
  ~UnixMessenger() override;

  // Creates the (unbound) listening socket into mFd: 0, or -1 with mFd -1.
  int openSocket() override;
  // Closes mFd if open and sets it to -1.
  int closeSocket() override;
  // Removes a stale file at the path, binds, listens and starts the
  // listener. A failure is logged and leaves no thread running.
  void startThread() override;
  // The listener loop (serveRequests): every accepted connection waits for
  // its request at the same time as the others; serveConnection reads it.
  void receiveMessage() override;

  // Sends req (encoded) on a fresh connection and decodes the one answer
  // into resp; the whole exchange, connect included, takes at most
  // 4 x timeout ms (the answer is polled for up to four times). 0, or -1 on
  // bad arguments, any socket failure, the limit passing, or an answer that
  // is a number (sendRespInt) rather than an encoded message; the encoder's
  // result when encoding fails, else the decoder's. resp is written only
  // when an encoded answer was read.
  int sendMessage(MessageType* req, MessageType* resp, int timeout);
  // Up to four polls of timeout ms each for fd to be readable: 0 when it
  // is, -1 otherwise.
  int waitForResp(int fd, int timeout);
  // Sends len raw bytes on a fresh connection without waiting for an
  // answer, connect and send within kRawSendWaitMs: 0 when all went out,
  // else -1.
  int sendRawMessage(char* buf, unsigned int len);
  // Sends text as one request on a fresh connection and reads the one answer,
  // the whole exchange (connect included) within timeoutMs: 0 with *answer
  // filled; -1 with *error (when not null) saying what failed, e.g.
  // "connect: Connection refused", "no answer within 5000 ms", "closed
  // without an answer", "request longer than 255 bytes". The listener takes
  // the text up to its first NUL.
  int sendTextRequest(const std::string& text, UnixAnswer* answer, int timeoutMs, std::string* error = nullptr);
  // Answers on an accepted connection with msg (encoded), then closes fd:
  // 0; -1 with fd still open (and still the caller's) when encoding or the
  // send fails.
  int sendResp(int fd, MessageType* msg);
  // Answers with the decimal text of value in exactly 4 bytes (NUL padded,
  // cut after 4 characters), then closes fd: 0; -1 with fd still open.
  int sendRespInt(int fd, int value);
  // Reads one chunk of at most 2048 bytes from fd into a new malloc buffer
  // handed out through *buf at once (the caller frees it in every case):
  // 0 with *len the count; -1 when the read failed (*len untouched) or the
  // peer closed (*len 0).
  int receiveUnixMsg(int fd, char** buf, unsigned int* len);

 protected:
  // Reads the request on conn (which has input) and emits it as a
  // ULPrioEvent carrying conn; conn is closed here whenever no event took
  // it over, and by the event when it is destroyed unanswered.
  void serveConnection(int conn);

  sockaddr_un mAddr;  // AF_UNIX and the constructor's path, NUL-terminated

 private:
  // Address length for bind and connect: the path's length plus the family.
  socklen_t addrLen() const;
  // Opens a socket, connects it to mAddr and sends len bytes, all before
  // limit: the connected socket (the caller closes it), or -1 with *error
  // (when not null) saying which step failed.
  int connectAndSend(const char* buf, size_t len, const ClientDeadline& limit, std::string* error);
  // waitForResp's polls, each also cut to what is left of limit.
  int waitForResp(int fd, int timeout, const ClientDeadline& limit);
};

}  // namespace Vexa
