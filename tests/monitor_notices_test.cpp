// vexad-monitor's change notices leave from a context of their own: while
// a send is held up, posting never waits, at most the queue limit waits,
// and every notice that does not go out is counted.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Notices.h"

namespace {

// A send that is held until the test lets it go, and says when it is held.
class HeldSend {
 public:
  int send(Vexa::MessageType* msg) {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mEntered;
    mLastType = msg->mEventInfo.eventType;
    mCond.notify_all();
    mCond.wait(lock, [this] { return mReleased; });
    return mResult;
  }
  void waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mMutex);
    mCond.wait(lock, [&] { return mEntered >= n; });
  }
  void release(int result) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    mResult = result;
    mCond.notify_all();
  }
  int lastType() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastType;
  }

 private:
  std::mutex mMutex;  // guards the members below
  std::condition_variable mCond;
  int mEntered = 0;
  bool mReleased = false;
  int mResult = 0;
  int mLastType = -1;
};

Vexa::MessageType notice(int n) {
  Vexa::MessageType m{};
  m.mEventInfo.eventType = n;
  return m;
}

TEST(MonitorNoticesTest, PostingNeverWaitsForAHeldSend) {
  HeldSend held;
  const unsigned int limit = Monitor::NoticeSender::kQueueLimit;
  {
    Monitor::NoticeSender sender([&held](Vexa::MessageType* m) { return held.send(m); });
    ASSERT_TRUE(sender.post(notice(0)));
    held.waitEntered(1);  // the first is being sent; the queue is empty
    unsigned int taken = 0;
    for (unsigned int i = 1; i <= limit + 100; ++i) taken += sender.post(notice(static_cast<int>(i))) ? 1 : 0;
    EXPECT_EQ(taken, limit);
    EXPECT_EQ(sender.dropped(), 100u);
    EXPECT_EQ(sender.sent(), 0u);
    held.release(0);
    held.waitEntered(static_cast<int>(limit) + 1);
    // The order is kept: the last one taken is the last one sent.
    while (sender.sent() < limit + 1) std::this_thread::yield();
    EXPECT_EQ(held.lastType(), static_cast<int>(limit));
    EXPECT_EQ(sender.failed(), 0u);
    EXPECT_EQ(sender.statsText(), "notices-sent " + std::to_string(limit + 1) +
                                      "\nnotices-undelivered 0\nnotices-failed 0\nnotices-dropped 100\n");
  }
}

// A notice nobody received and one whose send failed are counted apart.
TEST(MonitorNoticesTest, UndeliveredAndFailedSendsAreCounted) {
  for (int result : {1, -1}) {
    HeldSend held;
    Monitor::NoticeSender sender([&held](Vexa::MessageType* m) { return held.send(m); });
    ASSERT_TRUE(sender.post(notice(1)));
    held.waitEntered(1);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.post(notice(2)));
    held.release(result);
    held.waitEntered(6);
    while (sender.undelivered() + sender.failed() < 6) std::this_thread::yield();
    EXPECT_EQ(sender.undelivered(), result == 1 ? 6u : 0u);
    EXPECT_EQ(sender.failed(), result == 1 ? 0u : 6u);
    EXPECT_EQ(sender.sent(), 0u);
    EXPECT_EQ(sender.dropped(), 0u);
  }
}

}  // namespace
