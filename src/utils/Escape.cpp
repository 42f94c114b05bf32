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

// The length (2..4) of the valid UTF-8 sequence of a printable code point
// starting at p, with n bytes available; 0 when the bytes there are not one.
size_t validSequence(const unsigned char* p, size_t n) {
  unsigned char b = p[0];
  size_t len;
  uint32_t cp;
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2;
    cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3;
    cp = b & 0x0f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;  // a continuation byte, 0xc0/0xc1 (always overlong) or 0xf5..0xff
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff) return 0;  // overlong or beyond Unicode
  if (cp >= 0xd800 && cp <= 0xdfff) return 0;     // surrogate halves
  if (cp >= 0x80 && cp <= 0x9f) return 0;         // C1 controls
  return len;
}

}  // namespace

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
    } else if (size_t seq = b >= 0x80 ? validSequence(p + i, len - i) : 0) {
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
