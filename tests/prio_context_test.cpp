/*
 * Checks the order in which a PrioContext runs queued events, its handling of null and unset
 * levels, and the fate of pending events on destruction. The ordering tests go through runOrder,
 * which holds the worker inside a callback while the queue fills, so that level and not time of
 * queueing decides the order. Probe events write "ran:" and "gone:" entries with their name to a
 * Journal, which the tests read back.
 */
#include "vexa/PrioContext.h"

#include <gtest/gtest.h>

#include "EventProbe.h"

using namespace Vexa;
using VexaTest::Gate;
using VexaTest::Journal;
using VexaTest::ProbeEvent;

namespace {

// Queues events with the given levels (named by level) behind a blocked
// callback, releases the worker and returns the order in which they ran.
std::vector<std::string> runOrder(const std::vector<int>& levels, bool setDefaultExplicitly = true) {
  // Declared before the context so that it is destroyed after it: events write to the journal
  // until the context is gone.
  Journal journal;
  PrioContext ctx;
  VexaTest::WorkerHold hold(ctx);
  EXPECT_TRUE(hold.held());
  for (int level : levels) {
    auto* ev = new ProbeEvent(journal, std::to_string(level));
    if (level != 3 || setDefaultExplicitly) ev->setPrioLevel(static_cast<PrioLevel>(level));
    EXPECT_TRUE(ctx.queueEvent(ev));
  }
  auto* end = new ProbeEvent(journal, "end");
  // Level 1000 sorts behind every level the tests pass, so once "end" is gone the others have run.
  end->setPrioLevel(static_cast<PrioLevel>(1000));
  EXPECT_TRUE(ctx.queueEvent(end));
  hold.release();
  EXPECT_TRUE(journal.waitFor("gone:end"));
  std::vector<std::string> ran;
  for (const auto& e : journal.entries())
    if (e.rfind("ran:", 0) == 0 && e != "ran:end") ran.push_back(e.substr(4));
  return ran;
}

}  // namespace

TEST(PrioContextTest, LowerLevelsRunFirst) {
  EXPECT_EQ(runOrder({3, 1, 2, 0}), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(runOrder({5, -1, 4, 0}), (std::vector<std::string>{"-1", "0", "4", "5"}));
}

TEST(PrioContextTest, UnsetLevelCountsAsThree) {
  EXPECT_EQ(runOrder({4, 3, 2}, /*setDefaultExplicitly=*/false), (std::vector<std::string>{"2", "3", "4"}));
}

TEST(PrioContextTest, NullIsRefused) {
  PrioContext ctx;
  EXPECT_FALSE(ctx.queueEvent(nullptr));
}

TEST(PrioContextTest, DestructionDropsPendingEventsWithoutRunningThem) {
  Journal journal;
  Gate gate;
  auto* ctx = new PrioContext();
  auto* first = new Event(1, 0);
  first->setCallbackFn([&](Event*) {
    gate.wait();
    // Keep queueing until the destructor, now waiting for this callback,
    // makes the context refuse.
    for (int i = 0; ctx->queueEvent(new ProbeEvent(journal, "during" + std::to_string(i))); ++i) {
    }
  });
  ASSERT_TRUE(ctx->queueEvent(first));
  // With the worker known to be inside the first callback, p0 to p4 can only wait in the queue.
  gate.waitEntered();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ctx->queueEvent(new ProbeEvent(journal, "p" + std::to_string(i))));
  // Must come before the delete, which waits for the callback that is blocked on this gate.
  gate.release();
  delete ctx;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(journal.has("gone:p" + std::to_string(i)));
  for (const auto& e : journal.entries()) EXPECT_TRUE(e.rfind("ran:", 0) != 0) << e;
}

TEST(PrioContextTest, ManyProducersAllRun) {
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};  // a refused event never runs: counted so the wait ends
  {
    PrioContext ctx;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < 1000; ++i) {
          auto* ev = new Event(1, 0);
          // Gives levels 0 to 6, with each producer starting one level further on.
          ev->setPrioLevel(static_cast<PrioLevel>((i + t) % 7));
          ev->setCallbackFn([&ran](Event*) { ++ran; });
          if (!ctx.queueEvent(ev)) ++refused;
        }
      });
    }
    for (auto& p : producers) p.join();
    while (ran.load() + refused.load() < 4000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(ran.load(), 4000);
}
