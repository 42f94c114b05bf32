// What the two TIPC messengers share: the service address layout, the
// message holder that a received chunk is read into, one bounded read, and
// the listener's poll and stop-descriptor handling. Logging goes through the
// messenger passed in, so lines carry its tag.
#pragma once

#include <linux/tipc.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

#include "vexa/Messenger.h"
#include "vexa/TipcScope.h"

namespace Vexa {
namespace tipc {

constexpr unsigned int kMaxMsgLen = 4096;  // largest chunk read or accepted

// A service address (type 2) of the given scope with lookup domain 0.
sockaddr_tipc serviceAddr(uint32_t type, uint32_t instance, TipcScope scope);

// A zeroed msghdr with one iovec over a data buffer of len bytes (not
// zeroed); null, logged as allocateMsgHeader, when len is 0 or above
// kMaxMsgLen or an allocation failed.
msghdr* allocHolder(Messenger& m, unsigned int len);
// Releases the data buffer, the vector and the holder; null is ignored.
void freeHolder(msghdr* msg);

// Reads one chunk of at most kMaxMsgLen bytes from fd into a new holder,
// logged as receiveTIPCMsg; dumps it as "Rx" when dump is set. 0, or -1
// with *msg null and *len 0 (nothing read, or no holder).
int recvChunk(Messenger& m, int fd, bool dump, msghdr** msg, unsigned int* len);

// One wait of a listener loop: polls sock and stopFd without a time limit.
// True when sock has input. A failed poll is logged (each line starting with
// prefix) and a stop request is consumed and logged; both give false.
bool waitListener(Messenger& m, const char* prefix, int sock, int stopFd);

// Closes fd if open, logged as closeSocket with the open-socket count after
// it; fd becomes -1.
void closeCounted(Messenger& m, int& fd, int& openCount);

}  // namespace tipc
}  // namespace Vexa
