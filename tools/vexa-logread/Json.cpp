// JSON strings.
#include "Json.h"

#include <cstdint>

namespace {

void appendEscape(std::string& out, uint32_t value) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(value >> 4) & 0xf];
  out += kHex[value & 0xf];
}

// The length of the well-formed UTF-8 sequence at p (n bytes left), 0 when
// the bytes there are not one. The second byte's range depends on the
// first, which rules out overlong forms, surrogates and values past
// U+10FFFF; the others are plain continuation bytes.
size_t utf8Length(const unsigned char* p, size_t n) {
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
  for (const Lead& lead : kLeads) {
    if (p[0] < lead.first || p[0] > lead.last) continue;
    if (n < lead.len || p[1] < lead.lo || p[1] > lead.hi) return 0;
    for (size_t i = 2; i < lead.len; ++i) {
      if ((p[i] & 0xc0) != 0x80) return 0;
    }
    return lead.len;
  }
  return 0;
}

}  // namespace

void appendJsonString(std::string& out, const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  out += '"';
  size_t i = 0;
  while (i < len) {
    const unsigned char b = p[i];
    size_t seq = 1;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          out += static_cast<char>(b);
        } else if (b < 0x80) {
          appendEscape(out, b);
        } else if ((seq = utf8Length(p + i, len - i)) == 0) {
          appendEscape(out, b);
          seq = 1;
        } else if (b == 0xc2 && p[i + 1] < 0xa0) {
          appendEscape(out, p[i + 1]);  // a C1 control, U+0080..U+009F
        } else {
          out.append(data + i, seq);
        }
    }
    i += seq;
  }
  out += '"';
}
