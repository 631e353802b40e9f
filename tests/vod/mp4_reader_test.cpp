// The MP4 reader against ffprobe's view of ffmpeg-made files: every video
// and audio frame, in decode order, with the sizes and decode times the
// file gives.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "core/live/stream_timeline.h"
#include "support/test_support.h"
#include "vod/mp4_reader.h"

namespace {

struct Packet {
  uint64_t dts;
  uint32_t size;
  bool key;
};

// ffprobe's packets of one stream: dts in the stream timebase, size, key.
std::vector<Packet> Probe(const std::string& path, const char* stream) {
  const test::RunResult result =
      test::Run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", stream, "-show_entries", "packet=dts,size,flags", "-of",
                            "csv=p=0", path});
  EXPECT_EQ(result.exit_code, 0);
  std::vector<Packet> packets;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string dts, size, flags;
    std::getline(fields, dts, ',');
    std::getline(fields, size, ',');
    std::getline(fields, flags, ',');
    if (dts.empty() || dts == "N/A") continue;
    packets.push_back({std::stoull(dts), uint32_t(std::stoul(size)), flags.find('K') != std::string::npos});
  }
  return packets;
}

// The arguments are split at spaces (none quotes anything); the file is
// encoded once for every case and both suites, then copied to name.
std::string Make(const test::TempDir& dir, const std::string& arguments, const std::string& name) {
  std::vector<std::string> args = {"-v", "error"};
  const std::vector<std::string> words = test::SplitArguments(arguments);
  args.insert(args.end(), words.begin(), words.end());
  std::string error;
  EXPECT_TRUE(test::FfmpegFixtureAt(args, dir.File(name), &error)) << error;
  return dir.File(name);
}

TEST(MP4ReaderTest, FramesInDecodeOrderWithTheFileTimes) {
  test::TempDir dir;
  const std::string path = Make(dir,
                                "-f lavfi -i testsrc=size=320x240:rate=25:duration=3 -f lavfi -i "
                                "sine=sample_rate=44100:duration=3 -c:v libx264 -preset ultrafast -bf 2 -g 30 "
                                "-pix_fmt yuv420p -c:a aac",
                                "ad.mp4");
  const std::string bytes = test::ReadFile(path);
  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));

  struct Case {
    uint32_t mask;
    const char* stream;
  };
  for (const Case& c : {Case{1, "v:0"}, Case{2, "a:0"}}) {
    const std::vector<Packet> expected = Probe(path, c.stream);
    ASSERT_GT(expected.size(), 50u);
    MP4Reader reader(&loader);
    ASSERT_TRUE(reader.Init(c.mask));
    EXPECT_EQ(reader.HasVideo(), c.mask == 1);
    EXPECT_EQ(reader.HasAudio(), c.mask == 2);
    std::vector<Packet> read;
    bool end = false;
    for (size_t i = 0; i < 100000 && !end; ++i) {
      ReaderSample sample;
      const bool ok = c.mask == 1 ? reader.ReadVideoSample(end, sample, false) : reader.ReadAudioSample(end, sample);
      ASSERT_TRUE(ok);
      if (end) break;
      ASSERT_NE(sample.data, nullptr);
      // Audio frames carry the 7-byte ADTS header the ring items are cut
      // from.
      const uint32_t size = c.mask == 2 ? sample.size - 7 : sample.size;
      read.push_back({sample.time, size, sample.key});
      if (c.mask == 2) {
        EXPECT_EQ(sample.data[0], 0xFF);
        EXPECT_EQ((uint32_t(sample.data[3] & 3) << 11) | (uint32_t(sample.data[4]) << 3) | (sample.data[5] >> 5),
                  sample.size);
      }
    }
    EXPECT_TRUE(end);
    ASSERT_EQ(read.size(), expected.size()) << c.stream;
    // ffprobe's dts start at the first sample's negative offset for B
    // frames: compare from the first.
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].size, expected[i].size) << c.stream << " " << i;
      EXPECT_EQ(read[i].dts, expected[i].dts - expected[0].dts) << c.stream << " " << i;
      if (c.mask == 1) {
        EXPECT_EQ(read[i].key, expected[i].key) << i;
      }
    }
    uint64_t duration = 0;
    uint32_t timescale = 0;
    EXPECT_TRUE(c.mask == 1 ? reader.GetVideoDuration(duration, timescale)
                            : reader.GetAudioDuration(duration, timescale));
    EXPECT_NEAR(double(duration) / timescale, 3.0, 0.1);
  }

  MP4Reader both(&loader);
  ASSERT_TRUE(both.Init(3));
  // The edit lists start the video at its first frame's composition offset
  // and the audio after its priming: the start times lie apart as
  // ffprobe's first decode times, which apply them, do.
  {
    uint64_t video_start = 0, audio_start = 0;
    uint32_t video_scale = 0, audio_scale = 0;
    ASSERT_TRUE(both.GetVideoStartTime(video_start, video_scale));
    ASSERT_TRUE(both.GetAudioStartTime(audio_start, audio_scale));
    const auto seconds = [&](const char* stream, const std::string& field) {
      const test::RunResult r = test::Run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", stream,
                                                               "-show_entries", "packet=" + field, "-read_intervals",
                                                               "%+#1", "-of", "csv=p=0", path});
      return std::stod(r.output);
    };
    const double video_first = seconds("v:0", "dts_time");
    const double audio_first = seconds("a:0", "dts_time");
    ASSERT_LT(video_first, 0.0);
    EXPECT_NEAR(double(video_start) / video_scale - double(audio_start) / audio_scale, video_first - audio_first,
                0.0001);
  }
  RtmpBufferItemPtr header;
  ASSERT_TRUE(both.GetVideoSequenceHeader(header));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->GetType(), RtmpBufferItemType::AvcSequenceHeader);
  ASSERT_TRUE(both.GetAudioSequenceHeader(header));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->GetType(), RtmpBufferItemType::AacSequenceHeader);
  EXPECT_EQ(both.GetAudioStreamType(), 15);
}

TEST(MP4ReaderTest, InitFailsWithoutAnAskedTrack) {
  test::TempDir dir;
  const std::string audio = test::ReadFile(Make(dir, "-f lavfi -i sine=duration=1 -c:a aac", "a.mp4"));
  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(reinterpret_cast<const uint8_t*>(audio.data()), audio.size()));
  struct Case {
    uint32_t mask;
    bool opens;
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}}) {
    MP4Reader reader(&loader);
    EXPECT_EQ(reader.Init(c.mask), c.opens) << c.mask;
    EXPECT_FALSE(reader.HasVideo());
  }
  MP4Reader none(nullptr);
  EXPECT_FALSE(none.Init(3));
}

}  // namespace
