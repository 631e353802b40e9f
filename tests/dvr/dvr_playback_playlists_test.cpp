// DVR HLS masters and media lists written from an archive stored through
// its own operations (real fMP4 bytes, fixed clock), compared as whole
// texts: the players read these lines literally.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "core/base/config_loader.h"
#include "core/seams/vod_drm.h"
#include "dvr/dvr_archive.h"
#include "dvr/dvr_url.h"
#include "dvr_archive_fixture.h"

namespace {

using dvrtest::ArchiveTest;

constexpr uint64_t kT0 = 1600000000000;  // 2020-09-13T12:26:40Z

// AES-128 through a key URL, nothing else protected.
class Aes128Drm : public IVodDrm {
 public:
  bool IsHlsAes128Enabled(const std::string&) override { return true; }
  std::string GetHlsKeyUrl(const std::string&) override { return "https://keys.example/k"; }
  bool IsKeyServerProtected(const std::string&) override { return false; }
  bool IsCpixProtected(const std::string&, const std::string&, std::string&) override { return false; }
  bool RequestMissingKeys(const std::string&, const std::string&, IDrmKeysObserver*) override { return false; }
  std::shared_ptr<std::vector<uint8_t>> EncryptCencChunk(const std::string&, const std::string&, const uint8_t*,
                                                         uint32_t, int, const uint8_t*, uint32_t, bool,
                                                         int) override {
    return nullptr;
  }
  bool GetAes128Key(const uint8_t*, uint32_t, SocketBuffer&, uint64_t, bool& encrypted, const std::string&,
                    const std::string&) override {
    encrypted = false;
    return true;
  }
};

void LoadConfig(const std::string& text) {
  std::istringstream in(text);
  ASSERT_EQ(LoadConfigFile(in), 0);
}

class DvrPlaylistsTest : public ArchiveTest {
 protected:
  void SetUp() override {
    settings_ = dvrtest::Settings(1);
    settings_.iframe_playlist = true;
  }
  void TearDown() override {
    SetDvrPlaybackDrm(nullptr);
    LoadConfig("dvr_hls_add_program_date_time = false\n");
  }

  // One period from kT0 + offset: n video segments of video_ms and audio
  // segments of 6 s (48 kHz) covering audio_count of them.
  void Period(DvrArchive& archive, uint64_t offset, int n, uint64_t video_ms, int audio_count) {
    archive.ResetPeriod();
    ASSERT_TRUE(StoreInits(archive, kT0 + offset));
    for (int i = 0; i < n; ++i) {
      if (i < audio_count) {
        ASSERT_TRUE(StoreAudio(archive, kT0 + offset + i * 6000, i * 288000, 288000, i));
      }
      ASSERT_TRUE(StoreVideo(archive, kT0 + offset + i * video_ms, i * video_ms, video_ms, i));
    }
  }
  std::string List(DvrArchive& archive, const std::string& name, bool live) {
    const std::string path = "/app/stream/" + name;
    std::lock_guard<std::mutex> guard(archive.GetMutex());
    return archive.GetHlsChunklist("", path, live, static_cast<int>(ClassifyDvrUrl(path)));
  }
  std::string Master(DvrArchive& archive, const std::string& name, const std::string& query = "") {
    std::lock_guard<std::mutex> guard(archive.GetMutex());
    return archive.GetHlsMasterPlaylist(query, "", "/app/stream/" + name);
  }

  DvrStreamSettings settings_;
};

TEST_F(DvrPlaylistsTest, LiveListOfTwoPeriodsMarksTheBreakAndHoldsBackUncoveredVideo) {
  auto archive = Open(settings_);
  Period(*archive, 0, 2, 6000, 2);
  // The second period's newest video segment is not yet covered by audio.
  Period(*archive, 60000, 3, 6000, 2);
  EXPECT_EQ(List(*archive, "chunks_dvr.m3u8", true),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1\n"
            "#EXTINF:6,\ndvr_v_p1_0.ts\n#EXTINF:6,\ndvr_v_p1_6000.ts\n"
            "#EXT-X-DISCONTINUITY\n"
            "#EXTINF:6,\ndvr_v_p2_0.ts\n#EXTINF:6,\ndvr_v_p2_6000.ts\n");
  // Once the stream ends the whole recording is listed and closed.
  EXPECT_EQ(List(*archive, "video_fmp4_dvr.m3u8", false),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:6\n"
            "#EXT-X-MEDIA-SEQUENCE:1\n"
            "#EXT-X-MAP:URI=\"dvr_iv_p1.mp4\"\n#EXTINF:6,\ndvr_v_p1_0.mp4\n#EXTINF:6,\ndvr_v_p1_6000.mp4\n"
            "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"dvr_iv_p2.mp4\"\n"
            "#EXTINF:6,\ndvr_v_p2_0.mp4\n#EXTINF:6,\ndvr_v_p2_6000.mp4\n#EXTINF:6,\ndvr_v_p2_12000.mp4\n"
            "#EXT-X-ENDLIST\n");
  // Audio segments of periods with video count on their own counter.
  EXPECT_EQ(List(*archive, "audio_fmp4_dvr.m3u8", false),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:6\n"
            "#EXT-X-MEDIA-SEQUENCE:1\n"
            "#EXT-X-MAP:URI=\"dvr_ia_p1.mp4\"\n#EXTINF:6,\ndvr_s_p1_0.mp4\n#EXTINF:6,\ndvr_s_p1_288000.mp4\n"
            "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"dvr_ia_p2.mp4\"\n"
            "#EXTINF:6,\ndvr_s_p2_0.mp4\n#EXTINF:6,\ndvr_s_p2_288000.mp4\n#EXT-X-ENDLIST\n");
}

TEST_F(DvrPlaylistsTest, FractionalDurationsRaiseTheTargetAndProgramDatesArePrinted) {
  LoadConfig("dvr_hls_add_program_date_time = true\n");
  auto archive = Open(settings_);
  Period(*archive, 123, 2, 6500, 0);
  EXPECT_EQ(List(*archive, "chunks_dvr_offset-0.m3u8", false),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-START:TIME-OFFSET=0\n#EXT-X-TARGETDURATION:7\n"
            "#EXT-X-MEDIA-SEQUENCE:1\n"
            "#EXT-X-PROGRAM-DATE-TIME:2020-09-13T12:26:40.123Z\n#EXTINF:6.5,\ndvr_v_p1_0.ts\n"
            "#EXT-X-PROGRAM-DATE-TIME:2020-09-13T12:26:46.623Z\n#EXTINF:6.5,\ndvr_v_p1_6500.ts\n"
            "#EXT-X-ENDLIST\n");
}

TEST_F(DvrPlaylistsTest, WindowsPickSegmentsAndDecideTheEnd) {
  auto archive = Open(settings_);
  Period(*archive, 0, 5, 6000, 5);  // video at T0 + 0, 6, 12, 18, 24 s
  now_ = kT0 / 1000 + 20;
  // From T0+7 s for 10 s: the segment at 6 s ends at 12 s (not before 7),
  // the one at 18 s starts after the end (17 s) and is left out.
  const std::string range = List(*archive, "chunks_dvr_range-1600000007-10.m3u8", true);
  EXPECT_EQ(range,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:2\n"
            "#EXTINF:6,\ndvr_v_p1_6000.ts\n#EXTINF:6,\ndvr_v_p1_12000.ts\n#EXT-X-ENDLIST\n");
  // A range still open at the clock, and "now", stay open while live.
  EXPECT_EQ(List(*archive, "chunks_dvr_range-1600000007-100.m3u8", true).find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_EQ(List(*archive, "chunks_dvr_range-1600000007-now.m3u8", true).find("#EXT-X-ENDLIST"), std::string::npos);
  // A timeshift never ends, live or not: 8 s back from T0+20 s is T0+12 s.
  const std::string shift = List(*archive, "chunks_dvr_timeshift-8.m3u8", false);
  EXPECT_EQ(shift,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1\n"
            "#EXTINF:6,\ndvr_v_p1_0.ts\n#EXTINF:6,\ndvr_v_p1_6000.ts\n");
  // Numbers beyond 64 bits are no window at all.
  EXPECT_EQ(List(*archive, "chunks_dvr_range-99999999999999999999-10.m3u8", false), "");
}

TEST_F(DvrPlaylistsTest, AudioOnlyPeriodsAndIFrameLists) {
  auto archive = Open(settings_);
  Period(*archive, 0, 1, 6000, 1);
  // An audio-only second period.
  archive->ResetPeriod();
  ASSERT_TRUE(archive->AddSegment(kDvrAudioInit, dvrtest::Bytes(dvrtest::RealMedia().audio_init),
                                  static_cast<uint32_t>(dvrtest::RealMedia().audio_init.size()), kT0 + 60000, 0, 0,
                                  dvrtest::AudioProps(), 0, 0, nullptr, nullptr));
  ASSERT_TRUE(StoreAudio(*archive, kT0 + 60000, 0, 240000));
  Period(*archive, 120000, 1, 6000, 1);
  EXPECT_EQ(List(*archive, "chunks_dvr.m3u8", false),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1\n"
            "#EXTINF:6,\ndvr_v_p1_0.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:5,\ndvr_s_p2_0.aac\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:6,\ndvr_v_p3_0.ts\n#EXT-X-ENDLIST\n");
  // The fMP4 video list skips the audio period; the I-frame list stops there.
  EXPECT_EQ(List(*archive, "chunks_i_fmp4_dvr.m3u8", false),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-I-FRAMES-ONLY\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1\n"
            "#EXT-X-MAP:URI=\"dvr_iv_p1.mp4\"\n#EXTINF:6,\ndvr_v_p1_0_thumbnail.fmp4\n#EXT-X-ENDLIST\n");
}

TEST_F(DvrPlaylistsTest, MastersOfBothVariants) {
  auto archive = Open(settings_);
  Period(*archive, 0, 2, 6000, 2);
  const std::string fmp4 = Master(*archive, "playlist_fmp4_dvr_range-1600000000-60.m3u8", "s=1");
  const std::string ts = Master(*archive, "playlist_dvr.m3u8");
  // Attribute values come from the stored sizes; pin the shape around them.
  std::string bandwidth;
  {
    std::lock_guard<std::mutex> guard(archive->GetMutex());
    bandwidth = std::to_string((archive->GetAudioBytes() + archive->GetVideoBytes()) * 8 / 12);
  }
  const std::string iframe_bw = [&] {
    std::lock_guard<std::mutex> guard(archive->GetMutex());
    return std::to_string(archive->GetVideoBytes() * 8 / 12 / 10);
  }();
  EXPECT_EQ(fmp4,
            "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",AUTOSELECT=YES,"
            "URI=\"audio_fmp4_dvr_range-1600000000-60.m3u8?s=1\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=" + bandwidth +
                ",RESOLUTION=160x90,CODECS=\"avc1.64001e,mp4a.40.2\",AUDIO=\"audio\"\n"
                "video_fmp4_dvr_range-1600000000-60.m3u8?s=1\n"
                "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=" + iframe_bw +
                ",RESOLUTION=160x90,CODECS=\"avc1.64001e\",URI=\"chunks_i_fmp4_dvr_range-1600000000-60.m3u8?s=1\"\n");
  EXPECT_EQ(ts.substr(0, 26), "#EXTM3U\n#EXT-X-VERSION:4\n#");
  EXPECT_NE(ts.find("\nchunks_dvr.m3u8\n#EXT-X-I-FRAME-STREAM-INF:"), std::string::npos) << ts;
  EXPECT_NE(ts.find(",URI=\"chunks_i_dvr.m3u8\"\n"), std::string::npos) << ts;
  EXPECT_EQ(Master(*archive, "chunks_dvr.m3u8"), "");
}

TEST_F(DvrPlaylistsTest, IFramesOffAndAes128) {
  for (const bool aes : {false, true}) {
    SCOPED_TRACE(aes);
    // On with AES-128: the protection alone must turn the I-frame list off.
    settings_.iframe_playlist = aes;
    Aes128Drm drm;
    SetDvrPlaybackDrm(aes ? &drm : nullptr);
    test::TempDir dir;
    path_ = dir.File("archive");
    auto archive = Open(settings_);
    Period(*archive, 0, 1, 6000, 1);
    EXPECT_EQ(List(*archive, "chunks_i_dvr.m3u8", false), "");
    const std::string ts = Master(*archive, "playlist_dvr.m3u8");
    EXPECT_EQ(ts.substr(0, 25), "#EXTM3U\n#EXT-X-VERSION:3\n");
    EXPECT_EQ(ts.find("I-FRAME"), std::string::npos);
    const std::string list = List(*archive, "video_fmp4_dvr.m3u8", false);
    EXPECT_EQ(list.find("#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k\"\n") != std::string::npos, aes)
        << list;
    SetDvrPlaybackDrm(nullptr);
  }
}

TEST_F(DvrPlaylistsTest, ArchiveWithoutPeriods) {
  auto archive = Open(settings_);
  EXPECT_EQ(List(*archive, "chunks_dvr.m3u8", false),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:0\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(Master(*archive, "playlist_dvr.m3u8"), "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:\nchunks_dvr.m3u8\n");
}

TEST(DvrProgramDateTime, WritesMillisecondsAndPaddedFields) {
  std::string out;
  WriteProgramDateTime(out, 1600000000123);
  EXPECT_EQ(out, "#EXT-X-PROGRAM-DATE-TIME:2020-09-13T12:26:40.123Z\n");
  out.clear();
  WriteProgramDateTime(out, 5);
  EXPECT_EQ(out, "#EXT-X-PROGRAM-DATE-TIME:1970-01-01T00:00:00.005Z\n");
}

}  // namespace
