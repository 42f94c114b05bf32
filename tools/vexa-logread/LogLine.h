// The fields of one log line as the log manager formats it,
// "%c %12s %u %s [%s:%u]\n": the level letter, the time right-aligned in 12
// characters, the thread id, the text, and the source file and line. A
// line that does not have that form keeps the fields it has: the level,
// time and thread id when it begins with them, the source and line when it
// ends with them, and the text is whatever lies between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct LogLine {
  char level = 0;         // V, L, M, H or E; 0 when the line does not begin with level, time and id
  std::string_view time;  // without its padding; set with level
  uint32_t pid = 0;       // the id of the thread that logged; set with level
  std::string_view text;  // the message, without the newline
  bool hasSource = false;
  std::string_view source;  // the source file; set with hasSource
  uint32_t line = 0;        // the source line; set with hasSource
};

// Splits the len bytes at data into fields that point into them.
LogLine parseLogLine(const char* data, size_t len);
