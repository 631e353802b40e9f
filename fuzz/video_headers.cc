// fuzz-links: tarvex_formats
// Video headers read from ingest: MPEG-2 sequence headers and key frames,
// VP8 and VP9 frame headers, and Annex B NAL unit splitting with the
// emulation-prevention removal the SPS readers use.
#include <cstddef>
#include <cstdint>

#include "core/base/socket_buffer.h"
#include "formats/annexb.h"
#include "formats/nal_unit_buffer.h"
#include "formats/video_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t length = static_cast<uint32_t>(size);
  Mpeg2VideoSize video_size;
  ParseMpeg2VideoSequenceHeader(data, length, video_size);
  IsMpeg2VideoKeyFrame(data, length);
  VpxFrameInfo info;
  ParseVp8FrameHeader(data, length, info);
  ParseVp9FrameHeader(data, length, info);

  NalUnitList units;
  SplitAnnexB(data, length, units, 64);
  HasNoEmulationPrevention(data, length);
  SocketBuffer scratch(4096, 1u << 24);
  if (scratch.Reserve(length)) {
    RbspView view;
    UnescapeRbsp(data, length, scratch, view);
  }
  SocketBuffer in_place(4096, 1u << 24);
  if (in_place.Append(data, length)) StripEmulationPrevention(in_place);
  return 0;
}
