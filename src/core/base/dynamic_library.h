#pragma once
// The base of every run-time loaded library wrapper (codecs, SRT, NDI): one
// loaded module, symbols looked up by name. Load and lookup failures throw
// std::runtime_error; the wrappers' loading routines catch them.
#include <string>

class DynamicLibrary {
 public:
  // file_name is the library's Windows name ("avcodec-tarvex-58.dll"; the
  // platform table gives the shared object that stands for it) or a shared
  // object's own name. alternative_file_name is tried by itself when loading
  // file_name fails and it is not empty.
  explicit DynamicLibrary(std::string file_name, std::string alternative_file_name = std::string());
  virtual ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // With a directory: that directory only. Without: the program's directory,
  // then the system search. Throws "failed to load lib='<path>' e=<reason>".
  void Load(const std::string& directory);
  // Throws "GetProcAddress failed to get <symbol>" when missing, logged at
  // error level when required and at verbose level when not.
  void* GetSymbol(const char* symbol, bool required);
  template <typename Function>
  void GetSymbol(Function*& function, const char* symbol, bool required = true) {
    function = reinterpret_cast<Function*>(GetSymbol(symbol, required));
  }
  void Unload();

  bool IsLoaded() const { return handle_ != nullptr; }
  const std::string& FileName() const { return file_name_; }
  void* Handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  std::string file_name_;
  std::string alternative_file_name_;
};
