// Events and the first-in-first-out event-loop context.
//
// An Event is a heap object carrying an id, a 64-bit value, a callback with
// opaque data and a priority level. It is handed to an IContext, whose own
// thread later calls the callback with the event and then destroys it.
//
// Thread safety: Context::queueEvent may be called from any thread. Callbacks
// of one Context run one at a time on its own thread, with no lock held. A
// Context must not be destroyed from inside one of its own callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "vexa/Export.h"

namespace Vexa {

// Priority level of an event. A lower value is served earlier by PrioContext;
// Context ignores it. Further enumerators are the library users' to define.
enum PrioLevel : int32_t {
  PRIO_LEVEL_DEFAULT = 3,
};

class Event;
using EventCallback = std::function<void(Event*)>;

class VEXA_EXPORT Event {
 public:
  Event(unsigned int id, unsigned long long data);
  virtual ~Event();

  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  unsigned int getId() const { return mId; }
  unsigned long long getData() const { return mData; }
  void* getCbData() const { return mCbData; }
  PrioLevel getPrioLevel() const { return mPrioLevel; }

  // Replaces callback and callback data together.
  void setCallback(EventCallback cb, void* cbData);
  void setCallbackFn(EventCallback cb);
  void setCallbackData(void* cbData);
  void setPrioLevel(PrioLevel level);

  // Calls the callback once with this event; does nothing when none is set.
  void invokeCallback();

 protected:
  uint32_t mId;
  uint64_t mData;
  EventCallback mCallback;
  void* mCbData;
  PrioLevel mPrioLevel;
};

// The event-loop interface. queueEvent takes ownership of the event whether
// it accepts it (true) or refuses it (false, the event is destroyed).
class VEXA_EXPORT IContext {
 public:
  virtual bool queueEvent(Event* ev) = 0;
  virtual ~IContext();
  virtual void loop() = 0;
};

// First-in-first-out event loop with a bounded queue (0 means unbounded).
// SSR events (id 5) with nonzero data collapse pending SSR events, see
// dropSSREvent.
//
// The pending events lie in two deques: producers append to mQueue under
// mMutex; the worker moves all of mQueue at once to mTaken, which it pops
// under mTakenMutex, so that it does not meet the producers on their lock for
// every event. Both deques count as pending (the limit, dropSSREvent and the
// destructor see them both); events in mTaken are older than those in mQueue.
// Lock order: mTakenMutex before mMutex.
class VEXA_EXPORT Context : public IContext {
 public:
  // Starts the worker thread; throws std::system_error if it cannot.
  explicit Context(unsigned int queueLimit);
  // Stops the worker after the callback in progress and destroys pending
  // events without running them.
  ~Context() override;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True if queued; false if null, stopping, full or collapsed (the event
  // is then destroyed).
  bool queueEvent(Event* ev) override;
  // Called by queueEvent with mMutex held (and mTakenMutex too when ev is an
  // SSR event with nonzero data, the only kind it acts on): true if ev is to
  // be discarded. Removes and destroys pending SSR events when ev is an SSR
  // event with nonzero data.
  bool dropSSREvent(Event* ev);
  void loop() override;

  static void* contextThread(void* arg);

 private:
  // The worker: takes the oldest pending event, waiting for one; null once
  // the context stops.
  Event* takeNext();

  bool mStop;                    // written under both locks, read under either
  uint32_t mQueueLimit;
  std::thread mThread;
  std::mutex mMutex;             // guards mQueue and mWaiting, and mStop with mTakenMutex
  std::condition_variable mCond; // an event was queued while the worker waited, or the context stops
  std::deque<Event*> mQueue;     // guarded by mMutex; newest at the back
  bool mWaiting;                 // guarded by mMutex: the worker waits on mCond
  alignas(64) std::mutex mTakenMutex;  // guards mTaken, and mStop with mMutex
  std::deque<Event*> mTaken;           // the oldest pending events, oldest at the front
  // mTaken's size: changed under mTakenMutex (and under mMutex as well when
  // events move over), read by producers under mMutex, where it can only be
  // larger than the truth, so the limit is never passed.
  std::atomic<uint32_t> mTakenCount;
};

}  // namespace Vexa
