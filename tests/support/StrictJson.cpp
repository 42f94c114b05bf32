/*
 * Parses a JSON text by recursive descent into a JsonValue tree and rejects input outside the
 * strict grammar. One cursor, mPos, moves through the text; each parse method starts at its first
 * character and leaves the cursor just past what it accepted. Failures travel up as false, while
 * the first reason recorded is kept and reported with the offset where parsing stopped. Strings
 * come out decoded to UTF-8, and numbers stay as source text.
 */
#include "StrictJson.h"

#include <cstdint>

namespace VexaTest {

namespace {

class Parser {
 public:
  explicit Parser(const std::string& text) : mText(text) {}

  bool parseDocument(JsonValue& value, std::string& error) {
    skipSpace();
    bool ok = parseValue(value, 0) && (skipSpace(), mPos == mText.size());
    // An empty mError here means the value itself parsed and something other than white space
    // follows it.
    if (!ok) error = (mError.empty() ? "trailing text" : mError) + " at offset " + std::to_string(mPos);
    return ok;
  }

 private:
  // Bounds the recursion. The document's value has depth 0, so a value at depth 64 still parses
  // and one at depth 65 fails.
  static constexpr int kMaxDepth = 64;

  bool fail(const char* why) {
    // Keeps the innermost reason: callers may call fail again while unwinding without replacing
    // it.
    if (mError.empty()) mError = why;
    return false;
  }
  // The cast keeps bytes from 0x80 up positive, so that none is mistaken for the -1 that marks the
  // end.
  int peek() const { return mPos < mText.size() ? static_cast<unsigned char>(mText[mPos]) : -1; }
  void skipSpace() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++mPos;
  }
  bool literal(const char* word) {
    for (const char* p = word; *p != '\0'; ++p, ++mPos) {
      if (peek() != *p) return fail("bad literal");
    }
    return true;
  }

  bool parseValue(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return fail("too deep");
    switch (peek()) {
      case '{':
        return parseObject(v, depth);
      case '[':
        return parseArray(v, depth);
      case '"':
        v.type = JsonValue::STRING;
        return parseString(v.text);
      case 't':
        v.type = JsonValue::BOOL;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.type = JsonValue::BOOL;
        return literal("false");
      case 'n':
        v.type = JsonValue::NUL;
        return literal("null");
      default:
        // Whatever starts no other value lands here, including the end of the text, and
        // parseNumber reports it as "bad value".
        v.type = JsonValue::NUMBER;
        return parseNumber(v.text);
    }
  }

  bool parseObject(JsonValue& v, int depth) {
    v.type = JsonValue::OBJECT;
    ++mPos;
    skipSpace();
    if (peek() == '}') return ++mPos, true;
    for (;;) {
      std::string name;
      skipSpace();
      // Also rejects a trailing comma: after {"a":1, the closing brace is not a quote.
      if (peek() != '"' || !parseString(name)) return fail("bad member name");
      if (v.members.count(name) != 0) return fail("duplicate member");
      skipSpace();
      if (peek() != ':') return fail("missing colon");
      ++mPos;
      skipSpace();
      if (!parseValue(v.members[name], depth + 1)) return false;
      // Recorded after the value has parsed, so order lists members in source order and leaves out
      // one whose value failed.
      v.order.push_back(name);
      skipSpace();
      if (peek() == '}') return ++mPos, true;
      if (peek() != ',') return fail("missing comma in object");
      ++mPos;
    }
  }

  bool parseArray(JsonValue& v, int depth) {
    v.type = JsonValue::ARRAY;
    ++mPos;
    skipSpace();
    if (peek() == ']') return ++mPos, true;
    for (;;) {
      skipSpace();
      v.items.emplace_back();
      // In [1,] the value after the comma would start at the bracket, so the trailing comma fails
      // here as "bad value".
      if (!parseValue(v.items.back(), depth + 1)) return false;
      skipSpace();
      if (peek() == ']') return ++mPos, true;
      if (peek() != ',') return fail("missing comma in array");
      ++mPos;
    }
  }

  bool digits() {
    size_t start = mPos;
    while (peek() >= '0' && peek() <= '9') ++mPos;
    return mPos > start;
  }

  bool parseNumber(std::string& out) {
    size_t start = mPos;
    if (peek() == '-') ++mPos;
    // A leading zero stands alone: in 01 the number ends after the 0, and the 1 is then rejected
    // by the caller.
    if (peek() == '0') {
      ++mPos;
    } else if (!digits()) {
      return fail("bad value");
    }
    if (peek() == '.') {
      ++mPos;
      if (!digits()) return fail("bad fraction");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++mPos;
      if (peek() == '+' || peek() == '-') ++mPos;
      if (!digits()) return fail("bad exponent");
    }
    // Keeping the text avoids rounding and range limits: 1.50 stays "1.50".
    out = mText.substr(start, mPos - start);
    return true;
  }

  // Writes the shortest encoding of cp. For example 0x20ac takes the three-byte branch and becomes
  // e2 82 ac.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  bool hex4(uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i, ++mPos) {
      int c = peek();
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return fail("bad \\u escape");
      // Four digits build the value from the left: 00e9 gives 14 * 16 + 9 = 233.
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  // One raw UTF-8 character of a string, decoded by its bit pattern.
  bool rawCharacter(std::string& out) {
    const int b = peek();
    int more = b < 0x80 ? 0 : (b & 0xe0) == 0xc0 ? 1 : (b & 0xf0) == 0xe0 ? 2 : (b & 0xf8) == 0xf0 ? 3 : -1;
    if (more < 0) return fail("invalid UTF-8 lead byte");
    // The mask drops the length bits of the lead byte: 0x1f, 0x0f or 0x07 remain for one, two or
    // three continuation bytes.
    uint32_t cp = more == 0 ? static_cast<uint32_t>(b) : static_cast<uint32_t>(b) & (0x3fu >> more);
    ++mPos;
    for (int i = 0; i < more; ++i, ++mPos) {
      if ((peek() & 0xc0) != 0x80 || peek() < 0) return fail("invalid UTF-8 continuation");
      cp = (cp << 6) | (static_cast<uint32_t>(peek()) & 0x3f);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // The minimum rejects overlong forms: c0 80 decodes to 0, below the 0x80 that two bytes
    // require. Surrogates and values above 0x10ffff are refused too.
    if (cp < kMin[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return fail("invalid UTF-8 value");
    appendUtf8(out, cp);
    return true;
  }

  bool parseString(std::string& out) {
    ++mPos;  // the opening quote
    for (;;) {
      const int c = peek();
      if (c < 0) return fail("unterminated string");
      if (c == '"') return ++mPos, true;
      if (c < 0x20) return fail("raw control character in string");
      if (c != '\\') {
        if (!rawCharacter(out)) return false;
        continue;
      }
      ++mPos;
      // A backslash at the end of the text makes e -1, which falls to the default case.
      const int e = peek();
      ++mPos;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return fail("lone low surrogate");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t low;
            if (peek() != '\\' || (++mPos, peek() != 'u') || (++mPos, !hex4(low)) || low < 0xdc00 || low > 0xdfff) {
              return fail("lone high surrogate");
            }
            // Each half supplies ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  // A reference, so the text must outlive the parser; parseStrictJson uses both within one
  // expression.
  const std::string& mText;
  size_t mPos = 0;
  std::string mError;
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& name) const {
  // A missing name yields this shared empty value instead of inserting one, so lookups can be
  // chained through absent members.
  static const JsonValue kNone;
  auto it = members.find(name);
  return it == members.end() ? kNone : it->second;
}

bool parseStrictJson(const std::string& text, JsonValue& value, std::string& error) {
  // Clears results of an earlier parse, which would otherwise show up as duplicate members. After
  // a failure value may hold the part parsed so far.
  value = JsonValue();
  return Parser(text).parseDocument(value, error);
}

}  // namespace VexaTest
