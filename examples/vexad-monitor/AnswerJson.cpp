/*
 * Turns plain-text answers into JSON by reading them back word by word. The first word of the
 * request picks the form, and the listings share one loop that hands each line, split at white
 * space, to the parser for its kind. A parser checks the whole shape of a line before it writes
 * any output; on a mismatch the caller keeps the line as text, so unfamiliar wording is not lost.
 * Strings taken from an answer enter the JSON through jsonString, and numbers are printed again in
 * decimal.
 */
#include "AnswerJson.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include <vexa/Escape.h>

namespace Monitor {

namespace {

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A whole unsigned number in base (0: as written, 0x for hex) into *out.
bool number(const std::string& text, unsigned long long* out) {
  // strtoull would take a sign and wrap "-1" to a huge value, and empty text would pass the end
  // test below as 0.
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  *out = std::strtoull(text.c_str(), &end, 0);
  // Leftover characters refuse the word: "12ab" stops at the 'a'.
  return *end == '\0';
}

// The key is written unescaped, so it must need no JSON escaping.
std::string numberField(const char* key, unsigned long long value) {
  return "\"" + std::string(key) + "\":" + std::to_string(value);
}

std::string stringField(const char* key, const std::string& value) {
  return "\"" + std::string(key) + "\":" + jsonString(value);
}

// "3599s" as a number of seconds, "forever" as that string.
std::string lifetimeField(const char* key, const std::string& value) {
  unsigned long long n;
  // *n is set only when the digits before the "s" parse; "forever" and a lone "s" fall through to
  // the string form.
  if (value.size() > 1 && value.back() == 's' && number(value.substr(0, value.size() - 1), &n)) {
    return numberField(key, n);
  }
  return stringField(key, value);
}

// "INDEX NAME up running flags 0xF"
bool linkObject(const std::vector<std::string>& w, std::string* out) {
  unsigned long long index, flags;
  // The state is one or two words, so "flags" and its value are found from the end. "1 lo up
  // running flags 0x10049" has six words and gives flags 65609.
  if (w.size() < 5 || w.size() > 6 || !number(w[0], &index) || w[w.size() - 2] != "flags" ||
      !number(w.back(), &flags)) {
    return false;
  }
  std::string state = w[2] + (w.size() == 6 ? " " + w[3] : "");
  *out = "{" + numberField("index", index) + "," + stringField("name", w[1]) + "," + stringField("state", state) +
         "," + numberField("flags", flags) + "}";
  return true;
}

// "INDEX NAME inet ADDR/PREFIX [preferred L valid L]"
bool addrObject(const std::vector<std::string>& w, std::string* out) {
  unsigned long long index, prefix;
  size_t slash = w.size() >= 4 ? w[3].rfind('/') : std::string::npos;
  if ((w.size() != 4 && w.size() != 8) || !number(w[0], &index) || slash == std::string::npos ||
      !number(w[3].substr(slash + 1), &prefix) || (w.size() == 8 && (w[4] != "preferred" || w[6] != "valid"))) {
    return false;
  }
  *out = "{" + numberField("index", index) + "," + stringField("name", w[1]) + "," + stringField("family", w[2]) +
         "," + stringField("address", w[3].substr(0, slash)) + "," + numberField("prefix", prefix);
  if (w.size() == 8) *out += "," + lifetimeField("preferred", w[5]) + "," + lifetimeField("valid", w[7]);
  *out += "}";
  return true;
}

// "inet priority P table T fwmark 0xM/0xK"
bool ruleObject(const std::vector<std::string>& w, std::string* out) {
  unsigned long long priority, table, mark, mask;
  // A wrong word count also becomes npos, which the first test below catches before any word is
  // indexed.
  size_t slash = w.size() == 7 ? w[6].find('/') : std::string::npos;
  if (slash == std::string::npos || w[1] != "priority" || w[3] != "table" || w[5] != "fwmark" ||
      !number(w[2], &priority) || !number(w[4], &table) || !number(w[6].substr(0, slash), &mark) ||
      !number(w[6].substr(slash + 1), &mask)) {
    return false;
  }
  *out = "{" + stringField("family", w[0]) + "," + numberField("priority", priority) + "," +
         numberField("table", table) + "," + numberField("fwmark", mark) + "," + numberField("mask", mask) + "}";
  return true;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Empty text gives "[]".
std::string listing(const std::string& text, bool (*object)(const std::vector<std::string>&, std::string*)) {
  std::string out = "[";
  for (const std::string& line : lines(text)) {
    std::string item;
    if (!object(words(line), &item)) item = "{" + stringField("line", line) + "}";
    // Beyond the opening bracket, out has grown only if an item came before, so the first item
    // gets no comma.
    out += (out.size() > 1 ? "," : "") + item;
  }
  return out + "]";
}

// "name value" lines, the uptime with its "s".
std::string stats(const std::string& text) {
  std::string out = "{";
  for (const std::string& line : lines(text)) {
    std::vector<std::string> w = words(line);
    unsigned long long n;
    std::string field;
    // Uptime is tested first because its trailing "s" would fail the plain number test.
    if (w.size() == 2 && w[0] == "uptime") {
      field = lifetimeField("uptime", w[1]);
    } else if (w.size() == 2 && number(w[1], &n)) {
      field = jsonString(w[0]) + ":" + std::to_string(n);
    } else {
      field = stringField("line", line);
    }
    out += (out.size() > 1 ? "," : "") + field;
  }
  return out + "}";
}

}  // namespace

std::string jsonString(const std::string& text) {
  // Text the daemon has escaped already is taken as it is; anything else
  // through the escaping, so that every byte makes valid JSON.
  std::string doubled;
  // This is what escaping yields when it only has backslashes to double. If safe equals it, the
  // text had nothing else to escape and is used unchanged, so an existing \x0a is not escaped a
  // second time.
  for (char c : text) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  std::string safe = Vexa::escapeText(text);
  const std::string& src = safe == doubled ? text : safe;
  std::string out = "\"";
  for (char c : src) {
    // JSON's own escaping comes on top: \x0a is written as \\x0a, and a parser reads back \x0a.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string answerJson(const std::string& request, const std::string& text) {
  std::vector<std::string> w = words(request);
  const std::string verb = w.empty() ? "" : w[0];
  std::string out;
  unsigned long long n;
  if (verb == "links") {
    out = listing(text, linkObject);
  } else if (verb == "addrs") {
    out = listing(text, addrObject);
  } else if (verb == "rules") {
    out = listing(text, ruleObject);
  } else if (verb == "stats") {
    out = stats(text);
  } else if (verb == "count" && lines(text).size() == 1 && number(lines(text)[0], &n)) {
    out = "{" + numberField("count", n) + "}";
  } else {
    out = "{" + stringField("text", text) + "}";
  }
  return out + "\n";
}

}  // namespace Monitor
