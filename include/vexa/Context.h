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
#include <vector>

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
// Producers do not meet on one lock: each thread appends to a lane of its
// own (threads are spread over kLanes lanes), under that lane's lock, with a
// ticket from one counter that orders all events. The worker takes every
// lane at once, holding all their locks, merges what it took by ticket into
// mQueue and runs the events from there under mMutex. Events in mQueue are
// older than those in the lanes; both count as pending (the limit,
// dropSSREvent and the destructor see them both). Lock order: mMutex, then
// the lanes in index order.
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
  // Called by queueEvent for an SSR event with nonzero data, the only kind
  // it acts on, with mMutex and every lane's lock held: true if ev is to be
  // discarded. Removes and destroys the pending SSR events then.
  bool dropSSREvent(Event* ev);
  void loop() override;

  static void* contextThread(void* arg);

 private:
  static constexpr unsigned kLanes = 8;

  struct Ticketed {
    uint64_t ticket;
    Event* ev;
  };
  // What a producer writes for every event, the lock and the array's end,
  // fills one cache line of the lane's own (on x86-64 exactly).
  struct alignas(64) Lane {
    std::mutex mutex;                // guards queue, and mStop with the others
    std::vector<Ticketed> queue;     // in ticket order
  };

  // The worker: takes the oldest pending event, waiting for one; null once
  // the context stops.
  Event* takeNext();
  // The worker, mMutex held: moves every lane's events to mQueue in ticket
  // order; false if there were none.
  bool takeLanes();
  // Counts one more pending event if there is room; true if there was.
  bool reserve();
  // Queues an SSR event with nonzero data, holding every lock.
  bool queueCollapsing(Event* ev);
  // Wakes the worker if it waits for events.
  void wake();

  // Read by the producers for every event, written seldom: a line apart
  // from the worker's.
  bool mStop;                    // written with every lock held, read under any
  std::atomic<bool> mWaiting;    // the worker waits on mCond, or is about to
  uint32_t mQueueLimit;
  std::thread mThread;
  alignas(64) std::mutex mMutex; // the worker's: guards mQueue, mRuns and mTicketsSeen
  std::condition_variable mCond; // an event was queued while the worker waited, or the context stops
  std::deque<Event*> mQueue;     // the oldest pending events, oldest at the front
  std::vector<Ticketed> mRuns[kLanes];  // what the worker took from each lane, kept for its memory
  uint64_t mTicketsSeen;         // guarded by mMutex: tickets drawn when the worker last took the lanes
  // The next ticket: tickets order every queued event, and the worker
  // compares the count with mTicketsSeen before it sleeps.
  alignas(64) std::atomic<uint64_t> mNextTicket;
  // With a limit, the number of pending events (without one it is not kept).
  alignas(64) std::atomic<uint32_t> mPending;
  Lane mLanes[kLanes];
};

}  // namespace Vexa
