// vexad-monitor's answer layout, through the library's real encoder and
// decoder: text answers of every size come back whole or cut after a whole
// line with a note saying so, never beyond what the message holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AnswerWire.h"
#include "vexa/UnixMessenger.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// packAnswer, encode, decode, unpackAnswer.
std::string roundTrip(const std::string& text, bool ok, bool* okOut) {
  Vexa::UnixMessenger codec("/nonexistent/answer-test.sock");
  Vexa::MessageType msg;
  Monitor::packAnswer(text, ok, &msg);
  char* buf = nullptr;
  unsigned int len = 0;
  EXPECT_EQ(codec.encodeMessage(&buf, &len, &msg), 0);
  Vexa::MessageType decoded{};
  EXPECT_EQ(codec.decodeEventMessage(buf, len, &decoded), 0);
  free(buf);
  std::string out;
  EXPECT_TRUE(Monitor::unpackAnswer(decoded, &out, okOut));
  return out;
}

// Lines of 10 characters each ("line 0000\n"), n bytes in all (the last one cut short).
std::string lines(size_t n) {
  std::string text;
  for (int i = 0; text.size() < n; ++i) {
    char line[32];
    snprintf(line, sizeof(line), "line %04d\n", i);
    text += line;
  }
  return text.substr(0, n);
}

TEST(MonitorAnswerTest, TextUpToTheCapacityComesBackWhole) {
  size_t cap = Monitor::answerTextCapacity();
  ASSERT_EQ(cap, 288u + 136 + 132 + 128 + 128);
  for (size_t n : {size_t{0}, size_t{1}, size_t{287}, size_t{288}, size_t{289}, cap - 1, cap}) {
    bool ok = false;
    std::string text = lines(n);
    EXPECT_EQ(roundTrip(text, true, &ok), text) << n;
    EXPECT_TRUE(ok);
  }
}

TEST(MonitorAnswerTest, LongerTextIsCutAfterAWholeLineAndSaysSo) {
  size_t cap = Monitor::answerTextCapacity();
  for (size_t n : {cap + 1, cap + 10, size_t{100000}}) {
    bool ok = true;
    std::string text = lines(n);
    std::string got = roundTrip(text, false, &ok);
    EXPECT_FALSE(ok);
    EXPECT_LE(got.size(), cap) << n;
    size_t noteAt = got.find("[answer cut: ");
    ASSERT_NE(noteAt, std::string::npos) << n;
    EXPECT_EQ(got.substr(0, noteAt), text.substr(0, noteAt)) << "the shown part is the start of the text";
    EXPECT_EQ(noteAt % 10, 0u) << "cut after a whole line";
    EXPECT_THAT(got, EndsWith(" of " + std::to_string(n) + " bytes shown]\n"));
    EXPECT_THAT(got, HasSubstr("[answer cut: " + std::to_string(noteAt) + " of "));
  }
}

TEST(MonitorAnswerTest, ALineLongerThanTheCapacityIsCutWithALineBreak) {
  std::string text(2000, 'x');
  bool ok = false;
  std::string got = roundTrip(text, true, &ok);
  EXPECT_LE(got.size(), Monitor::answerTextCapacity());
  EXPECT_THAT(got, StartsWith("xxxx"));
  EXPECT_THAT(got, HasSubstr("x\n[answer cut: "));
}

TEST(MonitorAnswerTest, RequestsAndAnswersAreToldApart) {
  Vexa::MessageType req;
  Monitor::packRequest("links", &req);
  std::string text;
  bool ok;
  EXPECT_FALSE(Monitor::unpackAnswer(req, &text, &ok));
  ASSERT_TRUE(Monitor::unpackRequest(req.mEventInfo, &text));
  EXPECT_EQ(text, "links");

  Vexa::MessageType answer;
  Monitor::packAnswer("x", true, &answer);
  EXPECT_FALSE(Monitor::unpackRequest(answer.mEventInfo, &text));
  // A request longer than its field arrives cut, terminated.
  Monitor::packRequest(std::string(400, 'r'), &req);
  ASSERT_TRUE(Monitor::unpackRequest(req.mEventInfo, &text));
  EXPECT_EQ(text, std::string(sizeof(VexaEventInfo::attr1007) - 1, 'r'));
}

// The line naming the next part is found only as the whole last line.
TEST(MonitorAnswerTest, OnlyATrueLastLineNamesTheNextPart) {
  std::string text = "1 lo up\n" + Monitor::continuationLine("links from 2");
  std::string next;
  ASSERT_TRUE(Monitor::takeContinuation(&text, &next));
  EXPECT_EQ(text, "1 lo up\n");
  EXPECT_EQ(next, "links from 2");
  std::string alone = Monitor::continuationLine("rules from 9");
  ASSERT_TRUE(Monitor::takeContinuation(&alone, &next));
  EXPECT_EQ(next, "rules from 9");
  EXPECT_EQ(alone, "");
  for (std::string bad : std::vector<std::string>{"1 lo up\n", "x" + Monitor::continuationLine("links from 2"),
                          Monitor::continuationLine("links from 2") + "1 lo up\n",
                          std::string("[answer continues: ask 'links\nfrom 2']\n")}) {
    std::string before = bad;
    EXPECT_FALSE(Monitor::takeContinuation(&bad, &next)) << before;
    EXPECT_EQ(bad, before);
  }
}

}  // namespace
