#pragma once
// The version of what the disk cache directory holds. A directory of
// another version is cleaned at start: raise it with any change to the
// bytes the server stores in cached objects (generated VOD items among
// them), or an upgraded server serves items of the old bytes beside new
// ones in one playback. tests/vod/vod_output_version_test.cpp ties the
// bytes of generated VOD items to it.
#include <string_view>

inline constexpr std::string_view kDiskCacheVersion = "1.3";
