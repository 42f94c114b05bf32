// The events that carry received messages to the library's users. Each
// holds its own heap copy of the record it was built from, so the record may
// be released or reused as soon as the event exists. ClientEvent (id 2)
// carries an IPC event message, KernelEvent (id 3) a decoded kernel
// notification, ULPrioEvent (id 7) an upper-layer priority request.
//
// The client socket stored in an event (the request's connection) belongs to
// the event until getClientSock hands it out: from then on whoever asked
// answers the client and closes it. An event destroyed before that (refused
// by a full context, dropped at a context's stop, or seen by a callback
// that never asked) closes the connection itself, so none stays open
// unanswered and each is closed once. Thread safety: an event belongs to one thread at a
// time (the emitter, then the context that runs its callback).
#pragma once

#include <memory>

#include "vexa/Context.h"
#include "vexa/Export.h"
#include "vexa/MessageType.h"

namespace Vexa {

// A request's connection held by its event until it is handed out.
class VEXA_EXPORT ClientSock {
 public:
  ClientSock() = default;
  // Closes the connection unless it was handed out.
  ~ClientSock();
  ClientSock(const ClientSock&) = delete;
  ClientSock& operator=(const ClientSock&) = delete;

  void set(int sock) {
    mSock = sock;
    mHandedOut = false;
  }
  int handOut() {
    mHandedOut = true;
    return mSock;
  }

 private:
  int mSock = -1;
  bool mHandedOut = false;
};

class VEXA_EXPORT ClientEvent : public Event {
 public:
  static constexpr unsigned int kId = 2;

  // Copies *info (a zero record when info is null); client socket -1.
  explicit ClientEvent(VexaEventInfo* info);
  ~ClientEvent() override;

  // The event's own copy, valid while the event lives.
  VexaEventInfo* getInfo();
  // Hands the connection out (-1 when none): the caller answers and closes it.
  int getClientSock();
  // The event holds sock (closing it when destroyed before it is handed out).
  void setClientSock(int sock);

 private:
  ClientSock mClientSock;
  std::unique_ptr<VexaEventInfo> mInfo;
};

class VEXA_EXPORT KernelEvent : public Event {
 public:
  static constexpr unsigned int kId = 3;

  // Copies the whole *msg (a zero record when msg is null).
  explicit KernelEvent(MessageType* msg);
  ~KernelEvent() override;

  // mType of the copy.
  int getMsgType() const;
  // Copies of the parts of the held record.
  NlLinkInfo getLinkInfo();
  NlAddrInfo getAddrInfo();
  VexaEventInfo getEventInfo();
  NlRuleInfo getRuleInfo();

 private:
  std::unique_ptr<MessageType> mMsg;
};

class VEXA_EXPORT ULPrioEvent : public Event {
 public:
  static constexpr unsigned int kId = 7;

  // Copies the whole *msg (a zero record when msg is null); client socket -1.
  explicit ULPrioEvent(MessageType* msg);
  ~ULPrioEvent() override;

  // mType of the copy.
  int getMsgType() const;
  // A copy of the request text.
  ULPrioInfo getULPrioInfo();
  // Hands the connection out (-1 when none): the caller answers and closes it.
  int getClientSock();
  // The event holds sock (closing it when destroyed before it is handed out).
  void setClientSock(int sock);

 private:
  ClientSock mClientSock;
  std::unique_ptr<MessageType> mMsg;
};

}  // namespace Vexa
