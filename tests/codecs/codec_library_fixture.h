#pragma once
// Transcoder directories for the loader tests: <tmp>/lib holds symbolic
// links to Debian's codec libraries and to chosen stand-ins from
// tests/codecs/fakes, and TARVEX_TRANSCODER_PATH points at <tmp> while the
// libraries load.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codecs/codec_libraries.h"
#include "support/test_support.h"

namespace test {

inline const std::vector<std::string>& FfmpegSonames() {
  static const std::vector<std::string> names = {"libavfilter.so.8",  "libavformat.so.59", "libavcodec.so.59",
                                                 "libavutil.so.57",   "libswscale.so.6",   "libswresample.so.4"};
  return names;
}

inline std::string SystemLibrary(const std::string& soname) { return "/usr/lib/x86_64-linux-gnu/" + soname; }

// Where the stand-ins of tests/codecs/fakes are built: <build>/tests/codecs/fakes/<kind>.
inline std::string FakeLibraryDir(const std::string& kind) {
  return std::filesystem::path(TarvexBinary()).parent_path().string() + "/tests/codecs/fakes/" + kind;
}

class TranscoderDir {
 public:
  // The six FFmpeg libraries, x264 when asked, and each extra path under
  // its own file name.
  explicit TranscoderDir(bool with_x264, const std::vector<std::string>& extra = {}) {
    std::filesystem::create_directories(lib());
    for (const std::string& name : FfmpegSonames()) Link(SystemLibrary(name), name);
    if (with_x264) Link(SystemLibrary("libx264.so.164"), "libx264.so.164");
    for (const std::string& path : extra) Link(path, std::filesystem::path(path).filename().string());
  }
  std::string path() const { return dir_.path(); }
  std::string lib() const { return dir_.path() + "/lib"; }

  // InitTranscoding with TARVEX_TRANSCODER_PATH set here.
  bool Init() const {
    setenv("TARVEX_TRANSCODER_PATH", dir_.path().c_str(), 1);
    const bool result = InitTranscoding();
    unsetenv("TARVEX_TRANSCODER_PATH");
    return result;
  }

 private:
  void Link(const std::string& target, const std::string& name) const {
    std::error_code error;
    std::filesystem::create_symlink(target, lib() + "/" + name, error);
    EXPECT_FALSE(error) << target << ": " << error.message();
  }

  TempDir dir_;
};

// Whether the process maps a file whose name contains text.
inline bool ProcessMaps(const std::string& text) {
  return ReadFile("/proc/self/maps").find(text) != std::string::npos;
}

}  // namespace test
