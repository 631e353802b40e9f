#pragma once
// The server names every run-time loaded library by its Windows file name
// ("avcodec-tarvex-58.dll"); this table says which shared object stands for
// it here.
#include <cstddef>
#include <string_view>

namespace Platform {

struct LibraryNameRow {
  std::string_view dll_name;
  std::string_view linux_name;
};

extern const LibraryNameRow kLibraryNames[];
extern const size_t kLibraryNameCount;

// The shared object for a library name of the table; any other name (a path,
// an .so) comes back unchanged.
std::string_view LinuxLibraryName(std::string_view dll_name);

}  // namespace Platform
