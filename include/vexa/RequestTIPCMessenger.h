// RequestTIPCMessenger: request/response exchanges over TIPC stream
// connections at one fixed service address (type 292010038, instance
// 843237). The server binds it with node scope by default, so only clients
// on its own node find it; with cluster scope, clients on every linked node
// do. A client may name the node whose server it wants (the lookup domain);
// otherwise TIPC picks any server it sees, spreading requests over several.
// A client on another node that names this node reaches its node-scope
// binding too (the kernel looks the name up there): a node-scope server
// closes such connections unanswered, so node scope keeps it to its node.
//
// Server side: listenerInit binds the address, listens and turns every
// request into a ClientEvent that carries its connection (getClientSock);
// the callback answers with sendResp, which sends one encoded message and
// closes the connection. Client side: sendMessage sends one encoded request
// on a fresh connection and waits for one encoded answer, the whole exchange
// within 2 seconds.
// Each direction carries one chunk of at most 4096 bytes.
//
// Thread safety: sendMessage and sendResp may be called from any thread.
// One private mutex serialises socket opening and closing, listener start,
// every request exchange (for its whole duration, so requests through one
// object run one at a time) and every answer. listenerInit and stopThread
// follow the Messenger rules.
#pragma once

#include <linux/tipc.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "vexa/Export.h"
#include "vexa/Messenger.h"
#include "vexa/TipcScope.h"

namespace Vexa {

class VEXA_EXPORT RequestTIPCMessenger : public Messenger {
 public:
  // scope: how far the server's binding is seen (a client's scope has no
  // effect: what it reaches is chosen by the node given to sendMessage).
  explicit RequestTIPCMessenger(bool isClient, TipcScope scope = TipcScope::Node);
  // Stops the listener and closes the listening socket.
  ~RequestTIPCMessenger() override;

  // Opens the listening stream socket into mFd: 0, or -1 (mFd left at -1).
  int openSocket() override;
  // Closes mFd if open. Returns 0.
  int closeSocket() override;
  // The listener loop (serveRequests): every accepted connection waits for
  // its request at the same time as the others; serveConnection reads it.
  void receiveMessage() override;
  // Binds the service address, listens and starts the listener thread.
  // A failed bind closes mFd; a failed listen leaves it open, no thread.
  void startThread() override;

  // One exchange on a fresh connection: encodes and sends req, waits for the
  // answer and decodes it into resp, all within 2 s (the connection's set-up
  // included: a listener that never accepts costs no more). 0 on success, -1 (or the
  // encoder's result) on failure; resp is written only once an answer was
  // read. node: the 32-bit TIPC address (hash) of the node whose server is
  // wanted, 0 for any server this node sees. error, when given, receives
  // what failed (empty on success): the send (with the error text, "No
  // route to host" when no server is seen there), no answer within the
  // limit, a connection closed without an answer, a receive or decode
  // failure.
  int sendMessage(MessageType* req, MessageType* resp, uint32_t node = 0, std::string* error = nullptr);
  // 0 when fd became readable within timeout ms (at most two polls, the
  // second with what is left); -1 on time-out, a failed poll or no readable
  // data.
  int waitForResp(int timeout, int fd);
  // Sends msg encoded on the accepted connection connSock, then closes it
  // (whatever the send's outcome). 0 on success; -1, and nothing closed,
  // when connSock is not positive; -1 when encoding or sending failed.
  int sendResp(int connSock, MessageType* msg);
  // Reads one chunk of at most 4096 bytes from fd. 0 with *msg a holder the
  // caller releases with deallocateMessage and *len the bytes read; -1 with
  // *msg null and *len 0.
  int receiveTIPCMsg(int fd, msghdr** msg, unsigned int* len);
  // A message holder with one vector over a data buffer of len bytes (not
  // zeroed); null when len is 0 or above 4096 or memory ran out.
  msghdr* allocateMsgHeader(unsigned int len);
  // Releases a holder from allocateMsgHeader; null is ignored.
  static void deallocateMessage(msghdr* msg);

 protected:
  // Logs the listener's steps; connections closed unanswered get one line
  // a second at most, with their count.
  void noteListener(ListenerNote note, uint64_t value);
  // Reads and decodes the request on conn and emits it as a ClientEvent
  // carrying conn; conn is closed here whenever no event took it over.
  void serveConnection(int conn);
  // False, after logging it, when the accepted connection conn comes from
  // another node and this server has node scope.
  bool acceptsPeer(int conn);

  int mSockOpenCount;  // sockets of this object open now; for log lines only
  int mSendErrCount;   // failed request sends; for log lines only
  // Guards mFd opening and closing, the counters, listener start, every
  // exchange and every answer (and so the encoder's id counter).
  std::mutex mSockMutex;
  sockaddr_tipc mTipcAddr;  // the service address with its scope, for bind and sendto
};

}  // namespace Vexa
