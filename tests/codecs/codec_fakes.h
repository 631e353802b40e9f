#pragma once
// The fdk-aac, SVT-HEVC and QuickSync stand-ins of tests/codecs/fakes in
// the test process: one transcoder directory with Debian's FFmpeg and x264
// and the stand-ins, loaded once per process, and the stand-ins' exported
// call records.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "codec_library_fixture.h"
#include "codecs/codec_libraries.h"

namespace test {

inline void LoadCodecFakes() {
  static const bool loaded = [] {
    // Kept for the whole process (libraries load from it on first use),
    // removed at its exit.
    static TranscoderDir dir(true, {FakeLibraryDir("fdk") + "/libfdk-aac.so.2",
                                    FakeLibraryDir("svthevc") + "/libSvtHevcEnc.so.1",
                                    FakeLibraryDir("quicksync") + "/libquicksync-tarvex.so"});
    ResetTranscodingLibrariesForTesting();
    return dir.Init();
  }();
  ASSERT_TRUE(loaded);
}

// An exported helper of a loaded stand-in, by its SONAME; null when absent.
template <typename Function>
Function FakeCodecSymbol(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  return reinterpret_cast<Function>(symbol);
}

inline std::string FdkCalls() {
  const auto calls = FakeCodecSymbol<const char* (*)()>("libfdk-aac.so.2", "tarvex_fake_fdk_calls");
  return calls != nullptr ? calls() : std::string("<no stand-in>");
}
inline void ResetFdkCalls() {
  const auto reset = FakeCodecSymbol<void (*)()>("libfdk-aac.so.2", "tarvex_fake_fdk_reset");
  if (reset != nullptr) reset();
}
inline int FdkLiveHandles() {
  const auto live = FakeCodecSymbol<int (*)()>("libfdk-aac.so.2", "tarvex_fake_fdk_live_handles");
  return live != nullptr ? live() : -1;
}

// Sets environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

}  // namespace test

namespace test {

inline std::string SvtCalls() {
  const auto calls = FakeCodecSymbol<const char* (*)()>("libSvtHevcEnc.so.1", "tarvex_fake_svt_calls");
  return calls != nullptr ? calls() : std::string("<no stand-in>");
}
inline void ResetSvtCalls() {
  const auto reset = FakeCodecSymbol<void (*)()>("libSvtHevcEnc.so.1", "tarvex_fake_svt_reset");
  if (reset != nullptr) reset();
}
inline int SvtLiveHandles() {
  const auto live = FakeCodecSymbol<int (*)()>("libSvtHevcEnc.so.1", "tarvex_fake_svt_live_handles");
  return live != nullptr ? live() : -1;
}
inline int SvtHeldBuffers() {
  const auto held = FakeCodecSymbol<int (*)()>("libSvtHevcEnc.so.1", "tarvex_fake_svt_held_buffers");
  return held != nullptr ? held() : -1;
}

}  // namespace test

namespace test {

inline std::string QsvCalls() {
  const auto calls = FakeCodecSymbol<const char* (*)()>("libquicksync-tarvex.so", "tarvex_fake_qsv_calls");
  return calls != nullptr ? calls() : std::string("<no stand-in>");
}
inline void ResetQsvCalls() {
  const auto reset = FakeCodecSymbol<void (*)()>("libquicksync-tarvex.so", "tarvex_fake_qsv_reset");
  if (reset != nullptr) reset();
}
inline int QsvLiveSessions() {
  const auto live = FakeCodecSymbol<int (*)()>("libquicksync-tarvex.so", "tarvex_fake_qsv_live_sessions");
  return live != nullptr ? live() : -1;
}

}  // namespace test
