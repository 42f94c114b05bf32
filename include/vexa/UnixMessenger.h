// UnixMessenger: the local request channel over a Unix-domain stream socket
// bound to a filesystem path. A server calls listenerInit; every request
// reaches its callback as a ULPrioEvent whose client socket is the accepted
// connection, which the callback answers (and so closes) with sendResp or
// sendRespInt. A client never starts a listener: each sendMessage or
// sendRawMessage opens a fresh connection, sends one request, reads at most
// one answer and closes. One request and at most one answer per connection,
// each one read of at most 2048 bytes; no length prefix.
//
// Thread safety: sendMessage and sendRawMessage use only a socket of their
// own and may run on several threads at once. The listener thread alone
// accepts and reads; sendResp and sendRespInt run on whichever thread
// answers. listenerInit and stopThread as for Messenger.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "vexa/Export.h"
#include "vexa/Messenger.h"

namespace Vexa {

class VEXA_EXPORT UnixMessenger : public Messenger {
 public:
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
  // The listener loop: accepts one connection at a time and hands it to
  // serveConnection.
  void receiveMessage() override;

  // Sends req (encoded) on a fresh connection and decodes the one answer
  // into resp, waiting at most 4 x timeout ms. 0, or -1 on bad arguments or
  // any socket failure, the encoder's result when encoding fails, else the
  // decoder's. resp is written only when an answer was read.
  int sendMessage(MessageType* req, MessageType* resp, int timeout);
  // Up to four polls of timeout ms each for fd to be readable: 0 when it
  // is, -1 otherwise.
  int waitForResp(int fd, int timeout);
  // Sends len raw bytes on a fresh connection without waiting for an
  // answer: 0 when all went out, else -1.
  int sendRawMessage(char* buf, unsigned int len);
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
  // Handles one accepted connection: waits a bounded time for the request,
  // reads it and emits it as a ULPrioEvent carrying conn; conn is closed
  // here whenever no event took it over.
  void serveConnection(int conn);

  sockaddr_un mAddr;  // AF_UNIX and the constructor's path, NUL-terminated

 private:
  // Address length for bind and connect: the path's length plus the family.
  socklen_t addrLen() const;
};

}  // namespace Vexa
