// MPEG-TS and packed-audio chunks made by a dvrtmux thread from a real
// archive: what ffprobe and ffmpeg read of them, chunks refused (protected
// application, two audio segments for a packed-audio chunk, files gone,
// cut or damaged), which inits the audio codecs need, subtitles, and
// AES-128 bodies that openssl decrypts back to the clear chunk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dvr_ts_playback_fixture.h"
#include "vod/dvr_ts_fixture.h"

namespace {

using dvrplay::kT0;
using dvrplay::PathFile;
using dvrplay::PlaybackTest;

class DvrTsChunkTest : public PlaybackTest {};

TEST_F(DvrTsChunkTest, ChunksAreOneProgramThatFfmpegReads) {
  const std::string first = Made("dvr_v_p1_0.ts", "video/mpegts");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.size() % 188, 0u);
  EXPECT_EQ(Streams(first), "program_id=1|codec_name=h264|id=0x100\ncodec_name=aac|id=0x101\n");

  std::string all = first;
  for (const char* name : {"dvr_v_p1_2000.ts", "dvr_v_p1_4000.ts"}) all += Made(name, "video/mpegts");
  const std::string joined = dir_.File("c.ts");
  test::WriteFile(joined, all);
  const auto decode = test::Run("/bin/sh", {"-c", "/usr/bin/ffmpeg -nostdin -v error -i '" + joined +
                                                      "' -f null - 2>&1"},
                                std::chrono::seconds(60));
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.output, "");
  // The same chunk is made the same way twice (buffers reused).
  EXPECT_EQ(Made("dvr_v_p1_0.ts", "video/mpegts"), first);
}

TEST_F(DvrTsChunkTest, ChunksThatCannotBeMadeAreCanceled) {
  // Each case spoils one thing; the chunk at 2000 is made otherwise.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* chunk = "dvr_v_p1_2000.ts";
    const char* app_stream = "app/stream";
  };
  const std::string video_file = StoredPath("dvr_v_p1_2000.ts");
  const std::string audio_file = StoredPath("dvr_v_p1_2000.ts", true);
  ASSERT_FALSE(video_file.empty());
  ASSERT_FALSE(audio_file.empty());
  const std::string video_bytes = test::ReadFile(video_file);
  const std::string audio_bytes = test::ReadFile(audio_file);
  auto restore = [&] {
    source_->edit = nullptr;
    test::WriteFile(video_file, video_bytes);
    test::WriteFile(audio_file, audio_bytes);
  };
  Case cases[] = {
      {"a key server protects the application", [] {}, "dvr_v_p1_2000.ts", "cenc/stream"},
      {"no chunk from there on", [] {}, "dvr_v_p1_99999999.ts"},
      {"no such period", [] {}, "dvr_v_p7_0.ts"},
      {"an audio-only chunk of two segments",
       [&] {
         source_->edit = [](DvrHlsChunkSegments& s) {
           s.video_init = DvrSegmentRef();
           s.video_segment = DvrSegmentRef();
           ASSERT_GE(s.audio_segments.size(), 2u);
           s.audio_segments.resize(2);
         };
       }},
      {"the audio file is gone", [&] { std::filesystem::remove(audio_file); }},
      {"the video file is cut short", [&] { ASSERT_EQ(::truncate(video_file.c_str(), video_bytes.size() / 2), 0); }},
      {"a stored run size reaches past the segment",
       [&] {
         // The first sample's size in the trun, kept at the same file size.
         std::string bytes = video_bytes;
         const size_t size_at = FirstSampleSizeAt(bytes);
         ASSERT_LT(size_at, bytes.size());
         bytes[size_at] = '\x7f';
         test::WriteFile(video_file, bytes);
       }},
      {"an unknown video codec", [&] { source_->edit = [](DvrHlsChunkSegments& s) { s.video_codec = 9; }; }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    ExpectCanceled(c.chunk, c.app_stream);
    restore();
  }
  // Nothing above broke the archive for the next viewer.
  EXPECT_FALSE(Made("dvr_v_p1_2000.ts", "video/mpegts").empty());
}

TEST_F(DvrTsChunkTest, SubtitlesComeFromStoredBlobsAndMissingOnesAreSkipped) {
  const std::string blob_file = dir_.File("subtitles.sub");
  const dvrts::Bytes blob = dvrts::SubtitleBlob({{0, dvrts::SubtitleTsPacket(0xA1, 0)}});
  test::WriteFile(blob_file, std::string(blob.begin(), blob.end()));
  auto ref_to = [](const std::string& path, uint64_t size) {
    DvrSegmentRef ref;
    ref.file = std::make_shared<PathFile>(path);
    ref.size = size;
    ref.type = 6;
    return ref;
  };
  source_->edit = [&](DvrHlsChunkSegments& s) {
    s.subtitle_segments = {ref_to(dir_.File("gone.sub"), blob.size()), ref_to(blob_file, blob.size())};
  };
  const std::string with_blob = Made("dvr_v_p1_0.ts", "video/mpegts");
  EXPECT_EQ(Streams(with_blob),
            "program_id=1|codec_name=h264|id=0x100\ncodec_name=aac|id=0x101\ncodec_name=dvb_subtitle|id=0x103\n");

  source_->edit = [&](DvrHlsChunkSegments& s) { s.subtitle_segments = {ref_to(dir_.File("gone.sub"), 100)}; };
  const std::string without = Made("dvr_v_p1_0.ts", "video/mpegts");
  EXPECT_EQ(Streams(without), "program_id=1|codec_name=h264|id=0x100\ncodec_name=aac|id=0x101\n");
}

TEST_F(DvrTsChunkTest, Aes128ChunksDecryptToTheClearChunk) {
  const std::string clear = Made("dvr_v_p1_2000.ts", "video/mpegts");
  ASSERT_FALSE(clear.empty());
  test::InstallDefaultKey("oKGio6SlpqeoqaqrrK2urw==");  // a0 a1 .. af
  const std::string encrypted = Made("dvr_v_p1_2000.ts", "video/mpegts");
  EXPECT_EQ(encrypted.size(), (clear.size() / 16 + 1) * 16);
  const std::string in = dir_.File("chunk.enc");
  test::WriteFile(in, encrypted);
  // The second video segment stored has sequence number 2.
  const auto run = test::Run("/usr/bin/openssl",
                             {"aes-128-cbc", "-d", "-K", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "-iv",
                              "0000000000000000" "0000000000000002", "-in", in},
                             std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.output == clear) << run.output.size() << " vs " << clear.size();
}

// AC-3 in 2-s segments (timescale 48000), made once per test process.
const dvrtest::Media& Ac3Media() {
  static dvrtest::Media* media = [] {
    auto* made = new dvrtest::Media();
    // The files are read into memory: their directory goes with the builder.
    const test::TempDir dir;
    const std::string raw = dir.File("in.ac3");
    std::string error;
    EXPECT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "sine=r=48000", "-t", "6", "-c:a", "ac3", "-f",
                                     "ac3"},
                                    "ac3", raw, &error))
        << error;
    const auto cut = test::Run(test::ToolPath("fmp4_segmenter"), {"ac3", raw, dir.path()}, std::chrono::seconds(60));
    EXPECT_EQ(cut.exit_code, 0) << cut.output;
    made->audio_init = test::ReadFile(dir.File("a_init.mp4"));
    for (int i = 1; test::FileExists(dir.File("a_" + std::to_string(i) + ".m4s")); ++i) {
      made->audio.push_back(test::ReadFile(dir.File("a_" + std::to_string(i) + ".m4s")));
    }
    EXPECT_FALSE(made->audio.empty());
    return made;
  }();
  return *media;
}

// Packed audio from audio-only periods: AAC takes its ADTS parameters from
// the ".m4ma" init, AC-3 passes none.
class DvrPackedAudioChunkTest : public PlaybackTest {
 protected:
  // The next period, audio only, 2-s segments from kT0 + 60 s.
  void StoreAudioPeriod(const std::string& init, const std::vector<std::string>& segments,
                        std::shared_ptr<DvrStreamProperties> props) {
    archive_->ResetPeriod();
    const uint64_t base = kT0 + 60000;
    ASSERT_TRUE(archive_->AddSegment(kDvrAudioInit, dvrtest::Bytes(init), static_cast<uint32_t>(init.size()), base,
                                     0, 0, props, 0, 0, nullptr, nullptr));
    for (size_t i = 0; i < segments.size(); ++i) {
      ASSERT_TRUE(archive_->AddSegment(kDvrAudioSegment, dvrtest::Bytes(segments[i]),
                                       static_cast<uint32_t>(segments[i].size()), base + i * 2000,
                                       i * 2 * props->timescale, 2 * props->timescale, nullptr, 0, 0, nullptr,
                                       nullptr));
    }
  }
  std::string AudioInitPath(uint32_t period) {
    std::lock_guard<std::mutex> guard(archive_->GetMutex());
    return archive_->GetPeriods().at(period).audio_init->GetPath();
  }
};

TEST_F(DvrPackedAudioChunkTest, AacNeedsItsInitAc3DoesNot) {
  const dvrtest::Media& aac = dvrtest::RealMedia();
  StoreAudioPeriod(aac.audio_init, aac.audio, dvrplay::AudioProps1000());
  auto ac3_props = dvrtest::AudioProps();
  ac3_props->object_type = 3;
  StoreAudioPeriod(Ac3Media().audio_init, Ac3Media().audio, ac3_props);

  const std::string packed = Made("dvr_s_p2_2000.aac", "video/mpegts");
  ASSERT_GE(packed.size(), 80u);
  EXPECT_EQ(packed.substr(0, 4), std::string("ID3\x04", 4));
  EXPECT_EQ(Probe(packed, {"-show_entries", "stream=codec_name"}), "aac\n");
  const std::string ac3 = Made("dvr_s_p3_96000.ts", "video/mpegts");
  EXPECT_EQ(ac3.substr(0, 4), std::string("ID3\x04", 4));
  EXPECT_EQ(Probe(ac3, {"-show_entries", "stream=codec_name"}), "ac3\n");

  // Without their init files: AC-3 is made as before, AAC cannot be.
  std::filesystem::remove(AudioInitPath(2));
  std::filesystem::remove(AudioInitPath(3));
  EXPECT_EQ(Made("dvr_s_p3_96000.ts", "video/mpegts"), ac3);
  ExpectCanceled("dvr_s_p2_2000.aac");
}

}  // namespace
