// The events that carry received messages to the library's users. Each
// holds its own heap copy of the record it was built from, so the record may
// be released or reused as soon as the event exists. ClientEvent (id 2)
// carries an IPC event message, KernelEvent (id 3) a decoded kernel
// notification, ULPrioEvent (id 7) an upper-layer priority request.
//
// The client socket stored in an event is not owned by it: whoever answers
// the client closes it. Thread safety: an event belongs to one thread at a
// time (the emitter, then the context that runs its callback).
#pragma once

#include <memory>

#include "vexa/Context.h"
#include "vexa/Export.h"
#include "vexa/MessageType.h"

namespace Vexa {

class VEXA_EXPORT ClientEvent : public Event {
 public:
  static constexpr unsigned int kId = 2;

  // Copies *info (a zero record when info is null); client socket -1.
  explicit ClientEvent(VexaEventInfo* info);
  ~ClientEvent() override;

  // The event's own copy, valid while the event lives.
  VexaEventInfo* getInfo();
  int getClientSock();
  void setClientSock(int sock);

 private:
  int mClientSock;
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
  int getClientSock();
  void setClientSock(int sock);

 private:
  int mClientSock;
  std::unique_ptr<MessageType> mMsg;
};

}  // namespace Vexa
