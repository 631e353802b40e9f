#pragma once
// Names of advertisement chunks in HLS playlists, and the cache keys they
// map to. Playlists write the names; HTTP/1.x and HTTP/2 sessions parse
// them back from the request path to find the chunk to make or serve. No
// state: safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

// Kind codes of a parsed name.
enum AdChunkKind : int32_t {
  kAdChunkMpegts = 1,
  kAdChunkAac = 2,
  kAdChunkMp3 = 3,
  kAdChunkVideoInit = 4,
  kAdChunkAudioInit = 5,
  kAdChunkVideoFmp4 = 6,
  kAdChunkAudioFmp4 = 7,
};

// Output kinds of an ad playlist: packed audio only, MPEG-TS with both
// tracks, fMP4 video.
enum AdPlaylistKind : int32_t {
  kAdPlaylistAudio = 0,
  kAdPlaylistTs = 1,
  kAdPlaylistVideo = 2,
};

struct AdChunkName {
  std::string content_id;
  int32_t duration = 0;  // seconds per chunk; 0 for init segments
  int32_t index = 0;     // 0 for init segments
  int32_t kind = 0;      // AdChunkKind
  // MPEG-TS chunks: where the ad is placed on the live stream's timeline
  // (ms, its timestamps shifted to start there); -1 for the ad's own.
  int64_t live_ms = -1;
  // The name without the playlist's running counter, which keeps repeated
  // ads apart in one list but is no part of the chunk.
  std::string cache_key;
};

// "ad_" + id + "_" + duration + "_" + index + "_" + counter + extension,
// with "_t" + live_ms before the extension when live_ms is not negative.
std::string MakeAdChunkName(std::string_view content_id, int32_t duration, uint32_t index, uint64_t counter,
                            std::string_view extension, int64_t live_ms = -1);
// "ad_" + id + "_video.mp4" or "ad_" + id + "_audio.mp4".
std::string MakeAdFmp4InitName(std::string_view content_id, bool video);
// "ad_" + id + "_" + duration + "_v" (or "_a") + "_" + index + "_" + counter + ".mp4".
std::string MakeAdFmp4SegmentName(std::string_view content_id, int32_t duration, bool video, uint32_t index,
                                  uint64_t counter);
// The ad playlist cache key: id + "_" + number + kind text, no separator
// before the kind text ("c1_6ts").
std::string MakeAdPlaylistKeyText(std::string_view content_id, int64_t number, std::string_view kind_text);
// The playlist key of a content cut into chunks of duration seconds for an
// AdPlaylistKind; false for any other kind.
bool MakeAdContentKey(std::string_view content_id, int32_t duration, int32_t kind, std::string& key);

// Reads a requested file name, tried in this order:
//   ad_<id>_video.mp4 / ad_<id>_audio.mp4              init segments
//   ad_<id>_<n>_(v|a)_<i>_<s>.mp4                      fMP4 segments
// (".fmp4" for either, as older lists named them: the same cache key)
//   ad_<id>_<n>_<i>_<s>.(aac|mp3|ts)                    MPEG-TS, packed audio
//   ad_<id>_<n>_<i>_<s>_t<ms>.ts                       MPEG-TS at live time ms
//   (its cache key keeps the "_t<ms>": the bytes differ)
// The id is any non-empty run of non-space bytes and takes as much as it
// can ("ad_x_1_6_0_3.ts" has id "x_1"); numbers are decimal digits up to
// 2147483647. A single pass from the end: linear in the name's length,
// whatever a client sends.
bool ParseAdChunkName(std::string_view name, AdChunkName& out);

// Whether a parsed name may be made for a viewer. An MPEG-TS chunk placed
// on the live timeline ("_t<ms>") is shifted to the time its name gives, a
// transmux and a cache item of its own for each value: it is made only at
// a time listed to the viewer (time_listed: the viewer's context noted its
// live_ms), so the times stay those of the breaks the viewer was listed.
// Any other name is the same chunk whoever asks.
inline bool IsAdChunkNameServable(const AdChunkName& name, bool time_listed) {
  return name.live_ms < 0 || time_listed;
}

// The cache key of a parsed name for an application: chunks of one
// protected with HLS AES-128 are stored encrypted, under "/" + app + "/" +
// key + "_aes128".
std::string MakeAdChunkCacheKey(const AdChunkName& name, std::string_view app, bool aes128);
