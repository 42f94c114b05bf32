// A small strict JSON reader for tests of JSON output, independent of the
// code that writes it: RFC 8259 text only (no trailing commas, no raw
// control characters, no invalid UTF-8, no lone surrogate escapes), one
// value with nothing but white space around it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace VexaTest {

struct JsonValue {
  enum Type { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } type = NUL;
  bool boolean = false;
  std::string text;  // STRING: the decoded text as UTF-8; NUMBER: the number as written
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;
  std::vector<std::string> order;  // the members' names as they came

  // The member name of an object; a NUL value when there is none.
  const JsonValue& operator[](const std::string& name) const;
};

// Parses text into value: false, with the reason and the offset in error,
// when text is not strict JSON.
bool parseStrictJson(const std::string& text, JsonValue& value, std::string& error);

}  // namespace VexaTest
