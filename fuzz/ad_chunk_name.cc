// fuzz-links: tarvex_core
// Requested ad chunk names: whatever a client puts in the last path segment
// is read by one pass; an accepted name's key must parse back to itself,
// and the path test of the dispatch must take the name after a slash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http/ad_chunk_names.h"
#include "core/http/request_routing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  (void)MatchAdFileName(name, {"ts", "aac", "mp3", "fmp4"});
  (void)MatchAdFileName(name, {"webvtt"});
  AdChunkName parsed;
  if (!ParseAdChunkName(name, parsed)) return 0;
  if (!MatchAdFileName("/live/s1/" + std::string(name), {"ts", "aac", "mp3", "fmp4"})) abort();
  if (parsed.content_id.empty() || parsed.duration < 0 || parsed.index < 0) abort();
  if (parsed.kind == kAdChunkVideoInit || parsed.kind == kAdChunkAudioInit) {
    AdChunkName again;
    if (!ParseAdChunkName(parsed.cache_key, again) || again.cache_key != parsed.cache_key) abort();
  }
  return 0;
}
