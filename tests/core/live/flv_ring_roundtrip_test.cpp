// An FLV file made by Debian's ffmpeg goes through a live item ring (a
// writer thread feeding the ring writers, a reader thread draining it with
// its cursor) and back into FLV: every tag comes back byte for byte with its
// timestamp, and ffmpeg reads the result without complaint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/flv_reader.h"
#include "support/test_support.h"

namespace {

bool IsAvcEndOfSequence(const test::FlvTag& tag) {
  return tag.type == test::kFlvTagVideo && tag.body.size() >= 2 && tag.body[0] == 0x17 && tag.body[1] == 0x02;
}

std::vector<test::FlvTag> ReadTags(const std::string& path) {
  test::FlvReader reader;
  std::vector<test::FlvTag> tags;
  EXPECT_TRUE(reader.Open(path)) << path;
  EXPECT_TRUE(reader.ReadAll(tags)) << reader.error();
  return tags;
}

TEST(FlvRingRoundTrip, TagsComeBackUnchanged) {
  test::TempDir dir;
  const std::string in = dir.File("in.flv");
  const std::string out = dir.File("out.flv");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc=s=640x360:r=25", "-f", "lavfi", "-i",
                                   "sine=r=48000", "-t", "10", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g", "50",
                                   "-c:a", "aac", "-f", "flv"},
                                  "flv", in, &error))
      << error;

  test::RunResult round_trip = test::Run(test::ToolPath("flv_ring_roundtrip"), {in, out}, std::chrono::seconds(60));
  ASSERT_EQ(round_trip.exit_code, 0);

  std::vector<test::FlvTag> original = ReadTags(in);
  ASSERT_FALSE(original.empty());
  // ffmpeg's muxer closes the video with an end-of-sequence tag, which no
  // ingest stores.
  ASSERT_TRUE(IsAvcEndOfSequence(original.back()));
  original.pop_back();
  for (const test::FlvTag& tag : original) ASSERT_FALSE(IsAvcEndOfSequence(tag));
  ASSERT_GT(original.size(), 700u);

  std::vector<test::FlvTag> copied = ReadTags(out);
  ASSERT_EQ(copied.size(), original.size());
  for (size_t i = 0; i < original.size(); ++i) {
    SCOPED_TRACE("tag " + std::to_string(i));
    ASSERT_EQ(copied[i].type, original[i].type);
    ASSERT_EQ(copied[i].timestamp, original[i].timestamp);
    ASSERT_EQ(copied[i].body, original[i].body);
  }

  test::RunResult check = test::Run(
      "/bin/sh", {"-c", "/usr/bin/ffmpeg -v error -nostdin -i '" + out + "' -f null - 2>&1"}, std::chrono::seconds(120));
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_EQ(check.output, "");
}

}  // namespace
