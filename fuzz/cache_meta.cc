// fuzz-links: tarvex_cache
// Disk-cache metadata files as the start-up load reads them: the input is
// the file's text, read line by line with the reader's bounds, then checked
// as a whole. A record accepted must describe an object the cache could
// hold: its fragment table and mask agree, and its sizes fit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/cache/cache_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CacheMetaReader reader;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ParseCacheItemMeta(text, reader)) return 0;
  const CacheItemMeta& meta = reader.Meta();
  if (meta.size > meta.capacity || meta.capacity == 0) abort();
  if (!meta.has_mask) {
    if (meta.size != meta.capacity) abort();
    return 0;
  }
  const uint64_t count = meta.FragmentsCount();
  if (count == 0 || count > kMaxCacheFragments || meta.mask.size() != (count + 7) / 8) abort();
  if (meta.fragment_cached.size() != meta.mask.size() * 8) abort();
  return 0;
}
