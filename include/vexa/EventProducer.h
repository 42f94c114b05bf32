// Registry of callbacks under signed integer keys. A source of events emits
// an event under a key; the producer stamps the registered callback and data
// on it and queues it to the registered Context, or runs it at once on the
// emitting thread when no context was registered. Key 0 is the fallback.
//
// Thread safety: all operations may be called from any thread; one mutex is
// held for the whole of each, including queueing and a directly run
// callback. Such a callback must not call back into the same producer.
#pragma once

#include <mutex>
#include <unordered_map>

#include "vexa/Context.h"

namespace Vexa {

struct VEXA_EXPORT EventCbEntry {
  EventCbEntry(int key, Context* ctx, EventCallback cb, void* cbData);

  int mKey;
  Context* mContext;  // null: run the callback directly; not owned
  EventCallback mCallback;
  void* mCbData;      // not owned
};

class VEXA_EXPORT EventProducer {
 public:
  EventProducer();
  virtual ~EventProducer();

  // True if added; false (and the first registration kept) if key is taken.
  bool registerEvent(int key, Context* ctx, EventCallback cb, void* cbData);
  // True if a registration was removed.
  bool unregisterEvent(int key);
  // Takes ownership of ev. True if it was queued to the registered context
  // or run directly; false if it was null, had no registration (the key-0
  // one when useDefault) or was refused by the context.
  bool emitEvent(int key, Event* ev, bool useDefault);

 private:
  std::mutex mMutex;  // guards mCallbacks; held for each whole operation
  std::unordered_map<int, EventCbEntry> mCallbacks;
};

}  // namespace Vexa
