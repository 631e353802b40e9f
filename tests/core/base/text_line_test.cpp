#include "core/base/text_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(ReadTextLine, AcceptsLfAndCrlfAndALastLineWithoutEnd) {
  std::istringstream in("abc\r\n\ndef\r\r\nlast");
  std::vector<std::string> lines;
  std::string line;
  while (ReadTextLine(in, line)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "", "def", "last"}));
  std::istringstream empty("");
  EXPECT_FALSE(ReadTextLine(empty, line));
}

}  // namespace
