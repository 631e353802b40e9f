// fuzz-links: tarvex_formats
// AVC decoder configuration records (FLV/RTMP sequence headers, MP4 avcC)
// and the SPS summary read from them; the input is also read as an SPS.
#include <cstddef>
#include <cstdint>

#include "formats/avc_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t length = static_cast<uint32_t>(size);
  uint32_t max_width = 0, max_height = 0;
  AvcSpsInfo record_info;
  ParseAvcDecoderConfig(data, length, max_width, max_height, &record_info);
  AvcSpsInfo sps_info;
  ParseAvcSps(data, length, sps_info);
  return 0;
}
