// HLS of local Matroska files through real transmuxer threads: ffmpeg's
// own remux of an x264 + AAC movie plays back whole and quietly, and the
// files the reader refuses (live-written, laced, cut) end as "not found".
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vod/mkv_file.h"
#include "vod/transmux_harness.h"

namespace {

using vodtest::Answer;
using vodtest::Fixture;
using vodtest::PacketCount;
using vodtest::PlayQuietly;
using vodtest::ProbeValue;
using vodtest::TransmuxHarness;

double ExtinfSum(const std::string& list) {
  double sum = 0;
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("#EXTINF:", 0) == 0) sum += std::stod(line.substr(8));
  }
  return sum;
}

double Duration(const std::string& input) {
  const std::string value = ProbeValue(input, " -show_entries format=duration");
  return value.empty() ? -1 : std::stod(value);
}

TEST(VodTransmuxMkv, RemuxedMoviePlaysWholeAndQuietly) {
  const std::string movie = Fixture("movie.mkv");
  TransmuxHarness h;
  h.Start();
  const Answer master = h.Ask(movie, "playlist.m3u8");
  ASSERT_TRUE(master.ready()) << h.Log();
  EXPECT_EQ(master.content_type, "application/vnd.apple.mpegurl");
  EXPECT_NE(master.body.find("CODECS=\"avc1."), std::string::npos) << master.body;
  EXPECT_NE(master.body.find("mp4a.40.2\""), std::string::npos) << master.body;
  EXPECT_NE(master.body.find("RESOLUTION=320x240"), std::string::npos) << master.body;

  const Answer list = h.AskList(movie, "chunk.m3u8");
  EXPECT_NE(list.body.find("\nn_0_0_0.ts\n"), std::string::npos) << list.body;
  EXPECT_NEAR(ExtinfSum(list.body), Duration(movie), 0.1) << list.body;
  EXPECT_EQ(h.Ask(movie, "n_1_0_0.ts").content_type, "video/mpegts");

  // x264's B-frames reorder the block times: any wrong decode time shows
  // as a DTS warning here.
  const auto played = PlayQuietly(h.Out("chunk.m3u8"));
  EXPECT_EQ(played.exit_code, 0);
  EXPECT_EQ(played.output, "") << "ffmpeg complained";
  EXPECT_NEAR(Duration(h.Out("chunk.m3u8")), Duration(movie), 0.1);
  EXPECT_EQ(PacketCount(h.Out("chunk.m3u8"), "v:0"), PacketCount(movie, "v:0"));
  // ffmpeg stores the last AAC frame (with its discard padding) in a
  // BlockGroup, which is not read: every SimpleBlock of the track arrives.
  const std::string bytes = test::ReadFile(movie);
  MkvFile parsed;
  parsed.Load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_EQ(parsed.segment.tracks.audio_tracks.size(), 1u);
  int64_t audio_blocks = 0;
  for (const MkvCluster& cluster : parsed.segment.clusters) {
    for (const MkvSimpleBlock& block : cluster.blocks) {
      if (block.track_number == parsed.segment.tracks.audio_tracks[0].track_number) ++audio_blocks;
    }
  }
  EXPECT_GE(audio_blocks, PacketCount(movie, "a:0") - 1);
  EXPECT_EQ(PacketCount(h.Out("chunk.m3u8"), "a:0"), audio_blocks);
  // The file stays open for the next request.
  EXPECT_TRUE(h.Logged("generated playlist"));
}

TEST(VodTransmuxMkv, SingleTrackChunksAndBadNames) {
  const std::string movie = Fixture("movie.mkv");
  TransmuxHarness h;
  h.Start();
  const Answer video = h.Ask(movie, "v_0_0.ts");
  ASSERT_TRUE(video.ready()) << h.Log();
  const std::string video_codecs = ProbeValue(h.Out("v_0_0.ts"), " -show_entries stream=codec_name");
  EXPECT_NE(video_codecs.find("h264"), std::string::npos) << video_codecs;
  EXPECT_EQ(video_codecs.find("aac"), std::string::npos) << video_codecs;
  const Answer audio = h.Ask(movie, "a_0_0.ts");
  ASSERT_TRUE(audio.ready()) << h.Log();
  const std::string audio_codecs = ProbeValue(h.Out("a_0_0.ts"), " -show_entries stream=codec_name");
  EXPECT_NE(audio_codecs.find("aac"), std::string::npos) << audio_codecs;
  EXPECT_EQ(audio_codecs.find("h264"), std::string::npos) << audio_codecs;

  struct Refusal {
    const char* name;
    uint32_t reason;
    std::string logged;
  };
  const std::vector<Refusal> refusals = {
      {"x.mp4", 0, "invalid video chunk requested name='x.mp4'"},
      {"n_x.ts", 0, "invalid video chunk requested name='n_x.ts'"},
      {"v_99_0.ts", 2, "HLSProcessorException caught while processing file='" + movie + "' chunk='v_99_0.ts'"},
      {"n_0_3_0.ts", 0, "invalid video_index=3 or audio_index=0"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const Answer answer = h.Ask(movie, r.name);
    EXPECT_EQ(answer.state, CacheItemState::Canceled);
    EXPECT_EQ(answer.reason, r.reason);
    EXPECT_TRUE(h.Logged(r.logged)) << h.Log();
  }
}

TEST(VodTransmuxMkv, RefusedFilesAreNotFound) {
  const std::string movie = Fixture("movie.mkv");
  test::TempDir dir;
  const std::string bytes = test::ReadFile(movie);
  ASSERT_GT(bytes.size(), 1000u);

  // ffmpeg writing to a pipe cannot seek back: unknown-size Segment and
  // Clusters.
  const std::string live = dir.File("live.mkv");
  const auto made = test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(movie) + " -t 2 -c copy -f matroska pipe:1 > " +
                                test::Quote(live));
  ASSERT_EQ(made.exit_code, 0) << made.output;

  // The first block's flags with Xiph lacing.
  MkvFile parsed;
  parsed.Load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_FALSE(parsed.segment.clusters.empty());
  ASSERT_FALSE(parsed.segment.clusters[0].blocks.empty());
  const MkvSimpleBlock& block = parsed.segment.clusters[0].blocks[0];
  std::string laced = bytes;
  laced[block.start + block.frame_offset - 1] = static_cast<char>((laced[block.start + block.frame_offset - 1] & ~0x06) | 0x02);
  test::WriteFile(dir.File("laced.mkv"), laced);
  test::WriteFile(dir.File("cut.mkv"), bytes.substr(0, 1000));

  TransmuxHarness h;
  h.Start();
  for (const std::string name : {"live.mkv", "laced.mkv", "cut.mkv", "missing.mkv"}) {
    SCOPED_TRACE(name);
    const Answer answer = h.Ask(dir.File(name), "playlist.m3u8");
    EXPECT_EQ(answer.state, CacheItemState::Canceled);
    EXPECT_EQ(answer.reason, 0u);
    EXPECT_TRUE(h.Logged("failed to open and map mkv file='" + dir.File(name) + "'")) << h.Log();
  }
  // The thread still answers.
  EXPECT_TRUE(h.Ask(movie, "playlist.m3u8").ready());
}

}  // namespace
