// Events carrying heap copies of received message records.
#include "vexa/MessageEvents.h"

#include <unistd.h>

namespace Vexa {

// Gives each event its own heap copy of the record it is built from, so the event does not depend
// on the caller's buffer. Getters read that copy. A client socket stored in an event is closed
// together with it unless it was handed out before; a negative number means no socket.
ClientSock::~ClientSock() {
  if (!mHandedOut && mSock >= 0) close(mSock);
}

namespace {
template <typename T>
std::unique_ptr<T> copyOf(const T* rec) {
  // A null record yields a value-initialized one, so the getters can dereference the pointer
  // without a check.
  return rec != nullptr ? std::make_unique<T>(*rec) : std::make_unique<T>();
}
}  // namespace

ClientEvent::ClientEvent(VexaEventInfo* info) : Event(kId, 0), mInfo(copyOf(info)) {}

ClientEvent::~ClientEvent() = default;

// The event keeps ownership: the pointer dies with it.
VexaEventInfo* ClientEvent::getInfo() { return mInfo.get(); }

int ClientEvent::getClientSock() { return mClientSock.handOut(); }

void ClientEvent::setClientSock(int sock) { mClientSock.set(sock); }

KernelEvent::KernelEvent(MessageType* msg) : Event(kId, 0), mMsg(copyOf(msg)) {}

KernelEvent::~KernelEvent() = default;

int KernelEvent::getMsgType() const { return mMsg->mType; }

NlLinkInfo KernelEvent::getLinkInfo() { return mMsg->mLinkInfo; }

NlAddrInfo KernelEvent::getAddrInfo() { return mMsg->mAddrInfo; }

VexaEventInfo KernelEvent::getEventInfo() { return mMsg->mEventInfo; }

NlRuleInfo KernelEvent::getRuleInfo() { return mMsg->mRuleInfo; }

ULPrioEvent::ULPrioEvent(MessageType* msg) : Event(kId, 0), mMsg(copyOf(msg)) {}

ULPrioEvent::~ULPrioEvent() = default;

int ULPrioEvent::getMsgType() const { return mMsg->mType; }

ULPrioInfo ULPrioEvent::getULPrioInfo() { return mMsg->mULPrioInfo; }

int ULPrioEvent::getClientSock() { return mClientSock.handOut(); }

void ULPrioEvent::setClientSock(int sock) { mClientSock.set(sock); }

}  // namespace Vexa
