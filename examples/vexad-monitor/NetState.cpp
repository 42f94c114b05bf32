#include "NetState.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace Monitor {

namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;

const char* familyName(unsigned int family) {
  return family == AF_INET ? "inet" : family == AF_INET6 ? "inet6" : "family?";
}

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
  if (lifetime == kForever) return kForever;
  return elapsed >= lifetime ? 0 : lifetime - static_cast<uint32_t>(elapsed);
}

bool sameRule(const Vexa::NlRuleInfo& a, const Vexa::NlRuleInfo& b) {
  return a.family == b.family && a.priority == b.priority && a.table == b.table && a.mark == b.mark &&
         a.fwMask == b.fwMask;
}

std::string ruleText(const Vexa::NlRuleInfo& r) {
  return format("%s priority %u table %u fwmark 0x%x/0x%x", familyName(r.family), r.priority, r.table, r.mark,
                r.fwMask);
}

}  // namespace

std::string addressText(const Vexa::NlAddrInfo& info) {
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

std::string NetState::linkName(int index) const {
  auto it = mLinks.find(index);
  if (it != mLinks.end()) return it->second.name;
  char name[IF_NAMESIZE] = "";
  return if_indextoname(static_cast<unsigned int>(index), name) != nullptr ? name : "";
}

bool NetState::apply(const KernelChange& change, bool fromDump, std::string* line, const char** kind,
                     int* ifIndex) {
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
  ++mCounters[fromDump ? kDumped : counter];
  return true;
}

std::string NetState::applyLink(const KernelChange& change) {
  const Vexa::NlLinkInfo& l = change.link;
  if (change.nlType == RTM_DELLINK) {
    std::string name = linkName(l.index);
    mLinks.erase(l.index);
    for (auto it = mAddrs.begin(); it != mAddrs.end();) {
      it = std::get<0>(it->first) == static_cast<uint32_t>(l.index) ? mAddrs.erase(it) : std::next(it);
    }
    return format("link %d %s removed", l.index, name.c_str());
  }
  // The message carries no name: the kernel's current one, else the last seen.
  char buf[IF_NAMESIZE] = "";
  std::string name = if_indextoname(static_cast<unsigned int>(l.index), buf) != nullptr ? buf : linkName(l.index);
  bool known = mLinks.count(l.index) != 0;
  mLinks[l.index] = Link{name, l.flags};
  return format("link %d %s %s: %s (flags 0x%x, changed 0x%x)", l.index, name.c_str(), known ? "changed" : "added",
                linkStateText(l.flags).c_str(), l.flags, l.change);
}

std::string NetState::applyAddr(const KernelChange& change) {
  const Vexa::NlAddrInfo& a = change.addr;
  std::string text = addressText(a);
  std::string name = linkName(static_cast<int>(a.index));
  AddrKey key{a.index, a.family, text};
  bool added = change.nlType == RTM_NEWADDR;
  if (added) {
    mAddrs[key] = Addr{a, text, std::chrono::steady_clock::now()};
  } else {
    mAddrs.erase(key);
  }
  std::string lifetimes;
  if ((a.mask & Vexa::ADDR_INFO_CACHEINFO) != 0) {
    lifetimes = " preferred " + lifetimeText(a.cacheInfo.preferred) + " valid " + lifetimeText(a.cacheInfo.valid);
  }
  return format("addr %s %s %s on %u %s scope %u flags 0x%x%s", added ? "added" : "removed", familyName(a.family),
                text.empty() ? "(none)" : text.c_str(), a.index, name.c_str(), a.scope, a.flags, lifetimes.c_str());
}

std::string NetState::applyRule(const KernelChange& change) {
  const Vexa::NlRuleInfo& r = change.rule;
  bool added = change.nlType == RTM_NEWRULE;
  if (added) {
    mRules.push_back(r);
  } else {
    auto it = std::find_if(mRules.begin(), mRules.end(), [&r](const Vexa::NlRuleInfo& o) { return sameRule(o, r); });
    if (it != mRules.end()) mRules.erase(it);
  }
  return format("rule %s %s", added ? "added" : "removed", ruleText(r).c_str());
}

std::string NetState::linksText() const {
  std::string out;
  for (const auto& [index, link] : mLinks) {
    out += format("%d %s %s flags 0x%x\n", index, link.name.c_str(), linkStateText(link.flags).c_str(), link.flags);
  }
  return out;
}

std::string NetState::addrsText(const std::string& ifName) const {
  std::string out;
  auto now = std::chrono::steady_clock::now();
  for (const auto& [key, addr] : mAddrs) {
    std::string name = linkName(static_cast<int>(addr.info.index));
    if (!ifName.empty() && name != ifName) continue;
    out += format("%u %s %s %s", addr.info.index, name.c_str(), familyName(addr.info.family), addr.text.c_str());
    if ((addr.info.mask & Vexa::ADDR_INFO_CACHEINFO) != 0) {
      auto elapsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - addr.seen).count());
      out += " preferred " + lifetimeText(remaining(addr.info.cacheInfo.preferred, elapsed)) + " valid " +
             lifetimeText(remaining(addr.info.cacheInfo.valid, elapsed));
    }
    out += "\n";
  }
  return out;
}

std::string NetState::rulesText() const {
  std::vector<Vexa::NlRuleInfo> sorted = mRules;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Vexa::NlRuleInfo& a, const Vexa::NlRuleInfo& b) { return a.priority < b.priority; });
  std::string out;
  for (const auto& r : sorted) out += ruleText(r) + "\n";
  return out;
}

uint64_t NetState::eventCount() const {
  uint64_t n = 0;
  for (int c = kLinkNew; c < kDumped; ++c) n += mCounters[c];
  return n;
}

std::string NetState::statsText() const {
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - mStart).count();
  return format(
      "uptime %llds\nlinks %zu\naddrs %zu\nrules %zu\nevents %llu\nlink-new %llu\nlink-del %llu\naddr-new %llu\n"
      "addr-del %llu\nrule-new %llu\nrule-del %llu\ndumped-at-start %llu\n",
      static_cast<long long>(up), mLinks.size(), mAddrs.size(), mRules.size(),
      static_cast<unsigned long long>(eventCount()), static_cast<unsigned long long>(mCounters[kLinkNew]),
      static_cast<unsigned long long>(mCounters[kLinkDel]), static_cast<unsigned long long>(mCounters[kAddrNew]),
      static_cast<unsigned long long>(mCounters[kAddrDel]), static_cast<unsigned long long>(mCounters[kRuleNew]),
      static_cast<unsigned long long>(mCounters[kRuleDel]), static_cast<unsigned long long>(mCounters[kDumped]));
}

}  // namespace Monitor
