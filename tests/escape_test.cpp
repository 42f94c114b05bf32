/*
 * Checks that escapeText writes control bytes, DEL and malformed UTF-8 as \xNN text, doubles
 * backslashes, and keeps printable ASCII and well-formed multi-byte characters. A table compares
 * exact results, a second test passes a null pointer, and a sweep over the 256 byte values checks
 * the output as a whole.
 */
#include "vexa/Escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* name;
  // Held as std::string so that an input can contain a NUL; that case gives its length, 3, because
  // a bare literal would end at the NUL.
  std::string in;
  std::string out;
};

TEST(EscapeTest, HostileBytesAreWrittenAsHexAndTextIsKept) {
  const Case cases[] = {
      {"plain ascii", "links eth0", "links eth0"},
      {"empty", "", ""},
      {"newline starts no line", "links\nE 00:00:00.000 1 FORGED", "links\\x0aE 00:00:00.000 1 FORGED"},
      {"carriage return and tab", "a\rb\tc", "a\\x0db\\x09c"},
      {"escape sequence", "\x1b[2J", "\\x1b[2J"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"backslash is doubled", "a\\x41", "a\\\\x41"},
      {"two-byte UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte UTF-8 kept", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte UTF-8 kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"C1 control as UTF-8", "\xc2\x85x", "\\xc2\\x85x"},
      {"C1 control as a raw byte", "\x9bx", "\\x9bx"},
      {"lone continuation byte", "\x80", "\\x80"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate half", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"sequence cut at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"sequence cut by ASCII", "\xe2x", "\\xe2x"},
      {"0xff", "\xff", "\\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Vexa::escapeText(c.in), c.out) << c.name;
  }
}

TEST(EscapeTest, NullDataGivesEmptyText) { EXPECT_EQ(Vexa::escapeText(nullptr, 5), ""); }

TEST(EscapeTest, NoEscapedTextHoldsAByteBelowSpaceOrDel) {
  std::string all;
  // In ascending order no lead byte is followed by a continuation byte (0xc2 is followed by 0xc3),
  // so bytes from 0x80 up form no valid sequence and must come out as ASCII.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (char c : Vexa::escapeText(all)) {
    auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 && u != 0x7f && u < 0x80) << static_cast<int>(u);
  }
}

}  // namespace
