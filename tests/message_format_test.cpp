/*
 * Runs the same format and arguments through formatMessage and vsnprintf and expects the same
 * return value and the same buffer bytes. The format() helper makes one such call into a prefilled
 * buffer, and EXPECT_AS_VSNPRINTF calls it twice and compares the two results. The expected texts
 * are not written down, so the C library in use is the reference even where its output is its own
 * choice. The tests go from plain conversions to rarer ones and end with buffers too small for the
 * text.
 */
#include "utils/MessageFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

// Some formats below are odd on purpose: they must reach vsnprintf as they are.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif

namespace {

struct Result {
  int n;
  std::string text;
  bool operator==(const Result& o) const { return n == o.n && text == o.text; }
};

void PrintTo(const Result& r, std::ostream* os) { *os << r.n << " \"" << r.text << "\""; }

// The result of formatMessage and of vsnprintf for the same call, with a
// buffer of size bytes whose bytes past the text must stay untouched.
__attribute__((format(printf, 3, 4))) Result format(bool ours, size_t size, const char* fmt, ...) {
  // The buffer must be larger than the biggest size passed, which is 512 here.
  char buf[600];
  memset(buf, '#', sizeof(buf));
  va_list ap;
  va_start(ap, fmt);
  int n = ours ? Vexa::formatMessage(buf, size, fmt, ap) : vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  // The string takes size bytes whatever the text length, so the terminator and the '#' filler
  // behind it are compared too.
  std::string text(buf, size);
  return {n, text};
}

// Expects formatMessage to give what vsnprintf gives, in a buffer of size.
#define EXPECT_AS_VSNPRINTF(size, ...) EXPECT_EQ(format(true, size, __VA_ARGS__), format(false, size, __VA_ARGS__))

TEST(MessageFormatTest, IntegersAsVsnprintf) {
  EXPECT_AS_VSNPRINTF(64, "plain text, no conversion");
  EXPECT_AS_VSNPRINTF(64, "%d %i %d %d", 0, -1, INT_MIN, INT_MAX);
  EXPECT_AS_VSNPRINTF(64, "[%5d] [%-5d] [%05d] [%-05d] [%05d]", 42, 42, 42, 42, -42);
  // Precision has its own rules: zero with "%.0d" prints no digit, and a precision cancels the 0
  // flag, so "%08.3d" of 7 gives five spaces and 007.
  EXPECT_AS_VSNPRINTF(64, "[%.3d] [%.0d] [%.0d] [%8.3d] [%-8.3d] [%08.3d]", 7, 0, 5, -7, 7, 7);
  // The values exceed the narrow types and must wrap: 200 becomes -56, 300 becomes 44 and 70000
  // becomes 4464.
  EXPECT_AS_VSNPRINTF(64, "[%hhd] [%hd] [%hhu] [%hu]", 200, 70000, 300, 70000);
  EXPECT_AS_VSNPRINTF(64, "%ld %lld %lu %llu", LONG_MIN, LLONG_MIN, ULONG_MAX, ULLONG_MAX);
  EXPECT_AS_VSNPRINTF(64, "%zu %zd %jd %td %ju", SIZE_MAX, static_cast<ssize_t>(-3), INTMAX_MIN,
                      static_cast<ptrdiff_t>(-9), UINTMAX_MAX);
  EXPECT_AS_VSNPRINTF(64, "%u %u %x %X %08x %lx %llX %.0x", 0u, 4000000000u, 0xbeefu, 0xbeefu, 0xabu,
                      0xfeedfacecafeUL, 0x1234abcdULL, 0u);
  EXPECT_AS_VSNPRINTF(64, "%x %d", static_cast<unsigned int>(-1), -0);
}

TEST(MessageFormatTest, TextAndCharactersAsVsnprintf) {
  EXPECT_AS_VSNPRINTF(64, "[%s] [%10s] [%-10s] [%.2s] [%10.2s] [%.9s] [%s]", "eth0", "eth0", "eth0", "eth0", "eth0",
                      "eth0", "");
  EXPECT_AS_VSNPRINTF(64, "[%c] [%3c] [%-3c] [%%] [100%%]", 'x', 'y', 'z');
  // The NUL is an ordinary character of the output, so the returned length is 15, not 1.
  EXPECT_AS_VSNPRINTF(64, "[%c] after a NUL", 0);
  EXPECT_AS_VSNPRINTF(64, "%s%s%s", "a", "bc", "def");
  EXPECT_AS_VSNPRINTF(64, "trailing %");
  char unterminated[4] = {'a', 'b', 'c', 'd'};  // a precision bounds the read
  EXPECT_AS_VSNPRINTF(64, "%.4s|", unterminated);
}

TEST(MessageFormatTest, WhatItDoesNotMakeGoesToVsnprintf) {
  const char* none = nullptr;
  EXPECT_AS_VSNPRINTF(64, "%s|%.3s|%.8s", none, none, none);
  EXPECT_AS_VSNPRINTF(64, "%f %.2f %e %g", 1.5, 2.345, 1e10, 0.1);
  EXPECT_AS_VSNPRINTF(64, "%p %p", static_cast<void*>(nullptr), static_cast<void*>(&none));
  EXPECT_AS_VSNPRINTF(64, "%+d % d %#x %#o %o", 5, 5, 255u, 8u, 8u);
  EXPECT_AS_VSNPRINTF(64, "%*d|%-*d|%.*s", 6, 1, 6, 2, 2, "abcdef");
  // Numbered arguments are used out of order, which a single forward walk over the va_list cannot
  // serve.
  EXPECT_AS_VSNPRINTF(64, "%2$s %1$s", "world", "hello");
  EXPECT_AS_VSNPRINTF(64, "%ls %lc", L"wide", static_cast<wint_t>(L'w'));
  EXPECT_AS_VSNPRINTF(64, "%05s|%05c|%Lf", "ab", 'c', 1.0L);
  // The return value is the untruncated length, 99999 + 1 + 99999 = 199999, although the buffer
  // keeps 63 characters and a NUL.
  EXPECT_AS_VSNPRINTF(64, "%99999d|%.99999d", 1, 2);
}

TEST(MessageFormatTest, ALineThatDoesNotFitIsCutAsVsnprintfCutsIt) {
  // The two texts are 26 and 18 characters long, so 40 fits both and the smaller sizes cut them.
  // Size 1 leaves room for the NUL alone; size 10 ends the first text right after "eth0".
  for (size_t size : {1, 2, 5, 10, 11, 12, 40}) {
    SCOPED_TRACE(size);
    EXPECT_AS_VSNPRINTF(size, "link %s up after %d tries", "eth0", 3);
    EXPECT_AS_VSNPRINTF(size, "%-8s|%08d|", "ab", 12);
  }
  std::string long600(600, 'q');
  EXPECT_AS_VSNPRINTF(512, "%s", long600.c_str());
}

}  // namespace
