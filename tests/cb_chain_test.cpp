/*
 * Checks how callback blocks are registered, run and removed on named chains. The fixture's blocks
 * append their tag to mCalls, which the tests compare with the expected call order, while mLog
 * captures the log lines. The chains outlive a test and refer to blocks on its stack, so each test
 * unregisters what it registered before it returns.
 */
#include "vexa/CbChain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "StdoutLog.h"
#include "vexa/LogMgr.h"

using namespace Vexa;

namespace {

class CbChainTest : public ::testing::Test {
 protected:
  std::vector<std::string> messages() { return mLog.messages(); }

  // A block under chain that records "<tag>" and the data it was given.
  _CbChainBlock block(const std::string& chain, const std::string& tag) {
    return _CbChainBlock{chain, [this, tag](_CbChainBlock* self, void* data) {
                           // A correct call records the bare tag; a wrong data pointer or a block
                           // without a name adds a suffix, so the plain comparisons of mCalls
                           // check the arguments too.
                           mCalls.push_back(tag + (data == &mData ? "" : "!data") + (self->name.empty() ? "!self" : ""));
                         }};
  }

  VexaTest::StdoutLog mLog;
  std::vector<std::string> mCalls;
  int mData = 0;
};

}  // namespace

TEST_F(CbChainTest, RunsBlocksInRegistrationOrderWithTheirOwnBlockAndData) {
  _CbChainBlock blocks[] = {block(CbChain::EP_OPENED, "A"), block(CbChain::EP_OPENED, "B"),
                            block(CbChain::EP_OPENED, "C")};
  const _CbChainBlock* seen[3] = {};
  for (int i = 0; i < 3; ++i) {
    // The original callback is copied out first, because the wrapper that replaces it still has to
    // call it.
    auto inner = blocks[i].callback;
    blocks[i].callback = [&seen, i, inner](_CbChainBlock* self, void* data) {
      seen[i] = self;
      inner(self, data);
    };
  }
  CbChain::registerCb(blocks, 3);
  CbChain::runCb("EP_OPENED", &mData);
  EXPECT_EQ(mCalls, (std::vector<std::string>{"A", "B", "C"}));
  // Equal addresses show that a callback receives the registered block itself, not a copy.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], &blocks[i]);
  CbChain::unregisterCb(blocks, 3);
}

TEST_F(CbChainTest, OnlyTheNamedChainRuns) {
  _CbChainBlock ssr = block(CbChain::SSR, "ssr");
  CbChain::registerCb(&ssr, 1);
  CbChain::runCb(CbChain::EP_CLOSING, &mData);
  EXPECT_TRUE(mCalls.empty());
  CbChain::runCb("SSR", &mData);
  EXPECT_EQ(mCalls, std::vector<std::string>{"ssr"});
  CbChain::unregisterCb(&ssr, 1);
}

TEST_F(CbChainTest, LogLines) {
  _CbChainBlock a = block("custom", "A");
  // A count of 0 registers nothing and logs nothing, hence a single insert line below.
  CbChain::registerCb(&a, 0);
  CbChain::registerCb(&a, 1);
  CbChain::runCb("custom", &mData);
  CbChain::unregisterCb(&a, 1);
  _CbChainBlock stranger = block("custom", "S");
  CbChain::unregisterCb(&stranger, 1);  // never registered: only the verbose line
  // Running a chain that has no blocks still logs the invoking line.
  CbChain::runCb("missing", &mData);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "V Insert one CbChain [custom] callback @CbChain",
                            "M Invoking CbChain [custom] callbacks @CbChain",
                            "V Delete one CbChain [custom] callback @CbChain",
                            "V Delete one CbChain [custom] callback @CbChain",
                            "M Invoking CbChain [missing] callbacks @CbChain",
                        }));
}

TEST_F(CbChainTest, UnregisteringRemovesEveryEntryOfThatBlockOnly) {
  _CbChainBlock a = block("dup", "A");
  _CbChainBlock b = block("dup", "B");
  _CbChainBlock sameNameAsA = block("dup", "A2");
  CbChain::registerCb(&a, 1);
  CbChain::registerCb(&b, 1);
  CbChain::registerCb(&a, 1);
  CbChain::registerCb(&sameNameAsA, 1);
  CbChain::runCb("dup", &mData);
  EXPECT_EQ(mCalls, (std::vector<std::string>{"A", "B", "A", "A2"}));
  mCalls.clear();
  // One call removes both entries of a. A2 stays although its chain name is the same, so entries
  // are matched by block and not by name.
  CbChain::unregisterCb(&a, 1);
  CbChain::runCb("dup", &mData);
  EXPECT_EQ(mCalls, (std::vector<std::string>{"B", "A2"}));
  mCalls.clear();
  CbChain::unregisterCb(&b, 1);
  CbChain::unregisterCb(&sameNameAsA, 1);
  CbChain::runCb("dup", &mData);
  EXPECT_TRUE(mCalls.empty());
}

TEST_F(CbChainTest, CallbackMayRegisterIntoTheRunningChainAndItRunsInTheSameRun) {
  _CbChainBlock late = block("grow", "late");
  _CbChainBlock first{"grow", [&](_CbChainBlock*, void*) {
                        mCalls.push_back("first");
                        // Registering from inside a callback must not deadlock on the chain's
                        // lock, and the running loop must cope with a chain that grows under it.
                        CbChain::registerCb(&late, 1);
                      }};
  CbChain::registerCb(&first, 1);
  CbChain::runCb("grow", &mData);
  EXPECT_EQ(mCalls, (std::vector<std::string>{"first", "late"}));
  // The blocks live on this stack: the process-wide chain must not keep them.
  CbChain::unregisterCb(&first, 1);
  CbChain::unregisterCb(&late, 1);
}

TEST_F(CbChainTest, EmptyCallbackThrowsAndReleasesTheLock) {
  _CbChainBlock empty{"broken", {}};
  CbChain::registerCb(&empty, 1);
  EXPECT_THROW(CbChain::runCb("broken", nullptr), std::bad_function_call);
  // Removed before the second run; otherwise the empty callback would throw out of the thread and
  // end the process.
  CbChain::unregisterCb(&empty, 1);
  // Another thread can take the lock again.
  std::thread other([] { CbChain::runCb("broken", nullptr); });
  // Would hang here if the exception had left the lock held.
  other.join();
}
