#pragma once
// The VOD chunk names the transmuxer threads parse. Each matches the whole
// name; numbers are decimal and at most 2147483647; false when the name
// does not match.
#include <cstdint>
#include <string_view>

// v_N_V.fmp4
bool ParseVideoFmp4ChunkName(std::string_view name, uint32_t& chunk, int32_t& video_index);
// a_N_A.fmp4
bool ParseAudioFmp4ChunkName(std::string_view name, uint32_t& chunk, int32_t& audio_index);
// n_N.ts
bool ParseAudioChunkName(std::string_view name, uint32_t& chunk);
// n_N_V_A.ts
bool ParseMpegtsChunkName(std::string_view name, uint32_t& chunk, int32_t& video_index, int32_t& audio_index);
// a_N_T.ts or v_N_T.ts
bool ParseTrackMpegtsChunkName(std::string_view name, uint32_t& chunk, int32_t& track_index);
