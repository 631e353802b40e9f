#pragma once
// Fixed tables that route or classify requests: the management API paths and
// the keyword tables of the user-agent classifier (Utils::UserAgentCode).
// Compile-time constants, read by any thread without a lock.
#include <cstddef>
#include <cstdint>
#include <string_view>

// Methods of a management path, as a bit set.
enum ManagementMethod : uint8_t {
  kManagementGet = 1,
  kManagementPost = 2,
  kManagementDelete = 4,
};

enum class ManagementMatch : uint8_t {
  kExact,   // the whole path equals the value
  kPrefix,  // the path starts with the value; the rest is the parameter
};

struct ManagementPath {
  std::string_view path;
  uint8_t methods;
  ManagementMatch match;
  // Methods accepted when an exact path is followed by "/" and a parameter
  // (a re-publishing rule id); 0 when that form does not exist.
  uint8_t subpath_methods;
  // Served only while scte35_processing_enabled is on.
  bool needs_scte35;
};

inline constexpr ManagementPath kManagementPaths[] = {
    {"/manage/server_status", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/cache_live_status", kManagementGet, ManagementMatch::kExact, 0, false},
    // Same reply as "/manage/rtmp_status".
    {"/manage/live_streams_status", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/rtmp_status", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/rtmp_settings", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/live_pull_stats", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/publish_control/status", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/publish_control/deny", kManagementPost, ManagementMatch::kExact, 0, false},
    {"/manage/mpeg2ts_settings", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/mpeg2ts_status", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/srt_receiver_stats", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/srt_sender_stats", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/ndi/list", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/server_playlist_status", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/sessions", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/sessions/delete", kManagementPost, ManagementMatch::kExact, 0, false},
    {"/manage/rtmp/republish", kManagementGet | kManagementPost, ManagementMatch::kExact,
     kManagementGet | kManagementDelete, false},
    {"/manage/rtmp/republish/stats", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/hls/republish/stats", kManagementGet, ManagementMatch::kExact, 0, false},
    {"/manage/reload_config", kManagementPost, ManagementMatch::kExact, 0, false},
    {"/manage/reload_ssl_certificates", kManagementPost, ManagementMatch::kExact, 0, false},
    {"/manage/sync_panel_settings", kManagementPost, ManagementMatch::kExact, 0, false},
    // The path alone, or followed by "/" and app/stream.
    {"/manage/dvr_status", kManagementGet, ManagementMatch::kPrefix, 0, false},
    {"/manage/dvr/export_mp4/", kManagementGet, ManagementMatch::kPrefix, 0, false},
    {"/manage/dvr/cleanup_archive/", kManagementPost, ManagementMatch::kPrefix, 0, false},
    {"/manage/icecast_stream_info/", kManagementGet, ManagementMatch::kPrefix, 0, false},
    {"/manage/icecast_metadata/", kManagementPost, ManagementMatch::kPrefix, 0, false},
    {"/manage/advertizer/scte35_in/", kManagementPost, ManagementMatch::kPrefix, 0, true},
    {"/manage/advertizer/scte35_out/", kManagementPost, ManagementMatch::kPrefix, 0, true},
};
inline constexpr size_t kManagementPathCount = sizeof(kManagementPaths) / sizeof(kManagementPaths[0]);

// The row that serves path (without its query), or null. Exact rows are
// tried first, so "/manage/rtmp/republish/stats" never reads as a rule id.
// parameter gets the rest after a prefix row's value, or after the "/" of
// an exact row's parameter form (subpath is then set); it is empty for an
// exact match. The method is the caller's to check against the row.
const ManagementPath* FindManagementPath(std::string_view path, std::string_view* parameter,
                                         bool* subpath);

// Device classes of the user-agent classifier, index 0-20; the code letter
// is 'a' + index. Keywords are lower case and searched in order; class 0
// ("unknown") is what nothing matching gives and is never searched.
struct UserAgentKeywords {
  std::string_view keywords[7];
  size_t count;
};
inline constexpr UserAgentKeywords kUserAgentDeviceKeywords[] = {
    {{"unknown"}, 1},
    {{"android"}, 1},
    {{"blackberry"}, 1},
    {{"windows phone"}, 1},
    {{"windows ce"}, 1},
    {{"symbos"}, 1},
    {{"ipad"}, 1},
    {{"iphone"}, 1},
    {{"macintosh"}, 1},
    {{"windows", "wmfsdk"}, 2},
    {{"linux"}, 1},
    {{"roku"}, 1},
    {{"itunes-appletv"}, 1},
    {{"playstation"}, 1},
    {{"xbox"}, 1},
    {{"smarttv", "lg browser", "smart-tv", "samsunghas-agent", "hbbtv", "samsung-agent", "samsung"}, 7},
    {{"unoipbox"}, 1},
    {{"crkey"}, 1},
    {{"alexamediaplayer"}, 1},
    {{"homepod"}, 1},
    {{"apple tv"}, 1},
};
inline constexpr size_t kUserAgentDeviceCount = 21;

// Browsers and players, index 0-26; the code letter is 'a' + index, and 'A'
// for 26. Entry 0 is never searched; the "placeholder" entries name players
// a device class implies and never occur in real user agents.
inline constexpr std::string_view kUserAgentPlayerKeywords[] = {
    "",
    "safari",
    "opera",
    "firefox",
    "chrome",
    "bolt",
    "uzardweb",
    "iemobile",
    "msie",
    "vlc",
    "ffmpeg",
    "konqueror",
    "seamonkey",
    "mozilla",
    "volmarek flash placeholder",
    "volmarek stb placeholder",
    "quicktime",
    "volmarek chromecast placeholder",
    "nsplayer",
    "kodi",
    "xbmc",
    "winamp",
    "volmarek amazon alexa placeholder",
    "volmarek apple homepod placeholder",
    "radioplayer",
    "apple tv",
    "volmarek smarttv placeholder",
};
inline constexpr size_t kUserAgentPlayerCount = 27;

inline constexpr char kTridentKeyword[] = "trident";
