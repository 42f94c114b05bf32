// printf-style formatting of log messages.
#include "utils/MessageFormat.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "utils/Decimal.h"
#include "utils/ShortCopy.h"

namespace Vexa {

namespace {

constexpr int kMaxField = 4096;  // wider fields are vsnprintf's business

// A precision of 0 has a meaning of its own, since %.0d prints nothing for the value 0, so absence
// needs -1.
struct Spec {
  bool left = false;
  bool zero = false;
  int width = 0;
  int precision = -1;  // none
};

// The part of the buffer still free; every step fails when it would pass
// the end, and the whole line then goes to vsnprintf.
class Output {
 public:
  // One byte is held back for the terminator that finish writes, so size must be at least 1;
  // formatMessage checks this before it calls formatHere.
  Output(char* buf, size_t size) : mBuf(buf), mPos(buf), mEnd(buf + size - 1) {}
  bool put(const char* text, size_t len) {
    if (len > static_cast<size_t>(mEnd - mPos)) return false;
    copyShort(mPos, text, len);
    mPos += len;
    return true;
  }
  bool fill(char c, size_t count) {
    if (count == 0) return true;
    if (count > static_cast<size_t>(mEnd - mPos)) return false;
    memset(mPos, c, count);
    mPos += count;
    return true;
  }
  bool putDecimal(unsigned long long v) {
    size_t n = decimalLength(v);
    if (n > static_cast<size_t>(mEnd - mPos)) return false;
    writeDecimal(mPos, v, n);
    mPos += n;
    return true;
  }
  // Copies the text at p up to its next '%' or its end, leaving p there.
  bool copyText(const char*& p) {
    const char* text = p;
    // strchrnul gives the terminator when no '%' is left, so formatHere can tell the end of the
    // format by looking at p.
    p = strchrnul(text, '%');
    return put(text, static_cast<size_t>(p - text));
  }
  int finish() {
    *mPos = '\0';
    return static_cast<int>(mPos - mBuf);
  }

 private:
  char* mBuf;
  char* mPos;
  char* mEnd;
};

bool putPadded(Output& out, const Spec& spec, const char* text, size_t len) {
  size_t pad = static_cast<size_t>(spec.width) > len ? spec.width - len : 0;
  return (spec.left || out.fill(' ', pad)) && out.put(text, len) && (!spec.left || out.fill(' ', pad));
}

// The digits of v in base (a constant, so that dividing is multiplying)
// at the end of digits; returns their count.
template <unsigned int base>
size_t toDigits(unsigned long long v, bool upper, char* end) {
  const char* digitsOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t count = 0;
  // Fills backwards, lowest digit first. Zero yields no digits at all, and putInteger decides
  // whether a '0' is due.
  while (v != 0) {
    *--end = digitsOf[v % base];
    v /= base;
    ++count;
  }
  return count;
}

// Lays out padding, sign, zeros and digits in that order, with the padding last under '-'. For
// %6.3d and the value 7, count is 1, zeros is 2 and body is 3, so pad is 3 and three spaces come
// before 007.
bool putInteger(Output& out, const Spec& spec, unsigned long long magnitude, bool negative, unsigned int base,
                bool upper) {
  if (base == 10 && spec.width == 0 && spec.precision < 0) {
    return (!negative || out.put("-", 1)) && out.putDecimal(magnitude);
  }
  char digits[24];
  size_t count = base == 10 ? toDigits<10>(magnitude, false, digits + sizeof(digits))
                            : toDigits<16>(magnitude, upper, digits + sizeof(digits));
  if (count == 0 && spec.precision != 0) digits[sizeof(digits) - ++count] = '0';
  size_t zeros = spec.precision > 0 && static_cast<size_t>(spec.precision) > count ? spec.precision - count : 0;
  size_t body = (negative ? 1 : 0) + zeros + count;
  // The '0' flag counts only without '-' and without a precision. For %05d and -42, body is 3, so
  // two zeros go in after the sign: -0042.
  if (spec.zero && !spec.left && spec.precision < 0 && static_cast<size_t>(spec.width) > body) {
    zeros += spec.width - body;
    body = spec.width;
  }
  size_t pad = static_cast<size_t>(spec.width) > body ? spec.width - body : 0;
  return (spec.left || out.fill(' ', pad)) && (!negative || out.put("-", 1)) && out.fill('0', zeros) &&
         out.put(digits + sizeof(digits) - count, count) && (!spec.left || out.fill(' ', pad));
}

// Reads a decimal field of the format; false when it is too wide.
bool readNumber(const char*& p, int* value) {
  int n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p++ - '0');
    // Checked after each digit, so n is at most 4096 before a multiplication and cannot overflow
    // however long the number is. With no digits the value is 0, which makes %.d the same as %.0d.
    if (n > kMaxField) return false;
  }
  *value = n;
  return true;
}

// The format made here, or -1 when it is left to vsnprintf (ap is then
// partly read).
int formatHere(char* buf, size_t size, const char* format, va_list ap) {
  Output out(buf, size);
  const char* p = format;
  for (;;) {
    if (!out.copyText(p)) return -1;
    if (*p == '\0') return out.finish();
    const char* percent = p++;
    Spec spec;
    if (*p < 'A') {  // flags, a width or a precision; conversions and lengths are letters
      for (;; ++p) {
        if (*p == '-') {
          spec.left = true;
        } else if (*p == '0') {
          spec.zero = true;
        } else {
          break;
        }
      }
      if (!readNumber(p, &spec.width)) return -1;
      if (*p == '.') {
        ++p;
        if (!readNumber(p, &spec.precision)) return -1;
      }
    }
    char length = 0;  // 'H' for hh, 'L' for ll
    if (*p == 'h') {
      length = *++p == 'h' ? (++p, 'H') : 'h';
    } else if (*p == 'l') {
      length = *++p == 'l' ? (++p, 'L') : 'l';
    } else if (*p == 'z' || *p == 'j' || *p == 't') {
      length = *p++;
    }
    // A flag such as '+' or '#', a '*' width, or the terminator after a lone '%' arrives here as
    // the conversion, and the default case returns before p is read again.
    const char conversion = *p++;
    bool done;
    switch (conversion) {
      case 'd':
      case 'i': {
        long long v;
        switch (length) {
          // Small types arrive promoted to int, so the cast cuts them back: %hhd of 300 prints 44.
          case 'H': v = static_cast<signed char>(va_arg(ap, int)); break;
          case 'h': v = static_cast<short>(va_arg(ap, int)); break;
          case 'l': v = va_arg(ap, long); break;
          case 'L': v = va_arg(ap, long long); break;
          case 'z': v = va_arg(ap, ssize_t); break;
          case 'j': v = va_arg(ap, intmax_t); break;
          case 't': v = va_arg(ap, ptrdiff_t); break;
          default: v = va_arg(ap, int); break;
        }
        // Negating in unsigned arithmetic gives the right magnitude even for the smallest long
        // long, whose positive counterpart does not fit in v.
        unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
        done = putInteger(out, spec, magnitude, v < 0, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v;
        switch (length) {
          case 'H': v = static_cast<unsigned char>(va_arg(ap, unsigned int)); break;
          case 'h': v = static_cast<unsigned short>(va_arg(ap, unsigned int)); break;
          case 'l': v = va_arg(ap, unsigned long); break;
          case 'L': v = va_arg(ap, unsigned long long); break;
          case 'z': v = va_arg(ap, size_t); break;
          case 'j': v = va_arg(ap, uintmax_t); break;
          case 't': v = static_cast<unsigned long long>(va_arg(ap, ptrdiff_t)); break;
          default: v = va_arg(ap, unsigned int); break;
        }
        done = putInteger(out, spec, v, false, conversion == 'u' ? 10 : 16, conversion == 'X');
        break;
      }
      case 'c': {
        // The length l means a wide character, and C leaves '0' undefined with %c and %s, so
        // vsnprintf settles these cases.
        if (length != 0 || spec.zero) return -1;
        char c = static_cast<char>(va_arg(ap, int));
        done = putPadded(out, spec, &c, 1);
        break;
      }
      case 's': {
        if (length != 0 || spec.zero) return -1;
        const char* text = va_arg(ap, const char*);
        if (text == nullptr) return -1;  // "(null)", or nothing under a small precision
        // strnlen stops at the precision, so %.4s can be given four characters that have no
        // terminator.
        size_t len = spec.precision >= 0 ? strnlen(text, static_cast<size_t>(spec.precision)) : strlen(text);
        done = spec.width == 0 ? out.put(text, len) : putPadded(out, spec, text, len);
        break;
      }
      case '%':
        // Only a bare %% has p two characters past percent; a form like %5% is left to vsnprintf.
        if (p != percent + 2) return -1;
        done = out.put("%", 1);
        break;
      default:
        return -1;
    }
    // Out of room: vsnprintf then produces the cut text and the full length, which Output does not
    // count.
    if (!done) return -1;
  }
}

}  // namespace

int formatMessage(char* buf, size_t size, const char* format, va_list ap) {
  va_list again;
  // Taken before formatHere reads from ap, so that vsnprintf can start again at the first
  // argument.
  va_copy(again, ap);
  int n = size > 0 && buf != nullptr && format != nullptr ? formatHere(buf, size, format, ap) : -1;
  // Starts over at the beginning of buf, replacing whatever formatHere wrote before it gave up.
  if (n < 0) n = vsnprintf(buf, size, format, again);
  va_end(again);
  return n;
}

}  // namespace Vexa
