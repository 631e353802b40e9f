#pragma once
// Names the server shows to the outside world: they appear on disk, in
// headers and in log lines, so their bytes must not change.
#include <array>
#include <string_view>

// The subdirectories of the disk cache, one per kind of stored object, in
// the order the cache walks and cleans them. The last three hold generated
// output ("generated_" + hls, dash, ads).
inline constexpr std::string_view kGeneratedCachePrefix = "generated_";
inline constexpr std::array<std::string_view, 11> kCacheDirectoryNames = {
    "hls",     "hds",     "smooth", "dash",          "pd",           "mpeg2ts",
    "icecast", "ads",     "generated_hls", "generated_dash", "generated_ads"};
