// fuzz-links: tarvex_formats
// AV1 codec configuration records (av1C) with their sequence header OBU.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/av1_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Av1SequenceHeaderInfo info;
  if (ParseAv1CodecConfigurationRecord(data, static_cast<uint32_t>(size), info)) Av1CodecString(info);
  // The same bytes as a bare OBU, as a publisher's sequence header holds it.
  std::vector<uint8_t> record;
  WriteAv1CodecConfigurationRecord(record, data, static_cast<uint32_t>(size));
  return 0;
}
