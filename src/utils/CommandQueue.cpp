// Command and the single-worker CommandQueue.
#include "vexa/CommandQueue.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

namespace Vexa {

Command::Command() : mRetVal(-1), mDone(false), mReleased(false), mRan(nullptr) {}

Command::~Command() = default;

void Command::cleanup() { mReleased = true; }

CommandQueue* CommandQueue::mInstance = nullptr;

CommandQueue::CommandQueue() : mStopRequested(false) {}

CommandQueue::~CommandQueue() {
  stopWorker();
  if (mInstance == this) mInstance = nullptr;
}

CommandQueue* CommandQueue::getInstance() {
  if (mInstance == nullptr) {
    // Published only once its worker runs, so a failed start leaves no
    // instance without a worker behind.
    std::unique_ptr<CommandQueue> queue(new CommandQueue);
    queue->initialize();
    mInstance = queue.release();
  }
  return mInstance;
}

void CommandQueue::release() {
  delete mInstance;
  mInstance = nullptr;
}

void CommandQueue::initialize() {
  mStopFuture = mStopPromise.get_future();
  mThread = std::thread(&CommandQueue::loop, this, std::move(mStopFuture));
}

void CommandQueue::cleanup() {
  stopWorker();
  if (mInstance == this) mInstance = nullptr;
}

void CommandQueue::stopWorker() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStopRequested) {
      mStopRequested = true;
      mStopPromise.set_value();
    }
    mCond.notify_one();
  }
  if (mThread.joinable()) mThread.join();
}

int CommandQueue::enqueue(Command* cmd) {
  // Queued again, a command that has run would be run while its owner may
  // already have destroyed it.
  if (cmd == nullptr || cmd->mReleased || cmd->mDone) return 0;
  // The worker signals ran once the command has run and touches neither
  // the command nor the signal after that; the signal lives until the wait
  // below has seen it.
  sem_t ran;
  sem_init(&ran, 0, 0);
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStopRequested) {
      cmd->mRan = &ran;
      mQueue.push_back(cmd);
      queued = true;
    }
  }
  if (queued) {
    // Signalled after unlocking: the worker wakes to a free lock.
    mCond.notify_one();
    while (sem_wait(&ran) != 0 && errno == EINTR) {
    }
  }
  sem_destroy(&ran);
  return 0;
}

void CommandQueue::loop(std::future<void> stop) {
  auto stopRequested = [&stop] {
    return stop.wait_for(std::chrono::seconds(0)) != std::future_status::timeout;
  };
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    while (mQueue.empty() && !stopRequested()) mCond.wait(lock);
    // Every command accepted before the stop request runs, so that none of
    // their callers is left waiting.
    if (mQueue.empty()) return;
    sem_t* last = executeCommandQ();
    lock.unlock();
    sem_post(last);
    lock.lock();
  }
}

sem_t* CommandQueue::executeCommandQ() {
  sem_t* pending = nullptr;
  while (!mQueue.empty()) {
    if (pending != nullptr) sem_post(pending);
    Command* cmd = mQueue.front();
    cmd->execute();
    pending = cmd->mRan;
    cmd->mRan = nullptr;
    cmd->mDone = true;
    mQueue.pop_front();
  }
  return pending;
}

}  // namespace Vexa
