// Every prefix of a file and of a media segment either loads or is refused
// with InvalidFileformatMP4LoaderException; a loaded prefix walks and reads
// its samples the same way (run again under the address sanitizer).
#include <gtest/gtest.h>

#include "formats/media_fixtures.h"
#include "vod/mp4_loader.h"
#include "vod/mp4_sample_cursor.h"

namespace {

// Loads, walks every track and asks for every sample's bytes; any failure
// other than the loader's own escapes and fails the test.
void InitAndWalk(const uint8_t* data, size_t size) {
  MP4Loader loader;
  try {
    loader.LoadInit(MemoryMP4Source(data, size));
  } catch (const InvalidFileformatMP4LoaderException&) {
    return;
  }
  for (const auto* list : {&loader.GetMoov().video, &loader.GetMoov().audio}) {
    for (const auto& trak : *list) {
      try {
        MP4SampleCursor cursor(*trak);
        Mp4Sample sample;
        while (cursor.Next(sample)) loader.GetData(sample.position, sample.size);
      } catch (const InvalidFileformatMP4LoaderException&) {
      }
    }
  }
}

void SegmentAndWalk(const uint8_t* data, size_t size) {
  MP4Loader loader;
  try {
    loader.LoadSegment(MemoryMP4Source(data, size));
    const auto& run = loader.GetMoof().traf.run;
    uint64_t position = loader.GetMdat().payload_offset;
    for (uint32_t i = 0; i < run.sample_count; ++i) {
      uint32_t duration, length, offset = 0;
      run.GetEntry(i, duration, length, offset);
      loader.GetData(position, length);
      position += length;
    }
  } catch (const InvalidFileformatMP4LoaderException&) {
  }
}

TEST(Mp4LoaderTruncation, EveryPrefixOfAFileAndASegment) {
  test::TempDir dir;
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
                                   "-i", "sine=sample_rate=44100", "-t", "2", "-c:v", "libx264", "-g", "25", "-c:a",
                                   "aac", "-movflags", "+faststart"},
                                  "mp4", dir.File("a.mp4"), &error))
      << error;
  const auto file = test::ReadBytes(dir.File("a.mp4"));
  ASSERT_GT(file.size(), 1000u);
  for (size_t n = 0; n <= file.size(); ++n) InitAndWalk(file.data(), n);

  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
                                   "-i", "sine=sample_rate=48000", "-t", "3", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                   "-g", "25", "-c:a", "aac", "-f", "flv"},
                                  "flv", dir.File("in.flv"), &error))
      << error;
  const auto run = test::Run(test::ToolPath("fmp4_segmenter"), {"flv", dir.File("in.flv"), dir.path()},
                             std::chrono::seconds(60));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (const char* name : {"v_1.m4s", "a_1.m4s"}) {
    const auto segment = test::ReadBytes(dir.File(name));
    ASSERT_GT(segment.size(), 100u);
    for (size_t n = 0; n <= segment.size(); ++n) SegmentAndWalk(segment.data(), n);
    // The whole one loads.
    MP4Loader loader;
    EXPECT_NO_THROW(loader.LoadSegment(MemoryMP4Source(segment.data(), segment.size())));
  }
}

}  // namespace
