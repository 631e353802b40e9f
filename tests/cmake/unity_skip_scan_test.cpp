// The unity build's scan (cmake/unity_skip_scan.py) on a small tree: every
// source whose file-local names would meet another's in one batch compiles
// alone, and only those.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/test_support.h"

namespace {

TEST(UnitySkipScanTest, SourcesWhoseLocalNamesMeetCompileAlone) {
  test::TempDir root;
  for (const char* dir : {"/src", "/src/a", "/src/b"}) ASSERT_EQ(mkdir((root.path() + dir).c_str(), 0755), 0);
  const auto write = [&](const std::string& name, const std::string& text) {
    test::WriteFile(root.File(name), text);
  };
  // Folder a, in path order: u brings a name in, x and y define it again
  // with other signatures (they would overload silently).
  write("src/a/u.cpp", "#include <string>\nusing Utils::Helper;\n");
  write("src/a/v.cpp", "namespace {\nint Only(int v) { return v; }\n}  // namespace\n");
  write("src/a/w.cpp", "#include <string>\nusing namespace Other;\n");
  write("src/a/x.cpp", "namespace {\n\nint Helper(int v) { return v; }\n\n}  // namespace\n");
  write("src/a/y.cpp", "static bool Helper(const char* text) { return text; }\n");
  // A macro that configures a header the batch may have included already.
  write("src/a/z.cpp", "#define XXH_INLINE_ALL\n#include <xxhash.h>\n");
  // Enum values and constants are names too.
  write("src/a/e1.cpp", "namespace {\nenum Mode : int { kModeA = 0, kModeB = 1 };\n}  // namespace\n");
  write("src/a/e2.cpp", "namespace {\nconstexpr int kModeB = 1;\n}  // namespace\n");
  // Another folder is another library: the same names do not meet.
  write("src/b/x.cpp", "namespace {\nint Helper(int v) { return v; }\nconstexpr int kModeB = 1;\n}  // namespace\n");
  // A member function at the first column is not file-local.
  write("src/b/y.cpp", "int Widget::Helper(int v) { return v; }\n");

  const test::RunResult run = test::Run(
      "/usr/bin/python3", {std::string(TARVEX_SOURCE_DIR) + "/cmake/unity_skip_scan.py", root.path()});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "src/a/e2.cpp\nsrc/a/w.cpp\nsrc/a/x.cpp\nsrc/a/y.cpp\nsrc/a/z.cpp\n");
}

}  // namespace
