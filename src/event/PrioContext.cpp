// Priority-ordered event loop.
#include "vexa/PrioContext.h"

namespace Vexa {

// Runs queued events on a thread of its own, lowest getPrioLevel first: of levels 5 and 1, level 1
// runs first. Callbacks run with the lock released, so they may queue further events. Destruction
// lets a running callback finish, then deletes the waiting events without running them.
PrioContext::PrioContext()
    : mStop(false),
      mCompare([](Event* a, Event* b) { return a->getPrioLevel() > b->getPrioLevel(); }),
      mQueue(mCompare) {
  mThread = std::thread(&PrioContext::loop, this);
}

PrioContext::~PrioContext() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Set under the lock, so that loop cannot miss the wake-up between its test and its wait.
    mStop = true;
  }
  mCond.notify_one();
  if (mThread.joinable()) mThread.join();
  while (!mQueue.empty()) {
    delete mQueue.top();
    mQueue.pop();
  }
}

bool PrioContext::queueEvent(Event* ev) {
  if (ev == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStop) {
      mQueue.push(ev);
      ev = nullptr;
    }
  }
  if (ev != nullptr) {
    delete ev;
    return false;
  }
  mCond.notify_one();
  return true;
}

void PrioContext::loop() {
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mStop) {
    if (mQueue.empty()) {
      mCond.wait(lock);
      continue;
    }
    Event* ev = mQueue.top();
    mQueue.pop();
    lock.unlock();
    ev->invokeCallback();
    delete ev;
    lock.lock();
  }
}

}  // namespace Vexa
