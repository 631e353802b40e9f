// The normal build on a machine that carries none or only part of the test
// packages (packaging/configure-check.sh hides the others from CMake and
// pkg-config, the machine itself unchanged): the configure passes with the
// tests off and names what they lack. Where the tests are on, what "make
// build" builds (tarvex_programs) still takes nothing of the test tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Machine {
  const char* name;
  std::vector<std::string> kept;  // test packages the machine carries
  const char* missing;            // what the configure says the tests lack
};

const Machine kMachines[] = {
    {"none of the test packages", {},
     "GoogleTest (libgtest-dev), GoogleMock (libgmock-dev), Google Benchmark (libbenchmark-dev), libnghttp2 "
     "(libnghttp2-dev)"},
    // What the build machines carry: the HPACK bench's reference is not there.
    {"googletest and benchmark", {"googletest", "libgtest-dev", "libbenchmark-dev"},
     "GoogleMock (libgmock-dev), libnghttp2 (libnghttp2-dev)"},
    {"all but libnghttp2", {"googletest", "libgtest-dev", "libgmock-dev", "libbenchmark-dev"},
     "libnghttp2 (libnghttp2-dev)"},
};

TEST(NormalConfigure, PassesWithTheTestPackagesMissingOrHalfThere) {
  if (getuid() != 0) GTEST_SKIP() << "hiding packages needs root (a mount namespace)";
  for (const Machine& machine : kMachines) {
    SCOPED_TRACE(machine.name);
    test::TempDir dir;
    std::string command = std::string(TARVEX_SOURCE_DIR) + "/packaging/configure-check.sh";
    for (const std::string& name : machine.kept) command += " --keep " + name;
    command += " " + dir.File("build") + " 2>&1";
    const test::RunResult run = test::Run("/bin/sh", {"-c", command}, 300s);
    ASSERT_NE(run.exit_code, 77) << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find(std::string("-- tests: off (not installed: ") + machine.missing + ";"), std::string::npos)
        << run.output;
    EXPECT_TRUE(fs::exists(dir.File("build/build.ninja")));
  }
}

TEST(NormalConfigure, ServerTargetTakesNothingOfTheTestTree) {
  const std::string build = fs::path(test::TarvexBinary()).parent_path().string();
  const test::RunResult inputs = test::Run("/usr/bin/ninja", {"-C", build, "-t", "inputs", "tarvex_programs"}, 120s);
  ASSERT_EQ(inputs.exit_code, 0) << inputs.output;
  // Relative to the checkout or the build tree, else a system file.
  const auto relative = [](const std::string& path, const std::string& top) {
    return path.rfind(top + "/", 0) == 0 ? path.substr(top.size() + 1) : std::string();
  };
  std::istringstream lines(inputs.output);
  size_t count = 0;
  bool server = false;
  for (std::string line; std::getline(lines, line);) {
    ++count;
    std::string rel = relative(line, build);
    if (rel.empty()) rel = relative(line, fs::weakly_canonical(TARVEX_SOURCE_DIR).string());
    if (rel == "programs/tarvex/main.cpp") server = true;
    if (!rel.empty()) {
      for (const char* test_tree : {"tests/", "bench/", "fuzz/"}) EXPECT_NE(rel.rfind(test_tree, 0), 0u) << line;
    } else {
      for (const char* test_library : {"libgtest", "libgmock", "libbenchmark"}) {
        EXPECT_EQ(line.find(test_library), std::string::npos) << line;
      }
    }
  }
  EXPECT_TRUE(server) << inputs.output.substr(0, 2000);
  EXPECT_GT(count, 100u);
}

}  // namespace
