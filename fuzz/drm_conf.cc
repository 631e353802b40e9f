// fuzz-links: tarvex_drm
// The drm.conf grammar: groups of every key-server type, the content-id and
// key-id blocks and the completion checks at each group end. The KeyOS PEM
// files named in the text are "read" by a reader that touches no file.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "drm/drm_manager.h"

namespace {

bool NoFileReader(const std::string& path, std::string& text) {
  // Names with an odd length fail, as an unreadable file does.
  if (path.size() % 2 == 1) return false;
  text = "-----BEGIN CERTIFICATE-----\n" + path + "\n-----END CERTIFICATE-----\n";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  DrmProtectionTable table;
  if (DrmManager::ParseConfig(in, "drm.conf", table, NoFileReader)) {
    for (const auto& [app, protection] : table) {
      if (!protection || !protection->key_server) __builtin_trap();
      protection->ContentIdFor(app);
      protection->KeyIdFor(app);
    }
  }
  return 0;
}
