// What other threads read of a stream's HLS output: its own master
// playlist, the variant attributes, the sequence tracker, the DASH start
// time merge, and the closed-caption declarations the masters announce.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "live/closed_caption_settings.h"
#include "live/live_stream_info.h"
#include "support/main_log.h"

namespace {

std::shared_ptr<LiveStreamInfo> MakeStream(uint32_t protocols, uint32_t part_duration = 0) {
  LiveStreamInfoParams params;
  params.app = "live";
  params.stream = "t";
  params.protocols = protocols;
  params.chunk_duration = 2;
  params.part_duration = part_duration;
  return AsLiveStreamInfo(MakeLiveStreamInfo(params));
}

std::string Master(LiveStreamInfo& stream, const std::string& prefix, const std::string& query) {
  std::ostringstream out;
  stream.WriteMasterPlaylist(out, prefix, query);
  return out.str();
}

TEST(HlsMasterPlaylist, VariantLineCaptionsAndFlags) {
  test::MainLog log;
  ASSERT_TRUE(GetClosedCaptionSettings().Parse("1=eng", "h1"));
  auto audio_only = MakeStream(LiveProtocolFlags::kHls);
  audio_only->SetResolutionAndBitrates(0, 0, 0, 128000);
  EXPECT_EQ(Master(*audio_only, "p", ""),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-STREAM-INF:BANDWIDTH=128000\np/chunks.m3u8\n");

  auto video = MakeStream(LiveProtocolFlags::kHlsMpegts);
  video->SetResolutionAndBitrates(640, 360, 1000000, 128000);
  EXPECT_EQ(Master(*video, "", "s=1"),
            "#EXTM3U\n#EXT-X-VERSION:3\n"
            "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",INSTREAM-ID=\"CC1\",NAME=\"Closed Captions\","
            "LANGUAGE=\"eng\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1128000,RESOLUTION=640x360,CLOSED-CAPTIONS=\"cc\"\n"
            "chunks.m3u8?s=1\n");
  uint64_t bandwidth = 0;
  EXPECT_EQ(video->GetVariantAttributes(&bandwidth, ""), "BANDWIDTH=1128000,RESOLUTION=640x360");
  EXPECT_EQ(bandwidth, 1128000u);
  bandwidth = 2000000;
  EXPECT_EQ(video->GetVariantAttributes(&bandwidth, "cc"),
            "BANDWIDTH=2000000,RESOLUTION=640x360,CLOSED-CAPTIONS=\"cc\"");

  auto dash_only = MakeStream(LiveProtocolFlags::kDash);
  EXPECT_EQ(Master(*dash_only, "p", ""), "");
}

TEST(HlsMasterPlaylist, SequenceTrackerOnlyWithParts) {
  EXPECT_FALSE(MakeStream(LiveProtocolFlags::kHls)->GetHlsSequenceTracker(true));
  EXPECT_FALSE(MakeStream(LiveProtocolFlags::kDash, 1000)->GetHlsSequenceTracker(true));
  auto stream = MakeStream(LiveProtocolFlags::kHls, 1000);
  const auto tracker = stream->GetHlsSequenceTracker(true);
  ASSERT_TRUE(tracker);
  EXPECT_FALSE(tracker->IsClosed());
  stream->Stop();
  EXPECT_TRUE(tracker->IsClosed());
}

TEST(HlsMasterPlaylist, StartTimeMerge) {
  struct Case {
    int64_t time;
    uint32_t timescale;
    uint64_t start;
    uint32_t track_timescale;
    int64_t merged;
    uint32_t merged_timescale;
  };
  const Case cases[] = {
      {3000, 90000, 50, 1000, 3000, 90000},  // 50 ms is 4500 ticks: not earlier
      {9000, 90000, 50, 1000, 50, 1000},     // 4500 < 9000
      {4500, 90000, 50, 1000, 4500, 90000},  // equal keeps the time
      {-1, 0, 50, 1000, 50, 1000},           // none yet: the track's
      {-1, 0, UINT64_MAX, 1000, -1, 1000},   // the track has none either
      {700, 1000, 600, 1000, 600, 1000},     // same timescale: the smaller
      {700, 1000, UINT64_MAX, 90000, 700, 1000},
  };
  for (const Case& c : cases) {
    int64_t time = c.time;
    uint32_t timescale = c.timescale;
    MergeTrackStartTime(time, timescale, c.start, c.track_timescale);
    EXPECT_EQ(time, c.merged) << c.time << " " << c.start;
    EXPECT_EQ(timescale, c.merged_timescale) << c.time << " " << c.start;
  }
}

TEST(ClosedCaptionSettings, DeclarationsTable) {
  struct Case {
    const char* text;
    const char* app;
    const char* stream;
    const char* hls;
    const char* dash;
  };
  const Case cases[] = {
      {"1=eng 708.1=fra", "any", "s",
       "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",INSTREAM-ID=\"SERVICE1\",NAME=\"Closed Captions\","
       "LANGUAGE=\"fra\"\n",
       "<Accessibility schemeIdUri=\"urn:scte:dash:cc:cea-708:2015\" value=\"1=lang:fra\"/>"},
      {"live:1=eng;708.1=spa", "live", "s",
       "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",INSTREAM-ID=\"SERVICE1\",NAME=\"Closed Captions\","
       "LANGUAGE=\"spa\"\n",
       "<Accessibility schemeIdUri=\"urn:scte:dash:cc:cea-708:2015\" value=\"1=lang:spa\"/>"},
      {"live/a:2=deu", "live", "b", "", ""},
      {"live/a:2=deu", "live", "a",
       "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",INSTREAM-ID=\"CC2\",NAME=\"Closed Captions\","
       "LANGUAGE=\"deu\"\n",
       "<Accessibility schemeIdUri=\"urn:scte:dash:cc:cea-608:2015\" value=\"CC2=deu\"/>"},
      {"1=eng\tlive:3=spa;708.5=fra;1=eng", "live", "s",
       "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",INSTREAM-ID=\"CC1\",NAME=\"Closed Captions\","
       "LANGUAGE=\"eng\"\n"
       "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",INSTREAM-ID=\"CC3\",NAME=\"Closed Captions\","
       "LANGUAGE=\"spa\"\n"
       "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",INSTREAM-ID=\"SERVICE5\",NAME=\"Closed Captions\","
       "LANGUAGE=\"fra\"\n",
       "<Accessibility schemeIdUri=\"urn:scte:dash:cc:cea-608:2015\" value=\"CC1=eng;CC3=spa\"/>"
       "<Accessibility schemeIdUri=\"urn:scte:dash:cc:cea-708:2015\" value=\"5=lang:fra\"/>"},
      {"", "live", "s", "", ""},
  };
  for (const Case& c : cases) {
    ClosedCaptionSettings settings;
    EXPECT_TRUE(settings.Parse(c.text, ""));
    EXPECT_EQ(settings.GetHlsMediaLines(c.app, c.stream, "cc"), c.hls) << c.text;
    EXPECT_EQ(settings.GetDashAccessibility(c.app, c.stream), c.dash) << c.text;
    EXPECT_EQ(settings.HasAny(), std::string(c.text) != "") << c.text;
  }
}

TEST(ClosedCaptionSettings, BadItemsAreLoggedAndSkipped) {
  test::MainLog log;
  ClosedCaptionSettings settings;
  const std::string text = "x:1=eng;608.z=fr;3;2=e\"n;4=a&b;5=<i>";
  EXPECT_TRUE(settings.Parse(text, "h"));
  for (const char* item : {"608.z=fr", "3", "2=e\"n", "4=a&b", "5=<i>"}) {
    EXPECT_NE(log.Text().find("invalid parameter value: " + text + " (" + item + ")"), std::string::npos) << item;
  }
  EXPECT_EQ(settings.GetHlsMediaLines("x", "s", "cc"),
            "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",INSTREAM-ID=\"CC1\",NAME=\"Closed Captions\","
            "LANGUAGE=\"eng\"\n");
  // A token with only bad items changes nothing.
  EXPECT_TRUE(settings.Parse("x:1=eng x:9", "h2"));
  EXPECT_NE(settings.GetHlsMediaLines("x", "s", "cc").find("CC1"), std::string::npos);
}

TEST(ClosedCaptionSettings, HashDecidesWhetherToParse) {
  ClosedCaptionSettings settings;
  EXPECT_TRUE(settings.Parse("1=eng", "h"));
  EXPECT_FALSE(settings.Parse("2=fra", "h"));
  EXPECT_NE(settings.GetHlsMediaLines("a", "b", "cc").find("CC1"), std::string::npos);
  EXPECT_TRUE(settings.Parse("2=fra", ""));
  EXPECT_TRUE(settings.Parse("2=fra", ""));
  EXPECT_NE(settings.GetHlsMediaLines("a", "b", "cc").find("CC2"), std::string::npos);
  EXPECT_EQ(settings.GetText(), "2=fra");
}

}  // namespace
