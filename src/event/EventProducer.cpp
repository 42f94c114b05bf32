// Callback registry keyed by signed integers, with key 0 as the fallback.
#include "vexa/EventProducer.h"

#include <utility>

#include "utils/Log.h"

namespace Vexa {

namespace {
// Maps integer keys to callbacks and delivers events to them, either by queueing the event on the
// entry's context or, when the entry has none, by running the callback on the emitting thread.
// Registration, removal and delivery share one mutex, so an entry cannot vanish while an event is
// being bound to it. The caller of emitEvent gives up the event whatever the result.
constexpr char kLogFile[] = "event/EventProducer";
}

EventCbEntry::EventCbEntry(int key, Context* ctx, EventCallback cb, void* cbData)
    : mKey(key), mContext(ctx), mCallback(std::move(cb)), mCbData(cbData) {}

EventProducer::EventProducer() = default;

EventProducer::~EventProducer() = default;

bool EventProducer::registerEvent(int key, Context* ctx, EventCallback cb, void* cbData) {
  std::lock_guard<std::mutex> lock(mMutex);
  // A second registration under a key is refused and the first stays in place; replacing a
  // callback takes an unregisterEvent first.
  if (mCallbacks.count(key) != 0) {
    VEXA_LOG(LOG_ERROR, "Event callback for key [%d] already registered", key);
    VEXA_LOG(LOG_ERROR, "Failed to register event with key [%d]", key);
    return false;
  }
  bool inserted = mCallbacks.emplace(key, EventCbEntry(key, ctx, std::move(cb), cbData)).second;
  if (!inserted) {
    VEXA_LOG(LOG_ERROR, "Failed to register event with key [%d]", key);
    return false;
  }
  VEXA_LOG(LOG_VERBOSE, "Registered event with key [%d] size [%d]", key, static_cast<int>(mCallbacks.size()));
  return true;
}

bool EventProducer::unregisterEvent(int key) {
  std::lock_guard<std::mutex> lock(mMutex);
  bool removed = mCallbacks.erase(key) != 0;
  if (removed) {
    VEXA_LOG(LOG_VERBOSE, "Unregistered event with key [%d] size [%u]", key,
             static_cast<unsigned int>(mCallbacks.size()));
  } else {
    VEXA_LOG(LOG_ERROR, "Failed to unregister event with key [%d]", key);
  }
  return removed;
}

bool EventProducer::emitEvent(int key, Event* ev, bool useDefault) {
  if (ev == nullptr) return false;
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mCallbacks.find(key);
  // With only key 0 registered, an event for key 7 goes to that callback if useDefault is true;
  // otherwise it is deleted and the result is false.
  if (it == mCallbacks.end() && useDefault) it = mCallbacks.find(0);
  if (it == mCallbacks.end()) {
    VEXA_LOG(LOG_LOW, "No callback registered for key [%d]", key);
    delete ev;
    return false;
  }
  const EventCbEntry& entry = it->second;
  ev->setCallback(entry.mCallback, entry.mCbData);
  if (entry.mContext != nullptr) {
    VEXA_LOG(LOG_VERBOSE, "Queue event with key [%d]", key);
    // A refused event is destroyed by the context; report it, so that callers
    // that attached a connection to the event can close it.
    return entry.mContext->queueEvent(ev);
  }
  VEXA_LOG(LOG_VERBOSE, "Directly invoke event callback with key [%d]", key);
  // mMutex is still held here and is not recursive, so a callback run this way must not register,
  // unregister or emit on this producer.
  ev->invokeCallback();
  delete ev;
  return true;
}

}  // namespace Vexa
