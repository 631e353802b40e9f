#include "platform/dynamic_loader.h"

#include <dlfcn.h>

namespace Platform {
namespace {

void TakeError(std::string* error) {
  // dlerror() is per thread in glibc, so the text belongs to this call.
  const char* text = dlerror();
  if (error != nullptr) *error = text != nullptr ? text : "unknown error";
}

}  // namespace

void* OpenLibrary(const std::string& path, std::string* error) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
