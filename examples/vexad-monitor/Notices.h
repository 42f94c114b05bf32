// vexad-monitor's change notices on their way out: a context of their own
// sends them one at a time, so that a send that waits (TIPC allows one up
// to 6 s) never holds up the daemon's answers. At most kQueueLimit notices
// wait; one more is dropped, counted and logged (once a second at most,
// with the count).
//
// Thread safety: post and the counters may be called from any thread; the
// send function runs on the notices' own context, one call at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <vexa/Context.h>
#include <vexa/MessageType.h>

namespace Monitor {

class NoticeSender {
 public:
  static constexpr unsigned int kQueueLimit = 2048;
  // Sends one notice: 0 when it reached a member, 1 when no member was
  // there to receive it, anything else when the send failed.
  using SendFn = std::function<int(Vexa::MessageType*)>;

  explicit NoticeSender(SendFn send);
  // Drops the notices still waiting after the send in progress, counting them.
  ~NoticeSender();

  NoticeSender(const NoticeSender&) = delete;
  NoticeSender& operator=(const NoticeSender&) = delete;

  // Queues a copy of notice: true, or false when the queue is full (the
  // notice is dropped and counted).
  bool post(const Vexa::MessageType& notice);

  uint64_t sent() const { return mSent; }
  uint64_t undelivered() const { return mUndelivered; }
  uint64_t failed() const { return mFailed; }
  uint64_t dropped() const { return mDropped; }
  // "notices-sent N", "notices-undelivered N", "notices-failed N" and
  // "notices-dropped N" lines.
  std::string statsText() const;

 private:
  SendFn mSend;
  std::atomic<uint64_t> mSent{0};
  std::atomic<uint64_t> mUndelivered{0};
  std::atomic<uint64_t> mFailed{0};
  std::atomic<uint64_t> mDropped{0};
  std::atomic<uint64_t> mDroppedLogged{0};          // mDropped when the last drop was logged
  std::atomic<int64_t> mLastDropLog{INT64_MIN / 2};  // steady-clock ms of that line
  Vexa::Context mCtx{kQueueLimit};                  // last: it stops before the rest goes
};

}  // namespace Monitor
