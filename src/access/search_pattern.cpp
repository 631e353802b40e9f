#include "access/search_pattern.h"

#include <string_view>

namespace {

constexpr char kMetacharacters[] = "\\^$.|?*+()[]{}";
// The characters after which "^" and before which "$" also match.
constexpr char kLineBreaks[] = "\n\r\f";

bool IsQuantifier(char c) { return c == '?' || c == '*' || c == '+' || c == '{'; }

// Text every match of pattern contains: its leading run of plain
// characters (after a "^"), less a last character that a quantifier may
// repeat zero times. Empty when there is an alternation anywhere, since
// then the run is one choice among others.
std::string RequiredWord(const std::string& pattern) {
  if (pattern.find('|') != std::string::npos) return std::string();
  size_t begin = !pattern.empty() && pattern[0] == '^' ? 1 : 0;
  size_t end = pattern.find_first_of(kMetacharacters, begin);
  if (end == std::string::npos) end = pattern.size();
  if (end < pattern.size() && IsQuantifier(pattern[end]) && end > begin) --end;
  return pattern.substr(begin, end - begin);
}

bool HasLineBreak(const std::string& value) { return value.find_first_of(kLineBreaks) != std::string::npos; }

bool StartsWith(std::string_view value, std::string_view word) { return value.substr(0, word.size()) == word; }

bool EndsWith(std::string_view value, std::string_view word) {
  return value.size() >= word.size() && value.substr(value.size() - word.size()) == word;
}

}  // namespace

bool IsLiteralPattern(const std::string& text) { return text.find_first_of(kMetacharacters) == std::string::npos; }

SearchPattern::SearchPattern(const std::string& text) : text_(text), regex_(text) {
  // Compiled whatever the shape: a bad expression throws here, and the
  // usage counts of the limits take the expression itself.
  if (IsLiteralPattern(text_)) {
    shape_ = Shape::kWord;
    word_ = text_;
    return;
  }
  const std::string_view body = text_;
  if (text_.find_first_of("\\^$.?*+()[]{}") == std::string::npos) {
    // Only "|" among the metacharacters: any word found is a match (an
    // empty one matches everywhere).
    shape_ = Shape::kWords;
    size_t at = 0;
    while (true) {
      const size_t bar = text_.find('|', at);
      words_.emplace_back(body.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    return;
  }
  const bool starts = text_.front() == '^';
  const bool ends = text_.back() == '$';
  const std::string_view inner = body.substr(starts ? 1 : 0, body.size() - (starts ? 1 : 0) - (ends ? 1 : 0));
  if ((starts || ends) && inner.find_first_of(kMetacharacters) == std::string::npos) {
    shape_ = starts && ends ? Shape::kWhole : starts ? Shape::kStart : Shape::kEnd;
    word_ = std::string(inner);
    return;
  }
  shape_ = Shape::kExpression;
  word_ = RequiredWord(text_);
}

bool SearchPattern::Search(const std::string& value) const {
  switch (shape_) {
    case Shape::kWord:
      return value.find(word_) != std::string::npos;
    case Shape::kWords:
      for (const std::string& word : words_) {
        if (value.find(word) != std::string::npos) return true;
      }
      return false;
    case Shape::kStart:
    case Shape::kEnd:
    case Shape::kWhole:
      // Without a line break "^" holds only at the start of the value and
      // "$" only at its end.
      if (HasLineBreak(value)) return EngineSearch(value);
      if (shape_ == Shape::kStart) return StartsWith(value, word_);
      if (shape_ == Shape::kEnd) return EndsWith(value, word_);
      return value == word_;
    case Shape::kExpression:
      if (!word_.empty() && value.find(word_) == std::string::npos) return false;
      return EngineSearch(value);
  }
  return EngineSearch(value);
}

bool SearchPattern::EngineSearch(const std::string& value) const {
  // Reused by every search of the thread: sized once, not per call. The
  // iterators it keeps into earlier values are never read.
  thread_local boost::match_results<std::string::const_iterator> results;
  return boost::regex_search(value.begin(), value.end(), results, regex_,
                             boost::match_default | boost::match_any);
}
