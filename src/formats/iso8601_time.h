#pragma once
// Wall-clock times in playlists and manifests (program date times, SCTE-35
// date ranges, DVR lists, DASH availability times).
#include <chrono>
#include <iosfwd>

// Writes the UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ: the year without leading
// zeros, every other field zero-padded, milliseconds truncated.
void WriteIso8601Time(std::ostream& out, std::chrono::system_clock::time_point time);
