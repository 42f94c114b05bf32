// Command and the single-worker CommandQueue.
#include "vexa/CommandQueue.h"

#include <chrono>
#include <memory>
#include <utility>

namespace Vexa {

Command::Command()
    : mRetVal(-1), mMutex(new std::mutex), mCond(new std::condition_variable), mDone(false) {}

Command::~Command() { cleanup(); }

void Command::cleanup() {
  delete mCond;
  mCond = nullptr;
  delete mMutex;
  mMutex = nullptr;
}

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
  if (cmd == nullptr || cmd->mMutex == nullptr) return 0;
  {
    // Queued again, a command that has run would be run while its owner
    // may already have destroyed it.
    std::lock_guard<std::mutex> lock(*cmd->mMutex);
    if (cmd->mDone) return 0;
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopRequested) return 0;
    mQueue.push_back(cmd);
    mCond.notify_one();
  }
  std::unique_lock<std::mutex> lock(*cmd->mMutex);
  cmd->mCond->wait(lock, [cmd] { return cmd->mDone; });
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
    executeCommandQ();
  }
}

void CommandQueue::executeCommandQ() {
  while (!mQueue.empty()) {
    Command* cmd = mQueue.front();
    std::lock_guard<std::mutex> lock(*cmd->mMutex);
    cmd->execute();
    cmd->mDone = true;
    cmd->mCond->notify_one();
    mQueue.pop_front();
  }
}

}  // namespace Vexa
