// The unity build's scan (cmake/unity_skip_scan.py) on a small tree: sources
// whose file-local names would meet go to different units, and only those
// that can share no unit compile alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/test_support.h"

namespace {

// A scratch tree with the top folder and its folders a and b.
struct Tree {
  explicit Tree(const std::string& top) {
    for (const std::string& dir : {top, top + "/a", top + "/b"}) mkdir(root.File(dir).c_str(), 0755);
  }
  void Write(const std::string& name, const std::string& text) const { test::WriteFile(root.File(name), text); }
  test::TempDir root;
};

TEST(UnitySkipScanTest, SourcesWhoseLocalNamesMeetGoToDifferentUnits) {
  const Tree tree("src");
  const test::TempDir& root = tree.root;
  const auto write = [&](const std::string& name, const std::string& text) { tree.Write(name, text); };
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
  write("src/b/z.cpp", "int Widget::Other(int v) { return v; }\n");

  // Units of two files at the most; b/z.cpp is listed by hand.
  const test::RunResult run = test::Run("/usr/bin/python3", {std::string(TARVEX_SOURCE_DIR) + "/cmake/unity_skip_scan.py",
                                                             "--groups", root.path(), "2", "src/b/z.cpp"});
  ASSERT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output,
            "src/a/e1.cpp\tsrc_a_0\n"
            "src/a/e2.cpp\tsrc_a_1\n"
            "src/a/u.cpp\tsrc_a_0\n"
            "src/a/v.cpp\tsrc_a_1\n"
            "src/a/w.cpp\talone\n"
            "src/a/x.cpp\tsrc_a_2\n"
            "src/a/y.cpp\tsrc_a_3\n"
            "src/a/z.cpp\talone\n"
            "src/b/x.cpp\tsrc_b_0\n"
            "src/b/y.cpp\tsrc_b_0\n"
            "src/b/z.cpp\talone\n");
}

// The plan of the test programs: per folder and kind, batches of files that
// define no macro of one name (each file gets a namespace of its own in its
// unit, so other names may meet); a macro before an include makes a unit
// of its own, a process-wide effect a program of its own; a class two
// headers of one program define apart stops the configuration.
TEST(UnitySkipScanTest, TestFilesAreBatchedPerFolderAndKind) {
  const Tree tree("tests");
  const test::TempDir& root = tree.root;
  const auto write = [&](const std::string& name, const std::string& text) { tree.Write(name, text); };
  write("tests/a/p_test.cpp", "#include <string>\n#define LIMIT 1\nnamespace {\nint Helper() { return 1; }\n}  // namespace\n");
  write("tests/a/q_test.cpp", "#include \"helper.h\"\nnamespace {\nint Helper() { return 2; }\n}  // namespace\n");
  write("tests/a/helper.h", "#pragma once\n");
  write("tests/a/r_test.cpp", "#include <string>\n#define LIMIT 2\n");
  write("tests/a/s_test.cpp", "using namespace Library;\n");
  write("tests/a/t_tsan_test.cpp", "namespace {\nint Third() { return 4; }\n}  // namespace\n");
  write("tests/a/u_test.cpp", "void* operator new(std::size_t size) { return malloc(size); }\n");
  write("tests/a/v_test.cpp", "TARVEX_FAKES_TEST_SETUP()\n");
  write("tests/a/w_test.cpp", "#define CONFIGURE_HEADER 1\n#include <string>\n");
  write("tests/b/x_test.cpp", "namespace {\nint Helper() { return 1; }\n}  // namespace\n");
  const std::string scan = std::string(TARVEX_SOURCE_DIR) + "/cmake/unity_skip_scan.py";
  test::RunResult run = test::Run("/usr/bin/python3", {scan, "--tests", root.path()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output,
            "tests/a/p_test.cpp\ta_tests_0\n"
            "tests/a/q_test.cpp\ta_tests_0\n"
            "tests/a/r_test.cpp\talone\n"
            "tests/a/s_test.cpp\ta_tests_0\n"
            "tests/a/t_tsan_test.cpp\talone\n"
            "tests/a/u_test.cpp\tprogram\n"
            "tests/a/v_test.cpp\tprogram\n"
            "tests/a/w_test.cpp\talone\n"
            "tests/b/x_test.cpp\talone\n");

  // The unit: the files' headers first (a header beside a file by its
  // path), then each file in a namespace of its own, its macros undefined
  // behind it.
  const std::string p = root.File("tests/a/p_test.cpp");
  const std::string q = root.File("tests/a/q_test.cpp");
  run = test::Run("/usr/bin/python3", {scan, "--unity-source", root.File("unit.cpp"), p, q});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string unit = test::ReadFile(root.File("unit.cpp"));
  EXPECT_NE(unit.find("#include <string>\n#include \"" + root.File("tests/a/helper.h") + "\"\nnamespace tarvex_unity_0 {\n"
                      "#include \"" + p + "\"\n}  // namespace tarvex_unity_0\n#undef LIMIT\nnamespace tarvex_unity_1 {\n"
                      "#include \"" + q + "\"\n}"),
            std::string::npos)
      << unit;

  write("tests/a/one.h", "namespace test {\nclass Recorder {\n};\n}  // namespace test\n");
  write("tests/a/two.h", "namespace test {\nclass Recorder {\n  int n;\n};\n}  // namespace test\n");
  write("tests/a/p_test.cpp", "#include \"one.h\"\n");
  write("tests/a/q_test.cpp", "#include \"two.h\"\n");
  run = test::Run("/bin/sh", {"-c", "python3 '" + scan + "' --tests '" + root.path() + "' 2>&1"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("test::Recorder in tests/a/one.h, tests/a/two.h"), std::string::npos) << run.output;
}

}  // namespace
