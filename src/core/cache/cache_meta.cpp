#include "core/cache/cache_meta.h"

#include <charconv>
#include <type_traits>

#include "core/base/time_utils.h"
#include "core/cache/data_cache.h"

namespace {

std::string_view Trim(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The whole value, decimal, in range: a sign only for signed types, no
// trailing text.
template <typename T>
bool ParseNumber(std::string_view value, T* out) {
  value = Trim(value);
  if (value.empty() || value.front() == '+') return false;
  if (std::is_unsigned_v<T> && value.front() == '-') return false;
  const auto result = std::from_chars(value.data(), value.data() + value.size(), *out);
  return result.ec == std::errc() && result.ptr == value.data() + value.size();
}

bool AllDigits(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ParseDate(std::string_view value, int64_t* out) {
  // "YYYY-MM-DD HH:MM:SS" and nothing much after it.
  if (value.size() > 64) return false;
  const std::string text(value);
  return Utils::ParseLocalDateTime(text.c_str(), out);
}

// Digits only are Unix seconds, whatever digit they begin with; anything
// else is the older local date form.
bool ParseTime(std::string_view value, int64_t* out) {
  value = Trim(value);
  if (AllDigits(value)) return ParseNumber(value, out);
  return ParseDate(value, out);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void CacheMetaReader::Reset() {
  meta_.key.clear();
  meta_.content_type.clear();
  meta_.size = 0;
  meta_.capacity = 0;
  meta_.cached_time = 0;
  meta_.last_access_time = 0;
  meta_.timeout = 0;
  meta_.granularity = 1048576;
  meta_.width = 0;
  meta_.height = 0;
  meta_.synced_to_fmp4_audio_chunks = 0;
  meta_.has_mask = false;
  meta_.mask.clear();
  meta_.fragment_cached.clear();
  meta_.fragment_accessed.clear();
  fragment_lines_end_ = 0;
}

bool CacheMetaReader::Line(std::string_view line) {
  if (line.size() > kMaxCacheMetaLine) return false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto text_value = [&line](std::string_view name, std::string* out) {
    const std::string_view value = Trim(line.substr(name.size()));
    if (value.empty()) return false;
    out->assign(value);
    return true;
  };
  auto is = [&line](std::string_view name) { return StartsWith(line, name); };

  if (is("Key: ")) return text_value("Key: ", &meta_.key);
  if (is("Content-Type: ")) return text_value("Content-Type: ", &meta_.content_type);
  if (is("Size: ")) return ParseNumber(line.substr(6), &meta_.size);
  if (is("Capacity: ")) return ParseNumber(line.substr(10), &meta_.capacity);
  if (is("Cached-Time: ")) return ParseTime(line.substr(13), &meta_.cached_time);
  if (is("Expiration-Timeout: ")) return ParseNumber(line.substr(20), &meta_.timeout) && meta_.timeout >= 0;
  if (is("Expiration-Time: ")) return true;
  if (is("Last-Access-Time: ")) return ParseTime(line.substr(18), &meta_.last_access_time);
  if (is("Width: ")) return ParseNumber(line.substr(7), &meta_.width);
  if (is("Height: ")) return ParseNumber(line.substr(8), &meta_.height);
  if (is("SyncedToFmp4AudioChunks: ")) return ParseNumber(line.substr(25), &meta_.synced_to_fmp4_audio_chunks);
  if (is("Granularity: ")) return ParseNumber(line.substr(13), &meta_.granularity) && meta_.granularity != 0;
  if (is("AvailabilityMask: ")) {
    if (meta_.has_mask) return false;
    const std::string_view hex = Trim(line.substr(18));
    if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxCacheFragments / 8) return false;
    meta_.mask.resize(hex.size() / 2);
    for (size_t i = 0; i < meta_.mask.size(); ++i) {
      const int high = HexDigit(hex[2 * i]);
      const int low = HexDigit(hex[2 * i + 1]);
      if (high < 0 || low < 0) return false;
      meta_.mask[i] = static_cast<uint8_t>(high << 4 | low);
    }
    meta_.has_mask = true;
    meta_.fragment_cached.assign(meta_.mask.size() * 8, 0);
    meta_.fragment_accessed.assign(meta_.mask.size() * 8, 0);
    return true;
  }
  if (is("F-")) return FragmentLine(line.substr(2), false);
  if (is("Fragment-")) return FragmentLine(line.substr(9), true);
  return false;
}

bool CacheMetaReader::FragmentLine(std::string_view rest, bool old_form) {
  if (!meta_.has_mask) return false;
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  uint32_t index = 0;
  const std::string_view digits = rest.substr(0, dash);
  if (!AllDigits(digits) || !ParseNumber(digits, &index) || index >= meta_.fragment_cached.size()) return false;
  if (index + uint64_t{1} > fragment_lines_end_) fragment_lines_end_ = index + uint64_t{1};
  const std::string_view field = rest.substr(dash + 1);
  const std::string_view cached = old_form ? "Cached-Time: " : "CT: ";
  const std::string_view accessed = old_form ? "Last-Access-Time: " : "LAT: ";
  int64_t* out = nullptr;
  std::string_view value;
  if (StartsWith(field, cached)) {
    out = &meta_.fragment_cached[index];
    value = field.substr(cached.size());
  } else if (StartsWith(field, accessed)) {
    out = &meta_.fragment_accessed[index];
    value = field.substr(accessed.size());
  } else {
    return false;
  }
  return old_form ? ParseDate(Trim(value), out) : ParseNumber(value, out);
}

bool CacheMetaReader::Finish() {
  // The key must be one the cache could have stored on disk.
  if (!meta_.key.empty() && !IsCacheKeySafeForDisk(meta_.key)) return false;
  if (meta_.capacity == 0 || meta_.size > meta_.capacity) return false;
  if (!meta_.has_mask) {
    // The writer deletes unfinished whole objects at their last release.
    return meta_.size == meta_.capacity;
  }
  const uint64_t count = meta_.FragmentsCount();
  if (count == 0 || count > kMaxCacheFragments) return false;
  if (meta_.mask.size() != (count + 7) / 8 || fragment_lines_end_ > count) return false;
  // Bits past the table.
  for (uint64_t i = count; i < meta_.mask.size() * 8; ++i) {
    if ((meta_.mask[i / 8] >> (i % 8) & 1) != 0) return false;
  }
  return true;
}

bool ParseCacheItemMeta(std::string_view text, CacheMetaReader& reader) {
  reader.Reset();
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!reader.Line(line)) return false;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return reader.Finish();
}
