// Splitting a log line into its fields.
#include "LogLine.h"

namespace {

constexpr std::string_view kLevels = "VLMHE";

// Reads the decimal number that is the whole of digits; false when it is
// empty, holds anything else or does not fit 32 bits.
bool readNumber(std::string_view digits, uint32_t& value) {
  if (digits.empty() || digits.size() > 10) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// "L TIME ID ": the level, the time after its padding and the thread id,
// each followed by one space. Takes them off the front of rest.
bool readHead(std::string_view& rest, LogLine& out) {
  if (rest.size() < 2 || rest[1] != ' ' || kLevels.find(rest[0]) == std::string_view::npos) return false;
  std::string_view s = rest.substr(2);
  const size_t timeStart = s.find_first_not_of(' ');
  if (timeStart == std::string_view::npos) return false;
  const size_t timeEnd = s.find(' ', timeStart);
  if (timeEnd == std::string_view::npos) return false;
  const size_t idEnd = s.find(' ', timeEnd + 1);
  uint32_t pid = 0;
  if (idEnd == std::string_view::npos || !readNumber(s.substr(timeEnd + 1, idEnd - timeEnd - 1), pid)) return false;
  out.level = rest[0];
  out.time = s.substr(timeStart, timeEnd - timeStart);
  out.pid = pid;
  rest = s.substr(idEnd + 1);
  return true;
}

// " [SOURCE:LINE]" at the end of rest. Takes it off the back.
bool readTail(std::string_view& rest, LogLine& out) {
  if (rest.empty() || rest.back() != ']') return false;
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint32_t line = 0;
  if (!readNumber(rest.substr(colon + 1, rest.size() - colon - 2), line)) return false;
  const size_t open = rest.rfind(" [", colon);
  if (open == std::string_view::npos) return false;
  out.hasSource = true;
  out.source = rest.substr(open + 2, colon - open - 2);
  out.line = line;
  rest = rest.substr(0, open);
  return true;
}

}  // namespace

LogLine parseLogLine(const char* data, size_t len) {
  LogLine out;
  std::string_view rest(data, len);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  readHead(rest, out);
  readTail(rest, out);
  out.text = rest;
  return out;
}
