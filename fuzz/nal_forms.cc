// fuzz-links: tarvex_formats
// The byte forms of H.264/HEVC video as the codec adapters move encoder and
// ingest output between them. Input: three bytes of SPS facts (HRD delay
// lengths and time offset length, for the pic_timing merge), then the bytes
// every helper reads as Annex B, as length-prefixed units and as an avcC
// record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/socket_buffer.h"
#include "formats/nal_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1u << 20)) return 0;
  AvcSpsInfo sps;
  sps.cpb_removal_delay_length = data[0] % 34;  // 33 must be refused, not read
  sps.dpb_output_delay_length = data[1] % 34;
  sps.time_offset_length = data[2] % 34;
  const uint8_t* bytes = data + 3;
  const uint32_t length = static_cast<uint32_t>(size - 3);

  H264ConfigRecordBuilder h264;
  HevcConfigHelper hevc;
  h264.AddAnnexB(bytes, length);
  h264.AddLengthPrefixed(bytes, length);
  hevc.AddAnnexB(bytes, length);
  hevc.AddLengthPrefixed(bytes, length);
  std::vector<uint8_t> record;
  h264.Build(record);

  SocketBuffer output(4096, 1u << 22);
  AvcConfigToAnnexB(output, bytes, length);
  AvcConfigToLengthPrefixed(output, bytes, length);
  if (!record.empty()) AvcConfigToLengthPrefixed(output, record.data(), static_cast<uint32_t>(record.size()));
  output.Clear();
  AppendAnnexBAsLengthPrefixed(output, bytes, length);
  output.Clear();
  AppendLengthPrefixedAsAnnexB(output, bytes, length);
  output.Clear();
  ConvertAnnexBMergingPicTiming(output, bytes, length, sps);

  std::vector<uint8_t> copy(bytes, bytes + length);
  const uint32_t removed = RemoveEmulationPrevention(copy.data(), length);
  if (removed > length) __builtin_trap();
  SocketBuffer escaped(4096, 1u << 22);
  if (AppendWithEmulationPrevention(escaped, copy.data(), length - removed)) {
    for (uint32_t i = 0; i + 2 < escaped.Size(); ++i) {
      const uint8_t* p = escaped.Data() + i;
      if (p[0] == 0 && p[1] == 0 && p[2] <= 2) __builtin_trap();  // a start code or 00 00 00 survived
    }
  }
  uint8_t payload[64];
  WritePicTimingTimecode(payload, sizeof(payload), static_cast<int64_t>(length) * 977, {1001, 30000}, &sps);
  return 0;
}
