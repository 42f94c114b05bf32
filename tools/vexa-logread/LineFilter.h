// Which lines the reader shows: --level keeps a level and those above it,
// each --grep a POSIX extended regular expression that the text must
// match. A line must pass all of them: every --grep narrows, as --level
// does (alternatives go in one pattern, "a|b"). A line whose level cannot
// be read is kept by --level, so that nothing is hidden for want of a
// letter.
#pragma once

#include <regex.h>

#include <memory>
#include <string>
#include <vector>

#include "LogLine.h"

class LineFilter {
 public:
  // Sets the lowest level shown from one of the letters V L M H E; false
  // for anything else.
  bool setLevel(const std::string& letter);
  // Adds a pattern; false with regcomp's reason in error when it does not
  // compile.
  bool addPattern(const std::string& pattern, std::string& error);
  // Whether any filter was set.
  bool active() const;
  // Whether line passes every filter.
  bool matches(const LogLine& line) const;

 private:
  struct RegexFree {
    void operator()(regex_t* re) const;
  };
  int mMinLevel = -1;  // index in "VLMHE", -1 for every level
  std::vector<std::unique_ptr<regex_t, RegexFree>> mPatterns;
};
