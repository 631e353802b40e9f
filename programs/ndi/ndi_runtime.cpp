#include "programs/ndi/ndi_runtime.h"

#include <cstdlib>
#include <exception>

#include "codecs/codec_libraries.h"
#include "core/base/dynamic_library.h"
#include "core/base/logger.h"

namespace {

class LibNDI final : public DynamicLibrary {
 public:
  LibNDI() : DynamicLibrary(kNdiLibraryName) {}
};

LibNDI& Library() {
  static LibNDI library;
  return library;
}

NdiLoadFunction g_load = nullptr;

void GetNDIFunctionTable(const std::string& directory) {
  Library().Load(directory);
  Library().GetSymbol(g_load, kNdiLoadSymbol, true);
}

}  // namespace

std::string NdiRuntimeDirectory() {
  std::string directory = GetTranscoderLibDir();
  if (directory.empty()) {
    const char* env = std::getenv(kNdiRuntimeDirEnv);
    if (env != nullptr) directory = env;
  }
  return directory;
}

bool LoadNDILibraries(std::string* why) {
  const std::string directory = NdiRuntimeDirectory();
  try {
    GetNDIFunctionTable(directory);
    return true;
  } catch (const std::exception& e) {
    if (why != nullptr)
      *why = std::string(e.what()) + " (looked in '" + (directory.empty() ? "the library path" : directory) + "')";
    UnloadNDILibraries();
    return false;
  }
}

void UnloadNDILibraries() {
  g_load = nullptr;
  Library().Unload();
}

const NdiFunctionTable* GetNdiFunctionTable() {
  if (g_load == nullptr) return nullptr;
  const NdiFunctionTable* table = g_load();
  if (table == nullptr) return nullptr;
  struct Entry {
    const void* address;
    int position;
  };
  const Entry used[] = {{reinterpret_cast<const void*>(table->initialize), 0},
                        {reinterpret_cast<const void*>(table->destroy), 1},
                        {reinterpret_cast<const void*>(table->find_create), 5},
                        {reinterpret_cast<const void*>(table->find_destroy), 6},
                        {reinterpret_cast<const void*>(table->send_create), 8},
                        {reinterpret_cast<const void*>(table->send_destroy), 9},
                        {reinterpret_cast<const void*>(table->recv_destroy), 23},
                        {reinterpret_cast<const void*>(table->find_wait_for_sources), 42},
                        {reinterpret_cast<const void*>(table->find_get_current_sources), 43},
                        {reinterpret_cast<const void*>(table->recv_free_video), 47},
                        {reinterpret_cast<const void*>(table->send_video), 50},
                        {reinterpret_cast<const void*>(table->send_audio), 52},
                        {reinterpret_cast<const void*>(table->recv_create), 84},
                        {reinterpret_cast<const void*>(table->send_get_source_name), 95},
                        {reinterpret_cast<const void*>(table->recv_capture), 101},
                        {reinterpret_cast<const void*>(table->recv_free_audio), 102}};
  for (const Entry& entry : used) {
    if (entry.address == nullptr) {
      LogError("ndi function table has no entry %d", entry.position);
      return nullptr;
    }
  }
  return table;
}
