#pragma once
// Media files the playlist tests read, made by ffmpeg.
#include <string>
#include <vector>

#include "support/test_support.h"

namespace playlisttest {

// ffmpeg's arguments, the last one the output: made once for every case
// that asks for the same ones (test::FfmpegFixtureCommand).
inline bool Ffmpeg(const std::vector<std::string>& args) { return test::FfmpegFixtureCommand(args); }

}  // namespace playlisttest
