#pragma once
// Advertisement media made by Debian's ffmpeg for the advertising tests:
// H.264 + AAC MP4, AAC-only MP4, ADTS AAC and MP3, in a scratch directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace test {

// Encoded once for every case (and both suites) that asks for the same
// media, then copied to dir/name: each case is a process of its own.
inline std::string MakeAdMedia(const TempDir& dir, const std::string& name, const std::string& seconds = "2") {
  std::vector<std::string> args = {"-v", "error"};
  const bool video = name.find("video") != std::string::npos || name.rfind("ad.", 0) == 0;
  if (video) args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=" + seconds});
  args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds});
  if (video) {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "2", "-pix_fmt", "yuv420p"});
  }
  if (name.size() > 4 && name.substr(name.size() - 4) == ".mp3") {
    args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "64k"});
  } else {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
  }
  const std::string path = dir.File(name);
  std::string error;
  EXPECT_TRUE(FfmpegFixture(args, name.substr(name.rfind('.') + 1), path, &error)) << name << ": " << error;
  EXPECT_TRUE(FileExists(path)) << name;
  return path;
}

}  // namespace test
