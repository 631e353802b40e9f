#include "platform/library_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/dynamic_loader.h"

using Platform::LinuxLibraryName;

#if defined(__SANITIZE_ADDRESS__)
// The system libraries this program loads and unloads (FFmpeg, GLib, SRT,
// ...) keep allocations of their own start-up that they never free; the
// leak check at exit would blame them on the test. The server's own leaks
// are checked by every other test.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

TEST(LibraryNames, EveryNameHasOneRow) {
  std::set<std::string_view> names;
  for (size_t i = 0; i < Platform::kLibraryNameCount; ++i) names.insert(Platform::kLibraryNames[i].dll_name);
  EXPECT_EQ(names.size(), Platform::kLibraryNameCount);
  EXPECT_EQ(LinuxLibraryName("avcodec-tarvex-58.dll"), "libavcodec.so.59");
  EXPECT_EQ(LinuxLibraryName("libx264-tarvex-163.dll"), "libx264.so.164");
  EXPECT_EQ(LinuxLibraryName("Processing.NDI.Lib.x64.dll"), "libndi.so.5");
  EXPECT_EQ(LinuxLibraryName("libz.so.1"), "libz.so.1");
  EXPECT_EQ(LinuxLibraryName("/opt/x/libfoo.so"), "/opt/x/libfoo.so");
}

TEST(LibraryNames, PackagedLibrariesLoadAndTheOthersFailCleanly) {
  // What Debian packages is installed with the build dependencies: every row
  // for it must name a library that really loads.
  const char* packaged[] = {"srt-tarvex.dll",         "avcodec-tarvex-58.dll", "avformat-tarvex-58.dll",
                            "avfilter-tarvex-7.dll",  "avutil-tarvex-56.dll",  "swscale-tarvex-5.dll",
                            "swresample-tarvex-3.dll", "libx264-tarvex-163.dll", "libmp3lame-tarvex.dll"};
  for (const char* name : packaged) {
    std::string error;
    void* handle = Platform::OpenLibrary(std::string(LinuxLibraryName(name)), &error);
    EXPECT_NE(handle, nullptr) << name << ": " << error;
    if (handle != nullptr) {
      EXPECT_TRUE(Platform::CloseLibrary(handle, &error)) << error;
    }
  }
  std::string error;
  EXPECT_EQ(Platform::OpenLibrary(std::string(LinuxLibraryName("quicksync-tarvex.dll")), &error), nullptr);
  EXPECT_NE(error.find("libquicksync-tarvex.so"), std::string::npos) << error;
}

TEST(DynamicLoader, SymbolsAndErrors) {
  std::string error;
  void* handle = Platform::OpenLibrary("libz.so.1", &error);
  ASSERT_NE(handle, nullptr) << error;
  EXPECT_NE(Platform::LookupSymbol(handle, "zlibVersion", &error), nullptr);
  EXPECT_EQ(Platform::LookupSymbol(handle, "no_such_symbol_here", &error), nullptr);
  EXPECT_NE(error.find("no_such_symbol_here"), std::string::npos) << error;
  EXPECT_TRUE(Platform::CloseLibrary(handle, &error));
}
