// JSON strings.
#include "Json.h"

#include <vexa/Escape.h>

#include <cstdint>

namespace {

void appendEscape(std::string& out, uint32_t value) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(value >> 4) & 0xf];
  out += kHex[value & 0xf];
}

}  // namespace

void appendJsonString(std::string& out, const char* data, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  out += '"';
  size_t i = 0;
  while (i < len) {
    const unsigned char b = p[i];
    // Stays 1 for the single-byte cases; the UTF-8 check below replaces it with the length of the
    // whole sequence.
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
        } else if ((seq = Vexa::utf8SequenceLength(data + i, len - i)) == 0) {
          appendEscape(out, b);
          // The check left 0 here; without this reset i would not advance and the loop would never
          // end.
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
