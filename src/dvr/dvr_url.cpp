#include "dvr/dvr_url.h"

#include <chrono>
#include <limits>
#include <utility>

#include <boost/regex.hpp>

#include "core/base/hls_fmp4_names.h"
#include <stdexcept>

namespace {

// Whole-name matches; "." in the file-name patterns matches any character.
const boost::regex kDvrPlaylistPattern{
    R"(.*/playlist(((_fmp4)?_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
const boost::regex kDvrChunklistPattern{
    R"(.*/chunks((_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
const boost::regex kDvrVideoFmp4Pattern{
    R"(.*/video((_fmp4_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
const boost::regex kDvrAudioFmp4Pattern{
    R"(.*/audio((_fmp4_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
const boost::regex kDvrIFramesPattern{
    R"(.*/chunks_i((_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
const boost::regex kDvrIFramesFmp4Pattern{
    R"(.*/chunks_i((_fmp4_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?)(_offset-0)?)\.m3u8$)"};
const boost::regex kDvrManifestPattern{R"(.*/manifest_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?\.mpd$)"};
// The window is optional here so that a bare "_dvr" parses as the whole
// archive; groups: 1 "_fmp4", 4 range start, 5 length or "now", 6 timeshift,
// 7 back, 9 duration.
const boost::regex kDvrWindowSuffixPattern{
    R"((_fmp4)?_dvr((_range-(\d+)-(\d+|now))|(_timeshift-(\d+)(-(\d+))?))?(_offset-0)?)"};
const boost::regex kDvrThumbnailMp4Pattern{R"(dvr_thumbnail(_(\d+))?.mp4)"};
const boost::regex kDvrThumbnailJpgPattern{R"(dvr_thumbnail(_(\d+))?.jpg)"};

constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;

// Whole-text match; a complexity error on a hostile path (Boost.Regex
// throws) counts as no match and is reported through failed.
bool Match(std::string_view text, const boost::regex& expression, boost::cmatch* groups = nullptr,
           bool* failed = nullptr) {
  try {
    boost::cmatch local;
    return boost::regex_match(text.data(), text.data() + text.size(), groups ? *groups : local, expression);
  } catch (const std::runtime_error&) {
    if (failed) *failed = true;
    return false;
  }
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Seconds as ms; false when the digits do not fit a signed 64-bit product.
bool SecondsToMs(const boost::csub_match& group, int64_t& ms) {
  int64_t value = 0;
  for (const char* p = group.first; p != group.second; ++p) {
    const int digit = *p - '0';
    if (value > (kMaxSeconds - digit) / 10) return false;
    value = value * 10 + digit;
  }
  ms = value * 1000;
  return true;
}

}  // namespace

int64_t CurrentUtcMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool MatchDvrPlaylistUrl(std::string_view path, std::string* suffix, bool* fmp4) {
  boost::cmatch groups;
  if (!Match(path, kDvrPlaylistPattern, &groups)) return false;
  if (suffix) *suffix = groups[1].matched ? groups[1].str() : std::string();
  if (fmp4) *fmp4 = groups[3].matched && groups[3].length() == 5;
  return true;
}

bool IsDvrChunklistUrl(std::string_view path) { return Match(path, kDvrChunklistPattern); }

bool IsDvrManifestUrl(std::string_view path) { return Match(path, kDvrManifestPattern); }

DvrUrlType ClassifyDvrUrl(std::string_view path, std::string* suffix) {
  const size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const bool dvr_file = file.substr(0, 4) == "dvr_";
  // Every request passes here: ordinary names never reach the patterns.
  if (!dvr_file && path.find("_dvr") == std::string_view::npos) return DvrUrlType::None;

  // Each list pattern is a fixed file-name start and end around its window:
  // a name without them is passed over before the (costly) pattern runs.
  const bool has_slash = slash != std::string_view::npos;
  const auto may_be = [&](std::string_view start, std::string_view end) {
    return has_slash && file.substr(0, start.size()) == start && EndsWith(file, end);
  };
  bool failed = false;
  boost::cmatch groups;
  if (may_be("playlist", ".m3u8") && Match(path, kDvrPlaylistPattern, &groups, &failed)) {
    if (suffix) *suffix = groups[1].matched ? groups[1].str() : std::string();
    return groups[3].matched ? DvrUrlType::HlsMasterFmp4 : DvrUrlType::HlsMaster;
  }
  struct PathPattern {
    std::string_view start, end;
    const boost::regex* pattern;
    DvrUrlType type;
  };
  static const PathPattern kPathPatterns[] = {
      {"chunks", ".m3u8", &kDvrChunklistPattern, DvrUrlType::HlsChunklist},
      {"video", ".m3u8", &kDvrVideoFmp4Pattern, DvrUrlType::HlsVideoFmp4},
      {"audio", ".m3u8", &kDvrAudioFmp4Pattern, DvrUrlType::HlsAudioFmp4},
      {"manifest_dvr", ".mpd", &kDvrManifestPattern, DvrUrlType::DashManifest},
      {"chunks_i", ".m3u8", &kDvrIFramesPattern, DvrUrlType::HlsIFrames},
      {"chunks_i", ".m3u8", &kDvrIFramesFmp4Pattern, DvrUrlType::HlsIFramesFmp4},
  };
  for (const PathPattern& entry : kPathPatterns) {
    if (failed) return DvrUrlType::None;
    if (may_be(entry.start, entry.end) && Match(path, *entry.pattern, nullptr, &failed)) return entry.type;
  }
  if (failed || !dvr_file) return DvrUrlType::None;
  if (Match(file, kDvrThumbnailMp4Pattern, nullptr, &failed)) return DvrUrlType::ThumbnailMp4;
  if (Match(file, kDvrThumbnailJpgPattern, nullptr, &failed)) return DvrUrlType::ThumbnailJpg;
  if (failed) return DvrUrlType::None;
  if (EndsWith(file, ".ts") || EndsWith(file, ".aac") || EndsWith(file, ".mp3")) return DvrUrlType::HlsChunk;
  // fMP4 HLS media ends ".mp4" (".fmp4" in older lists); "_thumbnail.mp4"
  // is the cache name of a thumbnail's preview, never asked for.
  if (EndsWith(file, ".fmp4") || (EndsWith(file, kHlsFmp4Extension) && !EndsWith(file, "_thumbnail.mp4"))) {
    return DvrUrlType::HlsSegmentFmp4;
  }
  if (EndsWith(file, ".m4s") || EndsWith(file, ".m4ma") || EndsWith(file, ".m4mv")) return DvrUrlType::DashSegment;
  return DvrUrlType::None;
}

bool ParseDvrWindow(std::string_view suffix, bool hls, int64_t now_ms, DvrWindow& window) {
  window = DvrWindow();
  boost::cmatch groups;
  if (!Match(suffix, kDvrWindowSuffixPattern, &groups)) return false;
  if (groups[3].matched) {
    int64_t from = 0;
    if (!SecondsToMs(groups[4], from)) return false;
    uint64_t to = 0;
    if (groups[5].compare("now") == 0) {
      to = hls ? std::numeric_limits<uint64_t>::max() : 0;
    } else {
      int64_t length = 0;
      if (!SecondsToMs(groups[5], length) || length > std::numeric_limits<int64_t>::max() - from) return false;
      to = static_cast<uint64_t>(from + length);
    }
    window.from = static_cast<uint64_t>(from);
    window.to = to;
    window.range = true;
    return true;
  }
  if (groups[6].matched) {
    int64_t back = 0;
    if (!SecondsToMs(groups[7], back)) return false;
    // A shift reaching before 1970 ends at the first millisecond.
    const int64_t to = back < now_ms - 1 ? now_ms - back : 1;
    int64_t from = 1;
    if (groups[9].matched) {
      int64_t duration = 0;
      if (!SecondsToMs(groups[9], duration)) return false;
      from = duration < to - 1 ? to - duration : 1;
    }
    window.from = static_cast<uint64_t>(from);
    window.to = static_cast<uint64_t>(to);
    window.timeshift = true;
  }
  return true;
}

uint64_t GetDvrWindowStart(std::string_view suffix, int64_t now_ms) {
  DvrWindow window;
  if (!ParseDvrWindow(suffix, true, now_ms, window)) return 0;
  return window.from;
}

uint64_t GetDvrWindowStart(std::string_view suffix) { return GetDvrWindowStart(suffix, CurrentUtcMillis()); }

std::string GetDvrSegmentExtension(int segment_type) {
  static const char* const kExtensions[] = {".m4mv", ".m4ma", ".m4v", ".m4a", ".dat", ".jpg", ".sub"};
  if (segment_type < 0 || segment_type > 6) return std::string();
  return kExtensions[segment_type];
}

std::string GetDvrVideoInitSegmentName(uint32_t period) {
  return "dvr_iv_p" + std::to_string(period) + std::string(kHlsFmp4Extension);
}

bool WriteDvrManifestLocation(std::ostream& out, std::string_view base_url, std::string_view path) {
  boost::cmatch groups;
  if (!Match(path, kDvrManifestPattern, &groups)) return false;
  out << "<Location>" << base_url << "/manifest_dvr";
  if (groups[1].matched) out.write(groups[1].first, groups[1].length());
  out << ".mpd?tarvexsessionid=0</Location>";
  return true;
}
