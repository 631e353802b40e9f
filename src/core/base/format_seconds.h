#pragma once
// Durations in playlists ("#EXTINF:6.5,"): whole seconds, then "." and the
// milliseconds as three digits with trailing zeros dropped, nothing when
// they are 0 (5 ms ".005", 50 ms ".05", 500 ms ".5").
#include <cstdint>
#include <string>

void FormatSeconds(std::string& out, uint64_t seconds, uint64_t ms);
