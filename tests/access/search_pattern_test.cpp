// Patterns answered without the regex engine must give the engine's answer
// for every value, line breaks included (where "^" and "$" also hold).
#include "access/search_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SearchPattern, AgreesWithRegexSearch) {
  const char* patterns[] = {
      // plain words
      "bot", "live", "a b", "#x", "",
      // words joined by "|", empty choices included
      "bot|crawler", "spider|", "|x", "a||b",
      // anchored words
      "^cam", "cam$", "^cam$", "^", "$", "^$", "^live/", "^#",
      // expressions with a leading word (some of it optional)
      "crawler0/[0-9]+", "^cam.*1", "ab?c", "ab*", "ab+", "ab{2}c", "abc(d|e)", "^a*b", "cam\\d", "cam$|x",
      "x(?i)CAM", "(?i)cam", "[c]am", ".am", "\\^cam", "cam\\$", "c\\.m", "^^cam", "cam$$",
  };
  const char* values[] = {
      "", "cam", "cam1", "mycam", "camera", "xcam", "live", "mylive", "live/t", "bot", "robots", "crawler0/12",
      "crawler0/", "a b", "ab", "ac", "abc", "abbc", "abcd", "abce", "#x", "x", "CAM", "xCAM", "c.m", "^cam", "cam$",
      "a\nb", "x\ncam", "cam\nx", "x\rcam", "x\r\ncam", "cam\r\n", "cam\r", "x\fcam", "\n", "\r\n", "\ncam\n",
      "spider", "crawler", "aab", "b", "aaab",
  };
  for (const char* text : patterns) {
    const SearchPattern pattern(text);
    const boost::regex reference(text);
    for (const char* value : values) {
      EXPECT_EQ(pattern.Search(value), boost::regex_search(std::string(value), reference))
          << "'" << text << "' in '" << value << "'";
    }
  }
}

TEST(SearchPattern, BrokenExpressionThrows) {
  for (const char* text : {"(", "a)", "[a", "*a", "a{2,1}"}) {
    EXPECT_THROW(SearchPattern{text}, std::exception) << text;
  }
}

}  // namespace
