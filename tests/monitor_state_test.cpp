// vexad-monitor's state and its requests, in-process on made-up kernel
// messages: every link, address and rule is kept once whatever arrives
// twice, a resync dump reconciles the state, long listings come in parts
// that name the request for the next part, and the JSON form of answers.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AnswerJson.h"
#include "AnswerWire.h"
#include "NetState.h"
#include "Requests.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Monitor::KernelChange linkChange(int type, int index, uint32_t flags = IFF_UP) {
  Monitor::KernelChange c{};
  c.nlType = type;
  c.link.index = index;
  c.link.flags = flags;
  return c;
}

// An IPv4 address 10.a.b.c/32 numbered n, on interface index.
Monitor::KernelChange addrChange(int type, uint32_t index, uint32_t n) {
  Monitor::KernelChange c{};
  c.nlType = type;
  c.addr.family = AF_INET;
  c.addr.prefixLen = 32;
  c.addr.index = index;
  c.addr.mask = Vexa::ADDR_INFO_LOCAL;
  auto& sin = reinterpret_cast<sockaddr_in&>(c.addr.local);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(0x0a000000 + n);
  return c;
}

Monitor::KernelChange ruleChange(int type, uint32_t priority, uint32_t table) {
  Monitor::KernelChange c{};
  c.nlType = type;
  c.rule.family = AF_INET;
  c.rule.priority = priority;
  c.rule.table = table;
  c.rule.fwMask = 0xffff;
  return c;
}

void apply(Monitor::NetState& state, const Monitor::KernelChange& c, bool fromDump = false) {
  std::string line;
  const char* kind = nullptr;
  int ifIndex = 0;
  ASSERT_TRUE(state.apply(c, fromDump, &line, &kind, &ifIndex));
}

size_t countOf(const Monitor::NetState& s, const std::string& kind) {
  return kind == "link" ? s.linkCount() : kind == "addr" ? s.addrCount() : s.ruleCount();
}

// The same new message twice leaves one item; its delete removes it, once or twice.
TEST(MonitorStateTest, ApplyingTwiceLeavesOneAndADeleteRemovesIt) {
  struct Case {
    const char* kind;
    Monitor::KernelChange added;
    Monitor::KernelChange removed;
  } cases[] = {
      {"link", linkChange(RTM_NEWLINK, 7001), linkChange(RTM_DELLINK, 7001)},
      {"addr", addrChange(RTM_NEWADDR, 1, 5), addrChange(RTM_DELADDR, 1, 5)},
      {"rule", ruleChange(RTM_NEWRULE, 300, 200), ruleChange(RTM_DELRULE, 300, 200)},
  };
  for (const Case& c : cases) {
    Monitor::NetState state;
    apply(state, c.added, true);  // the start-up dump...
    apply(state, c.added);        // ...and the notification it raced with
    EXPECT_EQ(countOf(state, c.kind), 1u) << c.kind;
    apply(state, c.removed);
    EXPECT_EQ(countOf(state, c.kind), 0u) << c.kind;
    apply(state, c.removed);
    EXPECT_EQ(countOf(state, c.kind), 0u) << c.kind;
  }
}

TEST(MonitorStateTest, ReconcileTakesWhatIsNewAndRemovesWhatIsGone) {
  Monitor::NetState state;
  for (int index : {7001, 7002}) apply(state, linkChange(RTM_NEWLINK, index));
  for (uint32_t n : {1, 2}) apply(state, addrChange(RTM_NEWADDR, 1, n));
  for (uint32_t p : {100, 200}) apply(state, ruleChange(RTM_NEWRULE, p, p));

  Monitor::NetState kernel;
  apply(kernel, linkChange(RTM_NEWLINK, 7002, 0), true);  // now down
  apply(kernel, linkChange(RTM_NEWLINK, 7003), true);
  for (uint32_t n : {2, 3}) apply(kernel, addrChange(RTM_NEWADDR, 1, n), true);
  for (uint32_t p : {200, 300}) apply(kernel, ruleChange(RTM_NEWRULE, p, p), true);

  std::vector<std::string> lines;
  state.reconcile(kernel, &lines);
  std::vector<std::string> links;
  for (const auto& item : state.links(0, 100)) links.push_back(item.line.substr(0, item.line.find(' ')));
  EXPECT_THAT(links, ElementsAre("7002", "7003"));
  EXPECT_THAT(state.links(7002, 1)[0].line, HasSubstr(" down "));
  std::vector<std::string> addrs;
  for (const auto& item : state.addrs("", 0, 100)) addrs.push_back(item.line.substr(item.line.find("10.")));
  EXPECT_THAT(addrs, ElementsAre("10.0.0.2/32\n", "10.0.0.3/32\n"));
  std::vector<std::string> rules;
  for (const auto& item : state.rules(0, 100)) rules.push_back(item.line);
  EXPECT_THAT(rules, ElementsAre("inet priority 200 table 200 fwmark 0x0/0xffff\n",
                                 "inet priority 300 table 300 fwmark 0x0/0xffff\n"));
  // One line for each difference: 7001 removed, 7002 changed, 7003 added,
  // an address and a rule each way.
  EXPECT_EQ(lines.size(), 7u);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("link 7001  removed"));
  EXPECT_THAT(all, HasSubstr("link 7002  changed: down"));
  EXPECT_THAT(all, HasSubstr("addr removed inet 10.0.0.1/32"));
  EXPECT_THAT(all, HasSubstr("rule added inet priority 300"));
  // The live counters stay as they were.
  EXPECT_EQ(state.eventCount(), 6u);
}

class MonitorPagingTest : public ::testing::Test {
 protected:
  // Asks request and then every part it names: the parts' texts.
  std::vector<std::string> parts(const std::string& request) {
    std::vector<std::string> out;
    std::string next = request;
    std::set<std::string> asked;
    for (;;) {
      EXPECT_TRUE(asked.insert(next).second) << "asked again: " << next;
      Monitor::Answer a = mRequests.handle(next, nullptr);
      EXPECT_TRUE(a.ok) << next << ": " << a.text;
      EXPECT_LE(a.text.size(), Monitor::answerTextCapacity()) << next;
      bool more = Monitor::takeContinuation(&a.text, &next);
      out.push_back(a.text);
      if (!more || out.size() > 1000) return out;
    }
  }
  static std::vector<std::string> linesOf(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts) {
      for (size_t at = 0, end; at < t.size(); at = end + 1) {
        end = t.find('\n', at);
        out.push_back(t.substr(at, end - at));
      }
    }
    return out;
  }

  Monitor::NetState mState;
  Monitor::RequestHandler mRequests{mState, [] { return std::string(); }};
};

TEST_F(MonitorPagingTest, TwoHundredLinksComeWholeInParts) {
  for (int i = 0; i < 200; ++i) apply(mState, linkChange(RTM_NEWLINK, 5000 + 3 * i));
  std::vector<std::string> texts = parts("links");
  ASSERT_GT(texts.size(), 1u);
  std::vector<std::string> lines = linesOf(texts);
  ASSERT_EQ(lines.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[i], std::to_string(5000 + 3 * i) + "  up flags 0x1") << i;
  // The first part names the first link it left out.
  Monitor::Answer first = mRequests.handle("links", nullptr);
  std::string next;
  ASSERT_TRUE(Monitor::takeContinuation(&first.text, &next));
  std::string secondFirst = linesOf({texts[1]})[0];
  EXPECT_EQ(next, "links from " + secondFirst.substr(0, secondFirst.find(' ')));
}

TEST_F(MonitorPagingTest, ThreeHundredAddressesComeWholeInParts) {
  // Index 1 is lo, so that they have a name to ask for.
  for (uint32_t n = 0; n < 300; ++n) apply(mState, addrChange(RTM_NEWADDR, 1, n));
  for (uint32_t n = 0; n < 20; ++n) apply(mState, addrChange(RTM_NEWADDR, 7001, n));
  for (uint32_t p = 0; p < 100; ++p) apply(mState, ruleChange(RTM_NEWRULE, p, 1000 + p));
  std::vector<std::string> lo = linesOf(parts("addrs lo"));
  ASSERT_EQ(lo.size(), 300u);
  std::set<std::string> unique(lo.begin(), lo.end());
  EXPECT_EQ(unique.size(), 300u);
  for (const std::string& line : lo) EXPECT_THAT(line, ::testing::StartsWith("1 lo inet 10.0."));
  EXPECT_EQ(linesOf(parts("addrs")).size(), 320u);
  std::vector<std::string> rules = linesOf(parts("rules"));
  ASSERT_EQ(rules.size(), 100u);
  EXPECT_EQ(rules[99], "inet priority 99 table 1099 fwmark 0x0/0xffff");
  // A part asked for directly starts at that point.
  EXPECT_EQ(linesOf(parts("rules from 98")).size(), 2u);
  EXPECT_EQ(linesOf(parts("addrs lo from 299")), std::vector<std::string>{lo.back()});
}

TEST_F(MonitorPagingTest, HelpFitsOneAnswer) {
  Monitor::Answer help = mRequests.handle("help", nullptr);
  EXPECT_TRUE(help.ok);
  EXPECT_LE(help.text.size(), Monitor::answerTextCapacity());
}

TEST_F(MonitorPagingTest, BadPointsAreRefused) {
  for (const char* request : {"links from x", "links from -1", "rules from 1 2", "addrs lo from 99999999999"}) {
    Monitor::Answer a = mRequests.handle(request, nullptr);
    EXPECT_FALSE(a.ok) << request;
  }
}

TEST(MonitorJsonTest, ListingsBecomeOneObjectPerItem) {
  EXPECT_EQ(Monitor::answerJson("links", "1 lo up running flags 0x10049\n3 a\\x1bb down flags 0x1002\n"),
            "[{\"index\":1,\"name\":\"lo\",\"state\":\"up running\",\"flags\":65609},"
            "{\"index\":3,\"name\":\"a\\\\x1bb\",\"state\":\"down\",\"flags\":4098}]\n");
  EXPECT_EQ(Monitor::answerJson("addrs veth0", "2 veth0 inet6 fd00::1/64 preferred 3599s valid forever\n"),
            "[{\"index\":2,\"name\":\"veth0\",\"family\":\"inet6\",\"address\":\"fd00::1\",\"prefix\":64,"
            "\"preferred\":3599,\"valid\":\"forever\"}]\n");
  EXPECT_EQ(Monitor::answerJson("rules", "inet priority 16000 table 100 fwmark 0x1/0xff\n"),
            "[{\"family\":\"inet\",\"priority\":16000,\"table\":100,\"fwmark\":1,\"mask\":255}]\n");
  EXPECT_EQ(Monitor::answerJson("stats", "uptime 12s\nlinks 3\n"), "{\"uptime\":12,\"links\":3}\n");
  EXPECT_EQ(Monitor::answerJson("count links", "3\n"), "{\"count\":3}\n");
  EXPECT_EQ(Monitor::answerJson("links", "not a link line\n"), "[{\"line\":\"not a link line\"}]\n");
  // A line break is a control character: written as \x0a, not as JSON's own \n.
  EXPECT_EQ(Monitor::answerJson("help", "a \"b\"\n"), "{\"text\":\"a \\\"b\\\"\\\\x0a\"}\n");
}

// Whatever bytes a text holds, its JSON string has no control character,
// no lone backslash or quote, and only valid UTF-8.
TEST(MonitorJsonTest, AnyBytesMakeAValidString) {
  EXPECT_EQ(Monitor::jsonString("plain \\ text"), "\"plain \\\\ text\"");
  EXPECT_EQ(Monitor::jsonString(std::string("\x01\"\xff", 3)), "\"\\\\x01\\\"\\\\xff\"");
  EXPECT_EQ(Monitor::jsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (char c : Monitor::jsonString(all)) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
}

}  // namespace
