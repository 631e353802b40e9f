#pragma once
// Advertisement media made by Debian's ffmpeg for the advertising tests:
// H.264 + AAC MP4, AAC-only MP4, ADTS AAC and MP3, in a scratch directory.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace test {

inline std::string MakeAdMedia(const TempDir& dir, const std::string& name, const std::string& seconds = "2") {
  std::string inputs;
  std::string outputs;
  const bool video = name.find("video") != std::string::npos || name.rfind("ad.", 0) == 0;
  if (video) inputs += " -f lavfi -i testsrc=size=320x240:rate=25:duration=" + seconds;
  inputs += " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + seconds;
  if (video) outputs += " -c:v libx264 -preset ultrafast -g 25 -bf 2 -pix_fmt yuv420p";
  if (name.size() > 4 && name.substr(name.size() - 4) == ".mp3") {
    outputs += " -c:a libmp3lame -b:a 64k";
  } else {
    outputs += " -c:a aac -b:a 64k";
  }
  const std::string path = dir.File(name);
  const RunResult made = Run("/bin/sh", {"-c", "ffmpeg -nostdin -v error -y" + inputs + outputs + " '" + path + "'"},
                             std::chrono::seconds(60));
  EXPECT_EQ(made.exit_code, 0) << name;
  EXPECT_TRUE(FileExists(path)) << name;
  return path;
}

}  // namespace test
