/*
 * Keeps a copy of the kernel's links, addresses and rules in maps and words both its changes and
 * its listings. apply passes a decoded message to the handler for its kind, which updates the maps
 * and returns a line about it. A dump fills a separate NetState, and reconcile then brings the
 * live one into step with it, collecting lines on the differences. The listing calls only read the
 * maps, and give each line the point from which a later call can go on.
 */
#include "NetState.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstdarg>
#include <cstdio>

#include <vexa/Escape.h>

namespace Monitor {

namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;

const char* familyName(unsigned int family) {
  return family == AF_INET ? "inet" : family == AF_INET6 ? "inet6" : "family?";
}

// Declared apart from its definition because GCC does not take the attribute in this place on a
// definition; it has the arguments checked against fmt. At most 511 characters are written, and a
// longer text is cut.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

std::string lifetimeText(uint32_t seconds) { return seconds == kForever ? "forever" : std::to_string(seconds) + "s"; }

// A lifetime as it stands now, elapsed seconds after the kernel reported it.
uint32_t remaining(uint32_t lifetime, uint64_t elapsed) {
  // Tested first, since kForever is a plain number and would otherwise be counted down like a
  // finite lifetime.
  if (lifetime == kForever) return kForever;
  // A lifetime of 3600 with 600 s elapsed leaves 3000; from 3600 s on it is 0 instead of wrapping
  // round to a huge number.
  return elapsed >= lifetime ? 0 : lifetime - static_cast<uint32_t>(elapsed);
}

std::string ruleText(const Vexa::NlRuleInfo& r) {
  return format("%s priority %u table %u fwmark 0x%x/0x%x", familyName(r.family), r.priority, r.table, r.mark,
                r.fwMask);
}

std::string ruleLine(bool added, const Vexa::NlRuleInfo& r) {
  return std::string("rule ") + (added ? "added " : "removed ") + ruleText(r);
}

std::string linkLine(int index, const std::string& name, const char* verb, uint32_t flags, uint32_t change) {
  return format("link %d %s %s: %s (flags 0x%x, changed 0x%x)", index, Vexa::escapeText(name).c_str(), verb,
                linkStateText(flags).c_str(), flags, change);
}

std::string linkRemovedLine(int index, const std::string& name) {
  return format("link %d %s removed", index, Vexa::escapeText(name).c_str());
}

}  // namespace

std::string addressText(const Vexa::NlAddrInfo& info) {
  // On a point-to-point link the address attribute is the peer's and the local one the interface's
  // own, so local wins when both came.
  const sockaddr_storage& ss = (info.mask & Vexa::ADDR_INFO_LOCAL) != 0 ? info.local : info.address;
  if ((info.mask & (Vexa::ADDR_INFO_LOCAL | Vexa::ADDR_INFO_ADDRESS)) == 0) return "";
  char buf[INET6_ADDRSTRLEN] = "";
  if (info.family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof(buf));
  } else if (info.family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof(buf));
  } else {
    return "";
  }
  return std::string(buf) + "/" + std::to_string(info.prefixLen);
}

std::string linkStateText(uint32_t flags) {
  if ((flags & IFF_UP) == 0) return "down";
  return (flags & IFF_RUNNING) != 0 ? "up running" : "up";
}

// Asks the kernel only for an index the map lacks, so a link the kernel has already dropped keeps
// its name while its entry stays.
std::string NetState::linkName(int index) const {
  auto it = mLinks.find(index);
  if (it != mLinks.end()) return it->second.name;
  char name[IF_NAMESIZE] = "";
  return if_indextoname(static_cast<unsigned int>(index), name) != nullptr ? name : "";
}

NetState::RuleKey NetState::ruleKey(const Vexa::NlRuleInfo& r) {
  // All five fields make the key: two rules of priority 100 that differ only in mark are both
  // kept, and a delete must match all five.
  return RuleKey{r.priority, r.family, r.table, r.mark, r.fwMask};
}

bool NetState::apply(const KernelChange& change, bool fromDump, std::string* line, const char** kind,
                     int* ifIndex) {
  // Every handled type sets this; any other returns before it is read, with the three outputs
  // unwritten.
  int counter;
  switch (change.nlType) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      *kind = "link";
      *ifIndex = change.link.index;
      counter = change.nlType == RTM_NEWLINK ? kLinkNew : kLinkDel;
      *line = applyLink(change);
      break;
    case RTM_NEWADDR:
    case RTM_DELADDR:
      *kind = "addr";
      *ifIndex = static_cast<int>(change.addr.index);
      counter = change.nlType == RTM_NEWADDR ? kAddrNew : kAddrDel;
      *line = applyAddr(change);
      break;
    case RTM_NEWRULE:
    case RTM_DELRULE:
      *kind = "rule";
      *ifIndex = 0;
      counter = change.nlType == RTM_NEWRULE ? kRuleNew : kRuleDel;
      *line = applyRule(change);
      break;
    default:
      return false;
  }
  // A dumped message raises kDumped alone, which keeps it out of eventCount.
  ++mCounters[fromDump ? kDumped : counter];
  return true;
}

std::string NetState::applyLink(const KernelChange& change) {
  const Vexa::NlLinkInfo& l = change.link;
  if (change.nlType == RTM_DELLINK) {
    // Taken before the erase, as the kernel may no longer know the index and the entry may hold
    // the last copy of the name.
    std::string name = linkName(l.index);
    mLinks.erase(l.index);
    // The link's addresses go with it, without lines of their own. erase already returns the next
    // iterator, so only the other branch steps.
    for (auto it = mAddrs.begin(); it != mAddrs.end();) {
      it = std::get<0>(it->first) == static_cast<uint32_t>(l.index) ? mAddrs.erase(it) : std::next(it);
    }
    return linkRemovedLine(l.index, name);
  }
  // The message carries no name: the kernel's current one, else the last seen.
  char buf[IF_NAMESIZE] = "";
  // The kernel is asked first here, the reverse of linkName, so that a renamed link gets its new
  // name into the map.
  std::string name = if_indextoname(static_cast<unsigned int>(l.index), buf) != nullptr ? buf : linkName(l.index);
  // Read before the assignment, which creates the entry and would make every link look known.
  bool known = mLinks.count(l.index) != 0;
  mLinks[l.index] = Link{name, l.flags};
  return linkLine(l.index, name, known ? "changed" : "added", l.flags, l.change);
}

std::string NetState::applyAddr(const KernelChange& change) {
  const Vexa::NlAddrInfo& a = change.addr;
  // Lifetimes are counted down from this moment. A delete builds the same key from its own
  // message; if no entry matches, nothing is erased and the line is still returned.
  Addr addr{a, addressText(a), std::chrono::steady_clock::now()};
  AddrKey key{a.index, a.family, addr.text};
  bool added = change.nlType == RTM_NEWADDR;
  if (added) {
    mAddrs[key] = addr;
  } else {
    mAddrs.erase(key);
  }
  return std::string("addr ") + (added ? "added " : "removed ") + addrLine(addr, false);
}

std::string NetState::applyRule(const KernelChange& change) {
  const Vexa::NlRuleInfo& r = change.rule;
  bool added = change.nlType == RTM_NEWRULE;
  if (added) {
    mRules[ruleKey(r)] = r;
  } else {
    mRules.erase(ruleKey(r));
  }
  return ruleLine(added, r);
}

// "inet ADDR/PREFIX on INDEX NAME scope S flags 0xF[ preferred L valid L]",
// the lifetimes as reported, or (withAge) as they stand now.
std::string NetState::addrLine(const Addr& addr, bool withAge) const {
  const Vexa::NlAddrInfo& a = addr.info;
  std::string lifetimes;
  if ((a.mask & Vexa::ADDR_INFO_CACHEINFO) != 0) {
    uint64_t elapsed = 0;
    if (withAge) {
      auto age = std::chrono::steady_clock::now() - addr.seen;
      elapsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
    }
    lifetimes = " preferred " + lifetimeText(remaining(a.cacheInfo.preferred, elapsed)) + " valid " +
                lifetimeText(remaining(a.cacheInfo.valid, elapsed));
  }
  return format("%s %s on %u %s scope %u flags 0x%x%s", familyName(a.family),
                addr.text.empty() ? "(none)" : addr.text.c_str(), a.index,
                Vexa::escapeText(linkName(static_cast<int>(a.index))).c_str(), a.scope, a.flags, lifetimes.c_str());
}

// Links are taken over first because addrLine looks names up in mLinks, so lines for addresses on
// a new link find its name. Addresses and rules are compared while the old maps stand; each map is
// replaced whole only after its two loops.
void NetState::reconcile(const NetState& kernel, std::vector<std::string>* lines) {
  for (auto it = mLinks.begin(); it != mLinks.end();) {
    if (kernel.mLinks.count(it->first) != 0) {
      ++it;
      continue;
    }
    lines->push_back(linkRemovedLine(it->first, it->second.name));
    it = mLinks.erase(it);
  }
  for (const auto& [index, link] : kernel.mLinks) {
    auto it = mLinks.find(index);
    if (it != mLinks.end() && it->second.name == link.name && it->second.flags == link.flags) continue;
    // Link does not keep the message's change mask, so it is worked out here: flags 0x1003 before
    // and 0x1043 now give 0x40. A new link gets 0, as does one that only changed its name.
    uint32_t changed = it == mLinks.end() ? 0 : it->second.flags ^ link.flags;
    lines->push_back(linkLine(index, link.name, it == mLinks.end() ? "added" : "changed", link.flags, changed));
    mLinks[index] = link;
  }
  // Only keys are compared, so an address whose flags or scope changed is replaced below without a
  // line.
  for (const auto& [key, addr] : mAddrs) {
    if (kernel.mAddrs.count(key) == 0) lines->push_back("addr removed " + addrLine(addr, true));
  }
  for (const auto& [key, addr] : kernel.mAddrs) {
    if (mAddrs.count(key) == 0) lines->push_back("addr added " + addrLine(addr, false));
  }
  mAddrs = kernel.mAddrs;  // the fresh lifetimes of those kept too
  for (const auto& [key, rule] : mRules) {
    if (kernel.mRules.count(key) == 0) lines->push_back(ruleLine(false, rule));
  }
  for (const auto& [key, rule] : kernel.mRules) {
    if (mRules.count(key) == 0) lines->push_back(ruleLine(true, rule));
  }
  mRules = kernel.mRules;
  mCounters[kDumped] += kernel.mCounters[kDumped];
}

std::vector<ListItem> NetState::links(int fromIndex, size_t limit) const {
  std::vector<ListItem> out;
  // The index asked for need not exist any more: with links 1, 2 and 5, a start at 3 gives 5.
  for (auto it = mLinks.lower_bound(fromIndex); it != mLinks.end() && out.size() < limit; ++it) {
    const Link& link = it->second;
    out.push_back({format("%d %s %s flags 0x%x\n", it->first, Vexa::escapeText(link.name).c_str(),
                          linkStateText(link.flags).c_str(), link.flags),
                   std::to_string(it->first)});
  }
  return out;
}

std::vector<ListItem> NetState::addrs(const std::string& ifName, size_t from, size_t limit) const {
  std::vector<ListItem> out;
  auto now = std::chrono::steady_clock::now();
  size_t position = 0;
  for (const auto& [key, addr] : mAddrs) {
    if (out.size() >= limit) break;
    std::string name = linkName(static_cast<int>(addr.info.index));
    if (!ifName.empty() && name != ifName) continue;
    // Counts only entries that passed the name filter. With from 2, two matches are skipped; the
    // third raises position to 3 and so carries "2" as its own point.
    if (position++ < from) continue;
    std::string line = format("%u %s %s %s", addr.info.index, Vexa::escapeText(name).c_str(),
                              familyName(addr.info.family), addr.text.c_str());
    if ((addr.info.mask & Vexa::ADDR_INFO_CACHEINFO) != 0) {
      auto elapsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - addr.seen).count());
      line += " preferred " + lifetimeText(remaining(addr.info.cacheInfo.preferred, elapsed)) + " valid " +
              lifetimeText(remaining(addr.info.cacheInfo.valid, elapsed));
    }
    out.push_back({line + "\n", std::to_string(position - 1)});
  }
  return out;
}

std::vector<ListItem> NetState::rules(size_t from, size_t limit) const {
  std::vector<ListItem> out;
  size_t position = 0;
  for (const auto& [key, rule] : mRules) {
    if (out.size() >= limit) break;
    if (position++ < from) continue;
    out.push_back({ruleText(rule) + "\n", std::to_string(position - 1)});
  }
  return out;
}

uint64_t NetState::eventCount() const {
  uint64_t n = 0;
  // Relies on the order of Counter: a new live counter must stand before kDumped to be summed
  // here.
  for (int c = kLinkNew; c < kDumped; ++c) n += mCounters[c];
  return n;
}

std::string NetState::statsText() const {
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - mStart).count();
  // Must fit format's 511 characters: the labels take 106 and twelve numbers of up to 20
  // characters 240, so 346 at most.
  return format(
      "uptime %llds\nlinks %zu\naddrs %zu\nrules %zu\nevents %llu\nlink-new %llu\nlink-del %llu\naddr-new %llu\n"
      "addr-del %llu\nrule-new %llu\nrule-del %llu\ndumped %llu\n",
      static_cast<long long>(up), mLinks.size(), mAddrs.size(), mRules.size(),
      static_cast<unsigned long long>(eventCount()), static_cast<unsigned long long>(mCounters[kLinkNew]),
      static_cast<unsigned long long>(mCounters[kLinkDel]), static_cast<unsigned long long>(mCounters[kAddrNew]),
      static_cast<unsigned long long>(mCounters[kAddrDel]), static_cast<unsigned long long>(mCounters[kRuleNew]),
      static_cast<unsigned long long>(mCounters[kRuleDel]), static_cast<unsigned long long>(mCounters[kDumped]));
}

}  // namespace Monitor
