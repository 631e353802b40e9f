#include "vod/vod_chunk_names.h"

#include "core/base/hls_fmp4_names.h"

namespace {

// Reads digits at position (at least one) into value; false past 2^31 - 1.
bool ReadNumber(std::string_view text, size_t& position, uint32_t& value) {
  const size_t start = position;
  uint64_t number = 0;
  while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
    number = number * 10 + uint64_t(text[position] - '0');
    if (number > 2147483647) return false;
    ++position;
  }
  if (position == start) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

bool Expect(std::string_view text, size_t& position, std::string_view literal) {
  if (text.substr(position, literal.size()) != literal) return false;
  position += literal.size();
  return true;
}

// start, then count numbers separated by "_", then suffix, and nothing else.
bool ParseNumbers(std::string_view name, std::string_view start, std::string_view suffix, uint32_t* values,
                  int count) {
  size_t position = 0;
  if (!Expect(name, position, start)) return false;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !Expect(name, position, "_")) return false;
    if (!ReadNumber(name, position, values[i])) return false;
  }
  return Expect(name, position, suffix) && position == name.size();
}

}  // namespace

bool ParseVideoFmp4ChunkName(std::string_view name, uint32_t& chunk, int32_t& video_index) {
  uint32_t values[2];
  if (!ParseNumbers(name, "v_", kHlsFmp4Extension, values, 2) && !ParseNumbers(name, "v_", kOldHlsFmp4Extension, values, 2)) {
    return false;
  }
  chunk = values[0];
  video_index = static_cast<int32_t>(values[1]);
  return true;
}

bool ParseAudioFmp4ChunkName(std::string_view name, uint32_t& chunk, int32_t& audio_index) {
  uint32_t values[2];
  if (!ParseNumbers(name, "a_", kHlsFmp4Extension, values, 2) && !ParseNumbers(name, "a_", kOldHlsFmp4Extension, values, 2)) {
    return false;
  }
  chunk = values[0];
  audio_index = static_cast<int32_t>(values[1]);
  return true;
}

bool ParseAudioChunkName(std::string_view name, uint32_t& chunk) {
  uint32_t values[1];
  if (!ParseNumbers(name, "n_", ".mp3", values, 1) && !ParseNumbers(name, "n_", ".aac", values, 1) &&
      !ParseNumbers(name, "n_", ".ts", values, 1)) {
    return false;
  }
  chunk = values[0];
  return true;
}

bool ParseMpegtsChunkName(std::string_view name, uint32_t& chunk, int32_t& video_index, int32_t& audio_index) {
  uint32_t values[3];
  if (!ParseNumbers(name, "n_", ".ts", values, 3)) return false;
  chunk = values[0];
  video_index = static_cast<int32_t>(values[1]);
  audio_index = static_cast<int32_t>(values[2]);
  return true;
}

bool ParseTrackMpegtsChunkName(std::string_view name, uint32_t& chunk, int32_t& track_index) {
  uint32_t values[2];
  if (!ParseNumbers(name, "a_", ".ts", values, 2) && !ParseNumbers(name, "v_", ".ts", values, 2)) return false;
  chunk = values[0];
  track_index = static_cast<int32_t>(values[1]);
  return true;
}

bool ParseDashSegmentName(std::string_view name, std::string_view prefix, bool by_number, uint32_t& track,
                          uint64_t& key) {
  size_t position = 0;
  if (!Expect(name, position, prefix) || !Expect(name, position, "_")) return false;
  uint32_t t = 0;
  if (!ReadNumber(name, position, t) || !Expect(name, position, "_")) return false;
  if (by_number && !Expect(name, position, "n")) return false;
  const size_t start = position;
  uint64_t value = 0;
  while (position < name.size() && name[position] >= '0' && name[position] <= '9') {
    const uint64_t digit = uint64_t(name[position] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++position;
  }
  if (position == start) return false;
  if (!Expect(name, position, ".m4s") || position != name.size()) return false;
  track = t;
  key = value;
  return true;
}

bool ParseDashSegmentNumber(std::string_view name, uint32_t& number) {
  if (name.size() < 7) return false;
  const size_t dot = name.size() - 4;
  if (name[dot] != '.' || dot < 3) return false;
  // The leading decimal number of the text between the prefix and the dot.
  const std::string_view text = name.substr(2, dot - 2);
  size_t position = 0;
  uint32_t value = 0;
  if (!ReadNumber(text, position, value)) return false;
  // "0" is the one text that reads as 0; "00" or "0x" are refused.
  if (value == 0 && text != "0") return false;
  number = value;
  return true;
}
