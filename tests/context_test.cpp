#include "vexa/Context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EventProbe.h"

using namespace Vexa;
using VexaTest::Gate;
using VexaTest::Journal;
using VexaTest::ProbeEvent;

namespace {
constexpr unsigned int kSsr = 5;
}

TEST(EventTest, DefaultsAndCallbackSetters) {
  Event ev(7, 0x1122334455667788ULL);
  EXPECT_EQ(ev.getId(), 7u);
  EXPECT_EQ(ev.getData(), 0x1122334455667788ULL);
  EXPECT_EQ(ev.getCbData(), nullptr);
  EXPECT_EQ(ev.getPrioLevel(), 3);
  ev.invokeCallback();  // no callback: nothing happens

  int calls = 0;
  Event* seen = nullptr;
  int data = 0;
  ev.setCallback([&](Event* e) { ++calls; seen = e; }, &data);
  EXPECT_EQ(ev.getCbData(), &data);
  ev.invokeCallback();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, &ev);

  ev.setCallbackData(nullptr);
  ev.setCallbackFn([&](Event*) { calls += 10; });
  ev.invokeCallback();
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(ev.getCbData(), nullptr);
  ev.setPrioLevel(static_cast<PrioLevel>(-2));
  EXPECT_EQ(ev.getPrioLevel(), -2);
}

TEST(ContextTest, NullEventIsRefused) {
  Context ctx(3);
  EXPECT_FALSE(ctx.queueEvent(nullptr));
}

TEST(ContextTest, RunsInOrderOnItsOwnThreadAndDestroysEachAfterItsCallback) {
  Journal journal;
  std::atomic<std::thread::id> worker{};
  {
    Context ctx(10);
    for (const char* name : {"a", "b", "c"}) {
      auto* ev = new ProbeEvent(journal, name);
      ev->setCallbackFn([&journal, &worker, name](Event*) {
        worker = std::this_thread::get_id();
        journal.add(std::string("ran:") + name);
      });
      ASSERT_TRUE(ctx.queueEvent(ev));
    }
    ASSERT_TRUE(journal.waitFor("gone:c"));
  }
  EXPECT_NE(worker.load(), std::this_thread::get_id());
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"ran:a", "gone:a", "ran:b", "gone:b", "ran:c", "gone:c"}));
}

TEST(ContextTest, QueueLimitRefusesAndDestroysTheExtraEvent) {
  Journal journal;
  Context ctx(3);
  VexaTest::WorkerHold hold(ctx);  // the worker holds the blocking event; the queue is empty
  ASSERT_TRUE(hold.held());
  for (const char* name : {"p1", "p2", "p3"}) ASSERT_TRUE(ctx.queueEvent(new ProbeEvent(journal, name)));

  EXPECT_FALSE(ctx.queueEvent(new ProbeEvent(journal, "extra")));
  EXPECT_TRUE(journal.has("gone:extra"));  // destroyed before queueEvent returned

  hold.release();
  ASSERT_TRUE(journal.waitFor("gone:p1"));
  EXPECT_TRUE(ctx.queueEvent(new ProbeEvent(journal, "late")));
  ASSERT_TRUE(journal.waitFor("gone:late"));
  EXPECT_FALSE(journal.has("ran:extra"));
}

TEST(ContextTest, LimitZeroPlacesNoBound) {
  Journal journal;
  Context ctx(0);
  VexaTest::WorkerHold hold(ctx);
  ASSERT_TRUE(hold.held());
  std::atomic<int> ran{0};
  for (int i = 0; i < 20000; ++i) {
    auto* ev = new Event(1, 0);
    ev->setCallbackFn([&ran](Event*) { ++ran; });
    ASSERT_TRUE(ctx.queueEvent(ev));
  }
  auto* last = new ProbeEvent(journal, "last");
  ASSERT_TRUE(ctx.queueEvent(last));
  hold.release();
  ASSERT_TRUE(journal.waitFor("gone:last"));
  EXPECT_EQ(ran.load(), 20000);
}

TEST(ContextTest, EventWithoutCallbackIsDestroyedAndTheLoopGoesOn) {
  Journal journal;
  Context ctx(5);
  ASSERT_TRUE(ctx.queueEvent(new ProbeEvent(journal, "silent", 1, 0, /*withCallback=*/false)));
  ASSERT_TRUE(ctx.queueEvent(new ProbeEvent(journal, "next")));
  ASSERT_TRUE(journal.waitFor("gone:next"));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"gone:silent", "ran:next", "gone:next"}));
}

// SSR events (id 5) with nonzero data replace every pending SSR event; when the
// oldest of those had data 0 the two cancel out.
struct SsrCase {
  friend void PrintTo(const SsrCase& c, std::ostream* os) { *os << c.title; }
  const char* title;
  std::vector<std::pair<unsigned int, unsigned long long>> pending;  // id, data; named p0, p1, ...
  unsigned long long newData;
  bool accepted;
  std::vector<std::string> runOrder;  // names that run after the gate opens
};

class ContextSsrTest : public ::testing::TestWithParam<SsrCase> {};

TEST_P(ContextSsrTest, CollapsesPendingSsrEvents) {
  const SsrCase& c = GetParam();
  Journal journal;
  Context ctx(10);
  VexaTest::WorkerHold hold(ctx);
  ASSERT_TRUE(hold.held());
  for (size_t i = 0; i < c.pending.size(); ++i) {
    ASSERT_TRUE(ctx.queueEvent(new ProbeEvent(journal, "p" + std::to_string(i), c.pending[i].first,
                                              c.pending[i].second)));
  }
  EXPECT_EQ(ctx.queueEvent(new ProbeEvent(journal, "new", kSsr, c.newData)), c.accepted);
  ASSERT_TRUE(ctx.queueEvent(new ProbeEvent(journal, "end")));
  hold.release();
  ASSERT_TRUE(journal.waitFor("gone:end"));

  std::vector<std::string> ran;
  for (const auto& e : journal.entries())
    if (e.rfind("ran:", 0) == 0 && e != "ran:end") ran.push_back(e.substr(4));
  EXPECT_EQ(ran, c.runOrder);
  for (size_t i = 0; i < c.pending.size(); ++i) EXPECT_TRUE(journal.has("gone:p" + std::to_string(i)));
  EXPECT_TRUE(journal.has("gone:new"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextSsrTest,
    ::testing::Values(SsrCase{"ZeroThenOneCancel", {{kSsr, 0}}, 1, false, {}},
                      SsrCase{"OneReplacesOne", {{kSsr, 1}}, 1, true, {"new"}},
                      SsrCase{"BothPendingGoOtherStays", {{kSsr, 1}, {1, 0}, {kSsr, 0}}, 1, true, {"p1", "new"}},
                      SsrCase{"OldestZeroCancelsAcrossOthers", {{kSsr, 0}, {1, 0}, {kSsr, 0}}, 2, false, {"p1"}},
                      SsrCase{"DataZeroIsQueuedAndRemovesNothing", {{kSsr, 1}}, 0, true, {"p0", "new"}},
                      SsrCase{"NoPendingSsr", {{1, 0}}, 1, true, {"p0", "new"}}),
    [](const ::testing::TestParamInfo<SsrCase>& info) { return std::string(info.param.title); });

TEST(ContextTest, FullQueueRefusesSsrWithoutRemovingPendingOnes) {
  Journal journal;
  Context ctx(2);
  VexaTest::WorkerHold hold(ctx);
  ASSERT_TRUE(hold.held());
  ASSERT_TRUE(ctx.queueEvent(new ProbeEvent(journal, "ssr0", kSsr, 0)));
  ASSERT_TRUE(ctx.queueEvent(new ProbeEvent(journal, "other")));
  EXPECT_FALSE(ctx.queueEvent(new ProbeEvent(journal, "ssr1", kSsr, 1)));
  EXPECT_TRUE(journal.has("gone:ssr1"));
  EXPECT_FALSE(journal.has("gone:ssr0"));
  hold.release();
  ASSERT_TRUE(journal.waitFor("gone:other"));
  EXPECT_TRUE(journal.has("ran:ssr0"));
}

TEST(ContextTest, DestructionWaitsForTheRunningCallbackAndDropsPendingEvents) {
  Journal journal;
  Gate gate;
  auto* ctx = new Context(0);
  std::atomic<bool> refusedWhileStopping{false};
  std::atomic<bool> refusedWasDestroyed{false};
  auto* first = new ProbeEvent(journal, "first");
  first->setCallbackFn([&](Event*) {
    gate.wait();
    // The destructor is running now; keep queueing until it refuses.
    for (int i = 0;; ++i) {
      std::string name = "during" + std::to_string(i);
      if (!ctx->queueEvent(new ProbeEvent(journal, name))) {
        refusedWhileStopping = true;
        refusedWasDestroyed = journal.has("gone:" + name);
        break;
      }
      std::this_thread::yield();
    }
    journal.add("callback-returned");
  });
  ASSERT_TRUE(ctx->queueEvent(first));
  gate.waitEntered();
  ASSERT_TRUE(ctx->queueEvent(new ProbeEvent(journal, "pending")));

  std::thread destroyer([ctx] { delete ctx; });
  gate.release();
  destroyer.join();

  EXPECT_TRUE(refusedWhileStopping);
  EXPECT_TRUE(refusedWasDestroyed);
  auto entries = journal.entries();
  auto pos = [&](const std::string& e) { return std::find(entries.begin(), entries.end(), e) - entries.begin(); };
  EXPECT_LT(pos("callback-returned"), pos("gone:first"));
  EXPECT_TRUE(journal.has("gone:pending"));
  for (const auto& e : entries) EXPECT_TRUE(e.rfind("ran:", 0) != 0) << e;  // no pending callback ran
}

TEST(ContextTest, ManyProducersEachKeepTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<int> lastSeen(kThreads, -1);  // touched only on the worker thread
  std::atomic<int> outOfOrder{0};
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};  // a refused event never runs: counted so the wait ends
  {
    Context ctx(0);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto* ev = new Event(1, static_cast<unsigned long long>(t) << 32 | static_cast<unsigned>(i));
          ev->setCallbackFn([&](Event* e) {
            int thread = static_cast<int>(e->getData() >> 32);
            int seq = static_cast<int>(e->getData() & 0xffffffff);
            if (seq != lastSeen[thread] + 1) ++outOfOrder;
            lastSeen[thread] = seq;
            ++ran;
          });
          if (!ctx.queueEvent(ev)) ++refused;
        }
      });
    }
    for (auto& p : producers) p.join();
    while (ran.load() + refused.load() < kThreads * kPerThread) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
}

// Producer threads queue into lanes of their own; the order of the events
// across the lanes is the order in which they were queued.
class ContextThreadsTest : public ::testing::Test {
 protected:
  // Queues ev from a thread of its own and waits until that thread is done.
  bool queueFromNewThread(Event* ev) {
    bool queued = false;
    std::thread([&] { queued = mCtx.queueEvent(ev); }).join();
    return queued;
  }

  Journal mJournal;
  Context mCtx{0};
};

TEST_F(ContextThreadsTest, EventsQueuedOneAfterAnotherFromManyThreadsRunInThatOrder) {
  // More threads than lanes, so that lanes are shared and taken out of order.
  constexpr int kThreads = 11;
  std::vector<std::string> expected;
  {
    VexaTest::WorkerHold hold(mCtx);
    ASSERT_TRUE(hold.held());
    for (int t = 0; t < kThreads; ++t) {
      expected.push_back("t" + std::to_string(t));
      ASSERT_TRUE(queueFromNewThread(new ProbeEvent(mJournal, expected.back())));
    }
    hold.release();
    ASSERT_TRUE(mJournal.waitFor("gone:" + expected.back()));
  }
  std::vector<std::string> ran;
  for (const auto& e : mJournal.entries())
    if (e.rfind("ran:", 0) == 0) ran.push_back(e.substr(4));
  EXPECT_EQ(ran, expected);
}

// The oldest pending SSR event decides, whichever threads queued them: here
// [SSR data 1, SSR data 0] from two threads, with others queueing between
// them, so that the younger one's lane comes before the older one's too.
TEST_F(ContextThreadsTest, OldestSsrEventAcrossThreadsDecidesTheCollapse) {
  for (int between = 0; between < 8; ++between) {
    const std::string tag = std::to_string(between);
    VexaTest::WorkerHold hold(mCtx);
    ASSERT_TRUE(hold.held());
    ASSERT_TRUE(queueFromNewThread(new ProbeEvent(mJournal, "old" + tag, kSsr, 1)));
    for (int t = 0; t < between; ++t) ASSERT_TRUE(queueFromNewThread(new ProbeEvent(mJournal, "other")));
    ASSERT_TRUE(queueFromNewThread(new ProbeEvent(mJournal, "young" + tag, kSsr, 0)));
    // The oldest had data 1: the new one is queued in their place.
    EXPECT_TRUE(mCtx.queueEvent(new ProbeEvent(mJournal, "new" + tag, kSsr, 1))) << tag;
    EXPECT_TRUE(mJournal.has("gone:old" + tag)) << tag;
    EXPECT_TRUE(mJournal.has("gone:young" + tag)) << tag;
  }
}

// The worker moves every pending event over to its own side at once and
// runs them from there: those still waiting there are pending all the same.
class ContextTakenTest : public ::testing::Test {
 protected:
  explicit ContextTakenTest(unsigned int limit = 3) : mLimit(limit) {}
  // Leaves the worker inside "running" with [b (SSR, data 0), c] taken over
  // by it and nothing queued behind them.
  void SetUp() override {
    mCtx = new Context(mLimit);
    VexaTest::WorkerHold hold(*mCtx);
    ASSERT_TRUE(hold.held());
    auto* running = new ProbeEvent(mJournal, "running");
    running->setCallbackFn([this](Event*) { mGate.wait(); });
    ASSERT_TRUE(mCtx->queueEvent(running));
    ASSERT_TRUE(mCtx->queueEvent(new ProbeEvent(mJournal, "b", kSsr, 0)));
    ASSERT_TRUE(mCtx->queueEvent(new ProbeEvent(mJournal, "c")));
    hold.release();
    mGate.waitEntered();
  }
  void TearDown() override { destroy(); }
  // Destroys the context while the worker is still inside "running": once
  // the destructor refuses events, the worker is let go.
  void destroy() {
    if (mCtx == nullptr) return;
    std::thread destroyer([this] { delete mCtx; });
    if (mLimit == 0) {
      while (mCtx->queueEvent(new Event(1, 0))) std::this_thread::yield();
    }
    mGate.release();
    destroyer.join();
    mCtx = nullptr;
  }
  std::vector<std::string> ran() {
    std::vector<std::string> names;
    for (const auto& e : mJournal.entries())
      if (e.rfind("ran:", 0) == 0) names.push_back(e.substr(4));
    return names;
  }

  const unsigned int mLimit;  // 0: destroy() can tell when the destructor has begun
  Journal mJournal;
  Gate mGate;
  Context* mCtx = nullptr;
};

class ContextTakenUnboundedTest : public ContextTakenTest {
 protected:
  ContextTakenUnboundedTest() : ContextTakenTest(0) {}
};

TEST_F(ContextTakenTest, LimitAndSsrCollapsingSeeThem) {
  // b is the oldest pending SSR event and has data 0: both go.
  EXPECT_FALSE(mCtx->queueEvent(new ProbeEvent(mJournal, "ssr", kSsr, 1)));
  EXPECT_TRUE(mJournal.has("gone:b"));
  EXPECT_TRUE(mJournal.has("gone:ssr"));
  EXPECT_TRUE(mCtx->queueEvent(new ProbeEvent(mJournal, "d")));
  EXPECT_TRUE(mCtx->queueEvent(new ProbeEvent(mJournal, "e")));
  EXPECT_FALSE(mCtx->queueEvent(new ProbeEvent(mJournal, "over")));  // c, d and e pending
  EXPECT_TRUE(mJournal.has("gone:over"));
  mGate.release();
  ASSERT_TRUE(mJournal.waitFor("gone:e"));
  EXPECT_EQ(ran(), (std::vector<std::string>{"c", "d", "e"}));  // the taken one first
}

TEST_F(ContextTakenUnboundedTest, DestructionDropsThemUnrun) {
  ASSERT_TRUE(mCtx->queueEvent(new ProbeEvent(mJournal, "d")));
  destroy();
  for (const char* name : {"b", "c", "d"}) EXPECT_TRUE(mJournal.has(std::string("gone:") + name)) << name;
  EXPECT_TRUE(ran().empty());
}
