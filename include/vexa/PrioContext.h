// Priority-ordered event loop: events run lowest PrioLevel first. No queue
// limit and no SSR collapsing; otherwise the same contract as Context.
//
// Thread safety: queueEvent from any thread; callbacks run one at a time on
// the context's own thread with no lock held.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "vexa/Context.h"

namespace Vexa {

class VEXA_EXPORT PrioContext : public IContext {
 public:
  using Compare = std::function<bool(Event*, Event*)>;

  // Starts the worker thread; throws std::system_error if it cannot.
  PrioContext();
  // Stops after the callback in progress; pending events are destroyed
  // without running.
  ~PrioContext() override;

  PrioContext(const PrioContext&) = delete;
  PrioContext& operator=(const PrioContext&) = delete;

  // True if queued; false if null or stopping (the event is destroyed).
  bool queueEvent(Event* ev) override;
  void loop() override;

 private:
  bool mStop;                    // guarded by mMutex
  std::thread mThread;
  std::mutex mMutex;             // guards mStop and mQueue
  std::condition_variable mCond; // an event was queued, or the context stops
  Compare mCompare;              // a before b when a's level is greater
  std::priority_queue<Event*, std::vector<Event*>, Compare> mQueue;  // guarded by mMutex
};

}  // namespace Vexa
