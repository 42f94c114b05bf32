#include "vexa/Escape.h"

#include <cstdint>

namespace Vexa {

namespace {

void appendHex(std::string& out, unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xf];
}

// A C1 control (U+0080..U+009F) as UTF-8 at p, with n bytes there.
bool isC1(const unsigned char* p, size_t n) { return n >= 2 && p[0] == 0xc2 && p[1] < 0xa0; }

}  // namespace

size_t utf8SequenceLength(const char* data, size_t len) {
  // The range of the second byte depends on the first, which rules out
  // overlong forms, surrogates and values past U+10FFFF; the others are
  // plain continuation bytes.
  struct Lead {
    unsigned char first, last;  // range of the lead byte
    size_t len;
    unsigned char lo, hi;  // range of the second byte
  };
  static const Lead kLeads[] = {
      {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
      {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
      {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
  };
  if (data == nullptr || len == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  for (const Lead& lead : kLeads) {
    if (p[0] < lead.first || p[0] > lead.last) continue;
    if (len < lead.len || p[1] < lead.lo || p[1] > lead.hi) return 0;
    for (size_t i = 2; i < lead.len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return 0;
    }
    return lead.len;
  }
  return 0;
}

std::string escapeText(const char* data, size_t len) {
  std::string out;
  if (data == nullptr) return out;
  out.reserve(len);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < len) {
    unsigned char b = p[i];
    if (b == '\\') {
      out += "\\\\";
      ++i;
    } else if (b >= 0x20 && b < 0x7f) {
      out += static_cast<char>(b);
      ++i;
    } else if (size_t seq = isC1(p + i, len - i) ? 0 : utf8SequenceLength(data + i, len - i)) {
      out.append(data + i, seq);
      i += seq;
    } else {
      appendHex(out, b);
      ++i;
    }
  }
  return out;
}

std::string escapeText(const std::string& text) { return escapeText(text.data(), text.size()); }

}  // namespace Vexa
