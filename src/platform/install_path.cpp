#include "platform/install_path.h"

#include <cstdlib>

namespace Platform {

std::string GetInstallPath(const std::string& component) {
  const char* variable = nullptr;
  if (component == "srt") {
    variable = "TARVEX_SRT_PATH";
  } else if (component == "transcoder") {
    variable = "TARVEX_TRANSCODER_PATH";
  } else {
    return std::string();
  }
  const char* value = std::getenv(variable);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace Platform
