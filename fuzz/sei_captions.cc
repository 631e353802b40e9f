// fuzz-links: tarvex_formats
// The caption and timecode readers a decoder runs on every packet of its
// source. Input: four bytes of SPS facts (HRD delay lengths, time offset
// length, then flags: bit 0 pic_struct_present_flag, bit 1 the DirecTV
// caption form), then the bytes every reader takes as its packet or unit.
#include <cstddef>
#include <cstdint>

#include "core/base/socket_buffer.h"
#include "formats/sei_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  AvcSpsInfo sps;
  sps.cpb_removal_delay_length = data[0] % 33;
  sps.dpb_output_delay_length = data[1] % 33;
  sps.time_offset_length = data[2] % 33;
  sps.pic_struct_present_flag = (data[3] & 1) != 0;
  const bool directv = (data[3] & 2) != 0;
  const uint8_t* bytes = data + 4;
  const uint32_t length = static_cast<uint32_t>(size - 4);

  CaptionSlot captions;
  TimecodeSlot timecode;
  ParseH264SeiUnits(bytes, length, &captions, &timecode, sps, directv);
  if (captions != nullptr && captions->Size() > kCaptionPayloadMax) __builtin_trap();

  SocketBuffer annexb(4096, 1u << 22);
  CaptionSlot more_captions;
  TimecodeSlot more_timecode;
  AppendLengthPrefixedAsAnnexBWithSei(annexb, bytes, length, &more_captions, &more_timecode, sps, directv);
  if (more_captions != nullptr && more_captions->Size() > kCaptionPayloadMax) __builtin_trap();

  ParseSeiMessages(bytes, length, &captions, &timecode, sps, directv);
  ParseHevcTimecodeSei(bytes, length, &timecode);
  CaptionSlot user_data;
  ParseMpeg2UserDataCaptions(bytes, length, &user_data);
  if (user_data != nullptr && user_data->Size() > kCaptionPayloadMax) __builtin_trap();
  return 0;
}
