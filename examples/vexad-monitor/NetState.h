// What vexad-monitor has seen of the kernel's links, addresses and rules,
// kept from the route-netlink messages it receives, with counters, and the
// readable text of each message and of the whole state.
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

class NetState {
 public:
  // Applies change and returns its readable line in *line, its kind
  // ("link", "addr" or "rule") in *kind and its interface index (0 for a
  // rule) in *ifIndex. False, nothing changed, for any other message type.
  // fromDump: part of the start-up dump, counted apart from live changes.
  bool apply(const KernelChange& change, bool fromDump, std::string* line, const char** kind, int* ifIndex);

  // One line per link: "INDEX NAME up|down [running] flags 0xF".
  std::string linksText() const;
  // One line per address, of ifName only when it is not empty:
  // "INDEX NAME inet|inet6 ADDR/PREFIX preferred L valid L", lifetimes in
  // seconds left now, or "forever".
  std::string addrsText(const std::string& ifName) const;
  // One line per rule, by priority: "inet|inet6 priority P table T fwmark 0xM/0xK".
  std::string rulesText() const;
  // The counters, one "name value" line each.
  std::string statsText() const;

  size_t linkCount() const { return mLinks.size(); }
  size_t addrCount() const { return mAddrs.size(); }
  size_t ruleCount() const { return mRules.size(); }
  // Kernel messages applied since start-up, the dump not included.
  uint64_t eventCount() const;
  // The name last seen for the link, or "" when it is unknown.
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
  enum Counter { kLinkNew, kLinkDel, kAddrNew, kAddrDel, kRuleNew, kRuleDel, kDumped, kCounters };

  std::string applyLink(const KernelChange& change);
  std::string applyAddr(const KernelChange& change);
  std::string applyRule(const KernelChange& change);

  std::map<int, Link> mLinks;
  std::map<AddrKey, Addr> mAddrs;
  std::vector<Vexa::NlRuleInfo> mRules;
  uint64_t mCounters[kCounters] = {};
  std::chrono::steady_clock::time_point mStart = std::chrono::steady_clock::now();
};

// "ADDR/PREFIX" of the address in info (the local address when present),
// or "" when it has none of a known family.
std::string addressText(const Vexa::NlAddrInfo& info);
// "up running", "up" or "down" for IFF_* flags.
std::string linkStateText(uint32_t flags);

}  // namespace Monitor
