// Choosing lines by level and pattern.
#include "LineFilter.h"

namespace {

// The position is the rank, V 0 up to E 4, which setLevel stores and matches compares, so the
// order matters.
constexpr std::string_view kLevels = "VLMHE";

}  // namespace

void LineFilter::RegexFree::operator()(regex_t* re) const {
  regfree(re);
  delete re;
}

bool LineFilter::setLevel(const std::string& letter) {
  const size_t index = letter.size() == 1 ? kLevels.find(letter[0]) : std::string_view::npos;
  if (index == std::string_view::npos) return false;
  mMinLevel = static_cast<int>(index);
  return true;
}

bool LineFilter::addPattern(const std::string& pattern, std::string& error) {
  // Held without RegexFree until regcomp succeeds, so a pattern that failed to compile is deleted
  // but not passed to regfree.
  auto re = std::make_unique<regex_t>();
  const int rc = regcomp(re.get(), pattern.c_str(), REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char text[256];
    regerror(rc, re.get(), text, sizeof(text));
    error = text;
    return false;
  }
  mPatterns.emplace_back(re.release());
  return true;
}

bool LineFilter::active() const { return mMinLevel >= 0 || !mPatterns.empty(); }

bool LineFilter::matches(const LogLine& line) const {
  // With minimum M (2), L (1) is rejected and H (3) goes on to the patterns. A line with level 0
  // skips this test; an unknown letter turns npos into -1 and is rejected.
  if (mMinLevel >= 0 && line.level != 0 && static_cast<int>(kLevels.find(line.level)) < mMinLevel) return false;
  for (const auto& re : mPatterns) {
    // The text is not terminated and may hold any byte: its bounds go in
    // the match array.
    regmatch_t bounds{0, static_cast<regoff_t>(line.text.size())};
    // Every pattern has to match, and an error from regexec counts as no match.
    if (regexec(re.get(), line.text.data(), 1, &bounds, REG_STARTEND) != 0) return false;
  }
  return true;
}
