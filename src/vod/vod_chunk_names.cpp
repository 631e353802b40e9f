#include "vod/vod_chunk_names.h"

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
  if (!ParseNumbers(name, "v_", ".fmp4", values, 2)) return false;
  chunk = values[0];
  video_index = static_cast<int32_t>(values[1]);
  return true;
}

bool ParseAudioFmp4ChunkName(std::string_view name, uint32_t& chunk, int32_t& audio_index) {
  uint32_t values[2];
  if (!ParseNumbers(name, "a_", ".fmp4", values, 2)) return false;
  chunk = values[0];
  audio_index = static_cast<int32_t>(values[1]);
  return true;
}

bool ParseAudioChunkName(std::string_view name, uint32_t& chunk) {
  uint32_t values[1];
  if (!ParseNumbers(name, "n_", ".ts", values, 1)) return false;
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
