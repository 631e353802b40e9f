#include "core/base/dynamic_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "support/main_log.h"
#include "support/test_support.h"

namespace {

class DynamicLibraryTest : public ::testing::Test {
 protected:
  std::string Log() { return log_.Text(); }

  // Builds libfixture.so with one function in dir_.
  void BuildFixture() {
    test::WriteFile(dir_.File("fixture.c"), "int fixture_answer(void) { return 42; }\n");
    test::RunResult result =
        test::Run("/usr/bin/cc", {"-shared", "-fPIC", "-o", dir_.File("libfixture.so"), dir_.File("fixture.c")},
                  std::chrono::seconds(60));
    ASSERT_EQ(result.exit_code, 0);
  }

  std::string ThrownText(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(nothing thrown)";
  }

  test::MainLog log_;
  test::TempDir dir_;
};

}  // namespace

TEST_F(DynamicLibraryTest, LoadsFromItsDirectoryAndLooksSymbolsUp) {
  BuildFixture();
  DynamicLibrary library("libfixture.so");
  library.Load(dir_.path());
  ASSERT_TRUE(library.IsLoaded());
  int (*answer)(void) = nullptr;
  library.GetSymbol(answer, "fixture_answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_NE(Log().find("D: loaded lib_name='" + dir_.File("libfixture.so") + "' dl_="), std::string::npos);

  EXPECT_EQ(ThrownText([&] { library.GetSymbol("nope", true); }), "GetProcAddress failed to get nope");
  EXPECT_NE(Log().find("E: GetProcAddress failed for dl_="), std::string::npos);
  EXPECT_NE(Log().find("symbol='nope' error="), std::string::npos);
  EXPECT_EQ(ThrownText([&] { library.GetSymbol("optional_one", false); }),
            "GetProcAddress failed to get optional_one");
  EXPECT_NE(Log().find("V: GetProcAddress failed for dl_="), std::string::npos);
  EXPECT_NE(Log().find("symbol='optional_one'"), std::string::npos);

  library.Unload();
  EXPECT_FALSE(library.IsLoaded());
  library.Unload();  // silent
  EXPECT_EQ(Log().find("FreeLibrary failed"), std::string::npos);
}

TEST_F(DynamicLibraryTest, MissingFilesThrowWithTheLoaderText) {
  DynamicLibrary library("x.so");
  std::string text = ThrownText([&] { library.Load(dir_.path()); });
  std::string expected = "failed to load lib='" + dir_.File("x.so") + "' e=";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_NE(text.find("No such file"), std::string::npos) << text;
  EXPECT_FALSE(library.IsLoaded());

  // A relative directory is made absolute, not searched for.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  DynamicLibrary relative("y.so");
  text = ThrownText([&] { relative.Load("sub"); });
  EXPECT_EQ(text.rfind("failed to load lib='" + dir_.File("sub/y.so") + "' e=", 0), 0u) << text;

  // Libraries that this machine does not have fail the same way under their
  // Linux names.
  DynamicLibrary nvenc("nvEncodeAPI64.dll");
  text = ThrownText([&] { nvenc.Load(""); });
  EXPECT_EQ(text.rfind("failed to load lib='libnvidia-encode.so.1' e=", 0), 0u) << text;
}

TEST_F(DynamicLibraryTest, BareNamesUseTheSystemSearchAndTheAlternative) {
  DynamicLibrary zlib("libz.so.1");
  zlib.Load("");
  const char* (*version)(void) = nullptr;
  zlib.GetSymbol(version, "zlibVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");

  DynamicLibrary fallback("missing-tarvex.dll", "libz.so.1");
  fallback.Load(dir_.path());
  EXPECT_TRUE(fallback.IsLoaded());
  EXPECT_EQ(fallback.FileName(), "libz.so.1");

  // A Windows name from the table loads its Debian library.
  DynamicLibrary avutil("avutil-tarvex-56.dll");
  avutil.Load("");
  unsigned (*avutil_version)(void) = nullptr;
  avutil.GetSymbol(avutil_version, "avutil_version");
  EXPECT_EQ(avutil_version() >> 16, 57u);
}
