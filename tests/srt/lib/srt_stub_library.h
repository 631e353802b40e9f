#pragma once
// Builds the stand-in libsrt (srt_stub.c) with the system C compiler into
// <dir>/lib/libsrt.so.1.5 and loads it through LoadSrtLibraries, as the
// server would find it under TARVEX_SRT_PATH.
#include <dlfcn.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "srt/lib/srt_library.h"
#include "support/test_support.h"

namespace test {

class SrtStubLibrary {
 public:
  // defines: "NO_GETVERSION" and the like.
  explicit SrtStubLibrary(const std::vector<std::string>& defines = {}) {
    std::vector<std::string> args = {"-shared", "-fPIC", "-O0", "-o", dir_.path() + "/lib/libsrt.so.1.5",
                                     std::string(TARVEX_SOURCE_DIR) + "/tests/srt/lib/srt_stub.c"};
    for (const std::string& define : defines) args.push_back("-D" + define);
    Run("/bin/mkdir", {"-p", dir_.path() + "/lib"});
    built_ = Run("/usr/bin/cc", args, std::chrono::seconds(60)).exit_code == 0;
  }
  bool built() const { return built_; }
  const std::string& path() const { return dir_.path(); }

  // Points TARVEX_SRT_PATH here and loads.
  bool Load() {
    ResetSrtLibraryForTesting();
    setenv("TARVEX_SRT_PATH", dir_.path().c_str(), 1);
    const bool loaded = LoadSrtLibraries();
    unsetenv("TARVEX_SRT_PATH");
    return loaded;
  }

  template <typename Function>
  Function* Get(const char* name) const {
    return reinterpret_cast<Function*>(dlsym(LibSrt::Instance().Handle(), name));
  }
  std::string Calls() const {
    auto calls = Get<const char*()>("stub_calls");
    return calls != nullptr ? std::string(calls()) : std::string();
  }
  void Clear() const {
    if (auto clear = Get<void()>("stub_clear")) clear();
  }

 private:
  TempDir dir_;
  bool built_ = false;
};

}  // namespace test
