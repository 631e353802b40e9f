// fuzz-links: tarvex_drm
// Key-server CPIX replies: the reader of the single content key and its DRM
// systems (PallyCon, SigmaDRM, VCAS CPIX and EzDRM replies).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drm/cpix_documents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<CpixKeyEntry> keys;
  ParseCpixResponse(data, size, keys);
  return 0;
}
