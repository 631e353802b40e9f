// fuzz-links: tarvex_core
// Requested ad chunk names: whatever a client puts in the last path segment
// is read by one pass; an accepted name's key must parse back to itself,
// and the path test of the dispatch must take the name after a slash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/hls_fmp4_names.h"
#include "core/http/ad_chunk_names.h"
#include "core/http/request_routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)MatchAdFileName(name, {"ts", "aac", "mp3", "fmp4"});
  (void)MatchAdFileName(name, {"mp4"});
  (void)MatchAdFileName(name, {"webvtt"});
  AdChunkName parsed;
  if (!ParseAdChunkName(name, parsed)) return 0;
  // As the dispatch takes ad chunks: the older extensions whatever the id
  // holds, fMP4 media named ".mp4" when the name is one path segment (the
  // dispatch tells those from files by their last segment).
  const std::string path = "/live/s1/" + std::string(name);
  if (!MatchAdFileName(path, {"ts", "aac", "mp3", "fmp4"})) {
    if (name.find('/') == std::string_view::npos && !(IsHlsFmp4MediaPath(path) && MatchAdFileName(path, {"mp4"}))) {
      abort();
    }
  }
  if (parsed.content_id.empty() || parsed.duration < 0 || parsed.index < 0) abort();
  if (parsed.kind == kAdChunkVideoInit || parsed.kind == kAdChunkAudioInit) {
    AdChunkName again;
    if (!ParseAdChunkName(parsed.cache_key, again) || again.cache_key != parsed.cache_key) abort();
  }
  return 0;
}
