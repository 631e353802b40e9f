#pragma once
// The NVIDIA stand-ins of tests/codecs/fakes in the test process itself.
// The server loads those libraries by bare name, which the dynamic loader
// resolves through LD_LIBRARY_PATH as read at process start: a test program
// that includes this header runs itself again, once, with the stand-ins'
// directory in front (TARVEX_NVIDIA_FAKES_TEST_SETUP() at file scope).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codec_library_fixture.h"

namespace test {

inline void ReexecWithNvidiaFakes() {
  const std::string dir = FakeLibraryDir("nvidia");
  const char* current = getenv("LD_LIBRARY_PATH");
  if (current != nullptr && std::string(current).rfind(dir, 0) == 0) return;
  const std::string value = current != nullptr && current[0] != '\0' ? dir + ":" + current : dir;
  setenv("LD_LIBRARY_PATH", value.c_str(), 1);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  for (size_t start = 0; start < line.size();) {
    const size_t end = line.find('\0', start);
    arguments.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  // Only reached when exec failed: the tests then fail on the flags.
}

// An exported helper of a loaded stand-in ("libcuda.so.1", ...); null when
// the library or the name is absent.
template <typename Function>
Function FakeSymbol(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  return reinterpret_cast<Function>(symbol);
}

inline int FakeLiveContexts() {
  const auto live = FakeSymbol<int (*)()>("libcuda.so.1", "tarvex_fake_cuda_live_contexts");
  return live != nullptr ? live() : -1;
}

inline void* FakeCurrentContext() {
  const auto current = FakeSymbol<void* (*)()>("libcuda.so.1", "tarvex_fake_cuda_current");
  return current != nullptr ? current() : nullptr;
}

inline int FakeLiveLocks() {
  const auto live = FakeSymbol<int (*)()>("libnvcuvid.so.1", "tarvex_fake_cuvid_live_locks");
  return live != nullptr ? live() : -1;
}

// Every scripting variable of the stand-ins, so that one case's script
// never leaks into the next.
inline void ClearNvidiaFakeScript() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("TARVEX_FAKE_", 0) == 0) names.push_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

}  // namespace test

#define TARVEX_NVIDIA_FAKES_TEST_SETUP() \
  static const bool tarvex_nvidia_fakes_loaded = (test::ReexecWithNvidiaFakes(), true)
