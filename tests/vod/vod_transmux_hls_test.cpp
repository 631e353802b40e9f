// HLS of local MP4, MP3 and AAC files through real transmuxer threads and a
// real cache, the written lists and chunks checked by ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>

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

double Duration(const std::string& input, const std::string& options = std::string()) {
  const std::string value = ProbeValue(input, options + " -show_entries format=duration");
  return value.empty() ? -1 : std::stod(value);
}

TEST(VodTransmuxHls, MovieAsMpegtsPlaysWhole) {
  const std::string movie = Fixture("movie.mp4");
  TransmuxHarness h;
  h.Start();
  const Answer master = h.Ask(movie, "playlist.m3u8");
  ASSERT_TRUE(master.ready()) << h.Log();
  EXPECT_EQ(master.content_type, "application/vnd.apple.mpegurl");
  EXPECT_EQ(master.body.rfind("#EXTM3U\n#EXT-X-VERSION:3\n", 0), 0u) << master.body;
  EXPECT_EQ(test::CountOccurrences(master.body, "#EXT-X-STREAM-INF:BANDWIDTH="), 1u);
  EXPECT_NE(master.body.find("CODECS=\"avc1."), std::string::npos) << master.body;
  EXPECT_NE(master.body.find("mp4a.40.2\""), std::string::npos) << master.body;
  EXPECT_NE(master.body.find("RESOLUTION=320x240"), std::string::npos);
  EXPECT_NE(master.body.find("\nchunk.m3u8\n"), std::string::npos);

  const Answer list = h.AskList(movie, "chunk.m3u8");
  EXPECT_NE(list.body.find("#EXT-X-TARGETDURATION:6\n"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("#EXT-X-MEDIA-SEQUENCE:0\n"), std::string::npos);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(list.body.find("\nn_" + std::to_string(i) + "_0_0.ts\n"), std::string::npos) << list.body;
  }
  EXPECT_EQ(list.body.find("n_4_0_0.ts"), std::string::npos);
  EXPECT_NEAR(ExtinfSum(list.body), 20.0, 0.1);
  EXPECT_EQ(list.body.substr(list.body.size() - 15), "#EXT-X-ENDLIST\n");
  EXPECT_EQ(list.width, 320u);
  EXPECT_EQ(list.height, 240u);

  const Answer chunk = h.Ask(movie, "n_1_0_0.ts");
  EXPECT_EQ(chunk.content_type, "video/mpegts");

  const auto played = PlayQuietly(h.Out("chunk.m3u8"));
  EXPECT_EQ(played.exit_code, 0);
  EXPECT_EQ(played.output, "") << "ffmpeg complained";
  EXPECT_NEAR(Duration(h.Out("chunk.m3u8")), 20.0, 0.2);
  EXPECT_EQ(PacketCount(h.Out("chunk.m3u8"), "v:0"), PacketCount(movie, "v:0"));
}

TEST(VodTransmuxHls, RenditionPrefixAndSingleTrackLists) {
  const std::string movie = Fixture("movie.mp4");
  TransmuxHarness h;
  h.Start();
  const Answer prefixed = h.Ask(movie, "chunk.m3u8", 0, 0, "r1");
  ASSERT_TRUE(prefixed.ready());
  EXPECT_NE(prefixed.body.find("\nr1-n_0_0_0.ts\n"), std::string::npos) << prefixed.body;

  const Answer video = h.AskList(movie, "videochunk.m3u8");
  EXPECT_NE(video.body.find("\nv_0_0.ts\n"), std::string::npos) << video.body;
  EXPECT_EQ(video.body.find("n_0"), std::string::npos);
  EXPECT_EQ(ProbeValue(h.Out("videochunk.m3u8"), "-select_streams a -show_entries stream=index"), "") << "video only";
  EXPECT_EQ(PacketCount(h.Out("videochunk.m3u8"), "v:0"), PacketCount(movie, "v:0"));

  const Answer audio = h.AskList(movie, "audiochunk.m3u8");
  EXPECT_NE(audio.body.find("\na_0_0.ts\n"), std::string::npos) << audio.body;
  const auto played = PlayQuietly(h.Out("audiochunk.m3u8"));
  EXPECT_EQ(played.output, "");
  EXPECT_EQ(ProbeValue(h.Out("audiochunk.m3u8"), "-select_streams v -show_entries stream=index"), "");
  EXPECT_NEAR(Duration(h.Out("audiochunk.m3u8")), 20.0, 0.2);
}

TEST(VodTransmuxHls, MovieAsFmp4PlaysWhole) {
  const std::string movie = Fixture("movie.mp4");
  TransmuxHarness h;
  h.Start();
  const Answer master = h.AskList(movie, "playlist_fmp4.m3u8");
  EXPECT_EQ(master.body.rfind("#EXTM3U\n#EXT-X-VERSION:6\n", 0), 0u) << master.body;
  EXPECT_NE(master.body.find("#EXT-X-INDEPENDENT-SEGMENTS\n"), std::string::npos);
  EXPECT_NE(master.body.find("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="), std::string::npos);
  EXPECT_NE(master.body.find("URI=\"audio.m3u8\""), std::string::npos);
  EXPECT_NE(master.body.find("#EXT-X-STREAM-INF:BANDWIDTH="), std::string::npos);
  EXPECT_NE(master.body.find("\nvideo.m3u8\n"), std::string::npos);

  const std::string video = test::ReadFile(h.Out("video.m3u8"));
  EXPECT_NE(video.find("#EXT-X-VERSION:7\n"), std::string::npos) << video;
  EXPECT_NE(video.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos);
  EXPECT_NE(video.find("#EXT-X-MAP:URI=\"video.mp4\"\n"), std::string::npos);
  EXPECT_NE(video.find("\nv_0_0.mp4\n"), std::string::npos);
  EXPECT_NEAR(ExtinfSum(video), 20.0, 0.1);
  EXPECT_EQ(h.Ask(movie, "video.mp4").content_type, "video/mp4");
  EXPECT_EQ(h.Ask(movie, "audio.mp4").content_type, "audio/mp4");
  EXPECT_EQ(h.Ask(movie, "v_1_0.mp4").content_type, "video/mp4");
  EXPECT_EQ(h.Ask(movie, "a_1_0.mp4").content_type, "audio/mp4");

  for (const char* list : {"video.m3u8", "audio.m3u8"}) {
    const auto played = PlayQuietly(h.Out(list));
    EXPECT_EQ(played.exit_code, 0) << list;
    EXPECT_EQ(played.output, "") << list;
  }
  EXPECT_EQ(PacketCount(h.Out("video.m3u8"), "v:0"), PacketCount(movie, "v:0"));
  EXPECT_EQ(PacketCount(h.Out("audio.m3u8"), "a:0"), PacketCount(movie, "a:0"));
}

TEST(VodTransmuxHls, HevcInBothForms) {
  const std::string hevc = Fixture("hevc.mp4");
  TransmuxHarness h;
  h.Start();
  h.AskList(hevc, "chunk.m3u8");
  const auto played = PlayQuietly(h.Out("chunk.m3u8"));
  EXPECT_EQ(played.output, "");
  EXPECT_EQ(ProbeValue(h.Out("n_0_0_0.ts"), "-select_streams v:0 -show_entries stream=codec_name").substr(0, 5),
            "hevc\n");
  // Stream type 0x24 in the PMT: the second packet's first ES entry.
  const std::string ts = test::ReadFile(h.Out("n_0_0_0.ts"));
  ASSERT_GE(ts.size(), 376u);
  EXPECT_EQ(static_cast<uint8_t>(ts[188 + 17]), 0x24);
  EXPECT_EQ(PacketCount(h.Out("chunk.m3u8"), "v:0"), PacketCount(hevc, "v:0"));

  h.AskList(hevc, "video.m3u8");
  const auto fmp4 = PlayQuietly(h.Out("video.m3u8"));
  EXPECT_EQ(fmp4.output, "");
  EXPECT_EQ(ProbeValue(h.Out("video.mp4"), "-show_entries stream=codec_tag_string"), "hvc1");
}

TEST(VodTransmuxHls, AudioOnlyVideoOnlyAndEditList) {
  const std::string audio = Fixture("audio.mp4");
  const std::string video = Fixture("video.mp4");
  const std::string edit = Fixture("edit.mp4");
  const std::string movie = Fixture("movie.mp4");
  TransmuxHarness h(1, nullptr, "mpegts_for_audio_vod = false\n");
  h.Start();
  const Answer master = h.Ask(audio, "playlist.m3u8");
  ASSERT_TRUE(master.ready());
  EXPECT_EQ(master.body.find("RESOLUTION"), std::string::npos) << master.body;
  const Answer list = h.AskList(audio, "chunk.m3u8");
  // Without video the chunks are packed audio: the ID3 timestamp tag first.
  const Answer chunk = h.Ask(audio, "a_0_0.ts");
  EXPECT_EQ(chunk.content_type, "video/mpegts");
  EXPECT_EQ(chunk.body.substr(0, 3), "ID3");
  EXPECT_EQ(PlayQuietly(h.Out("chunk.m3u8")).output, "");
  EXPECT_NEAR(Duration(h.Out("chunk.m3u8")), 20.0, 0.2);

  h.AskList(video, "chunk.m3u8", 0, 0, "vo");
  EXPECT_EQ(PlayQuietly(h.Out("chunk.m3u8")).output, "");
  EXPECT_EQ(ProbeValue(h.Out("vo-v_0_0.ts"), "-select_streams a -show_entries stream=index"), "");

  // The initial empty edit moves everything by one second.
  h.Ask(movie, "n_0_0_0.ts", 0, 0, "", "movie0.ts");
  h.Ask(edit, "n_0_0_0.ts", 0, 0, "", "edit0.ts");
  const auto first_pts = [](const std::string& path) {
    return std::stod(ProbeValue(path, "-select_streams v:0 -read_intervals %+#1 -show_entries packet=pts_time"));
  };
  EXPECT_NEAR(first_pts(h.Out("edit0.ts")) - first_pts(h.Out("movie0.ts")), 1.0, 0.01);
}

TEST(VodTransmuxHls, AudioOnlyMpegtsWhenAsked) {
  const std::string audio = Fixture("audio.mp4");
  TransmuxHarness h(1, nullptr, "mpegts_for_audio_vod = true\n");
  h.Start();
  const Answer chunk = h.Ask(audio, "a_0_0.ts");
  ASSERT_TRUE(chunk.ready());
  EXPECT_EQ(chunk.body[0], 0x47);
  EXPECT_EQ(chunk.content_type, "video/mpegts");
}

struct AudioFileCase {
  const char* fixture;
  const char* settings;
  bool packed;
};

class VodTransmuxAudioFile : public ::testing::TestWithParam<AudioFileCase> {};

TEST_P(VodTransmuxAudioFile, PlaysAndRefusesPastTheEnd) {
  const AudioFileCase& c = GetParam();
  const std::string file = Fixture(c.fixture);
  TransmuxHarness h(1, nullptr, c.settings);
  h.Start();
  // Packed audio is named by its format, as ffmpeg (which refuses packed
  // audio behind a ".ts" name at its defaults) and RFC 8216 3.4 want it.
  const std::string format = std::string(c.fixture).substr(std::string(c.fixture).rfind('.'));
  const std::string first = "n_0" + (c.packed ? format : std::string(".ts"));
  const Answer list = h.AskList(file, "chunk.m3u8");
  EXPECT_NE(list.body.find("\n" + first + "\n"), std::string::npos) << list.body;
  const Answer chunk = h.Ask(file, first);
  EXPECT_EQ(chunk.content_type, "audio/mpeg");
  if (c.packed) {
    EXPECT_EQ(chunk.body.substr(0, 3), "ID3");
    // The name earlier lists gave it still answers the same bytes.
    const Answer by_old_name = h.Ask(file, "n_0.ts");
    EXPECT_TRUE(by_old_name.body == chunk.body) << by_old_name.body.size() << " vs " << chunk.body.size();
  } else {
    EXPECT_EQ(chunk.body[0], 0x47);
  }
  const auto played = PlayQuietly(h.Out("chunk.m3u8"));
  EXPECT_EQ(played.exit_code, 0);
  EXPECT_EQ(played.output, "");
  EXPECT_NEAR(Duration(h.Out("chunk.m3u8")), 20.0, 0.3);

  const Answer past = h.Ask(file, "n_99.ts");
  EXPECT_EQ(past.state, CacheItemState::Canceled);
  EXPECT_EQ(past.reason, 2u);
  EXPECT_TRUE(h.Logged("HLSProcessorException caught while processing file='" + file + "' chunk='n_99.ts'"));
}

INSTANTIATE_TEST_SUITE_P(Files, VodTransmuxAudioFile,
                         ::testing::Values(AudioFileCase{"song.mp3", "mpegts_for_audio_vod = false\n", true},
                                           AudioFileCase{"tone.aac", "mpegts_for_audio_vod = false\n", true},
                                           AudioFileCase{"song.mp3", "mpegts_for_audio_vod = true\n", false},
                                           AudioFileCase{"tone.aac", "mpegts_for_audio_vod = true\n", false}),
                         [](const ::testing::TestParamInfo<AudioFileCase>& info) {
                           std::string name = std::string(info.param.fixture) + (info.param.packed ? "_packed" : "_ts");
                           for (char& c : name) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
