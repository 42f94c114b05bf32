/*
 * Sends change notices from a context of its own and counts how each one ends. post wraps a copy
 * in an event and queues it; the event's callback passes the copy to the send function and counts
 * the result as sent, undelivered or failed. An event destroyed before its callback ran adds to
 * the dropped count instead.
 */
#include "Notices.h"

#include <vexa/LogMgr.h>

namespace Monitor {

namespace {

constexpr unsigned int kNoticeEventId = 101;
constexpr int64_t kDropLogGapMs = 1000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A notice waiting on the context; one destroyed unsent (refused or left
// behind at stop) is counted through dropped.
class NoticeEvent : public Vexa::Event {
 public:
  NoticeEvent(const Vexa::MessageType& notice, std::atomic<uint64_t>* dropped)
      : Vexa::Event(kNoticeEventId, 0), mNotice(notice), mDropped(dropped) {}
  ~NoticeEvent() override {
    if (!mDone) ++*mDropped;
  }
  Vexa::MessageType mNotice;
  bool mDone = false;

 private:
  std::atomic<uint64_t>* mDropped;
};

}  // namespace

NoticeSender::NoticeSender(SendFn send) : mSend(std::move(send)) {}

NoticeSender::~NoticeSender() = default;

bool NoticeSender::post(const Vexa::MessageType& notice) {
  auto* ev = new NoticeEvent(notice, &mDropped);
  ev->setCallback(
      [this](Vexa::Event* e) {
        auto* n = static_cast<NoticeEvent*>(e);
        // Set before the send, so that the destructor does not count as dropped a notice whose
        // send was tried.
        n->mDone = true;
        int rc = mSend(&n->mNotice);
        ++(rc == 0 ? mSent : rc == 1 ? mUndelivered : mFailed);
      },
      nullptr);
  if (mCtx.queueEvent(ev)) return true;
  // The context destroyed the event, which counted the drop.
  int64_t now = nowMs();
  int64_t last = mLastDropLog;
  // Of several threads dropping at once, the exchange lets one log. The start value of INT64_MIN /
  // 2 lets the first drop through without overflowing the subtraction.
  if (now - last >= kDropLogGapMs && mLastDropLog.compare_exchange_strong(last, now)) {
    // With 40 dropped at the last line and 55 now, this one says 15 more, 55 in all.
    uint64_t total = mDropped;
    Vexa::LogMgr::getInstance()->doLog(Vexa::LOG_ERROR, __FILE__, __LINE__,
                                       "change notices dropped: %u waiting already; %llu more dropped (%llu in all)",
                                       kQueueLimit, static_cast<unsigned long long>(total - mDroppedLogged),
                                       static_cast<unsigned long long>(total));
    mDroppedLogged = total;
  }
  return false;
}

std::string NoticeSender::statsText() const {
  return "notices-sent " + std::to_string(mSent) + "\nnotices-undelivered " + std::to_string(mUndelivered) +
         "\nnotices-failed " + std::to_string(mFailed) +
         "\nnotices-dropped " + std::to_string(mDropped) + "\n";
}

}  // namespace Monitor
