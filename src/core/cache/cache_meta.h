#pragma once
// The reader of a disk-cache metadata file: one "Name: value" line at a
// time, then a check that the whole record fits together. It touches no
// file, so the start-up load and the fuzz target share it. Everything read
// is bounded: a line by kMaxCacheMetaLine, the fragment table by
// kMaxCacheFragments, numbers by their type.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The fragment table takes a pointer per fragment; the cache never makes a
// larger one (a fragmented allocation above it is refused).
inline constexpr uint64_t kMaxCacheFragments = uint64_t{1} << 22;
// The longest line a valid file can have: the availability mask of the
// largest fragment table, two hex digits per byte, with its name.
inline constexpr size_t kMaxCacheMetaLine = kMaxCacheFragments / 8 * 2 + 64;

struct CacheItemMeta {
  std::string key;  // empty: the file had no key line
  std::string content_type;
  uint64_t size = 0;
  uint64_t capacity = 0;
  int64_t cached_time = 0;
  int64_t last_access_time = 0;
  int64_t timeout = 0;
  uint32_t granularity = 1048576;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t synced_to_fmp4_audio_chunks = 0;
  bool has_mask = false;
  std::vector<uint8_t> mask;
  // Per fragment of the mask (8 per mask byte): times read, 0 when none.
  std::vector<int64_t> fragment_cached;
  std::vector<int64_t> fragment_accessed;

  uint64_t FragmentsCount() const {
    return granularity == 0 ? 0 : capacity / granularity + (capacity % granularity != 0 ? 1 : 0);
  }
};

class CacheMetaReader {
 public:
  // Ready for a new file; buffers keep their room.
  void Reset();
  // One line without its line feed (a carriage return before it is
  // accepted). False: the file is invalid; later lines are not read.
  bool Line(std::string_view line);
  // After the last line: whether the record describes an object the cache
  // could have written (sizes, fragment table, key).
  bool Finish();
  const CacheItemMeta& Meta() const { return meta_; }
  CacheItemMeta& Meta() { return meta_; }

 private:
  bool FragmentLine(std::string_view rest, bool old_form);

  CacheItemMeta meta_;
  uint64_t fragment_lines_end_ = 0;  // highest fragment index named + 1
};

// A whole metadata text, lines split at LF; for tests and the fuzz target.
bool ParseCacheItemMeta(std::string_view text, CacheMetaReader& reader);
