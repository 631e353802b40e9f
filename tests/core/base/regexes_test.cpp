#include "core/base/regexes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Utils::RegexMatch;
using Utils::RegexReplace;
using Utils::RegexSearch;

TEST(Regexes, EveryPatternCompiles) {
  const boost::regex* all[] = {
      &kAdFmp4InitRegex,          &kAdFmp4SegmentRegex,        &kAdTsSegmentRegex,
      &kTransmuxTsChunkRegex,     &kTransmuxTsVariantChunkRegex, &kTransmuxVideoFmp4Regex,
      &kTransmuxAudioFmp4Regex,   &kSessionPathRegex,          &kSessionPathTokenRegex,
      &kVariantSuffixRegex,       &kChunklistSessionMarkerRegex, &kOriginHlsManifestRegex,
      &kOriginDashManifestRegex,  &kOriginMediaOrChunklistRegex, &kOriginMediaChunkRegex,
      &kDecimalNumberRegex,       &kDecimalDigitsRegex,        &kDvrPlaylistRegex,
      &kDvrChunksRegex,           &kDvrIframeChunksRegex,      &kDvrIframeFmp4ChunksRegex,
      &kDvrVideoFmp4Regex,        &kDvrAudioFmp4Regex,         &kDvrManifestRegex,
      &kDvrUrlSuffixRegex,        &kDvrTsChunkRegex,           &kDvrFmp4ChunkRegex,
      &kDvrFmp4InitRegex,         &kDvrDashInitRegex,          &kDvrThumbnailMp4Regex,
      &kDvrThumbnailJpgRegex,     &kManifestVariantUrlRegex,   &kManifestUrlRegex,
  };
  for (const boost::regex* expression : all) {
    EXPECT_EQ(expression->status(), 0) << expression->str();
    EXPECT_FALSE(expression->empty()) << expression->str();
  }
}

TEST(Regexes, SegmentNamesMatchWholeNames) {
  boost::cmatch m;
  ASSERT_TRUE(RegexMatch("n_12.ts", kTransmuxTsChunkRegex, m));
  EXPECT_EQ(m[1].str(), "12");
  EXPECT_FALSE(RegexMatch("xn_12.ts", kTransmuxTsChunkRegex));
  EXPECT_FALSE(RegexMatch("n_12.ts.bak", kTransmuxTsChunkRegex));
  EXPECT_FALSE(RegexMatch("", kTransmuxTsChunkRegex));
  ASSERT_TRUE(RegexMatch("n_1_2_3.ts", kTransmuxTsVariantChunkRegex, m));
  EXPECT_EQ(m[3].str(), "3");
  EXPECT_TRUE(RegexMatch("v_0_1.mp4", kTransmuxVideoFmp4Regex));
  EXPECT_TRUE(RegexMatch("a_0_1.mp4", kTransmuxAudioFmp4Regex));
  // and by the names of earlier versions' lists
  EXPECT_TRUE(RegexMatch("v_0_1.fmp4", kTransmuxVideoFmp4Regex));
  EXPECT_TRUE(RegexMatch("dvr_v_p1_1000.fmp4", kDvrFmp4ChunkRegex));
  EXPECT_TRUE(RegexMatch("dvr_iv_p3.fmp4", kDvrFmp4InitRegex));
  EXPECT_TRUE(RegexMatch("ad_spot_3_v_4_5.fmp4", kAdFmp4SegmentRegex));
  EXPECT_FALSE(RegexMatch("v_0_1.m4s", kTransmuxVideoFmp4Regex));

  ASSERT_TRUE(RegexMatch("dvr_v_p1_1000.mp4", kDvrFmp4ChunkRegex, m));
  EXPECT_EQ(m[1].str(), "v");
  EXPECT_EQ(m[2].str(), "1");
  EXPECT_EQ(m[3].str(), "1000");
  ASSERT_TRUE(RegexMatch("dvr_s_p2_5000.m4s", kDvrFmp4ChunkRegex, m));
  EXPECT_EQ(m[4].str(), "m4s");
  EXPECT_FALSE(RegexMatch("dvr_s_p2_5000.ts", kDvrFmp4ChunkRegex));
  EXPECT_TRUE(RegexMatch("dvr_s_p2_5000.aac", kDvrTsChunkRegex));
  EXPECT_TRUE(RegexMatch("dvr_iv_p3.mp4", kDvrFmp4InitRegex));
  EXPECT_TRUE(RegexMatch("dvr_i_p3.m4ma", kDvrDashInitRegex));
  ASSERT_TRUE(RegexMatch("dvr_thumbnail_1700000000.jpg", kDvrThumbnailJpgRegex, m));
  EXPECT_EQ(m[2].str(), "1700000000");
  EXPECT_TRUE(RegexMatch("dvr_thumbnail.mp4", kDvrThumbnailMp4Regex));

  ASSERT_TRUE(RegexMatch("ad_spot-1_video.mp4", kAdFmp4InitRegex, m));
  EXPECT_EQ(m[1].str(), "spot-1");
  ASSERT_TRUE(RegexMatch("ad_spot_3_v_4_5.mp4", kAdFmp4SegmentRegex, m));
  EXPECT_EQ(m[3].str(), "v");
  ASSERT_TRUE(RegexMatch("ad_spot_1_2_3.aac", kAdTsSegmentRegex, m));
  EXPECT_EQ(m[5].str(), "aac");
  EXPECT_TRUE(RegexMatch("1700000000000", kDecimalDigitsRegex));
  EXPECT_FALSE(RegexMatch("17x", kDecimalDigitsRegex));
  EXPECT_TRUE(RegexMatch("", kDecimalNumberRegex));
  EXPECT_FALSE(RegexMatch("1.2.3", kDecimalNumberRegex));
}

TEST(Regexes, DvrUrls) {
  struct Case {
    const boost::regex* expression;
    const char* path;
    bool match;
  } cases[] = {
      {&kDvrPlaylistRegex, "/app/s/playlist_dvr.m3u8", true},
      {&kDvrPlaylistRegex, "/app/s/playlist_fmp4_dvr_range-1700000000-now.m3u8", true},
      {&kDvrPlaylistRegex, "/app/s/playlist_dvr_timeshift-3600-600_offset-0.m3u8", true},
      {&kDvrPlaylistRegex, "/app/s/playlist.m3u8", false},
      {&kDvrPlaylistRegex, "/app/s/playlist_dvr_range-1-x.m3u8", false},
      {&kDvrChunksRegex, "/app/s/chunks_dvr_range-10-20.m3u8", true},
      {&kDvrChunksRegex, "/app/s/chunks_fmp4_dvr.m3u8", false},
      {&kDvrIframeChunksRegex, "/app/s/chunks_i_dvr.m3u8", true},
      {&kDvrIframeFmp4ChunksRegex, "/app/s/chunks_i_fmp4_dvr_timeshift-60.m3u8", true},
      {&kDvrVideoFmp4Regex, "/app/s/video_fmp4_dvr.m3u8", true},
      {&kDvrAudioFmp4Regex, "/app/s/audio_fmp4_dvr_range-1-2_offset-0.m3u8", true},
      {&kDvrManifestRegex, "/app/s/manifest_dvr_range-1-now.mpd", true},
      {&kDvrManifestRegex, "/app/s/manifest_dvr.mpd", true},
      {&kDvrManifestRegex, "/app/s/manifest.mpd", false},
      {&kDvrUrlSuffixRegex, "_fmp4_dvr_timeshift-30-10_offset-0", true},
      {&kDvrUrlSuffixRegex, "_dvr", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegexMatch(c.path, *c.expression), c.match) << c.path;
  }
  boost::cmatch m;
  ASSERT_TRUE(RegexMatch("/a/s/playlist_dvr_range-100-now.m3u8", kDvrPlaylistRegex, m));
  EXPECT_EQ(m[6].str(), "100");
  EXPECT_EQ(m[7].str(), "now");
}

TEST(Regexes, SessionMarkersAreFoundRemovedAndReplaced) {
  boost::cmatch m;
  ASSERT_TRUE(RegexSearch("/vod/stream_tarvexsession42_qYWJj.f4m", kSessionPathRegex, m));
  EXPECT_EQ(m[2].str(), "42");
  EXPECT_EQ(m[4].str(), "YWJj");
  ASSERT_TRUE(RegexSearch("/vod/stream_tarvexsession7Seg1.f4f", kSessionPathRegex, m));
  EXPECT_EQ(m[2].str(), "7");
  EXPECT_FALSE(m[4].matched);
  EXPECT_FALSE(RegexSearch("/vod/stream.f4m", kSessionPathRegex, m));

  EXPECT_EQ(RegexReplace("/vod/stream_tarvexsession42.f4m", kSessionPathTokenRegex, "$1$4"), "/vod/stream.f4m");
  EXPECT_EQ(RegexReplace("/vod/stream_tarvexsession42_qYWJj.f4m", kSessionPathTokenRegex, "$1$4"),
            "/vod/stream.f4m");
  EXPECT_EQ(RegexReplace("/vod/stream_tarvexsession42.f4m", kSessionPathTokenRegex, "$1_tarvexsession9$4"),
            "/vod/stream_tarvexsession9.f4m");
  EXPECT_EQ(RegexReplace("/vod/stream.f4m", kSessionPathTokenRegex, "$1$4"), "/vod/stream.f4m");

  EXPECT_EQ(RegexReplace("/vod/stream_w12345.f4m", kVariantSuffixRegex, "$1$3"), "/vod/stream.f4m");
  EXPECT_EQ(RegexReplace("http://o/live/s/chunk_w99_qYWJj=.m4s", kChunklistSessionMarkerRegex, "$1$5"),
            "http://o/live/s/chunk.m4s");
}

TEST(Regexes, OriginCacheKeysDropTheViewerMarker) {
  EXPECT_EQ(RegexReplace("http://origin/live/s/chunklist_w123456.m3u8", kOriginMediaOrChunklistRegex, "$1$2$5"),
            "http://origin/live/s/chunklist.m3u8");
  EXPECT_EQ(RegexReplace("/live/s/media_w123456_42.ts", kOriginMediaOrChunklistRegex, "$1$2$5"),
            "/live/s/media_42.ts");
  EXPECT_EQ(RegexReplace("/live/s/media-v1_w123456_42.aac", kOriginMediaChunkRegex, "$1$2_$4"),
            "/live/s/media-v1_42.aac");
  // Chunk lists are left alone by the media-only form.
  EXPECT_EQ(RegexReplace("/live/s/chunklist_w123456.m3u8", kOriginMediaChunkRegex, "$1$2_$4"),
            "/live/s/chunklist_w123456.m3u8");
  EXPECT_EQ(RegexReplace("/live/s/playlist.m3u8", kOriginMediaOrChunklistRegex, "$1$2$5"), "/live/s/playlist.m3u8");
}

TEST(Regexes, OriginManifestsKeepTheirVerdictsWithoutBlowingUp) {
  // The patterns as first written, with nested repetitions: the table checks
  // that the rewritten ones accept exactly the same paths.
  const boost::regex nested_hls(R"(.*/[Mm]anifest\((([^/]+),)*format=m3u8-aapl(-v3)?(,([^/]+))*\)$)");
  const boost::regex nested_dash(R"(.*/[Mm]anifest\((([^/]+),)*format=mpd-time-csf(,([^/]+))*\)$)");
  struct Case {
    const char* url;
    bool hls;
    bool dash;
  } cases[] = {
      {"/v.ism/Manifest(format=m3u8-aapl)", true, false},
      {"/v.ism/manifest(format=m3u8-aapl-v3)", true, false},
      {"/v.ism/Manifest(video=1,format=m3u8-aapl,filter=x)", true, false},
      {"/v.ism/Manifest(a,b,c,format=m3u8-aapl-v3,d,e)", true, false},
      {"/v.ism/Manifest(format=mpd-time-csf)", false, true},
      {"/v.ism/Manifest(x=1,format=mpd-time-csf,y=2)", false, true},
      {"/v.ism/Manifest", false, false},
      {"/v.ism/Manifest(format=m3u8-aapl-v4)", false, false},
      {"/v.ism/Manifest(,format=m3u8-aapl)", false, false},
      {"/v.ism/Manifest(format=m3u8-aapl,)", false, false},
      {"/v.ism/MANIFEST(format=m3u8-aapl)", false, false},
      {"Manifest(format=m3u8-aapl)", false, false},
      {"/v.ism/Manifest(a/b,format=m3u8-aapl)", false, false},
      {"/v.ism/Manifest(format=m3u8-aapl).m3u8", false, false},
      {"/v.ism/Manifest(format=m3u8-aapl))", false, false},
      {"/v.ism/Manifest(format=m3u8-aapl,x))", true, false},
      {"/v.ism/Manifest(xformat=mpd-time-csf)", false, false},
      {"/a/Manifest(format=m3u8-aapl)/Manifest(format=mpd-time-csf)", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegexMatch(c.url, kOriginHlsManifestRegex), c.hls) << c.url;
    EXPECT_EQ(RegexMatch(c.url, kOriginDashManifestRegex), c.dash) << c.url;
    EXPECT_EQ(boost::regex_match(c.url, nested_hls), c.hls) << c.url;
    EXPECT_EQ(boost::regex_match(c.url, nested_dash), c.dash) << c.url;
  }

  std::string hostile = "/Manifest(";
  for (int i = 0; i < 2000; ++i) hostile += "a,";
  EXPECT_NO_THROW(EXPECT_FALSE(boost::regex_match(hostile, kOriginHlsManifestRegex)));
  EXPECT_NO_THROW(EXPECT_FALSE(boost::regex_match(hostile, kOriginDashManifestRegex)));
  std::string long_ok = hostile + "format=m3u8-aapl)";
  EXPECT_TRUE(RegexMatch(long_ok, kOriginHlsManifestRegex));
  // The nested form gives up on far shorter client paths; the helpers turn
  // that into "no match" instead of an exception.
  std::string twenty = "/Manifest(";
  for (int i = 0; i < 20; ++i) twenty += "a,";
  EXPECT_FALSE(RegexMatch(twenty, nested_hls));
}
