#pragma once
// The extension of the fMP4 segments, parts and init sections that HLS
// lists name. libavformat's HLS reader (ffmpeg, ffplay, mpv and the players
// built on it) refuses a segment whose extension its MP4 reader does not
// list, so lists say ".mp4". ".fmp4", the extension of earlier versions,
// still answers: stored links and edges of those versions ask for it.
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::string_view kHlsFmp4Extension = ".mp4";
inline constexpr std::string_view kOldHlsFmp4Extension = ".fmp4";

// The length of the fMP4 extension name ends with (either one), 0 when
// it ends with neither.
size_t HlsFmp4ExtensionSize(std::string_view name);
inline bool EndsWithHlsFmp4Extension(std::string_view name) { return HlsFmp4ExtensionSize(name) != 0; }

// Gives a name ending with the old extension the current one; true when it
// changed. Both names of one segment then find the same cache item.
bool RenameOldHlsFmp4Name(std::string& name);

// True when the last component of path is shaped as the fMP4 media this
// server names in its HLS lists (with either extension): live init
// sections (video_<n>), live segments and parts and VOD chunks
// (v_/a_ followed by numbers), DVR segments and init sections, ad segments
// and init sections, and the VOD init sections video/audio under a source
// file. Such a name is a segment, never a progressive download.
bool IsHlsFmp4MediaPath(std::string_view path);
