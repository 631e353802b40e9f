// fuzz-links: tarvex_formats
// LATM: an out-of-band StreamMuxConfig (the RTSP "MP4A-LATM" config) or
// in-band AudioMuxElements (MPEG-TS LOAS), with the AudioSpecificConfig
// inside. Input: a mode byte (bit 0: a config comes first, elements then
// carry none; bit 1: reset between elements), then fragments, each a 2-byte
// big-endian length and that many bytes (cut at the end of the input).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/latm_parser.h"

namespace {

bool NextFragment(const uint8_t* data, size_t size, size_t& offset, const uint8_t*& fragment, uint32_t& length) {
  if (size - offset < 2) return false;
  const size_t announced = (static_cast<size_t>(data[offset]) << 8) | data[offset + 1];
  offset += 2;
  fragment = data + offset;
  length = static_cast<uint32_t>(std::min(announced, size - offset));
  offset += length;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  size_t offset = 1;
  const uint8_t* fragment = nullptr;
  uint32_t length = 0;
  LatmParser parser;
  if ((mode & 1) && NextFragment(data, size, offset, fragment, length)) parser.ParseStreamMuxConfig(fragment, length);
  while (NextFragment(data, size, offset, fragment, length)) {
    parser.ParseAudioMuxElement(fragment, length, !(mode & 1));
    parser.TakeFrames();
    if (mode & 2) parser.Reset();
  }
  std::vector<uint8_t> config;
  parser.GetAudioSpecificConfig(config);
  return 0;
}
