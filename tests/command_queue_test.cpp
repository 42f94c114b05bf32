#include "vexa/CommandQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using Vexa::Command;
using Vexa::CommandQueue;

// Records each run: how often, on which thread, and whether another probe was
// running at the same time. kUnset leaves the result as constructed.
class ProbeCommand : public Command {
 public:
  static constexpr int kUnset = -100;
  static std::atomic<int> running;
  static std::atomic<bool> overlapped;
  // Plain on purpose: ThreadSanitizer reports any two runs not ordered by the queue.
  static std::vector<std::thread::id> history;

  explicit ProbeCommand(int result = kUnset) : mResult(result) {}

  void execute() override {
    if (running.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // widens any overlap
    history.push_back(std::this_thread::get_id());
    ranOn = std::this_thread::get_id();
    ++runs;
    if (mResult != kUnset) setRetVal(mResult);
    running.fetch_sub(1);
  }

  std::atomic<int> runs{0};
  std::thread::id ranOn;

 private:
  int mResult;
};

std::atomic<int> ProbeCommand::running{0};
std::atomic<bool> ProbeCommand::overlapped{false};
std::vector<std::thread::id> ProbeCommand::history;

class CommandQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProbeCommand::overlapped = false;
    ProbeCommand::history.clear();
  }
  void TearDown() override { CommandQueue::release(); }
};

TEST_F(CommandQueueTest, ResultIsReadableRightAfterEnqueue) {
  struct Case {
    int set;
    int expected;
  } cases[] = {{5, 5}, {0, 0}, {ProbeCommand::kUnset, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ProbeCommand cmd(c.set);
    EXPECT_EQ(0, CommandQueue::getInstance()->enqueue(&cmd));
    EXPECT_EQ(c.expected, cmd.getRetVal());
    EXPECT_EQ(1, cmd.runs.load());
    EXPECT_NE(std::this_thread::get_id(), cmd.ranOn);
  }
}

TEST_F(CommandQueueTest, ThreeThreadsRunOneAtATimeOnTheWorker) {
  CommandQueue* queue = CommandQueue::getInstance();
  ProbeCommand cmds[3] = {ProbeCommand(1), ProbeCommand(2), ProbeCommand(3)};
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> callers;
  for (ProbeCommand& cmd : cmds) {
    callers.emplace_back([&cmd, queue, start] {
      start.wait();
      EXPECT_EQ(0, queue->enqueue(&cmd));
      EXPECT_EQ(1, cmd.runs.load());  // its own command has run when enqueue returns
    });
  }
  go.set_value();
  for (std::thread& t : callers) t.join();

  EXPECT_FALSE(ProbeCommand::overlapped.load());
  ASSERT_EQ(3u, ProbeCommand::history.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(i + 1, cmds[i].getRetVal());
    EXPECT_EQ(ProbeCommand::history[0], cmds[i].ranOn);
  }
  EXPECT_NE(std::this_thread::get_id(), ProbeCommand::history[0]);
}

TEST_F(CommandQueueTest, CleanupStopsTheQueueAndGetInstanceStartsAFreshOne) {
  CommandQueue* first = CommandQueue::getInstance();
  first->cleanup();

  ProbeCommand late(5);
  EXPECT_EQ(0, first->enqueue(&late));  // refused at once, not left waiting
  EXPECT_EQ(0, late.runs.load());
  EXPECT_EQ(-1, late.getRetVal());

  CommandQueue* second = CommandQueue::getInstance();
  EXPECT_NE(first, second);
  EXPECT_EQ(second, CommandQueue::getInstance());
  ProbeCommand cmd(5);
  EXPECT_EQ(0, second->enqueue(&cmd));
  EXPECT_EQ(5, cmd.getRetVal());

  delete first;  // the stopped queue is ours; deleting it leaves the new one
  EXPECT_EQ(second, CommandQueue::getInstance());
}

TEST_F(CommandQueueTest, ReleaseWithoutInstanceDoesNothing) {
  CommandQueue::release();
  CommandQueue::getInstance();
  CommandQueue::release();
  CommandQueue::release();
  ProbeCommand cmd(7);
  EXPECT_EQ(0, CommandQueue::getInstance()->enqueue(&cmd));
  EXPECT_EQ(7, cmd.getRetVal());
}

// A command queued just before the stop request must run; one arriving after
// it must be refused. Either way its caller returns.
TEST_F(CommandQueueTest, EnqueueRacingWithStopNeverLeavesCallerWaiting) {
  for (int round = 0; round < 200; ++round) {
    CommandQueue* queue = CommandQueue::getInstance();
    ProbeCommand cmd(5);
    std::atomic<bool> calling{false};
    std::thread caller([&] {
      calling = true;
      queue->enqueue(&cmd);
    });
    while (!calling) std::this_thread::yield();
    queue->cleanup();
    caller.join();
    EXPECT_EQ(cmd.runs.load() == 1, cmd.getRetVal() == 5);
    delete queue;
  }
}

TEST_F(CommandQueueTest, RefusesNullCleanedUpAndAlreadyRunCommands) {
  CommandQueue* queue = CommandQueue::getInstance();
  EXPECT_EQ(0, queue->enqueue(nullptr));

  ProbeCommand cleaned(5);
  cleaned.cleanup();
  EXPECT_EQ(0, queue->enqueue(&cleaned));
  EXPECT_EQ(0, cleaned.runs.load());

  ProbeCommand ran(5);
  queue->enqueue(&ran);
  EXPECT_EQ(0, queue->enqueue(&ran));
  EXPECT_EQ(1, ran.runs.load());
}

// The caller may destroy its command as soon as enqueue returns: the worker
// must be done with it by then (the sanitizer builds catch a late touch).
TEST_F(CommandQueueTest, CommandMayBeDestroyedAsSoonAsEnqueueReturns) {
  struct Trivial : Command {
    void execute() override { setRetVal(1); }
  };
  CommandQueue* queue = CommandQueue::getInstance();
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([queue] {
      for (int i = 0; i < 500; ++i) {
        auto* cmd = new Trivial;
        queue->enqueue(cmd);
        EXPECT_EQ(1, cmd->getRetVal());
        delete cmd;
      }
    });
  }
  for (auto& c : callers) c.join();
}

// The sanitizer builds check these: nothing leaks without cleanup(), and a
// second cleanup() is harmless.
TEST(CommandTest, CleanupIsOptionalAndHarmlessTwice) {
  {
    ProbeCommand never;
  }
  ProbeCommand once(1);
  CommandQueue::getInstance()->enqueue(&once);
  once.cleanup();
  once.cleanup();
  EXPECT_EQ(1, once.getRetVal());
  CommandQueue::release();
}

}  // namespace
