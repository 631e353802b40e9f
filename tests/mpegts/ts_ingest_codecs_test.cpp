// ffmpeg-made MPEG-TS through the cutter, the demultiplexer and an
// MPEG2TSLiveStream into the real packager: video items and key items as
// ffprobe counts them with its timestamps, audio timed in sample-exact
// steps; the same items for 20 split seeds and with RTP framing.
#include <gtest/gtest.h>

#include "mpegts/ts_ingest_support.h"

namespace {

using namespace tsingest;

struct CodecRow {
  const char* name;
  std::vector<std::string> args;
  uint32_t video_key;
  uint32_t video_inter;
  uint32_t audio_type;
  uint64_t audio_step;   // 90 kHz ticks per frame
  bool audio_per_frame;  // one item per frame: compare with ffprobe one to one
};

const std::vector<std::string> kX264 = {"-c:v", "libx264", "-g", "25", "-bf", "2"};

std::vector<std::string> With(std::vector<std::string> base, std::initializer_list<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

const std::vector<CodecRow>& Rows() {
  static const std::vector<CodecRow> rows = {
      {"h264_aac", With(kX264, {"-c:a", "aac"}), 3, 4, 5, 1920, true},
      {"hevc", {"-c:v", "libx265", "-x265-params", "log-level=none", "-c:a", "aac"}, 8, 7, 5, 1920, true},
      {"mpeg2video", {"-c:v", "mpeg2video", "-c:a", "aac"}, 9, 10, 5, 1920, true},
      {"ac3", With(kX264, {"-c:a", "ac3"}), 3, 4, 17, 2880, false},
      {"eac3", With(kX264, {"-c:a", "eac3"}), 3, 4, 18, 2880, false},
      {"mp2", With(kX264, {"-c:a", "mp2"}), 3, 4, 5, 2160, false},
      {"mp3", With(kX264, {"-c:a", "libmp3lame"}), 3, 4, 5, 2160, false},
      {"opus", With(kX264, {"-c:a", "libopus"}), 3, 4, 25, 1800, true},
      {"latm", With(kX264, {"-c:a", "aac", "-mpegts_flags", "latm"}), 3, 4, 5, 1920, true},
      // SPS and PPS before every frame: P frames stay inter frames.
      {"h264_repeated_headers",
       With(kX264, {"-flags", "+global_header", "-bsf:v", "dump_extra=freq=all", "-c:a", "aac"}), 3, 4, 5, 1920,
       true},
  };
  return rows;
}

class CodecTable : public ::testing::TestWithParam<size_t> {};

TEST_P(CodecTable, ItemsMatchFfprobeForEverySplit) {
  const CodecRow& row = Rows()[GetParam()];
  test::TempDir dir;
  const std::string ts = dir.File(std::string(row.name) + ".ts");
  ASSERT_TRUE(MakeFixture(ts, row.args));

  const IngestRun first = Ingest(dir.File("seed1.txt"), {"--seed", "1", ts});
  ASSERT_EQ(first.exit_code, 0) << first.stdout_text;

  // Video against ffprobe, packet by packet.
  const std::vector<ProbePacket> video = Probe(ts, "v");
  const std::vector<Item> frames = OfTypes(first.items, {row.video_key, row.video_inter});
  ASSERT_EQ(frames.size(), video.size());
  size_t keys = 0, probe_keys = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].type == row.video_key, video[i].key);
    keys += frames[i].type == row.video_key;
    probe_keys += video[i].key;
    EXPECT_EQ(static_cast<int64_t>(frames[i].timestamp), video[i].dts);
    EXPECT_EQ(static_cast<int64_t>(frames[i].timestamp + frames[i].composition), video[i].pts);
  }
  EXPECT_EQ(keys, probe_keys);
  EXPECT_GT(keys, 0u);

  // Audio in sample-exact steps from ffprobe's first PTS.
  const std::vector<ProbePacket> audio = Probe(ts, "a");
  const std::vector<Item> sound = OfTypes(first.items, {row.audio_type});
  ASSERT_FALSE(audio.empty());
  ASSERT_FALSE(sound.empty());
  EXPECT_EQ(static_cast<int64_t>(sound.front().timestamp), audio.front().pts);
  if (row.audio_per_frame) {
    ASSERT_EQ(sound.size(), audio.size());
    for (size_t i = 0; i < sound.size(); ++i) {
      EXPECT_EQ(static_cast<int64_t>(sound[i].timestamp), audio[i].pts) << i;
    }
  }
  for (size_t i = 1; i < sound.size(); ++i) {
    const uint64_t delta = sound[i].timestamp - sound[i - 1].timestamp;
    EXPECT_TRUE(sound[i].timestamp > sound[i - 1].timestamp && delta % row.audio_step == 0)
        << i << ": " << sound[i - 1].timestamp << " -> " << sound[i].timestamp;
  }
  EXPECT_LE(static_cast<int64_t>(sound.back().timestamp), audio.back().pts);
  EXPECT_GE(static_cast<int64_t>(sound.back().timestamp), audio.back().pts - 16 * static_cast<int64_t>(row.audio_step));

  // Every other split, and RTP framing, give the same items.
  for (int seed = 2; seed <= 20; ++seed) {
    const IngestRun again = Ingest(dir.File("again.txt"), {"--seed", std::to_string(seed), ts});
    ASSERT_EQ(again.exit_code, 0);
    ASSERT_EQ(again.raw, first.raw) << "seed " << seed;
  }
  const IngestRun rtp = Ingest(dir.File("rtp.txt"), {"--seed", "7", "--rtp", ts});
  ASSERT_EQ(rtp.exit_code, 0);
  EXPECT_EQ(rtp.raw, first.raw);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CodecTable, ::testing::Range<size_t>(0, 10),
                         [](const ::testing::TestParamInfo<size_t>& info) { return Rows()[info.param].name; });

}  // namespace
