// Words put on a /bin/sh line reach the program as they were, whatever the
// shell would otherwise act on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

TEST(ShellWords, TheShellGivesBackEachWordAsItWas) {
  const std::vector<std::string> words = {"plain", "two words", "it's", "''", "$HOME", "a|b;c&d", "\"q\"", "\\", ""};
  const test::RunResult run = test::Run("/bin/sh", {"-c", "printf '<%s>\\n' " + test::ShellWords(words)});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::string expected;
  for (const std::string& word : words) expected += "<" + word + ">\n";
  EXPECT_EQ(run.output, expected);
}

}  // namespace
