// NetlinkMessenger: listens on a raw netlink socket of a caller-chosen
// protocol and multicast-group mask and turns every datagram into an event:
// kernel route notifications (links, addresses, rules) become KernelEvents,
// the library's own event messages (netlink type 1) ClientEvents. Route
// notifications are taken only from the kernel; the library's own messages
// come from other processes. sendMessage multicasts one of the library's
// own messages to group 31 of the protocol.
//
// Thread safety: the listener thread alone reads the socket; sendMessage
// may run on other threads, but it opens the socket on first use without a
// lock, so a messenger shared by several senders must have its socket open
// (listenerInit or one first send) before they start. The sequence numbers
// of sent messages come from one process-wide atomic counter. The loss
// counters may be read from any thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "vexa/Export.h"
#include "vexa/Messenger.h"

namespace Vexa {

class VEXA_EXPORT NetlinkMessenger : public Messenger {
 public:
  // Stores both; opens nothing. groups is the nl_groups mask (bit n-1 joins
  // group n); 0x40000000 receives the library's own messages.
  NetlinkMessenger(unsigned int protocol, unsigned int groups);
  // Stops the listener and closes the socket.
  ~NetlinkMessenger() override;

  // Opens the socket and binds it to the group mask (port id chosen by the
  // kernel): 0, or -1 with mFd left as it was (socket) or -1 (bind).
  int openSocket() override;
  // Closes mFd if open and sets it to -1.
  int closeSocket() override;
  // Starts the listener thread unless one runs; a failure to start one is
  // logged and leaves no thread.
  void startThread() override;
  // The listener loop: one datagram per pass, decoded and emitted.
  void receiveMessage() override;

  // Multicasts msg (encoded behind a netlink header of type 1) to group 31,
  // opening the socket first when needed: 0, also when nobody listens
  // (ECONNREFUSED); -1 on failure; the encoder's result when encoding fails.
  int sendMessage(MessageType* msg);
  // Reads one datagram into a new holder: 0 with *msg the holder (release
  // it with deallocateNlMemory) and *len its length; -1 with *msg null and
  // *len 0 on a failed read, a truncated datagram (over 2048 bytes) or a
  // bad source address. A loss of notifications (ENOBUFS) is logged.
  int receiveNetlinkMsg(msghdr** msg, unsigned int* len);
  // A holder: a msghdr naming a zeroed netlink address, with one iovec over
  // a data buffer of size bytes (not zeroed). Null when size is over 2048
  // or memory ran out.
  msghdr* allocateNlMemory(unsigned int size);
  // Releases a holder and everything it points to; null is ignored.
  void deallocateNlMemory(msghdr* msg);

  // Notifications decoded but refused by the registered context (its queue
  // full, or stopping), since construction. Each is a lost change: a user
  // that sees the count grow asks the kernel for a fresh dump.
  uint64_t refusedCount() const;
  // Times the kernel reported lost notifications (the receive queue
  // overran), since construction; as above, the picture is stale then.
  uint64_t overrunCount() const;

 protected:
  uint32_t mProtocol;  // netlink protocol passed to socket()
  uint32_t mGroups;    // multicast-group mask bound to the socket

 private:
  // Counts a notification the context refused; logs as LossReport paces it.
  void noteRefused();
  // The line for count refused notifications; none for 0.
  void logRefused(uint64_t count);

  // Refused notifications: counted, and logged once a second at most.
  std::unique_ptr<LossReport> mRefused;
  std::atomic<uint64_t> mOverruns{0};
};

}  // namespace Vexa
