// Commands and the process-wide command queue.
//
// A Command is a unit of work with an int result. CommandQueue owns one
// worker thread that runs the commands handed to enqueue one at a time, in
// the order they were queued; enqueue returns once its command has run, so
// the caller reads the result at once. The queue never owns a command.
//
// Thread safety: enqueue may be called from any number of threads.
// getInstance, cleanup and release must not race with each other or with
// enqueue. Command::execute runs on the worker thread and must not call
// enqueue, cleanup or release, nor throw.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "vexa/Export.h"

namespace Vexa {

class VEXA_EXPORT Command {
 public:
  // Result -1, not yet run.
  Command();
  virtual ~Command();

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Does the work on the queue's worker thread and records the result.
  virtual void execute() = 0;

  void setRetVal(int retVal) { mRetVal = retVal; }
  int getRetVal() const { return mRetVal; }
  // Marks the command finished with; afterwards enqueue refuses it. Further
  // calls do nothing. A command holds no resource of its own: its hand-over
  // to the worker and back uses a signal on the caller's stack.
  void cleanup();

 protected:
  int32_t mRetVal;  // set by execute; -1 until then

 private:
  friend class CommandQueue;

  std::atomic<bool> mDone;      // set once the command has run; never cleared
  std::atomic<bool> mReleased;  // set by cleanup
  sem_t* mRan;                  // the waiting caller's signal while queued; guarded by the queue's mutex
};

class VEXA_EXPORT CommandQueue {
 public:
  // The running queue, created with its worker on the first call (and the
  // first after cleanup or release). Throws std::system_error when the
  // worker cannot be started; no instance is kept then.
  static CommandQueue* getInstance();
  // Destroys the instance, if there is one, once its worker has finished.
  static void release();

  // Runs cmd on the worker thread and returns 0 once it has run. Returns 0 at
  // once, leaving the result untouched, for a command it refuses: null,
  // cleaned up, already run, or arriving after the queue was told to stop.
  int enqueue(Command* cmd);
  // Stops the worker after the commands already queued, joins it and forgets
  // the instance. The stopped queue is then the caller's to delete; until
  // then its enqueue refuses every command.
  void cleanup();

  // Stops and joins the worker like cleanup.
  ~CommandQueue();

  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

 private:
  CommandQueue();
  void initialize();
  void loop(std::future<void> stop);
  // Runs every pending command (caller holds mMutex) and signals each
  // command's caller, except the last one's: that signal is handed back, to
  // be given once mMutex is released, so that a caller that enqueues again
  // at once does not find the lock still held. Null when nothing ran.
  sem_t* executeCommandQ();
  void stopWorker();

  static CommandQueue* mInstance;

  std::deque<Command*> mQueue;    // pending commands, oldest first; guarded by mMutex
  std::thread mThread;
  std::mutex mMutex;              // guards mQueue and mStopRequested; held by the worker for a whole batch
  std::condition_variable mCond;  // signalled when a command is queued and on the stop request
  std::promise<void> mStopPromise;  // fulfilled, under mMutex, to tell the worker to stop
  std::future<void> mStopFuture;    // moved into the worker by initialize
  bool mStopRequested;              // set with mStopPromise, so that enqueue refuses late commands
};

}  // namespace Vexa
