#include "core/base/system_info.h"

#include <netdb.h>

#include <cstring>

namespace Utils {

namespace {

// strerror_r comes in two shapes; both end up as the text here.
[[maybe_unused]] const char* ErrorTextOf(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* ErrorTextOf(const char* result, const char*) { return result; }

}  // namespace

std::string GetSystemErrorText(int code) {
  if (code < 0) return gai_strerror(code);
  char buffer[256] = {};
  return ErrorTextOf(strerror_r(code, buffer, sizeof(buffer)), buffer);
}

}  // namespace Utils
