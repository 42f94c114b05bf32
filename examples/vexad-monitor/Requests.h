// The requests vexad-monitor answers, checked and carried out:
//   help                            the list below
//   links [from INDEX]              what the daemon has seen, in parts of
//   addrs [IFNAME] [from N]         one answer each, the next part asked for
//   rules [from N]                  by the request each part ends with
//   stats                           counters
//   count links|addrs|rules|events  one number (a numeric answer)
//   addr add|del IFNAME ADDR/PREFIX changes an address through route netlink
//   sysctl NAME [VALUE]             shows or sets one of a few allowed settings
// Requests that change the system are taken only from peers the caller
// vouches for; anything malformed is refused with an answer saying why.
//
// Thread safety: none; the daemon uses it from its one event context.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vexa/RtNetlink.h>

#include "NetState.h"

namespace Monitor {

struct Answer {
  bool ok = true;
  bool numeric = false;  // value is the answer, not text
  int value = 0;
  std::string text;
};

class RequestHandler {
 public:
  // moreStats: lines the caller adds to the stats answer.
  RequestHandler(NetState& state, std::function<std::string()> moreStats)
      : mState(state), mMoreStats(std::move(moreStats)) {}

  // Answers one request line. changeRefusal: null when the peer may change
  // the system, else why it may not (said in the refusal).
  Answer handle(const std::string& request, const char* changeRefusal);

 private:
  Answer listing(std::vector<std::string> words) const;
  Answer count(const std::vector<std::string>& words) const;
  Answer address(const std::vector<std::string>& words);
  Answer sysctl(const std::vector<std::string>& words);
  std::string stats() const;

  NetState& mState;
  std::function<std::string()> mMoreStats;
  Vexa::RtNetlink mRtNetlink;
  uint64_t mServed = 0;
  uint64_t mRefused = 0;
  uint64_t mChanges = 0;
};

// The /proc/sys path of an allowed setting and the values it takes; false
// for a name that is not allowed (or names an interface that does not exist).
bool allowedSysctl(const std::string& name, std::string* path, long* min, long* max);

}  // namespace Monitor
