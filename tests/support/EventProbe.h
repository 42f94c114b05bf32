// Events that report what happens to them, and a gate to hold a context's
// worker inside a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexa/Context.h"

namespace VexaTest {

// Thread-safe record of "ran:<name>" and "gone:<name>" entries.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back(std::move(entry));
    mCond.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries;
  }
  bool has(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& e : mEntries)
      if (e == entry) return true;
    return false;
  }
  // Waits until entry is recorded; false on time-out. The bound only ends a
  // failing test: a sanitizer build on a loaded machine may take seconds.
  bool waitFor(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCond.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& e : mEntries)
        if (e == entry) return true;
      return false;
    });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
  std::vector<std::string> mEntries;
};

// An event that records its callback run and its destruction.
class ProbeEvent : public Vexa::Event {
 public:
  ProbeEvent(Journal& journal, std::string name, unsigned int id = 1, unsigned long long data = 0,
             bool withCallback = true)
      : Event(id, data), mJournal(journal), mName(std::move(name)) {
    if (withCallback) {
      setCallbackFn([this](Vexa::Event*) { mJournal.add("ran:" + mName); });
    }
  }
  ~ProbeEvent() override { mJournal.add("gone:" + mName); }

 private:
  Journal& mJournal;
  std::string mName;
};

// Holds whoever calls wait() until release(); tells when someone waits.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mEntered = true;
    mCond.notify_all();
    mCond.wait(lock, [this] { return mOpen; });
    mLeft = true;
    mCond.notify_all();
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [this] { return mEntered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = true;
    mCond.notify_all();
  }
  // Releases the gate and waits until the waiter has left it, so that the
  // gate can be destroyed while the waiter's thread goes on.
  void releaseAndWaitLeft() {
    std::unique_lock<std::mutex> lock(mMutex);
    mOpen = true;
    mCond.notify_all();
    mCond.wait(lock, [this] { return mLeft; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCond;
  bool mEntered = false;
  bool mOpen = false;
  bool mLeft = false;
};

// An event whose callback blocks on the gate.
inline Vexa::Event* blockingEvent(Gate& gate) {
  auto* ev = new Vexa::Event(99, 0);
  ev->setCallbackFn([&gate](Vexa::Event*) { gate.wait(); });
  return ev;
}

// Keeps a context's worker inside a blocking event from construction until
// release(), so that what the test queues meanwhile stays pending. Declare it
// after the context: its destruction releases the worker, so a failed
// assertion never leaves the context's destructor waiting.
class WorkerHold {
 public:
  explicit WorkerHold(Vexa::IContext& ctx) : mHeld(ctx.queueEvent(blockingEvent(mGate))) {
    if (mHeld) mGate.waitEntered();
  }
  // Waits for the worker to leave the gate: the gate dies with this object.
  ~WorkerHold() {
    if (mHeld) mGate.releaseAndWaitLeft();
  }
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;

  // True when the worker is held.
  bool held() const { return mHeld; }
  void release() { mGate.release(); }

 private:
  Gate mGate;
  bool mHeld;
};

}  // namespace VexaTest
