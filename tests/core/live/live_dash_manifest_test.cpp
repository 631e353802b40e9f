// Live DASH manifests through the registry: a live stream's own MPD, the
// MPD of an ABR group over fake streams with fixed Representations, the
// result codes, the event stream and the init segments by DASH id.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "abr_test_fakes.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/json_file_reader.h"
#include "core/live/live_dash_manifest.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "formats/scte35.h"

namespace {

using std::chrono::seconds;

// 2026-12-14T01:00:00Z
const DashManifest::TimePoint kStart{seconds(1797210000)};

const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MPD type=\"dynamic\" xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"urn:mpeg:DASH:schema:MPD:2011 DASH-MPD.xsd\" "
    "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" minBufferTime=\"PT6.0S\" ";
const char kCenc[] =
    "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\"/>"
    "<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>"
    "<ContentProtection schemeIdUri=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\"/>";

const char kGroup[] =
    R"({"app":"live","stream":"abr","streams":[{"app":"live","stream":"s720","bandwidth":"2000000"},)"
    R"({"app":"live","stream":"s480","bandwidth":"800000"}]})";

void Configure(const std::string& lines) {
  std::istringstream in(lines);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

// The document with its UTCTiming value replaced by NOW, after checking
// that value has the time form (to the millisecond); now: that value.
std::string WithoutNow(const std::string& text, std::string* now = nullptr) {
  static const std::regex timing(R"(<UTCTiming schemeIdUri="urn:mpeg:dash:utc:direct:2014" value="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{3}000)?Z"/></MPD>$)");
  std::smatch match;
  if (!std::regex_search(text, match, timing)) return "no UTCTiming: " + text;
  if (now != nullptr) *now = match[1].str() + match[2].str();
  const size_t length = match.length(1) + match.length(2);
  return text.substr(0, match.position(1)) + "NOW" + text.substr(match.position(1) + length);
}

class DashManifests : public ::testing::Test {
 protected:
  void Settings(const std::string& groups) { abr_.ApplyGroups(groups); }
  // A stream with both tracks, DASH on and ready, $Time$ templates.
  test::FakeStream& Stream(const std::string& app, const std::string& stream, int start_offset = 0) {
    LiveStreamInfoPtr info = abr_.registry.registerStream(app, stream, kLiveProtocolRtmp, false, false, "", "", "");
    EXPECT_NE(info, nullptr);
    streams_.push_back(info);
    auto& fake = static_cast<test::FakeStream&>(*info);
    fake.dash.enabled = true;
    fake.dash.ready = true;
    fake.dash.start_time = kStart + seconds(start_offset);
    fake.dash.last_segment_time = kStart + seconds(start_offset + 10);
    fake.dash.has_audio = true;
    fake.dash_audio = "a_" + stream;
    fake.dash_video = "v_" + stream;
    return fake;
  }
  int Manifest(const std::string& app, const std::string& stream, std::string& out, const std::string& query = "",
               const std::string& base = "") {
    out.clear();
    return abr_.registry.GetDashManifest(app, stream, query, base, out);
  }

  test::AbrRegistry abr_;
  std::vector<LiveStreamInfoPtr> streams_;
};

TEST_F(DashManifests, LiveStreamDocument) {
  test::FakeStream& s720 = Stream("live", "s720");
  std::string out;
  ASSERT_EQ(Manifest("live", "s720", out, "a=1"), 0);
  EXPECT_EQ(WithoutNow(out),
            std::string(kHead) +
                "availabilityStartTime=\"2026-12-14T01:00:00Z\" publishTime=\"2026-12-14T01:00:10Z\" "
                "minimumUpdatePeriod=\"PT5S\" timeShiftBufferDepth=\"PT45S\"><Period id=\"0\" start=\"PT0.0S\">"
                "<AdaptationSet id=\"0\" segmentAlignment=\"true\" startWithSAP=\"1\">"
                "<V v_s720 q='a=1' pto=-1/1000/></AdaptationSet>"
                "<AdaptationSet id=\"1\" segmentAlignment=\"true\" startWithSAP=\"1\">"
                "<A a_s720 q='a=1' pto=-1/1000/></AdaptationSet>"
                "</Period><UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" value=\"NOWZ\"/></MPD>");
  EXPECT_EQ(out.find('\n'), std::string::npos);
  // Every reading was made under the stream lock, the captions outside it,
  // and the lock is given back.
  EXPECT_EQ(s720.unlocked_reads, 0);
  EXPECT_FALSE(s720.accessibility_under_lock);
  EXPECT_FALSE(s720.locked);

  // $Number$ templates publish "now"; the Location carries the query,
  // escaped like any XML text.
  s720.dash.template_kind = 0;
  ASSERT_EQ(Manifest("live", "s720", out, "a=1&b=<2>", "http://h/live/s720"), 0);
  std::string now;
  const std::string text = WithoutNow(out, &now);
  EXPECT_NE(text.find("publishTime=\"" + now + "Z\""), std::string::npos) << out;
  EXPECT_NE(text.find("timeShiftBufferDepth=\"PT45S\"><Location>http://h/live/s720/manifest.mpd?a=1&amp;b=&lt;2&gt;"
                      "</Location><Period id=\"0\" start=\"PT0.0S\">"),
            std::string::npos)
      << out;
  ASSERT_EQ(Manifest("live", "s720", out, "", "http://h/live/s720"), 0);
  EXPECT_NE(out.find("<Location>http://h/live/s720/manifest.mpd</Location>"), std::string::npos) << out;
}

TEST_F(DashManifests, LiveStreamCodes) {
  test::FakeStream& s720 = Stream("live", "s720");
  std::string out;
  s720.dash.ready = false;
  EXPECT_EQ(Manifest("live", "s720", out), 2);
  EXPECT_FALSE(s720.locked);
  s720.dash.enabled = false;
  EXPECT_EQ(Manifest("live", "s720", out), 1);
  EXPECT_FALSE(s720.locked);
  EXPECT_EQ(Manifest("live", "nobody", out), 1);
  EXPECT_EQ(out, "");

  // Called directly: no start time yet gives 2, and the lock is released.
  s720.dash.enabled = true;
  s720.dash.start_time.reset();
  std::unique_lock<ILiveStreamInfo> lock(*streams_[0]);
  EXPECT_EQ(WriteLiveDashManifest(s720, std::move(lock), "", "", out), 2);
  EXPECT_FALSE(s720.locked);
  EXPECT_EQ(out, "");
}

TEST_F(DashManifests, PresentationTimeOffsetCaptionsAndProtection) {
  test::FakeStream& s720 = Stream("live", "s720");
  s720.dash_first_time = 5000;
  s720.accessibility = "<Accessibility schemeIdUri=\"urn:scte:dash:cc:cea-608:2015\" value=\"CC1=eng\"/>";
  s720.dash.video_encrypted = true;
  std::string out;
  ASSERT_EQ(Manifest("live", "s720", out), 0);
  EXPECT_NE(out.find("<AdaptationSet id=\"0\" segmentAlignment=\"true\" startWithSAP=\"1\">" + s720.accessibility +
                     kCenc + "<V v_s720 q='' pto=5000/1000/></AdaptationSet>"
                     "<AdaptationSet id=\"1\" segmentAlignment=\"true\" startWithSAP=\"1\"><A a_s720 q='' "
                     "pto=5000/1000/></AdaptationSet>"),
            std::string::npos)
      << out;
  s720.dash.audio_encrypted = true;
  s720.dash.video_encrypted = false;
  ASSERT_EQ(Manifest("live", "s720", out), 0);
  EXPECT_NE(out.find(std::string("startWithSAP=\"1\">") + kCenc + "<A a_s720"), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(kCenc) + "<V"), std::string::npos) << out;

  Configure("dash_pto_enabled = false\n");
  ASSERT_EQ(Manifest("live", "s720", out), 0);
  EXPECT_NE(out.find("<V v_s720 q='' pto=-1/1000/>"), std::string::npos) << out;
}

// What players need to pick the scheme and the key before reading an init
// segment, and to stay close to the live edge: the track's scheme with its
// default key id (a stream, then a group whose renditions share the key),
// the update period of one segment and a delay of two.
TEST_F(DashManifests, SchemeKeyIdAndLiveEdgeTiming) {
  test::FakeStream& s720 = Stream("live", "s720");
  s720.dash.video_encrypted = true;
  s720.dash.video_cbcs = true;
  s720.dash.video_kid = "a1000000-0000-0000-0000-000000000000";
  s720.dash.audio_encrypted = true;
  s720.dash.audio_kid = "a0000000-0000-0000-0000-000000000000";
  s720.dash.start_time = kStart + std::chrono::milliseconds(250);
  s720.dash.segment_seconds = 2;
  const std::string systems =
      "<ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\"/>"
      "<ContentProtection schemeIdUri=\"urn:uuid:9a04f079-9840-4286-ab92-e65be0885f95\"/>";
  const std::string video =
      "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cbcs\" "
      "xmlns:cenc=\"urn:mpeg:cenc:2013\" cenc:default_KID=\"a1000000-0000-0000-0000-000000000000\"/>" + systems;
  const std::string audio =
      "<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cenc\" "
      "xmlns:cenc=\"urn:mpeg:cenc:2013\" cenc:default_KID=\"a0000000-0000-0000-0000-000000000000\"/>" + systems;
  std::string out;
  ASSERT_EQ(Manifest("live", "s720", out), 0);
  EXPECT_NE(out.find("startWithSAP=\"1\">" + video + "<V v_s720"), std::string::npos) << out;
  EXPECT_NE(out.find("startWithSAP=\"1\">" + audio + "<A a_s720"), std::string::npos) << out;
  EXPECT_NE(out.find("availabilityStartTime=\"2026-12-14T01:00:00.250000Z\" publishTime=\"2026-12-14T01:00:10Z\" "
                     "minimumUpdatePeriod=\"PT2S\" timeShiftBufferDepth=\"PT45S\" suggestedPresentationDelay=\"PT4S\">"),
            std::string::npos)
      << out;

  Settings(kGroup);
  test::FakeStream& s480 = Stream("live", "s480");
  s480.dash = s720.dash;
  ASSERT_EQ(Manifest("live", "abr", out), 0);
  EXPECT_NE(out.find(video + "<V v_"), std::string::npos) << out;
  EXPECT_NE(out.find("minimumUpdatePeriod=\"PT2S\" timeShiftBufferDepth=\"PT45S\" suggestedPresentationDelay=\"PT4S\">"),
            std::string::npos)
      << out;
  // Renditions with keys of their own: the scheme alone.
  s480.dash.video_kid = "a2000000-0000-0000-0000-000000000000";
  ASSERT_EQ(Manifest("live", "abr", out), 0);
  EXPECT_NE(out.find("<ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cbcs\"/>" + systems +
                     "<V v_"),
            std::string::npos)
      << out;
}

TEST_F(DashManifests, EventStreamFollowsTheMarkerFormat) {
  const uint8_t section[] = {0xFC, 0x30, 0x11};
  SpliceCommandList commands{std::make_shared<SpliceInsertCommand>(7, kSpliceCueOut, section, sizeof(section),
                                                                   2700000, true, false, Pts33(900000))};
  std::string out;
  WriteDashEventStream(out, commands);
  EXPECT_EQ(out, "");  // dash_ad_marker_format unset

  Configure("dash_ad_marker_format = xml\n");
  WriteDashEventStream(out, {});
  EXPECT_EQ(out, "");
  WriteDashEventStream(out, commands);
  EXPECT_EQ(out,
            "<EventStream xmlns:scte35=\"http://www.scte.org/schemas/35/2016\" "
            "schemeIdUri=\"urn:scte:scte35:2013:xml\" timescale=\"90000\">"
            "<Event presentationTime=\"900000\" duration=\"2700000\" id=\"7\"><scte35:SpliceInfoSection "
            "protocolVersion=\"0\"><scte35:SpliceInsert spliceEventId=\"7\" outOfNetworkIndicator=\"true\">"
            "<scte35:Program><scte35:SpliceTime ptsTime=\"900000\"/></scte35:Program><scte35:BreakDuration "
            "autoReturn=\"true\" duration=\"2700000\"/></scte35:SpliceInsert></scte35:SpliceInfoSection></Event>"
            "</EventStream>");

  Configure("dash_ad_marker_format = bin\n");
  out.clear();
  WriteDashEventStream(out, commands);
  EXPECT_EQ(out.rfind("<EventStream xmlns:scte35=\"http://www.scte.org/schemas/35/2016\" "
                      "schemeIdUri=\"urn:scte:scte35:2014:xml+bin\" timescale=\"90000\"><Event ",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("<scte35:Binary>/DAR</scte35:Binary>"), std::string::npos) << out;

  // In the manifest: after the Period's start tag, before the video set.
  test::FakeStream& s720 = Stream("live", "s720");
  s720.dash_events = commands;
  ASSERT_EQ(Manifest("live", "s720", out), 0);
  EXPECT_NE(out.find("<Period id=\"0\" start=\"PT0.0S\"><EventStream "), std::string::npos) << out;
  EXPECT_NE(out.find("</EventStream><AdaptationSet id=\"0\""), std::string::npos) << out;

  std::istringstream bad("dash_ad_marker_format = json\n");
  EXPECT_NE(LoadConfigFile(bad, GetConfig()), 0);
}

TEST_F(DashManifests, GroupSharesOneVideoSetAndOneOffset) {
  Settings(kGroup);
  test::FakeStream& s720 = Stream("live", "s720", 5);
  test::FakeStream& s480 = Stream("live", "s480");
  s720.dash_first_time = 5000;
  s480.dash_first_time = 4000;
  s480.dash.last_segment_time = kStart + seconds(30);
  std::string out;
  ASSERT_EQ(Manifest("live", "abr", out, "a=1"), 0);
  // The earliest start and the earliest last segment; renditions in key
  // order.
  EXPECT_EQ(WithoutNow(out),
            std::string(kHead) +
                "availabilityStartTime=\"2026-12-14T01:00:00Z\" publishTime=\"2026-12-14T01:00:15Z\" "
                "minimumUpdatePeriod=\"PT5S\" timeShiftBufferDepth=\"PT45S\"><Period id=\"0\" start=\"PT0.0S\">"
                "<AdaptationSet id=\"0\" segmentAlignment=\"true\" startWithSAP=\"1\">"
                "<V v_s480 q='a=1' pto=4000/1000/><V v_s720 q='a=1' pto=4000/1000/></AdaptationSet>"
                "<AdaptationSet id=\"1\" segmentAlignment=\"true\" startWithSAP=\"1\">"
                "<A a_s480 q='a=1' pto=4000/1000/><A a_s720 q='a=1' pto=4000/1000/></AdaptationSet>"
                "</Period><UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" value=\"NOWZ\"/></MPD>");
  EXPECT_EQ(s720.unlocked_reads + s480.unlocked_reads, 0);
  EXPECT_FALSE(s720.locked || s480.locked);

  // Any $Number$ rendition publishes "now".
  s480.dash.template_kind = 0;
  ASSERT_EQ(Manifest("live", "abr", out), 0);
  std::string now;
  EXPECT_NE(WithoutNow(out, &now).find("publishTime=\"" + now + "Z\""), std::string::npos) << out;

  // A variant path is its rendition's stream alone.
  ASSERT_EQ(Manifest("live", "abr/live/s720", out), 0);
  EXPECT_NE(out.find("<V v_s720"), std::string::npos);
  EXPECT_EQ(out.find("s480"), std::string::npos) << out;
  s720.dash.enabled = false;
  EXPECT_EQ(Manifest("live", "abr/live/s720", out), 1);
  EXPECT_FALSE(s720.locked);
}

TEST_F(DashManifests, GroupAudioSetsByLanguage) {
  Settings(
      R"({"app":"live","stream":"abr","streams":[{"app":"live","stream":"deu","language":"deu"},)"
      R"({"app":"live","stream":"eng","language":"eng"},{"app":"live","stream":"video"}]})");
  Stream("live", "deu").dash_video.clear();
  Stream("live", "eng").dash_video.clear();
  Stream("live", "video").dash_audio.clear();
  std::string out;
  ASSERT_EQ(Manifest("live", "abr", out), 0);
  EXPECT_NE(out.find("<AdaptationSet id=\"0\" segmentAlignment=\"true\" startWithSAP=\"1\"><V v_video q='' "
                     "pto=-1/1000/></AdaptationSet>"
                     "<AdaptationSet id=\"1\" lang=\"deu\" segmentAlignment=\"true\" startWithSAP=\"1\"><A a_deu q='' "
                     "pto=-1/1000/></AdaptationSet>"
                     "<AdaptationSet id=\"2\" lang=\"eng\" segmentAlignment=\"true\" startWithSAP=\"1\"><A a_eng q='' "
                     "pto=-1/1000/></AdaptationSet></Period>"),
            std::string::npos)
      << out;

  // Languages come from the settings: markup in them is escaped.
  Settings(R"({"app":"live","stream":"abr","streams":[{"app":"live","stream":"deu","language":"d\"e<u&"}]})");
  ASSERT_EQ(Manifest("live", "abr", out), 0);
  EXPECT_NE(out.find("<AdaptationSet id=\"1\" lang=\"d&quot;e&lt;u&amp;\" segmentAlignment"), std::string::npos)
      << out;
}

TEST_F(DashManifests, DefaultLanguageFillsTheSingleAudioSet) {
  Settings(kGroup);
  Stream("live", "s720");
  Stream("live", "s480");
  Configure("dash_audio_adaptation_default_language_id = eng\n");
  std::string out;
  ASSERT_EQ(Manifest("live", "abr", out), 0);
  EXPECT_NE(out.find("<AdaptationSet id=\"1\" segmentAlignment=\"true\" startWithSAP=\"1\" lang=\"eng\"><A a_s480"),
            std::string::npos)
      << out;
  // The same head for a live stream, escaped.
  Configure("dash_audio_adaptation_default_language_id = e\"n&g\n");
  ASSERT_EQ(Manifest("live", "s720", out), 0);
  EXPECT_NE(out.find("startWithSAP=\"1\" lang=\"e&quot;n&amp;g\"><A a_s720"), std::string::npos) << out;
}

TEST_F(DashManifests, GroupCodes) {
  Settings(std::string(kGroup) +
           R"(,{"app":"wild","streams":[{"app":"wild","stream":"{STREAM}_720p"},{"app":"wild","stream":"{STREAM}_480p"}]})");
  std::string out;
  // Nothing registered yet: the renditions may still come.
  EXPECT_EQ(Manifest("live", "abr", out), 2);
  EXPECT_EQ(Manifest("wild", "game1", out), 2);
  EXPECT_EQ(Manifest("other", "abr", out), 1);
  EXPECT_EQ(Manifest("live", "abr/live/s720", out), 1);  // variant path, stream not live

  test::FakeStream& s720 = Stream("live", "s720");
  test::FakeStream& s480 = Stream("live", "s480");
  // DASH off on every rendition: no manifest can come.
  s720.dash.enabled = false;
  s480.dash.enabled = false;
  EXPECT_EQ(Manifest("live", "abr", out), 1);
  // DASH on, no segment yet.
  s480.dash.enabled = true;
  s480.dash.start_time.reset();
  EXPECT_EQ(Manifest("live", "abr", out), 2);
  // Nothing to list.
  s480.dash.start_time = kStart;
  s480.dash.has_audio = false;
  s480.dash_video.clear();
  EXPECT_EQ(Manifest("live", "abr", out), 1);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(s720.locked || s480.locked);

  // Wildcard: the renditions of the requested name.
  Stream("wild", "game1_720p");
  ASSERT_EQ(Manifest("wild", "game1", out), 0);
  EXPECT_NE(out.find("<V v_game1_720p"), std::string::npos) << out;
  ASSERT_EQ(Manifest("wild", "game1/wild/game1_720p", out), 0);
  EXPECT_EQ(Manifest("wild", "game2", out), 2);
}

TEST_F(DashManifests, InitSegmentsAndNamesByDashId) {
  test::FakeStream& s720 = Stream("live", "s720");
  s720.dash_video_init = {'y'};
  s720.dash_audio_init = {'i'};
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(abr_.registry.GetDashVideoInitSegment(s720.dash_id, bytes));
  EXPECT_EQ(bytes, std::vector<uint8_t>{'y'});
  EXPECT_TRUE(abr_.registry.GetDashAudioInitSegment(s720.dash_id, bytes));
  EXPECT_EQ(bytes, std::vector<uint8_t>{'i'});
  EXPECT_FALSE(abr_.registry.GetDashVideoInitSegment(s720.dash_id + 100, bytes));
  EXPECT_TRUE(bytes.empty());
  s720.dash_audio_init.clear();
  EXPECT_FALSE(abr_.registry.GetDashAudioInitSegment(s720.dash_id, bytes));

  std::string name = "x:";
  EXPECT_TRUE(abr_.registry.WriteStreamNameById(s720.dash_id, name));
  EXPECT_EQ(name, "x:live/s720");
  EXPECT_FALSE(abr_.registry.WriteStreamNameById(s720.dash_id + 100, name));
  abr_.registry.unregisterStream(streams_[0]);
  EXPECT_FALSE(abr_.registry.WriteStreamNameById(s720.dash_id, name));
  EXPECT_FALSE(abr_.registry.GetDashVideoInitSegment(s720.dash_id, bytes));
}

TEST(DashManifestTime, WholeSecondsAndMicroseconds) {
  std::string out;
  DashManifest::AppendTime(out, kStart);
  out += '|';
  DashManifest::AppendTime(out, kStart + std::chrono::microseconds(1500));
  out += '|';
  DashManifest::AppendTime(out, DashManifest::TimePoint{});
  EXPECT_EQ(out, "2026-12-14T01:00:00|2026-12-14T01:00:00.001500|1970-01-01T00:00:00");
}

// A $Number$ template's time-shift window starts just inside the oldest
// segment every track holds (2-s segments here): the number before it is
// out of the window by the standard's availability rule, the newest closed
// one stays in; never longer than the default 45 s, which stays for an
// unknown ring.
TEST(DashManifestTime, NumberedWindowStartsAtTheOldestHeldSegment) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    int64_t elapsed_ms;  // now - availabilityStartTime
    int64_t oldest_index;
    uint32_t segment_seconds;
    uint64_t shift_ms;
  } cases[] = {
      {"ring of six, 13.2 s in", 13200, 0, 2, 12700},
      {"head evicted", 13200, 3, 2, 6700},
      {"only the newest held", 13200, 5, 2, 2700},
      {"1-s segments: a quarter of one", 10000, 4, 1, 5750},
      {"long ring: the default at most", 600000, 10, 2, 45000},
      {"no ring known", 13200, -1, 2, 0},
      {"no segment duration", 13200, 2, 0, 0},
      {"oldest not yet begun (clock step)", 1000, 3, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t shift =
        DashManifest::HeldTimeShiftMs(kStart, kStart + milliseconds(c.elapsed_ms), c.oldest_index, c.segment_seconds);
    EXPECT_EQ(shift, c.shift_ms);
    if (shift <= 1 || shift == 45000) continue;
    // ISO/IEC 23009-1: segment i is available from AST + (i + 1) d for the
    // time-shift depth. The one before the oldest is gone, the newest
    // closed one is there.
    const int64_t d = int64_t{c.segment_seconds} * 1000;
    const int64_t before_ends = c.oldest_index * d;
    EXPECT_LT(before_ends + static_cast<int64_t>(shift), c.elapsed_ms);
    const int64_t newest = c.elapsed_ms / d - 1;
    if (newest >= c.oldest_index) {
      EXPECT_GE((newest + 1) * d + static_cast<int64_t>(shift), c.elapsed_ms);
    }
  }
  std::string out;
  DashManifest::WriteHead(out, kStart, kStart, "", "", 2, 6700);
  EXPECT_NE(out.find("timeShiftBufferDepth=\"PT6.700S\""), std::string::npos) << out;
  out.clear();
  DashManifest::WriteHead(out, kStart, kStart, "", "", 2, 12000);
  EXPECT_NE(out.find("timeShiftBufferDepth=\"PT12S\""), std::string::npos) << out;
}

}  // namespace
