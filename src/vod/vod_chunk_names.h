#pragma once
// The VOD chunk names the transmuxer threads parse. Each matches the whole
// name; numbers are decimal and at most 2147483647; false when the name
// does not match.
#include <cstdint>
#include <string_view>

// v_N_V.mp4 (or .fmp4, as older lists named it)
bool ParseVideoFmp4ChunkName(std::string_view name, uint32_t& chunk, int32_t& video_index);
// a_N_A.mp4 (or .fmp4)
bool ParseAudioFmp4ChunkName(std::string_view name, uint32_t& chunk, int32_t& audio_index);
// n_N.mp3, n_N.aac (packed audio, named by its format) or n_N.ts (MPEG-TS,
// and the name of packed audio in earlier versions' lists)
bool ParseAudioChunkName(std::string_view name, uint32_t& chunk);
// n_N_V_A.ts
bool ParseMpegtsChunkName(std::string_view name, uint32_t& chunk, int32_t& video_index, int32_t& audio_index);
// a_N_T.ts or v_N_T.ts
bool ParseTrackMpegtsChunkName(std::string_view name, uint32_t& chunk, int32_t& track_index);
// DASH media segments: <prefix>_T_K.m4s (time form) or <prefix>_T_nK.m4s
// (by_number) for track T and start time or number K. The track is at
// most 2147483647; the key is any unsigned 64-bit value, since start
// times at 48 kHz and up pass 2^32 within a day.
bool ParseDashSegmentName(std::string_view name, std::string_view prefix, bool by_number, uint32_t& track,
                          uint64_t& key);
// Initialization segments "y_3.m4s", "i_0.m4s", "I.m4v"-style names: two
// characters, a decimal number, "." and a three-character extension.
bool ParseDashSegmentNumber(std::string_view name, uint32_t& number);
