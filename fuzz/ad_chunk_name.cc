// fuzz-links: tarvex_core
// Requested ad chunk names: whatever a client puts in the last path segment
// is read by one pass; an accepted name's key must parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/http/ad_chunk_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  AdChunkName parsed;
  if (!ParseAdChunkName(name, parsed)) return 0;
  if (parsed.content_id.empty() || parsed.duration < 0 || parsed.index < 0) abort();
  if (parsed.kind == kAdChunkVideoInit || parsed.kind == kAdChunkAudioInit) {
    AdChunkName again;
    if (!ParseAdChunkName(parsed.cache_key, again) || again.cache_key != parsed.cache_key) abort();
  }
  return 0;
}
