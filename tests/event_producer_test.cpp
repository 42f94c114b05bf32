/*
 * Checks how EventProducer maps keys to callbacks and delivers events: at once on the caller when
 * the registration has a null context, otherwise through that Context's queue. Callbacks and
 * ProbeEvent destruction write to a shared Journal, so its entries show both the order of events
 * and when an event was freed. Tests that queue work wait for a "gone:" entry before they look at
 * results from the worker.
 */
#include "vexa/EventProducer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "StdoutLog.h"
#include "EventProbe.h"
#include "vexa/LogMgr.h"

using namespace Vexa;
using VexaTest::Journal;
using VexaTest::ProbeEvent;

namespace {

// Captures standard output with every level logged, and returns the
// messages (without time, tid, file and line) of the lines logged so far.
class ProducerTest : public ::testing::Test {
 protected:
  std::vector<std::string> messages() { return mLog.messages(); }

  // Entries read name:id:data, so event 42 delivered to "first" with data pointer 1 gives
  // "first:42:1". The journal is captured by reference and must outlive each call of the callback;
  // tests with a Context declare the journal first, so that the context is destroyed before it.
  EventCallback recorder(Journal& journal, const std::string& name) {
    return [&journal, name](Event* e) {
      journal.add(name + ":" + std::to_string(e->getId()) + ":" +
                  std::to_string(reinterpret_cast<uintptr_t>(e->getCbData())));
    };
  }

  // Declared before the producer, so capture starts before the producer is built and ends after it
  // is destroyed.
  VexaTest::StdoutLog mLog;
  EventProducer mProducer;
};

}  // namespace

TEST_F(ProducerTest, DuplicateKeyIsRefusedAndTheFirstRegistrationStays) {
  Journal journal;
  // The pointers 1 and 2 are only tags that tell the registrations apart in the journal; they are
  // never dereferenced.
  ASSERT_TRUE(mProducer.registerEvent(7, nullptr, recorder(journal, "first"), reinterpret_cast<void*>(1)));
  EXPECT_FALSE(mProducer.registerEvent(7, nullptr, recorder(journal, "second"), reinterpret_cast<void*>(2)));
  EXPECT_TRUE(mProducer.emitEvent(7, new Event(42, 0), true));
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"first:42:1"});
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "V Registered event with key [7] size [1] @EventProducer",
                            "E Event callback for key [7] already registered @EventProducer",
                            "E Failed to register event with key [7] @EventProducer",
                            "V Directly invoke event callback with key [7] @EventProducer",
                        }));
}

struct FallbackCase {
  // Found by GoogleTest through argument-dependent lookup, so a failing case is shown by its
  // title.
  friend void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.title; }
  const char* title;
  bool keyRegistered;
  bool defaultRegistered;
  bool useDefault;
  const char* expectedCallback;  // null: dropped
};

class ProducerFallbackTest : public ProducerTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ProducerFallbackTest, PicksTheKeyThenKeyZero) {
  const FallbackCase& c = GetParam();
  Journal journal;
  if (c.keyRegistered) {
    ASSERT_TRUE(mProducer.registerEvent(9, nullptr, recorder(journal, "key9"), nullptr));
  }
  if (c.defaultRegistered) {
    ASSERT_TRUE(mProducer.registerEvent(0, nullptr, recorder(journal, "key0"), nullptr));
  }
  bool delivered = mProducer.emitEvent(9, new ProbeEvent(journal, "ev", 3), c.useDefault);
  EXPECT_EQ(delivered, c.expectedCallback != nullptr);
  // With a null context the event is already destroyed when emitEvent returns, whether it was
  // delivered or dropped, so no wait is needed.
  EXPECT_TRUE(journal.has("gone:ev"));
  if (c.expectedCallback) {
    // Only the first entry is compared, because "gone:ev" follows it; id 3 and null data give
    // "key9:3:0" or "key0:3:0".
    EXPECT_EQ(journal.entries().front(), std::string(c.expectedCallback) + ":3:0");
  } else {
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"gone:ev"});
    EXPECT_EQ(messages().back(), "L No callback registered for key [9] @EventProducer");
  }
}

// The titles become part of the test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ProducerFallbackTest,
                         ::testing::Values(FallbackCase{"OwnKey", true, true, true, "key9"},
                                           FallbackCase{"FallsBackToZero", false, true, true, "key0"},
                                           FallbackCase{"NoFallbackWhenNotAsked", false, true, false, nullptr},
                                           FallbackCase{"NothingRegistered", false, false, true, nullptr}),
                         [](const auto& info) { return std::string(info.param.title); });

TEST_F(ProducerTest, DirectCallbackRunsOnTheCallerBeforeEmitReturns) {
  Journal journal;
  // A default-constructed id matches no running thread, so the comparison below also fails if the
  // callback never ran.
  std::thread::id ranOn;
  ASSERT_TRUE(mProducer.registerEvent(3, nullptr, [&](Event*) {
    ranOn = std::this_thread::get_id();
    journal.add("callback");
  }, nullptr));
  EXPECT_TRUE(mProducer.emitEvent(3, new ProbeEvent(journal, "ev"), true));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"callback", "gone:ev"}));
}

TEST_F(ProducerTest, QueuedEventRunsOnTheContextWithTheRegisteredData) {
  Journal journal;
  Context ctx(10);
  int data = 0;
  ASSERT_TRUE(mProducer.registerEvent(0, &ctx, [&](Event* e) {
    journal.add(e->getCbData() == &data ? "right-data" : "wrong-data");
  }, &data));
  // Key 11 has no registration, so the event goes to key 0 and its context, yet the log line names
  // the emitted key.
  EXPECT_TRUE(mProducer.emitEvent(11, new ProbeEvent(journal, "ev"), true));
  // The callback runs on another thread; the event is destroyed after it, so this entry means the
  // callback's entry is there too.
  ASSERT_TRUE(journal.waitFor("gone:ev"));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"right-data", "gone:ev"}));
  EXPECT_EQ(messages().back(), "V Queue event with key [11] @EventProducer");
}

TEST_F(ProducerTest, EventRefusedByAFullContextIsReportedAsDropped) {
  Journal journal;
  Context ctx(1);
  // The worker must be held before the filler is queued; otherwise it could take the filler and
  // free the single place in the queue.
  VexaTest::WorkerHold hold(ctx);
  ASSERT_TRUE(hold.held());
  ASSERT_TRUE(ctx.queueEvent(new ProbeEvent(journal, "filler")));
  ASSERT_TRUE(mProducer.registerEvent(5, &ctx, recorder(journal, "cb"), nullptr));

  EXPECT_FALSE(mProducer.emitEvent(5, new ProbeEvent(journal, "refused"), true));
  // Checked while the worker is still held, so the refused event was destroyed without the
  // worker's help.
  EXPECT_TRUE(journal.has("gone:refused"));
  hold.release();
  ASSERT_TRUE(journal.waitFor("gone:filler"));
  EXPECT_FALSE(journal.has("cb:1:0"));
}

TEST_F(ProducerTest, NullEventIsRefusedSilently) {
  // Key 0 is registered so that the refusal can come only from the null event, not from a missing
  // callback.
  ASSERT_TRUE(mProducer.registerEvent(0, nullptr, [](Event*) {}, nullptr));
  size_t before = messages().size();
  EXPECT_FALSE(mProducer.emitEvent(0, nullptr, true));
  EXPECT_EQ(messages().size(), before);
}

TEST_F(ProducerTest, UnregisterAndRegisterAgainWithSizes) {
  auto noop = [](Event*) {};
  ASSERT_TRUE(mProducer.registerEvent(1, nullptr, noop, nullptr));
  ASSERT_TRUE(mProducer.registerEvent(2, nullptr, noop, nullptr));
  EXPECT_TRUE(mProducer.unregisterEvent(1));
  EXPECT_FALSE(mProducer.unregisterEvent(1));
  EXPECT_TRUE(mProducer.registerEvent(1, nullptr, noop, nullptr));
  // The logged size is the number of registrations after the change: 1, 2, back to 1, then 2
  // again. The second removal of key 1 changes nothing and logs an error.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "V Registered event with key [1] size [1] @EventProducer",
                            "V Registered event with key [2] size [2] @EventProducer",
                            "V Unregistered event with key [1] size [1] @EventProducer",
                            "E Failed to unregister event with key [1] @EventProducer",
                            "V Registered event with key [1] size [2] @EventProducer",
                        }));
}

TEST_F(ProducerTest, RegistrationRemovedWhileEventsPendDoesNotAffectThem) {
  Journal journal;
  Context ctx(0);
  VexaTest::WorkerHold hold(ctx);
  ASSERT_TRUE(hold.held());
  ASSERT_TRUE(mProducer.registerEvent(4, &ctx, recorder(journal, "cb"), nullptr));
  ASSERT_TRUE(mProducer.emitEvent(4, new Event(8, 0), true));
  ASSERT_TRUE(mProducer.unregisterEvent(4));
  // Queued behind event 8 as an end marker: once it is gone, the earlier event has been handled
  // and its entry can be checked.
  ASSERT_TRUE(ctx.queueEvent(new ProbeEvent(journal, "end")));
  hold.release();
  ASSERT_TRUE(journal.waitFor("gone:end"));
  // The callback still runs with its registered data although key 4 was removed while the event
  // was waiting.
  EXPECT_TRUE(journal.has("cb:8:0"));
}
