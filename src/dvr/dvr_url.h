#pragma once
// The names of time-shifted playback under a stream's path: master and
// media playlists, manifests, chunks, segments, init segments, thumbnails,
// and the window suffix ("_dvr_range-S-L", "_dvr_timeshift-B[-D]") that
// selects the played part of the archive.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

enum class DvrUrlType : int {
  None = 0,
  HlsMaster = 1,
  HlsChunklist = 2,
  HlsChunk = 3,
  HlsMasterFmp4 = 4,
  HlsVideoFmp4 = 5,
  HlsAudioFmp4 = 6,
  HlsSegmentFmp4 = 7,
  DashManifest = 8,
  DashSegment = 9,
  ThumbnailMp4 = 10,
  ThumbnailJpg = 11,
  HlsIFrames = 12,
  HlsIFramesFmp4 = 13,
};

// The window of a suffix in ms since 1970 (0/0: the whole archive).
struct DvrWindow {
  uint64_t from = 0;
  uint64_t to = 0;
  bool range = false;
  bool timeshift = false;
};

// For a master playlist, suffix (when given) receives the text between
// "playlist" and ".m3u8"; other classes leave it alone.
DvrUrlType ClassifyDvrUrl(std::string_view path, std::string* suffix = nullptr);
bool MatchDvrPlaylistUrl(std::string_view path, std::string* suffix = nullptr, bool* fmp4 = nullptr);
bool IsDvrChunklistUrl(std::string_view path);
bool IsDvrManifestUrl(std::string_view path);

// The window of a playlist or manifest suffix ("_dvr...", "_fmp4_dvr...").
// An open "now" end is all ones for HLS and 0 for DASH. Numbers or products
// beyond 64 bits give no window (false); a timeshift never starts below 1.
bool ParseDvrWindow(std::string_view suffix, bool hls, int64_t now_ms, DvrWindow& window);
// The start of the suffix's window, 0 when there is none.
uint64_t GetDvrWindowStart(std::string_view suffix, int64_t now_ms);
uint64_t GetDvrWindowStart(std::string_view suffix);

std::string GetDvrSegmentExtension(int segment_type);
std::string GetDvrVideoInitSegmentName(uint32_t period);
// "<Location>" base "/manifest_dvr" window ".mpd?tarvexsessionid=0</Location>"
// when path is a DVR manifest name; otherwise nothing and false.
bool WriteDvrManifestLocation(std::ostream& out, std::string_view base_url, std::string_view path);

// ms since 1970, the clock of timeshift windows.
int64_t CurrentUtcMillis();
