// DVR DASH manifests as exact text: whole static and dynamic documents,
// SegmentTimeline runs with and without compacting, periods of one track,
// the start offsets of the first static period, a gap between periods laid
// back to back on the dynamic timeline, the protection and accessibility
// blocks, durations, the window names and an archive with nothing to list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/seams/vod_drm.h"
#include "dvr_archive_fixture.h"

namespace {

using dvrtest::ArchiveTest;
using dvrtest::AudioProps;
using dvrtest::Bytes;
using dvrtest::RealMedia;
using dvrtest::Settings;
using dvrtest::VideoProps;

constexpr uint64_t kT0 = 1600000000000;  // 2020-09-13T12:26:40Z
const char kPath[] = "/app/stream/manifest_dvr.mpd";

const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MPD type=\"%s\" xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"urn:mpeg:DASH:schema:MPD:2011 "
    "DASH-MPD.xsd\" profiles=\"urn:mpeg:dash:profile:isoff-live:2011\"";

std::string Head(const char* type) {
  char text[512];
  std::snprintf(text, sizeof text, kHead, type);
  return text;
}

// Protected or not as the test says; nothing else is asked.
class ProtectionDrm final : public IVodDrm {
 public:
  bool IsHlsAes128Enabled(const std::string&) override { return false; }
  std::string GetHlsKeyUrl(const std::string&) override { return std::string(); }
  bool IsKeyServerProtected(const std::string& app) override { return app == "app"; }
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

void SetCompact(bool on) {
  std::istringstream in(std::string("dvr_dash_package_segment_time_enabled = ") + (on ? "true" : "false") + "\n");
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

class DvrDashManifestTest : public ArchiveTest {
 protected:
  void SetUp() override { SetCompact(true); }
  void TearDown() override {
    SetCompact(true);
    SetDvrPlaybackDrm(nullptr);
  }

  std::string Manifest(DvrArchive& archive, const std::string& path, bool live,
                       const std::string& accessibility = std::string()) {
    std::lock_guard<std::mutex> guard(archive.GetMutex());
    return archive.GetDashManifest(path, live, accessibility);
  }
  static bool StoreAudioInit(DvrArchive& archive, uint64_t time, std::shared_ptr<DvrStreamProperties> props) {
    const std::string& init = RealMedia().audio_init;
    return archive.AddSegment(kDvrAudioInit, Bytes(init), static_cast<uint32_t>(init.size()), time, 0, 0,
                              std::move(props), 0, 0, nullptr, nullptr);
  }
  static bool StoreVideoInit(DvrArchive& archive, uint64_t time, std::shared_ptr<DvrStreamProperties> props) {
    const std::string& init = RealMedia().video_init;
    return archive.AddSegment(kDvrVideoInit, Bytes(init), static_cast<uint32_t>(init.size()), time, 0, 0,
                              std::move(props), 0, 0, nullptr, nullptr);
  }
  // Video and audio of 6 s each from kT0 in period 1.
  std::shared_ptr<DvrArchive> TwoSegments(const DvrStreamSettings& settings = Settings(1)) {
    auto archive = Open(settings);
    archive->ResetPeriod();
    EXPECT_TRUE(StoreInits(*archive, kT0));
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(StoreVideo(*archive, kT0 + i * 6000, i * 6000, 6000, i));
      EXPECT_TRUE(StoreAudio(*archive, kT0 + i * 6000, i * 288000, 288000, i));
    }
    return archive;
  }
  static uint64_t Bandwidth(size_t size, uint64_t timescale, uint64_t duration) {
    return uint64_t{size} * 8 * timescale / duration;
  }
  static std::string TwoSegmentSets(const std::string& accessibility = std::string(), bool protection = false) {
    const uint64_t audio_bw = std::max(Bandwidth(AudioBytes(0).size(), 48000, 288000),
                                       Bandwidth(AudioBytes(1).size(), 48000, 288000));
    const uint64_t video_bw =
        std::max(Bandwidth(VideoBytes(0).size(), 1000, 6000), Bandwidth(VideoBytes(1).size(), 1000, 6000));
    const std::string block =
        protection ? "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\"/>"
                     "<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>"
                     "<ContentProtection schemeIdUri=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\"/>"
                   : "";
    return "<AdaptationSet id=\"0\" segmentAlignment=\"true\" startWithSAP=\"1\"><AudioChannelConfiguration "
           "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" value=\"2\"/>" +
           block +
           "<Representation id=\"a0\" mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\" audioSamplingRate=\"48000\" "
           "bandwidth=\"" +
           std::to_string(audio_bw) +
           "\"><SegmentTemplate timescale=\"48000\" media=\"dvr_s_p1_$Time$.m4s?tarvexsessionid=0\" "
           "initialization=\"dvr_i_p1.m4ma?tarvexsessionid=0\"><SegmentTimeline><S t=\"0\" d=\"288000\" "
           "r=\"1\"/></SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>"
           "<AdaptationSet id=\"1\" segmentAlignment=\"true\" startWithSAP=\"1\">" +
           accessibility + block +
           "<Representation id=\"v0\" mimeType=\"video/mp4\" codecs=\"avc1.64001e\" width=\"160\" height=\"90\" "
           "bandwidth=\"" +
           std::to_string(video_bw) +
           "\"><SegmentTemplate timescale=\"1000\" media=\"dvr_v_p1_$Time$.m4s?tarvexsessionid=0\" "
           "initialization=\"dvr_i_p1.m4mv?tarvexsessionid=0\"><SegmentTimeline><S t=\"0\" d=\"6000\" "
           "r=\"1\"/></SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>";
  }
  static std::string Between(const std::string& text, const std::string& open, const std::string& close,
                             size_t from = 0) {
    const size_t begin = text.find(open, from);
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find(close, begin + open.size());
    return end == std::string::npos ? std::string() : text.substr(begin, end + close.size() - begin);
  }
};

TEST_F(DvrDashManifestTest, StaticAndDynamicDocumentsAsExactText) {
  auto archive = TwoSegments();
  EXPECT_EQ(Manifest(*archive, kPath, false),
            Head("static") +
                " mediaPresentationDuration=\"PT12.000S\" minBufferTime=\"PT1.0S\"><%Location%>"
                "<Period id=\"1\" start=\"PT0.0S\" duration=\"PT12.000S\">" +
                TwoSegmentSets() + "</Period></MPD>");
  // now_ is 2000000000 s: 2033-05-18T03:33:20Z.
  EXPECT_EQ(Manifest(*archive, kPath, true),
            Head("dynamic") +
                " availabilityStartTime=\"2020-09-13T12:26:40.000Z\" minimumUpdatePeriod=\"PT5S\" "
                "timeShiftBufferDepth=\"PT12.000S\" suggestedPresentationDelay=\"PT18.000S\" minBufferTime=\"PT6.0S\"><%Location%>"
                "<Period id=\"1\" start=\"PT0.000S\">" +
                TwoSegmentSets() +
                "</Period><UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" "
                "value=\"2033-05-18T03:33:20Z\"/></MPD>");

  // A read-only archive is a recording whatever the stream does now.
  auto settings = Settings(1);
  settings.read_only = true;
  archive->UpdateSettings(settings, path_);
  EXPECT_NE(Manifest(*archive, kPath, true).find("<MPD type=\"static\""), std::string::npos);
}

TEST_F(DvrDashManifestTest, ProtectionInBothSetsAccessibilityInVideoFirst) {
  auto archive = TwoSegments();
  ProtectionDrm drm;
  SetDvrPlaybackDrm(&drm);
  const std::string cc = "<Accessibility schemeIdUri=\"urn:scte:dash:cc:cea-608:2015\" value=\"CC1=eng\"/>";
  const std::string text = Manifest(*archive, kPath, false, cc);
  EXPECT_EQ(text, Head("static") +
                      " mediaPresentationDuration=\"PT12.000S\" minBufferTime=\"PT1.0S\"><%Location%>"
                      "<Period id=\"1\" start=\"PT0.0S\" duration=\"PT12.000S\">" +
                      TwoSegmentSets(cc, true) + "</Period></MPD>");
}

TEST_F(DvrDashManifestTest, TimelineRunsCompactedOrListed) {
  auto archive = Open(Settings(1));
  archive->ResetPeriod();
  ASSERT_TRUE(StoreInits(*archive, kT0, false));
  const uint64_t durations[] = {6000, 6000, 6000, 5000};
  uint64_t start = 0;
  for (uint64_t d : durations) {
    ASSERT_TRUE(StoreVideo(*archive, kT0 + start, start, d));
    start += d;
  }
  const std::string open = "<SegmentTimeline>";
  const std::string close = "</SegmentTimeline>";
  EXPECT_EQ(Between(Manifest(*archive, kPath, false), open, close),
            "<SegmentTimeline><S t=\"0\" d=\"6000\" r=\"2\"/><S d=\"5000\"/></SegmentTimeline>");
  SetCompact(false);
  EXPECT_EQ(Between(Manifest(*archive, kPath, false), open, close),
            "<SegmentTimeline><S t=\"0\" d=\"6000\"/><S t=\"6000\" d=\"6000\"/><S t=\"12000\" d=\"6000\"/>"
            "<S t=\"18000\" d=\"5000\"/></SegmentTimeline>");
}

TEST_F(DvrDashManifestTest, PeriodsOfOneTrack) {
  struct Case {
    const char* name;
    bool video_init;
    uint8_t video_object_type;
  };
  const Case cases[] = {{"audio only", false, 0}, {"MPEG-2 video", true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path_);
    auto archive = Open(Settings(1));
    archive->ResetPeriod();
    if (c.video_init) {
      auto props = VideoProps();
      props->object_type = c.video_object_type;
      ASSERT_TRUE(StoreVideoInit(*archive, kT0, props));
    }
    ASSERT_TRUE(StoreAudioInit(*archive, kT0, AudioProps()));
    for (int i = 0; i < 2; ++i) {
      if (c.video_init) {
        ASSERT_TRUE(StoreVideo(*archive, kT0 + i * 6000, i * 6000, 6000, i));
      }
      ASSERT_TRUE(StoreAudio(*archive, kT0 + i * 6000, i * 288000, 288000, i));
    }
    const std::string text = Manifest(*archive, kPath, false);
    EXPECT_NE(text.find("<Period id=\"1\" start=\"PT0.0S\" duration=\"PT12.000S\"><AdaptationSet id=\"0\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("<AdaptationSet id=\"1\""), std::string::npos) << text;
    EXPECT_NE(text.find("<S t=\"0\" d=\"288000\" r=\"1\"/>"), std::string::npos) << text;
  }
}

TEST_F(DvrDashManifestTest, FirstStaticPeriodStartsBothTracksAtTheLaterOne) {
  auto archive = Open(Settings(1));
  archive->ResetPeriod();
  auto video = VideoProps();
  video->timescale = 90000;
  ASSERT_TRUE(StoreVideoInit(*archive, kT0, video));
  ASSERT_TRUE(StoreAudioInit(*archive, kT0, AudioProps()));
  // Video from 1 s (90000 at 90 kHz), audio from 0.91875 s (44100 at 48 kHz).
  ASSERT_TRUE(StoreVideo(*archive, kT0 + 1000, 90000, 540000, 0));
  ASSERT_TRUE(StoreAudio(*archive, kT0 + 918, 44100, 288000, 0));
  const std::string text = Manifest(*archive, kPath, false);
  EXPECT_NE(text.find("initialization=\"dvr_i_p1.m4ma?tarvexsessionid=0\" presentationTimeOffset=\"48000\">"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("initialization=\"dvr_i_p1.m4mv?tarvexsessionid=0\" presentationTimeOffset=\"90000\">"),
            std::string::npos)
      << text;
}

TEST_F(DvrDashManifestTest, GapBetweenPeriodsIsClosedOnTheDynamicTimeline) {
  auto archive = TwoSegments();
  // Period 2 starts 10 s after period 1 ends.
  archive->ResetPeriod();
  ASSERT_TRUE(StoreInits(*archive, kT0 + 22000));
  ASSERT_TRUE(StoreVideo(*archive, kT0 + 22000, 0, 6000, 0));
  ASSERT_TRUE(StoreAudio(*archive, kT0 + 22000, 0, 288000, 0));

  // The recording: each period at its own time.
  const std::string recorded = Manifest(*archive, kPath, false);
  EXPECT_NE(recorded.find("<Period id=\"1\" start=\"PT0.0S\" duration=\"PT12.000S\">"), std::string::npos);
  EXPECT_NE(recorded.find("<Period id=\"2\" duration=\"PT6.000S\">"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("mediaPresentationDuration=\"PT18.000S\""), std::string::npos);

  // Live: period 1 is moved to end where period 2 begins, and stays there.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::string live = Manifest(*archive, kPath, true);
    EXPECT_NE(live.find("<Period id=\"1\" start=\"PT10.000S\" duration=\"PT12.000S\">"), std::string::npos) << live;
    EXPECT_NE(live.find("<Period id=\"2\" start=\"PT22.000S\"><AdaptationSet"), std::string::npos) << live;
    EXPECT_NE(live.find("timeShiftBufferDepth=\"PT18.000S\""), std::string::npos);
  }
  for (const auto& [number, period] : archive->GetPeriods()) EXPECT_TRUE(period.dash_gap_checked) << number;
}

TEST_F(DvrDashManifestTest, DurationsAndEmptyArchives) {
  struct Case {
    uint64_t duration_ms;
    const char* text;
  };
  const Case cases[] = {{5050, "PT5.050S"}, {3723000, "PT1H2M3.000S"}, {59999, "PT59.999S"}, {60000, "PT1M0.000S"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove_all(path_);
    auto archive = Open(Settings(1));
    archive->ResetPeriod();
    ASSERT_TRUE(StoreInits(*archive, kT0, false));
    ASSERT_TRUE(StoreVideo(*archive, kT0, 0, c.duration_ms));
    const std::string text = Manifest(*archive, kPath, false);
    EXPECT_NE(text.find(std::string("mediaPresentationDuration=\"") + c.text + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("duration=\"") + c.text + "\"><AdaptationSet"), std::string::npos) << text;
  }

  std::filesystem::remove_all(path_);
  auto empty = Open(Settings(1));
  EXPECT_EQ(Manifest(*empty, kPath, false),
            Head("static") + " mediaPresentationDuration=\"PT0.000S\" minBufferTime=\"PT1.0S\"><%Location%></MPD>");
  EXPECT_EQ(Manifest(*empty, kPath, true),
            Head("dynamic") +
                " minimumUpdatePeriod=\"PT5S\" timeShiftBufferDepth=\"PT0.000S\" suggestedPresentationDelay=\"PT18.000S\" minBufferTime=\"PT6.0S\">"
                "<%Location%><UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" "
                "value=\"2033-05-18T03:33:20Z\"/></MPD>");
  // A name that is no manifest still gets a whole document (of everything).
  auto archive = TwoSegments();
  EXPECT_NE(Manifest(*archive, "/app/stream/other.mpd", false).find("mediaPresentationDuration=\"PT12.000S\""),
            std::string::npos);
}

TEST_F(DvrDashManifestTest, WindowNamesPickStaticOrDynamic) {
  auto archive = TwoSegments();
  const std::string s = std::to_string(kT0 / 1000);
  struct Case {
    std::string name;
    bool live;
    const char* type;
    const char* depth;  // total of the listed periods
  };
  const Case cases[] = {
      {"manifest_dvr.mpd", true, "dynamic", "PT12.000S"},
      {"manifest_dvr.mpd", false, "static", "PT12.000S"},
      {"manifest_dvr_range-" + s + "-now.mpd", true, "dynamic", "PT12.000S"},
      {"manifest_dvr_range-" + s + "-now.mpd", false, "static", "PT12.000S"},
      // Over by now (the clock is in 2033).
      {"manifest_dvr_range-" + s + "-600.mpd", true, "static", "PT12.000S"},
      // From the second segment on.
      {"manifest_dvr_range-" + std::to_string(kT0 / 1000 + 6) + "-600.mpd", false, "static", "PT6.000S"},
      // A timeshift is always dynamic (this one reaches back past the
      // recording's start).
      {"manifest_dvr_timeshift-4.mpd", false, "dynamic", "PT12.000S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.live ? " live" : ""));
    const std::string text = Manifest(*archive, "/app/stream/" + c.name, c.live);
    EXPECT_EQ(text.rfind(Head(c.type), 0), 0u) << text;
    const std::string total = std::string(c.type) == "dynamic" ? "timeShiftBufferDepth" : "mediaPresentationDuration";
    EXPECT_NE(text.find(total + "=\"" + c.depth + "\""), std::string::npos)
        << text;
  }
}

}  // namespace

namespace {

// A time-shifted window ends shift seconds before now: its segments become
// available that much later than they were recorded (ISO/IEC 23009-1
// 5.3.9.5.3), so a player computing the live edge from
// availabilityStartTime finds the window's newest segment there instead of
// waiting for ones the window never lists. Period starts are unchanged.
TEST_F(DvrDashManifestTest, TimeShiftMovesTheAvailabilityStartByTheShift) {
  auto archive = TwoSegments();
  now_ = kT0 / 1000 + 12;  // the recording's second segment ended now
  const std::string plain = Manifest(*archive, kPath, true);
  EXPECT_NE(plain.find(" availabilityStartTime=\"2020-09-13T12:26:40.000Z\""), std::string::npos) << plain;
  const struct {
    const char* name;
    uint64_t now;
    const char* start;
  } cases[] = {
      {"manifest_dvr_timeshift-6.mpd", kT0 / 1000 + 12, "2020-09-13T12:26:46.000Z"},
      {"manifest_dvr_timeshift-60.mpd", kT0 / 1000 + 66, "2020-09-13T12:27:40.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = c.now;
    const std::string text = Manifest(*archive, std::string("/app/stream/") + c.name, false);
    EXPECT_EQ(text.rfind(Head("dynamic"), 0), 0u) << text;
    EXPECT_NE(text.find(std::string(" availabilityStartTime=\"") + c.start + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("<Period id=\"1\" start=\"PT0.000S\">"), std::string::npos) << text;
  }
}

}  // namespace
