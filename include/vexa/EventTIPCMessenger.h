// EventTIPCMessenger: event messages spread to every interested process
// through a TIPC communication group named by a group id (the service type,
// 64 or above; lower types are reserved by the kernel). With node scope (the
// default) the group spans this node; with cluster scope it spans every
// linked node. Members of one scope never see members of the other, so all
// the processes of a group use the same scope.
//
// A receiver calls listenerInit: its socket joins the group (bound to a
// service address of the group unless it is a client) and every message
// broadcast to the group arrives as a ClientEvent with client socket -1.
// sendMessage joins the group with a fresh socket, broadcasts one encoded
// message to the other members and leaves again; a broadcast reaches the
// members that joined before the sending socket did. No answer, no
// acknowledgement; a message that finds no member is counted and reported.
//
// Thread safety: sendMessage may be called from any thread. One private
// mutex serialises socket creation and closing, listener start and every
// send (a send may block up to its 6-second limit while holding it).
// listenerInit and stopThread follow the Messenger rules.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vexa/Export.h"
#include "vexa/Messenger.h"
#include "vexa/TipcScope.h"

namespace Vexa {

class VEXA_EXPORT EventTIPCMessenger : public Messenger {
 public:
  // The group whose name log lines show as "VH Group"; any other is the
  // "Default Group".
  static constexpr uint32_t kVhGroupId = 1662673690;

  // scope: used for the member bind and the group join alike.
  EventTIPCMessenger(unsigned int groupId, bool isClient, TipcScope scope = TipcScope::Node);
  // Stops the listener and closes the member socket.
  ~EventTIPCMessenger() override;

  // Opens, binds (unless a client) and joins one member socket of the
  // group: its descriptor, or -1 with the socket closed again.
  int createSocket();
  // createSocket into mFd: 0, or -1 with mFd untouched.
  int openSocket() override;
  // Closes mFd if open. Returns 0.
  int closeSocket() override;
  // The listener loop: reads one datagram at a time and emits it.
  void receiveMessage() override;
  // Starts the listener thread (the socket joined in openSocket).
  void startThread() override;

  // Broadcasts msg encoded to the other members through a socket made for
  // this message alone (it joins the group but binds no service address:
  // it never receives). 0 when the message went to at least one member; 1
  // when the group had no other member of this scope, so nothing was sent
  // (counted in undeliveredCount, not as a send error); -1 on any other
  // failure (or the encoder's result).
  int sendMessage(MessageType* msg);
  // Messages that found no member to go to, since construction.
  uint64_t undeliveredCount() const;
  // Reads one datagram (cut to 4096 bytes) from mFd. 0 with *msg a holder
  // the caller releases with deallocateMessage and *len the bytes read; -1
  // with *msg null and *len 0.
  int receiveTIPCMsg(msghdr** msg, unsigned int* len);
  // A message holder with one vector over a data buffer of len bytes (not
  // zeroed); null when len is 0 or above 4096 or memory ran out.
  msghdr* allocateMsgHeader(unsigned int len);
  // Releases a holder from allocateMsgHeader; null is ignored.
  static void deallocateMessage(msghdr* msg);

 protected:
  // "VH Group" or "Default Group", for log lines.
  const char* groupName() const;
  // createSocket's work; bindMember chooses whether the socket gets a
  // service address of its own.
  int createMember(bool bindMember);

  uint32_t mGroupId;  // the group (service type) every socket joins
  int mSocketCount;   // member sockets of this object open now; log lines only
  int sendErrsCount;  // failed sends; log lines only
  int LastErrSeq;     // low 32 bits of mMsgId at the last failed send
  // Guards socket creation and closing (mFd, the counters, mMemberInstance),
  // listener start and every send (and so the encoder's id counter).
  std::mutex mSockMutex;
  uint32_t mMemberInstance;            // member instance of the socket created last
  TipcScope mScope;                    // of every bind and join
  std::atomic<uint64_t> mUndelivered;  // messages that found no member
};

}  // namespace Vexa
