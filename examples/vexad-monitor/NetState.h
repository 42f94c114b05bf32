// What vexad-monitor has seen of the kernel's links, addresses and rules,
// kept from the route-netlink messages it receives, with counters, and the
// readable text of each message and of the whole state. Every name the
// kernel reports is escaped (Vexa::escapeText) wherever it is shown.
//
// Each link, address and rule is kept once under its key, so applying the
// same message twice leaves one, and a delete removes it: a notification
// seen again in a dump, or replayed after one, changes nothing.
//
// Thread safety: none; the daemon uses it from its one event context.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <vexa/MessageType.h>

namespace Monitor {

// One kernel message, as the decoders left it.
struct KernelChange {
  int nlType;  // RTM_NEWLINK, RTM_DELADDR, ...
  Vexa::NlLinkInfo link;
  Vexa::NlAddrInfo addr;
  Vexa::NlRuleInfo rule;
};

// One line of a listing, and the word after "from" that asks for the
// listing from this line on.
struct ListItem {
  std::string line;
  std::string from;
};

class NetState {
 public:
  // Applies change and returns its readable line in *line, its kind
  // ("link", "addr" or "rule") in *kind and its interface index (0 for a
  // rule) in *ifIndex. False, nothing changed, for any other message type.
  // fromDump: part of a dump, counted apart from live changes.
  bool apply(const KernelChange& change, bool fromDump, std::string* line, const char** kind, int* ifIndex);
  // Makes this state equal to kernel (the state a fresh dump built): what
  // kernel has and this lacks or holds otherwise is taken, what kernel
  // lacks is removed. One readable line per item added, changed or removed
  // goes to *lines. The counters stay, apart from the dumped count.
  void reconcile(const NetState& kernel, std::vector<std::string>* lines);

  // At most limit lines of each listing, in order, from the given point on.
  // Links by index from fromIndex: "INDEX NAME up|down [running] flags 0xF".
  std::vector<ListItem> links(int fromIndex, size_t limit) const;
  // Addresses of ifName only when it is not empty, from the from-th on:
  // "INDEX NAME inet|inet6 ADDR/PREFIX preferred L valid L", lifetimes in
  // seconds left now, or "forever".
  std::vector<ListItem> addrs(const std::string& ifName, size_t from, size_t limit) const;
  // Rules by priority, from the from-th on: "inet|inet6 priority P table T fwmark 0xM/0xK".
  std::vector<ListItem> rules(size_t from, size_t limit) const;
  // The counters, one "name value" line each.
  std::string statsText() const;

  size_t linkCount() const { return mLinks.size(); }
  size_t addrCount() const { return mAddrs.size(); }
  size_t ruleCount() const { return mRules.size(); }
  // Kernel messages applied since start-up, dumps not included.
  uint64_t eventCount() const;
  // Messages applied from dumps.
  uint64_t dumpedCount() const { return mCounters[kDumped]; }
  // The name last seen for the link, or "" when it is unknown; as the
  // kernel has it, not escaped.
  std::string linkName(int index) const;

 private:
  struct Link {
    std::string name;
    uint32_t flags;
  };
  struct Addr {
    Vexa::NlAddrInfo info;
    std::string text;  // "ADDR/PREFIX"
    std::chrono::steady_clock::time_point seen;
  };
  // index, family, address text: sorts by interface, then family.
  using AddrKey = std::tuple<uint32_t, uint8_t, std::string>;
  // priority first, so that the map lists rules by priority.
  using RuleKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
  enum Counter { kLinkNew, kLinkDel, kAddrNew, kAddrDel, kRuleNew, kRuleDel, kDumped, kCounters };

  static RuleKey ruleKey(const Vexa::NlRuleInfo& r);
  std::string applyLink(const KernelChange& change);
  std::string applyAddr(const KernelChange& change);
  std::string applyRule(const KernelChange& change);
  std::string addrLine(const Addr& addr, bool withAge) const;

  std::map<int, Link> mLinks;
  std::map<AddrKey, Addr> mAddrs;
  std::map<RuleKey, Vexa::NlRuleInfo> mRules;
  uint64_t mCounters[kCounters] = {};
  std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
};

// "ADDR/PREFIX" of the address in info (the local address when present),
// or "" when it has none of a known family.
std::string addressText(const Vexa::NlAddrInfo& info);
// "up running", "up" or "down" for IFF_* flags.
std::string linkStateText(uint32_t flags);

}  // namespace Monitor
