#pragma once
// Media files the playlist tests read, made by ffmpeg.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace playlisttest {

// args as ffmpeg takes them, the last one the output, whose extension names
// the container. Made once for every case (and both suites) that asks for
// the same arguments, then copied there: each case is a process of its own.
inline bool Ffmpeg(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::vector<std::string> all = {"-v", "error"};
  all.insert(all.end(), args.begin(), args.end() - 1);
  const std::string& output = args.back();
  std::string error;
  const bool made = test::FfmpegFixtureAt(all, output, &error);
  EXPECT_TRUE(made) << error;
  return made;
}

}  // namespace playlisttest
