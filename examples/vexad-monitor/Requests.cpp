/*
 * Answers the daemon's text requests. handle splits a request into words, refuses a change the
 * caller may not make, and passes the rest on by the first word. Listings, counts and counters are
 * read from the NetState; address changes go to the kernel over route-netlink, and settings
 * through files under /proc/sys that a fixed table allows. Whatever the outcome, one Answer comes
 * back and is counted as served or refused.
 */
#include "Requests.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <vexa/CommandQueue.h>
#include <vexa/SystemCommand.h>

#include "AnswerWire.h"

namespace Monitor {

namespace {

const char kHelp[] =
    "help                         this list\n"
    "links [from INDEX]           links: index, name, up/down, running, flags\n"
    "addrs [IFNAME] [from N]      addresses, with lifetimes left\n"
    "rules [from N]               routing rules: priority, table, mark and mask\n"
    "                             (a long list comes in parts, each naming the next)\n"
    "stats                        counters\n"
    "count links|addrs|rules|events  one number\n"
    "addr add|del IFNAME ADDR/PREFIX  adds or removes an address (*)\n"
    "sysctl NAME [VALUE]          shows or sets (*) one of net.ipv4.ip_forward,\n"
    "                             net.ipv6.conf.all.forwarding (0-1),\n"
    "                             net.ipv4.conf.IFNAME.rp_filter (0-2),\n"
    "                             net.ipv6.conf.IFNAME.disable_ipv6 (0-1)\n"
    "(*) root or the daemon's own user only\n";

struct SysctlRule {
  const char* prefix;  // the name up to the interface, or all of it
  const char* suffix;  // after the interface; null for a name without one
  long min;
  long max;
};

// The whole list of settings that can be read or set; allowedSysctl refuses a name that fits no
// row, and min and max bound the value a request may set.
const SysctlRule kSysctls[] = {
    {"net.ipv4.ip_forward", nullptr, 0, 1},
    {"net.ipv6.conf.all.forwarding", nullptr, 0, 1},
    {"net.ipv4.conf.", ".rp_filter", 0, 2},
    {"net.ipv6.conf.", ".disable_ipv6", 0, 1},
};

Answer refuse(const std::string& text) {
  Answer a;
  a.ok = false;
  a.text = text + "\n";
  return a;
}

Answer reply(const std::string& text) {
  Answer a;
  a.text = text;
  return a;
}

// The lines of items that fit one answer; when not all of them fit, the
// last line names the request for the rest: stem " from " the first left out.
std::string page(const std::vector<ListItem>& items, const std::string& stem) {
  size_t cap = answerTextCapacity();
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    // Room for the continuation line is kept free before a line is taken, so it still fits if the
    // next line does not. With a capacity of 100, 60 used, a line of 20 and a continuation of 25,
    // the sum of 105 ends the part, and the continuation names this line. The last item needs no
    // such room.
    std::string more = i + 1 < items.size() ? continuationLine(stem + " from " + items[i + 1].from) : "";
    if (text.size() + items[i].line.size() + more.size() > cap) {
      return text + continuationLine(stem + " from " + items[i].from);
    }
    text += items[i].line;
  }
  return text;
}

// Runs of white space count as one break and those at the ends are dropped, so no word is empty.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A whole decimal number within [min, max].
bool parseNumber(const std::string& text, long min, long max, long* out) {
  // Ten digits are enough for 2147483647, the largest bound passed in here.
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // strtol stops at the first character that is no digit, so "12x" leaves end on the x and is
  // refused. *out is written only on success.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// An interface name that exists here (or the sysctl words all/default).
bool interfaceExists(const std::string& name) {
  // IF_NAMESIZE includes the final NUL, so a name has at most 15 characters.
  return !name.empty() && name.size() < IF_NAMESIZE && if_nametoindex(name.c_str()) != 0;
}

// Returns the first word of the file, or "" when it cannot be read; callers take "" as a failure.
std::string readSetting(const std::string& path) {
  std::ifstream in(path);
  std::string value;
  in >> value;
  return value;
}

// "ADDR/PREFIX" into family, address bytes and prefix; false when it does not parse.
bool parsePrefix(const std::string& text, int* family, in6_addr* addr, unsigned char* prefix) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string host = text.substr(0, slash);
  *family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  // A colon in the host part chose IPv6. addr has room for either family; an IPv4 address fills
  // only its first 4 bytes.
  if (inet_pton(*family, host.c_str(), addr) != 1) return false;
  long len;
  if (!parseNumber(text.substr(slash + 1), 0, *family == AF_INET ? 32 : 128, &len)) return false;
  *prefix = static_cast<unsigned char>(len);
  return true;
}

}  // namespace

// Finds the table row that name fits and turns the name into its path. The outputs are written
// only when it returns true.
bool allowedSysctl(const std::string& name, std::string* path, long* min, long* max) {
  for (const SysctlRule& rule : kSysctls) {
    std::string prefix = rule.prefix;
    if (rule.suffix == nullptr) {
      if (name != prefix) continue;
    } else {
      std::string suffix = rule.suffix;
      // The length test comes first: it demands at least one character for the interface and keeps
      // prefix and suffix from overlapping, which the subtraction in substr relies on.
      if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      std::string ifName = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
      // "all" and "default" are entries the kernel keeps beside the interfaces, with no index to
      // look up.
      if (ifName != "all" && ifName != "default" && !interfaceExists(ifName)) return false;
    }
    // Dots separate the levels; an interface name keeps its own dots.
    std::string rel = name;
    // For net.ipv4.conf.eth0.100.rp_filter only the dots in the 14 characters of the prefix are
    // replaced here, and the one at 32 - 10 = 22 below. That gives
    // net/ipv4/conf/eth0.100/rp_filter, with the dot in eth0.100 kept.
    size_t fixedEnd = rule.suffix == nullptr ? name.size() : prefix.size();
    for (size_t i = 0; i < fixedEnd; ++i) {
      if (rel[i] == '.') rel[i] = '/';
    }
    if (rule.suffix != nullptr) rel[name.size() - std::string(rule.suffix).size()] = '/';
    *path = "/proc/sys/" + rel;
    *min = rule.min;
    *max = rule.max;
    return true;
  }
  return false;
}

Answer RequestHandler::handle(const std::string& request, const char* changeRefusal) {
  std::vector<std::string> words = split(request);
  Answer a;
  const std::string verb = words.empty() ? "" : words[0];
  // Any addr request counts as a change, even a malformed one, while sysctl does so only with a
  // value. The refusal is tested before all else, so such a request never reaches its handler.
  bool changes = verb == "addr" || (verb == "sysctl" && words.size() > 2);
  if (changes && changeRefusal != nullptr) {
    a = refuse("not permitted: " + std::string(changeRefusal));
  } else if (verb == "help" && words.size() == 1) {
    a = reply(kHelp);
  } else if (verb == "links" || verb == "addrs" || verb == "rules") {
    a = listing(words);
  } else if (verb == "stats" && words.size() == 1) {
    a = reply(stats());
  } else if (verb == "count") {
    a = count(words);
  } else if (verb == "addr") {
    a = address(words);
  } else if (verb == "sysctl") {
    a = sysctl(words);
  } else if (verb.empty()) {
    a = refuse("empty request; send 'help' for the list");
  } else {
    a = refuse("unknown request '" + request + "'; send 'help' for the list");
  }
  // Counted after the answer is built, so a stats answer does not include itself.
  ++(a.ok ? mServed : mRefused);
  return a;
}

// words is a copy because the paging words are cut off it. verb stays valid through that, as
// shrinking a vector does not move its elements.
Answer RequestHandler::listing(std::vector<std::string> words) const {
  const std::string& verb = words[0];
  // "... from POINT" asks for the part from that point on.
  long from = 0;
  // "addrs eth0 from 12" has four words with "from" last but one; cutting two leaves "addrs eth0".
  // "addrs from" has only two words, so there "from" is taken as an interface name.
  bool paged = words.size() >= 3 && words[words.size() - 2] == "from";
  if (paged) {
    // The upper bound keeps the cast to int for links in range.
    if (!parseNumber(words.back(), 0, INT32_MAX, &from)) {
      return refuse("'" + words.back() + "' is not a point to list from (a whole number)");
    }
    words.resize(words.size() - 2);
  }
  const size_t limit = answerTextCapacity();  // more lines than any answer holds
  if (verb == "links" && words.size() == 1) {
    return reply(page(mState.links(static_cast<int>(from), limit), "links"));
  }
  if (verb == "addrs" && words.size() <= 2) {
    std::string ifName = words.size() == 2 ? words[1] : "";
    return reply(page(mState.addrs(ifName, static_cast<size_t>(from), limit), ifName.empty() ? "addrs" : "addrs " + ifName));
  }
  if (verb == "rules" && words.size() == 1) return reply(page(mState.rules(static_cast<size_t>(from), limit), "rules"));
  return refuse("usage: links [from INDEX] | addrs [IFNAME] [from N] | rules [from N]");
}

Answer RequestHandler::count(const std::vector<std::string>& words) const {
  if (words.size() != 2) return refuse("usage: count links|addrs|rules|events");
  uint64_t n;
  if (words[1] == "links") {
    n = mState.linkCount();
  } else if (words[1] == "addrs") {
    n = mState.addrCount();
  } else if (words[1] == "rules") {
    n = mState.ruleCount();
  } else if (words[1] == "events") {
    n = mState.eventCount();
  } else {
    return refuse("usage: count links|addrs|rules|events");
  }
  Answer a;
  // A count too large for a numeric answer goes out as text instead.
  if (n <= static_cast<uint64_t>(kNumericAnswerMax)) {
    a.numeric = true;
    a.value = static_cast<int>(n);
  } else {
    a.text = std::to_string(n) + "\n";
  }
  return a;
}

Answer RequestHandler::address(const std::vector<std::string>& words) {
  if (words.size() != 4 || (words[1] != "add" && words[1] != "del")) {
    return refuse("usage: addr add|del IFNAME ADDR/PREFIX");
  }
  const std::string& ifName = words[2];
  if (!interfaceExists(ifName)) return refuse("no interface '" + ifName + "'");
  int family;
  in6_addr addr{};
  unsigned char prefix;
  if (!parsePrefix(words[3], &family, &addr, &prefix)) {
    return refuse("'" + words[3] + "' is not an IPv4 or IPv6 address with a prefix length, e.g. 10.0.0.1/24");
  }
  // Both calls take the index, not the name. mState is left as it is here, even when the kernel
  // accepts the change.
  unsigned int index = if_nametoindex(ifName.c_str());
  bool add = words[1] == "add";
  int rc = add ? mRtNetlink.addAddress(index, static_cast<unsigned short>(family), &addr, prefix)
               : mRtNetlink.delAddress(index, static_cast<unsigned short>(family), &addr, prefix);
  std::string what = words[3] + (add ? " to " : " from ") + ifName;
  if (rc != 0) return refuse("the kernel refused to " + words[1] + " " + what + " (the daemon's log says why)");
  ++mChanges;
  return reply(std::string(add ? "added " : "removed ") + what + "\n");
}

Answer RequestHandler::sysctl(const std::vector<std::string>& words) {
  if (words.size() != 2 && words.size() != 3) return refuse("usage: sysctl NAME [VALUE]");
  std::string path;
  long min, max;
  if (!allowedSysctl(words[1], &path, &min, &max)) {
    return refuse("'" + words[1] + "' is not an allowed setting (or names no interface); send 'help' for the list");
  }
  if (words.size() == 3) {
    long value;
    // The bounds are those of the row matched above, so a value out of range is refused before a
    // command is made.
    if (!parseNumber(words[2], min, max, &value)) {
      return refuse("'" + words[2] + "' is not a value for " + words[1] + " (" + std::to_string(min) + " to " +
                    std::to_string(max) + ")");
    }
    // cmd is a local whose result is read right after enqueue, so this relies on the command
    // having run by then.
    Vexa::SystemConfigCommand cmd(path, 0, value);
    Vexa::CommandQueue::getInstance()->enqueue(&cmd);
    // The command does not check its write: the value read back tells.
    if (cmd.getRetVal() != 1 || readSetting(path) != std::to_string(value)) {
      return refuse("could not set " + words[1] + " to " + words[2] + " (" + path + ")");
    }
    ++mChanges;
  }
  // Read again for the answer, so a request with a value and one without end in the same way,
  // showing what the file holds now.
  std::string now = readSetting(path);
  if (now.empty()) return refuse("could not read " + words[1] + " (" + path + ")");
  return reply(words[1] + " = " + now + "\n");
}

// The parts are joined as they are, so the text from mMoreStats has to end with a line break, as
// that of statsText does.
std::string RequestHandler::stats() const {
  return mState.statsText() + mMoreStats() + "requests-answered " + std::to_string(mServed) + "\nrequests-refused " +
         std::to_string(mRefused) + "\nchanges-applied " + std::to_string(mChanges) + "\n";
}

}  // namespace Monitor
