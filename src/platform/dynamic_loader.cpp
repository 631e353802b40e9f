#include "platform/dynamic_loader.h"

#include <dlfcn.h>

// Under AddressSanitizer a closed library stays mapped: its globals are
// where the leak checker finds what the library allocated, and its frames
// stay readable in reports. Behaviour is otherwise the same.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_KEEP_CLOSED_LIBRARIES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(TARVEX_KEEP_CLOSED_LIBRARIES)
#define TARVEX_KEEP_CLOSED_LIBRARIES 1
#endif

namespace Platform {
namespace {

#ifdef TARVEX_KEEP_CLOSED_LIBRARIES
constexpr int kExtraOpenFlags = RTLD_NODELETE;
#else
constexpr int kExtraOpenFlags = 0;
#endif

void TakeError(std::string* error) {
  // dlerror() is per thread in glibc, so the text belongs to this call.
  const char* text = dlerror();
  if (error != nullptr) *error = text != nullptr ? text : "unknown error";
}

}  // namespace

bool ClosedLibrariesStayMapped() { return kExtraOpenFlags != 0; }

void* OpenLibrary(const std::string& path, std::string* error) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | kExtraOpenFlags);
  if (handle == nullptr) TakeError(error);
  return handle;
}

void* LookupSymbol(void* handle, const char* symbol, std::string* error) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) TakeError(error);
  return address;
}

bool CloseLibrary(void* handle, std::string* error) {
  dlerror();
  if (dlclose(handle) == 0) return true;
  TakeError(error);
  return false;
}

}  // namespace Platform
