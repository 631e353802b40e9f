#pragma once
// dlopen/dlsym/dlclose with the error text that dlerror() gives. The callers
// (DynamicLibrary) keep the module handle.
#include <string>

namespace Platform {

// RTLD_NOW | RTLD_LOCAL. A path with a "/" is opened as such; a bare name
// goes through the system search (LD_LIBRARY_PATH, ld.so.cache, /lib,
// /usr/lib). Null on failure, with the loader's message in error.
void* OpenLibrary(const std::string& path, std::string* error);
// Null when the symbol is missing, with the loader's message in error.
void* LookupSymbol(void* handle, const char* symbol, std::string* error);
bool CloseLibrary(void* handle, std::string* error);
// True in the AddressSanitizer build, where closed libraries stay mapped
// (the leak checker reads their globals): checks that a library left the
// process's maps only hold elsewhere.
bool ClosedLibrariesStayMapped();

}  // namespace Platform
