// What the transmuxer threads refuse, with which reason and line, and that
// the next request is served; AES-128 chunks that openssl decrypts; files
// with 64-bit chunk offsets.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "vod/transmux_harness.h"

namespace {

using vodtest::Answer;
using vodtest::Fixture;
using vodtest::ProbeValue;
using vodtest::Quote;
using vodtest::Shell;
using vodtest::TransmuxHarness;

struct Refusal {
  const char* name;
  int32_t video;
  int32_t audio;
  uint32_t reason;
  const char* line;  // {file} is the source path
};

class VodTransmuxRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(VodTransmuxRefusal, ReasonAndLine) {
  const Refusal& c = GetParam();
  const std::string movie = Fixture("movie.mp4");
  TransmuxHarness h;
  h.Start();
  const Answer answer = h.Ask(movie, c.name, c.video, c.audio);
  EXPECT_EQ(answer.state, CacheItemState::Canceled);
  EXPECT_EQ(answer.reason, c.reason);
  std::string line = c.line;
  if (const size_t at = line.find("{file}"); at != std::string::npos) line.replace(at, 6, movie);
  EXPECT_TRUE(h.Logged(line)) << line << "\n" << h.Log();
  EXPECT_TRUE(h.Ask(movie, "n_0_0_0.ts").ready()) << "the next request is served";
}

INSTANTIATE_TEST_SUITE_P(
    Names, VodTransmuxRefusal,
    ::testing::Values(Refusal{"v_0_7.ts", 0, 0, 0, "file='{file}' invalid video_index=7 or audio_index=0"},
                      Refusal{"n_0_0_3.ts", 0, 0, 0, "file='{file}' invalid video_index=0 or audio_index=3"},
                      Refusal{"n_99_0_0.ts", 0, 0, 0, "invalid video chunk requested name='n_99_0_0.ts'"},
                      Refusal{"v_99_0.mp4", 0, 0, 0, "invalid video chunk requested name='v_99_0.mp4'"},
                      Refusal{"v_x.mp4", 0, 0, 0, "invalid video chunk requested name='v_x.mp4'"},
                      Refusal{"a_1_x.mp4", 0, 0, 0, "invalid video chunk requested name='a_1_x.mp4'"},
                      Refusal{"n_1.ts", 0, 0, 0, "invalid video chunk requested name='n_1.ts'"},
                      Refusal{"foo.bar", 0, 0, 0, "invalid request to transmux chunk_name='foo.bar'"},
                      Refusal{"chunk.m3u8", 2, 0, 0, "file='{file}' invalid video_index=2 or audio_index=0"},
                      Refusal{"audio.mp4", 0, 4, 2, "msg='wrong trak index'"},
                      Refusal{"manifest.mpd", 3, 0, 2, "chunk_name='manifest.mpd' msg='wrong video trak index'"},
                      Refusal{"v_0_12345.m4s", 0, 0, 0, "chunk_name='v_0_12345.m4s' msg='wrong segment index'"},
                      Refusal{"s_0_n999.m4s", 0, 0, 0, "chunk_name='s_0_n999.m4s' msg='wrong segment number'"},
                      Refusal{"x_0.m4s", 0, 0, 0, "unknown DASH segment type: 'x_0.m4s'"},
                      Refusal{"engsubtitle.m3u8", 0, 0, 0, "failed to get subtitles file for [{file}]"}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
      std::string name = info.param.name + std::string("_") + std::to_string(info.param.video) + "_" +
                         std::to_string(info.param.audio);
      for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

std::string Bytes(const std::string& text, size_t n) { return text.substr(0, std::min(n, text.size())); }

TEST(VodTransmuxBadSources, RefusedWithoutCrashAndTheNextIsServed) {
  const std::string movie = Fixture("movie.mp4");
  const std::string faststart = Fixture("faststart.mp4");
  test::TempDir dir;
  std::mt19937 random(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  test::WriteFile(dir.File("noise.mp4"), noise);
  test::WriteFile(dir.File("empty.mp4"), "");
  const std::string whole = test::ReadFile(movie);
  test::WriteFile(dir.File("head.mp4"), Bytes(whole, 1000));
  const std::string fast = test::ReadFile(faststart);
  test::WriteFile(dir.File("cut.mp4"), Bytes(fast, fast.size() / 2));

  struct Case {
    std::string file;
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {dir.File("missing.mp4"), "chunk.m3u8", "failed to open and map video file='"},
      {dir.File("empty.mp4"), "chunk.m3u8", "failed to open and map video file='"},
      {dir.File("noise.mp4"), "chunk.m3u8", "failed to load mp4 file structure for file='"},
      {dir.File("head.mp4"), "n_0_0_0.ts", "failed to load mp4 file structure for file='"},
      {dir.File("cut.mp4"), "n_3_0_0.ts", "BaseMP4LoaderException caught while processing file='"},
      {dir.File("cut.mp4"), "v_3_0.mp4", "BaseMP4LoaderException caught while processing file='"},
  };
  TransmuxHarness h;
  h.Start();
  for (const Case& c : cases) {
    const Answer answer = h.Ask(c.file, c.name);
    EXPECT_EQ(answer.state, CacheItemState::Canceled) << c.file;
    EXPECT_EQ(answer.reason, 2u) << c.file;
    EXPECT_TRUE(h.Logged(std::string(c.line) + c.file + "'")) << c.file << "\n" << h.Log();
    EXPECT_TRUE(h.Ask(movie, "n_0_0_0.ts").ready()) << "after " << c.file;
  }
  // The cut file still gives its list and its first chunk: its moov is whole.
  EXPECT_TRUE(h.Ask(dir.File("cut.mp4"), "n_0_0_0.ts").ready());
}

TEST(VodTransmuxAes128, ChunksDecryptWithTheKeyAndTheChunkNumber) {
  const std::string movie = Fixture("movie.mp4");
  test::InstallDefaultKey("EBESExQVFhcYGRobHB0eHw==");  // 10 11 .. 1f
  TransmuxHarness h;
  h.Start();
  const Answer list = h.AskList(movie, "chunk.m3u8");
  EXPECT_NE(list.body.find("#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key\"\n"), std::string::npos) << list.body;
  for (int n = 0; n < 4; ++n) {
    const std::string name = "n_" + std::to_string(n) + "_0_0.ts";
    char iv[33];
    std::snprintf(iv, sizeof(iv), "%032x", n);
    const std::string clear = h.Out("clear-" + name);
    const auto decrypted = Shell(std::string("openssl aes-128-cbc -d -K 101112131415161718191a1b1c1d1e1f -iv ") + iv + " -in " +
                                 Quote(h.Out(name)) + " -out " + Quote(clear) + " 2>&1");
    EXPECT_EQ(decrypted.exit_code, 0) << decrypted.output;
    const std::string body = test::ReadFile(clear);
    ASSERT_FALSE(body.empty()) << name;
    EXPECT_EQ(body[0], 0x47) << name;
    EXPECT_EQ(body.size() % 188, 0u) << name;
    EXPECT_NE(ProbeValue(clear, "-select_streams v:0 -show_entries stream=codec_name"), "") << name;
  }
  // The fMP4 list carries the same key line.
  EXPECT_NE(h.Ask(movie, "video.m3u8").body.find("#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key\"\n"), std::string::npos);
  test::ClearDrm();
}

TEST(VodTransmuxAes128, RefusedKeyCancelsTheChunkWithReasonZero) {
  const std::string movie = Fixture("movie.mp4");
  test::InstallUnavailableKey("vod");
  TransmuxHarness h;
  h.Start();
  const Answer refused = h.Ask(movie, "n_0_0_0.ts");
  EXPECT_EQ(refused.state, CacheItemState::Canceled);
  EXPECT_EQ(refused.reason, 0u);
  test::InstallAes128Group("vod", "101112131415161718191a1b1c1d1e1f");
  const Answer fmp4 = h.Ask(movie, "v_0_0.mp4");
  EXPECT_TRUE(fmp4.ready()) << "the key is there for the next one";
  test::ClearDrm();
}

TEST(VodTransmuxCo64, SixtyFourBitOffsetsGiveTheSameChunks) {
  const std::string movie = Fixture("movie.mp4");
  test::TempDir dir;
  const std::string big = dir.File("big.mp4");
  const auto made = Shell("python3 " + Quote(std::string(TARVEX_SOURCE_DIR) + "/tests/vod/make_co64_fixture.py") +
                          " " + Quote(movie) + " " + Quote(big));
  if (made.exit_code == 3) GTEST_SKIP() << "no sparse files here: " << made.output;
  ASSERT_EQ(made.exit_code, 0) << made.output;
  TransmuxHarness h;
  h.Start();
  for (const char* name : {"n_0_0_0.ts", "n_3_0_0.ts", "v_2_0.mp4", "a_1_0.mp4"}) {
    const Answer small = h.Ask(movie, name);
    const Answer large = h.Ask(big, name);
    ASSERT_TRUE(small.ready() && large.ready()) << name << "\n" << h.Log();
    EXPECT_TRUE(small.body == large.body) << name;
  }
  EXPECT_EQ(h.Ask(movie, "chunk.m3u8").body, h.Ask(big, "chunk.m3u8").body);
}

}  // namespace
