#include "core/base/dynamic_library.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "core/base/file_locations.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "platform/dynamic_loader.h"
#include "platform/library_names.h"

namespace {

// A bare name is looked for beside the program first, as the server's own
// copies of its libraries would be installed there, then by the system.
void* OpenByName(const std::string& name, std::string* error) {
  if (name.find('/') == std::string::npos) {
    std::string dir = GetExecutableDir();
    if (!dir.empty()) {
      std::string local = Utils::JoinPath(dir, name);
      if (access(local.c_str(), F_OK) == 0) return Platform::OpenLibrary(local, error);
    }
  }
  return Platform::OpenLibrary(name, error);
}

}  // namespace

DynamicLibrary::DynamicLibrary(std::string file_name, std::string alternative_file_name)
    : file_name_(std::move(file_name)), alternative_file_name_(std::move(alternative_file_name)) {}

DynamicLibrary::~DynamicLibrary() { Unload(); }

void DynamicLibrary::Load(const std::string& directory) {
  Unload();
  std::string name(Platform::LinuxLibraryName(file_name_));
  std::string path = name;
  if (!directory.empty()) {
    // A relative directory is taken from the current one, never searched.
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(directory, ignored);
    path = Utils::JoinPath(absolute.empty() ? directory : absolute.string(), name);
  }
  std::string error;
  void* handle = directory.empty() ? OpenByName(path, &error) : Platform::OpenLibrary(path, &error);
  if (handle == nullptr && !alternative_file_name_.empty()) {
    handle = OpenByName(std::string(Platform::LinuxLibraryName(alternative_file_name_)), &error);
    if (handle != nullptr) file_name_ = alternative_file_name_;
  }
  if (handle == nullptr) throw std::runtime_error("failed to load lib='" + path + "' e=" + error);
  handle_ = handle;
  LogDebug("loaded lib_name='%s' dl_=%p", path.c_str(), handle_);
}

void* DynamicLibrary::GetSymbol(const char* symbol, bool required) {
  std::string error;
  void* address = handle_ != nullptr ? Platform::LookupSymbol(handle_, symbol, &error) : nullptr;
  if (address != nullptr) return address;
  if (required) {
    LogError("GetProcAddress failed for dl_=%p symbol='%s' error=%d", handle_, symbol, errno);
  } else {
    LogVerbose("GetProcAddress failed for dl_=%p symbol='%s' error=%d", handle_, symbol, errno);
  }
  throw std::runtime_error(std::string("GetProcAddress failed to get ") + symbol);
}

void DynamicLibrary::Unload() {
  if (handle_ == nullptr) return;
  std::string error;
  if (!Platform::CloseLibrary(handle_, &error)) {
    LogError("FreeLibrary failed for lib='%s' dl_=%p errno=%d", file_name_.c_str(), handle_, errno);
  }
  handle_ = nullptr;
}
