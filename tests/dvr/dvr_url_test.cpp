#include "dvr/dvr_url.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "fake_dvr_readings.h"

namespace {

constexpr int64_t kNow = 1700000000000;  // fixed clock

struct ClassCase {
  const char* path;
  DvrUrlType type;
  const char* suffix;  // nullptr: left as it was
};

TEST(DvrUrlTest, ClassifiesEveryName) {
  const ClassCase cases[] = {
      {"/live/cam/playlist_dvr.m3u8", DvrUrlType::HlsMaster, "_dvr"},
      {"/live/cam/playlist_fmp4_dvr_timeshift-60.m3u8", DvrUrlType::HlsMasterFmp4, "_fmp4_dvr_timeshift-60"},
      {"/live/cam/playlist_fmp4_dvr_range-1600000000-3600_offset-0.m3u8", DvrUrlType::HlsMasterFmp4,
       "_fmp4_dvr_range-1600000000-3600_offset-0"},
      {"/live/cam/playlist.m3u8", DvrUrlType::None, nullptr},
      {"/live/cam/chunks.m3u8", DvrUrlType::None, nullptr},
      {"/live/cam/chunks_dvr_range-1600000000-now_offset-0.m3u8", DvrUrlType::HlsChunklist, nullptr},
      {"/live/cam/video_fmp4_dvr.m3u8", DvrUrlType::HlsVideoFmp4, nullptr},
      {"/live/cam/audio_fmp4_dvr_timeshift-10-20.m3u8", DvrUrlType::HlsAudioFmp4, nullptr},
      {"/live/cam/chunks_i_fmp4_dvr.m3u8", DvrUrlType::HlsIFramesFmp4, nullptr},
      {"/live/cam/chunks_i_dvr.m3u8", DvrUrlType::HlsIFrames, nullptr},
      {"/live/cam/manifest_dvr_timeshift-3600-600.mpd", DvrUrlType::DashManifest, nullptr},
      {"/live/cam/manifest_dvr.mpd", DvrUrlType::DashManifest, nullptr},
      {"/live/cam/dvr_v_p3_720000.ts", DvrUrlType::HlsChunk, nullptr},
      {"/live/cam/dvr_s_p3_720000.aac", DvrUrlType::HlsChunk, nullptr},
      {"/live/cam/dvr_s_p3_720000.m4s", DvrUrlType::DashSegment, nullptr},
      {"/live/cam/dvr_i_p3.m4ma", DvrUrlType::DashSegment, nullptr},
      {"/live/cam/dvr_iv_p3.mp4", DvrUrlType::HlsSegmentFmp4, nullptr},
      {"/live/cam/dvr_iv_p3.fmp4", DvrUrlType::HlsSegmentFmp4, nullptr},
      {"/live/cam/dvr_v_p3_720000.mp4", DvrUrlType::HlsSegmentFmp4, nullptr},
      {"/live/cam/dvr_v_p3_720000.fmp4", DvrUrlType::HlsSegmentFmp4, nullptr},
      {"/live/cam/dvr_v_p3_720000_thumbnail.fmp4", DvrUrlType::HlsSegmentFmp4, nullptr},
      {"/live/cam/dvr_v_p3_720000_thumbnail.mp4", DvrUrlType::None, nullptr},
      {"/live/cam/dvr_thumbnail_1600000123.jpg", DvrUrlType::ThumbnailJpg, nullptr},
      {"/live/cam/dvr_thumbnail.mp4", DvrUrlType::ThumbnailMp4, nullptr},
      {"/live/cam/dvrx.ts", DvrUrlType::None, nullptr},
      {"dvr_v_p1_0.ts", DvrUrlType::HlsChunk, nullptr},
      {"/live/cam/playlist_dvr_range-1-2.m3u8x", DvrUrlType::None, nullptr},
  };
  for (const ClassCase& c : cases) {
    std::string suffix = "untouched";
    EXPECT_EQ(ClassifyDvrUrl(c.path, &suffix), c.type) << c.path;
    EXPECT_EQ(suffix, c.suffix ? c.suffix : "untouched") << c.path;
    EXPECT_EQ(ClassifyDvrUrl(c.path), c.type) << c.path;
  }
  bool fmp4 = true;
  std::string suffix;
  EXPECT_TRUE(MatchDvrPlaylistUrl("/a/b/playlist_dvr_offset-0.m3u8", &suffix, &fmp4));
  EXPECT_FALSE(fmp4);
  EXPECT_EQ(suffix, "_dvr_offset-0");
  EXPECT_TRUE(IsDvrChunklistUrl("/a/b/chunks_dvr.m3u8"));
  EXPECT_FALSE(IsDvrChunklistUrl("/a/b/chunks.m3u8x"));
  EXPECT_TRUE(IsDvrManifestUrl("/a/b/manifest_dvr_range-1-now.mpd"));
  EXPECT_FALSE(IsDvrManifestUrl("/a/b/manifest.mpd"));
}

TEST(DvrUrlTest, WindowsFromSuffixes) {
  constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
  struct WindowCase {
    const char* suffix;
    bool hls;
    bool ok;
    uint64_t from;
    uint64_t to;
  };
  const WindowCase cases[] = {
      {"_dvr", true, true, 0, 0},
      {"_dvr_range-1600000000-60", true, true, 1600000000000, 1600000060000},
      {"_fmp4_dvr_range-1600000000-60_offset-0", true, true, 1600000000000, 1600000060000},
      {"_dvr_range-1600000000-now", true, true, 1600000000000, kAllOnes},
      {"_dvr_range-1600000000-now", false, true, 1600000000000, 0},
      {"_dvr_timeshift-120", true, true, 1, kNow - 120000},
      {"_dvr_timeshift-120-60", true, true, kNow - 180000, kNow - 120000},
      // Overflowing numbers or products give no window.
      {"_dvr_range-99999999999999999999-60", true, false, 0, 0},
      {"_dvr_range-9223372036854776-1", true, false, 0, 0},
      {"_dvr_range-9223372036854775-9223372036854775", true, false, 0, 0},
      {"_dvr_timeshift-99999999999999999999", true, false, 0, 0},
      // A shift reaching before 1970 never wraps below 1.
      {"_dvr_timeshift-9000000000-10", true, true, 1, 1},
      {"_dvr_timeshift-1000-9000000000", true, true, 1, kNow - 1000000},
      {"_range-1-2", true, false, 0, 0},
  };
  for (const WindowCase& c : cases) {
    DvrWindow window;
    EXPECT_EQ(ParseDvrWindow(c.suffix, c.hls, kNow, window), c.ok) << c.suffix;
    EXPECT_EQ(window.from, c.from) << c.suffix;
    EXPECT_EQ(window.to, c.to) << c.suffix;
  }
  EXPECT_EQ(GetDvrWindowStart("_dvr_range-1600000000-60", kNow), 1600000000000u);
  EXPECT_EQ(GetDvrWindowStart("_dvr_timeshift-120", kNow), 1u);
  EXPECT_EQ(GetDvrWindowStart("_dvr_timeshift-120-60", kNow), uint64_t(kNow - 180000));
  EXPECT_EQ(GetDvrWindowStart("_dvr", kNow), 0u);
  EXPECT_EQ(GetDvrWindowStart("_dvr_range-99999999999999999999-60", kNow), 0u);
  EXPECT_EQ(GetDvrWindowStart("garbage", kNow), 0u);
}

TEST(DvrUrlTest, NamesAndLocation) {
  EXPECT_EQ(GetDvrSegmentExtension(0), ".m4mv");
  EXPECT_EQ(GetDvrSegmentExtension(6), ".sub");
  EXPECT_EQ(GetDvrSegmentExtension(7), "");
  EXPECT_EQ(GetDvrSegmentExtension(-1), "");
  EXPECT_EQ(GetDvrVideoInitSegmentName(3), "dvr_iv_p3.mp4");

  std::ostringstream out;
  EXPECT_TRUE(WriteDvrManifestLocation(out, "http://h:1/live/cam", "/live/cam/manifest_dvr_range-1600000000-60.mpd"));
  EXPECT_EQ(out.str(),
            "<Location>http://h:1/live/cam/manifest_dvr_range-1600000000-60.mpd?tarvexsessionid=0</Location>");
  std::ostringstream none;
  EXPECT_FALSE(WriteDvrManifestLocation(none, "B", "/live/cam/manifest.mpd"));
  EXPECT_EQ(none.str(), "");
  std::ostringstream bare;
  EXPECT_TRUE(WriteDvrManifestLocation(bare, "B", "/live/cam/manifest_dvr.mpd"));
  EXPECT_EQ(bare.str(), "<Location>B/manifest_dvr.mpd?tarvexsessionid=0</Location>");
}

TEST(DvrUrlTest, HostilePathsClassifyQuickly) {
  // Long runs that the patterns must reject without blowing up.
  const std::string path = "/" + std::string(20000, '/') + "playlist_dvr" + std::string(5000, '9') + ".m3u8";
  EXPECT_EQ(ClassifyDvrUrl(path), DvrUrlType::None);
  const std::string digits = "/a/b/chunks_dvr_range-" + std::string(30000, '1') + "-1.m3u8";
  EXPECT_EQ(ClassifyDvrUrl(digits), DvrUrlType::HlsChunklist);
}

TEST(DvrFakeReadingsTest, FakeReadingsTable) {
  test::FakeDvrReadings manager;
  EXPECT_FALSE(manager.HasArchive("live/cam"));
  std::string attributes, iframes;
  uint64_t bandwidth = 0;
  EXPECT_FALSE(manager.GetVariantStreamInf("live/cam", 0, attributes, iframes, bandwidth, ""));

  test::DvrVariantRecord period;
  period.start = 1600000000000;
  period.end = 1600003600000;
  period.bandwidth = 900000;
  period.resolution = "640x360";
  period.codecs = "avc1.4d401e,mp4a.40.2";
  manager.SetArchive("live/cam", {period});
  EXPECT_TRUE(manager.HasArchive("live", "cam"));
  EXPECT_TRUE(manager.GetVariantStreamInf("live/cam", 1600000000000, attributes, iframes, bandwidth, "cc"));
  EXPECT_EQ(attributes, "BANDWIDTH=900000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\",CLOSED-CAPTIONS=\"cc\"");
  EXPECT_EQ(bandwidth, 900000u);
  bandwidth = 5;
  EXPECT_TRUE(manager.GetVariantStreamInf("live/cam", 0, attributes, iframes, bandwidth, ""));
  EXPECT_EQ(attributes, "BANDWIDTH=5,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"");
  EXPECT_FALSE(manager.GetVariantStreamInf("live/cam", 1600003600000, attributes, iframes, bandwidth, ""));

  manager.SetClock(kNow);
  EXPECT_EQ(manager.GetDvrWindowStart("_dvr_timeshift-10-5"), uint64_t(kNow - 15000));
}

}  // namespace
