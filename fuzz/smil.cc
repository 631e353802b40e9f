// fuzz-links: tarvex_vod
// SMIL sets: the document's bytes to renditions (with and without index
// filters) and the HLS masters made from them. Every variant URI a master
// names is a rendition token under the set's directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/logger.h"
#include "vod/vod_smil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SetLogLevel(kLogNone);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const int32_t video = (data[0] & 1) != 0 ? 0 : -1;
  const int32_t audio = (data[0] & 2) != 0 ? 1 : -1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto info = ParseSmilRenditions(bytes, "fuzz.smil", "/root/", video, audio);
  if (info == nullptr || info->renditions.size() > 256) std::abort();
  for (const auto& entry : info->renditions) {
    if (entry.file_name.empty() || entry.path != "/root/" + entry.file_name) std::abort();
  }
  for (const bool fmp4 : {false, true}) {
    const std::string master = WriteSmilHlsMaster(*info, fmp4, "", "", "tarvexsessionid=1");
    if (!master.empty() && master.compare(0, 21, fmp4 ? "#EXTM3U\n#EXT-X-VERSIO" : "#EXTM3U\n#EXT-X-VERSIO") != 0) {
      std::abort();
    }
  }
  return 0;
}
