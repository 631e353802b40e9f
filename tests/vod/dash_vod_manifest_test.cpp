// DASH VOD manifests as cached (with "<%Location%>" and session id 0):
// golden texts of a file's manifest in both forms, the sets that come and
// go with the tracks, subtitles and protection, duration texts, and SMIL
// sets (duplicates, maxima, language order, sidecars, escaping). Every
// manifest is also handed to xmllint with the marker taken out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/media_fixtures.h"
#include "vod/dash_movie_builder.h"
#include "vod/dash_vod_index.h"
#include "vod/dash_vod_manifest.h"
#include "vod/vod_exceptions.h"

namespace {

constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MPD type=\"static\" xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"urn:mpeg:DASH:schema:MPD:2011 "
    "DASH-MPD.xsd\" profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" mediaPresentationDuration=\"";
constexpr char kPeriod[] = "\" minBufferTime=\"PT1.0S\"><%Location%><Period id=\"0\" start=\"PT0.0S\">";
constexpr char kTail[] = "</Period></MPD>";

void AddSpans(DashVodTrack& track, const std::vector<uint64_t>& durations) {
  uint64_t start = 0;
  uint32_t number = 0;
  for (uint64_t d : durations) {
    Mp4SegmentSpan span;
    span.start_time = start;
    span.duration = d;
    span.number = number++;
    span.size = 1000;
    track.AddSegment(span);
    start += d;
  }
}

std::unique_ptr<DashVodAudioTrack> Aac(uint64_t bandwidth = 128000) {
  auto a = std::make_unique<DashVodAudioTrack>();
  a->timescale = 44100;
  a->segment_duration = 6;
  a->aac = true;
  a->codecs = "mp4a.40.2";
  a->sampling_rate = 44100;
  AddSpans(*a, {265216, 265216, 88064});
  a->bandwidth = bandwidth;
  return a;
}

std::unique_ptr<DashVodVideoTrack> Avc(uint16_t width = 1280, uint16_t height = 720, uint64_t bandwidth = 1000000) {
  auto v = std::make_unique<DashVodVideoTrack>();
  v->timescale = 90000;
  v->segment_duration = 6;
  v->codecs = "avc1.64001f";
  v->codec = Mp4FourCC("avc1");
  v->width = width;
  v->height = height;
  v->frame_rate_numerator = 25;
  v->frame_rate_denominator = 1;
  v->progressive = 1;
  AddSpans(*v, {540000, 540000, 180000});
  v->bandwidth = bandwidth;
  return v;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// xmllint's verdict on the manifest, the per-viewer marker taken out.
void ExpectWellFormed(std::string text) {
  const size_t marker = text.find("<%Location%>");
  if (marker != std::string::npos) text.erase(marker, 12);
  test::TempDir dir;
  test::WriteFile(dir.File("m.mpd"), text);
  const auto lint = test::Shell("xmllint --noout " + test::Quote(dir.File("m.mpd")));
  EXPECT_EQ(lint.exit_code, 0) << lint.output << "\n" << text;
}

DashVodTrackIndex AacAvc() {
  DashVodTrackIndex index;
  index.audio.push_back(Aac());
  index.video.push_back(Avc());
  return index;
}

TEST(DashVodManifestTest, GoldenFileManifestInBothForms) {
  const DashVodTrackIndex index = AacAvc();
  std::string time;
  WriteDashVodManifest(index, time, 0, 0, 0, false, false, kDashSubtitlesNone, 0);
  const std::string audio_set =
      "<AdaptationSet id=\"0\" segmentAlignment=\"true\" startWithSAP=\"1\" lang=\"eng\"><AudioChannelConfiguration "
      "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" value=\"2\"/><Representation id=\"a0\" "
      "mimeType=\"audio/mp4\" codecs=\"mp4a.40.2\" audioSamplingRate=\"44100\" bandwidth=\"128000\">";
  const std::string video_set =
      "<AdaptationSet id=\"1\" segmentAlignment=\"true\" startWithSAP=\"1\"><Representation id=\"v0\" "
      "mimeType=\"video/mp4\" codecs=\"avc1.64001f\" width=\"1280\" height=\"720\" bandwidth=\"1000000\" "
      "frameRate=\"25/1\" scanType=\"progressive\">";
  EXPECT_EQ(time, std::string(kHead) + "PT14.024S" + kPeriod + audio_set +
                      "<SegmentTemplate timescale=\"44100\" media=\"s_0_$Time$.m4s?tarvexsessionid=0\" "
                      "initialization=\"i_0.m4s?tarvexsessionid=0\"><SegmentTimeline><S t=\"0\" d=\"265216\" "
                      "r=\"1\"/><S d=\"88064\"/></SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>" +
                      video_set +
                      "<SegmentTemplate timescale=\"90000\" media=\"v_0_$Time$.m4s?tarvexsessionid=0\" "
                      "initialization=\"y_0.m4s?tarvexsessionid=0\"><SegmentTimeline><S t=\"0\" d=\"540000\" "
                      "r=\"1\"/><S d=\"180000\"/></SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>" +
                      kTail);
  ExpectWellFormed(time);

  std::string number;
  WriteDashVodManifest(index, number, 0, 0, 0, false, true, kDashSubtitlesNone, 0);
  EXPECT_EQ(number, std::string(kHead) + "PT14.024S" + kPeriod + audio_set +
                        "<SegmentTemplate timescale=\"44100\" media=\"s_0_n$Number$.m4s?tarvexsessionid=0\" "
                        "duration=\"264600\" startNumber=\"0\" initialization=\"i_0.m4s?tarvexsessionid=0\">"
                        "</SegmentTemplate></Representation></AdaptationSet>" +
                        video_set +
                        "<SegmentTemplate timescale=\"90000\" media=\"v_0_n$Number$.m4s?tarvexsessionid=0\" "
                        "duration=\"540000\" startNumber=\"0\" initialization=\"y_0.m4s?tarvexsessionid=0\">"
                        "</SegmentTemplate></Representation></AdaptationSet>" +
                        kTail);
  ExpectWellFormed(number);
}

// The $Number$ template: the count a player derives, ceil(period /
// duration), is the track's span count; the target stays while it gives
// that count.
TEST(DashVodManifestTest, NumberTemplateCountsTheSpans) {
  struct Case {
    const char* name;
    uint64_t timescale;
    uint32_t target;
    std::vector<uint64_t> spans;
    uint64_t period_ms;
    uint64_t want_timescale;
    uint64_t want_duration;
  } cases[] = {
      {"the last slot holds the end", 90000, 6, {540000, 540000, 45000}, 12500, 90000, 540000},
      // Key frames every 2 s and the last one the file's last sample: the
      // second span runs past its slot; 6 s would count three.
      {"last span past its slot", 12800, 6, {76800, 77478}, 12053, 12800, 77140},
      // A period of exactly two targets would let truncating readers count
      // three.
      {"period on the slot's end", 1000, 6, {6000, 6000}, 12000, 1000, 6001},
      {"one span", 1000, 10, {9000}, 9000, 1000, 10000},
      {"one long span", 1000, 2, {9000}, 9000, 1000, 9001},
      // Twenty spans of ten ticks: one tick above the mean would count
      // fewer; finer ticks count them.
      {"coarse ticks", 10, 1, std::vector<uint64_t>(20, 10), 20500, 10000, 10251},
      {"no spans", 48000, 6, {}, 5000, 48000, 288000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashVodTrack track;
    track.timescale = c.timescale;
    track.segment_duration = c.target;
    AddSpans(track, c.spans);
    uint64_t timescale = 0, duration = 0;
    NumberTemplateTiming(track, c.period_ms, timescale, duration);
    EXPECT_EQ(timescale, c.want_timescale);
    EXPECT_EQ(duration, c.want_duration);
    if (c.spans.empty()) continue;
    const unsigned __int128 period = static_cast<unsigned __int128>(c.period_ms) * timescale / 1000;
    EXPECT_EQ(static_cast<uint64_t>((period + duration - 1) / duration), c.spans.size());
  }
}

TEST(DashVodManifestTest, SetsFollowTheTracks) {
  {
    // AC-3 and MP3 announce their initialization segments as AAC does
    // (ISO/IEC 23009-1): their fragments need the sample entry.
    for (const char* codecs : {"ac-3", "mp4a.6B"}) {
      DashVodTrackIndex index;
      auto a = Aac();
      a->aac = false;
      a->codecs = codecs;
      index.audio.push_back(std::move(a));
      std::string out;
      WriteDashVodManifest(index, out, 0, 0, 0, false, false, kDashSubtitlesNone, 0);
      EXPECT_NE(out.find(std::string("codecs=\"") + codecs + "\""), std::string::npos);
      EXPECT_NE(out.find("initialization=\"i_0.m4s"), std::string::npos) << out;
      EXPECT_EQ(Count(out, "<AdaptationSet"), 1u);
    }
  }
  {
    // Video only: one set, id 0.
    DashVodTrackIndex index;
    index.video.push_back(Avc());
    std::string out;
    WriteDashVodManifest(index, out, 0, 0, 0, false, false, kDashSubtitlesNone, 0);
    EXPECT_NE(out.find(std::string(kPeriod) + "<AdaptationSet id=\"0\" segmentAlignment=\"true\" startWithSAP=\"1\">"
                                              "<Representation id=\"v0\""),
              std::string::npos)
        << out;
    EXPECT_EQ(Count(out, "<AdaptationSet"), 1u);
    EXPECT_NE(out.find("PT14.000S"), std::string::npos);
  }
  {
    // A track index past a list: nothing written.
    const DashVodTrackIndex index = AacAvc();
    std::string out;
    EXPECT_THROW(WriteDashVodManifest(index, out, 1, 0, 0, false, false, kDashSubtitlesNone, 0),
                 DashTransmuxingException);
    EXPECT_THROW(WriteDashVodManifest(index, out, 0, 3, 0, false, false, kDashSubtitlesNone, 0),
                 DashTransmuxingException);
    EXPECT_EQ(out, "");
  }
}

TEST(DashVodManifestTest, SubtitleSidecarsAndProtection) {
  // A longest track of 120.5 s and 12000 bytes of TTML: 800 bit/s.
  DashVodTrackIndex index;
  auto v = Avc();
  v->segments.clear();
  AddSpans(*v, {5400000, 5400000, 45000});
  index.video.push_back(std::move(v));
  index.audio.push_back(Aac());
  const std::string ttml =
      "<AdaptationSet mimeType=\"application/ttml+xml\" lang=\"eng\"><Representation id=\"s0\" bandwidth=\"800\">"
      "<BaseURL>dash.ttml?tarvexsessionid=0</BaseURL></Representation></AdaptationSet></Period>";
  std::string out;
  WriteDashVodManifest(index, out, 0, 0, 0, true, false, kDashSubtitlesTtml, 12000);
  EXPECT_NE(out.find(ttml), std::string::npos) << out;
  EXPECT_NE(out.find("mediaPresentationDuration=\"PT2M0.500S\""), std::string::npos) << out;
  // Protection: three elements in the audio and in the video set, after
  // the channel configuration, none in the subtitle set.
  EXPECT_EQ(Count(out, "<ContentProtection "), 6u);
  EXPECT_NE(out.find("value=\"2\"/><ContentProtection schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" "
                     "value=\"cenc\"/><ContentProtection schemeIdUri=\"urn:uuid:edef8ba9-79d6-4ace-a3c8-"
                     "27dcd51d21ed\"/><ContentProtection schemeIdUri=\"urn:uuid:9a04f079-9840-4286-ab92-"
                     "e65be0885f95\"/><Representation id=\"a0\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.substr(out.find("text/vtt") == std::string::npos ? out.find("application/ttml")
                                                                     : out.find("text/vtt"))
                .find("ContentProtection"),
            std::string::npos);
  ExpectWellFormed(out);

  // WebVTT, and a longest track under a second: bandwidth 0.
  DashVodTrackIndex shorter;
  auto a = Aac();
  a->segments.clear();
  a->end_time = 0;
  AddSpans(*a, {22050});
  shorter.audio.push_back(std::move(a));
  std::string vtt;
  WriteDashVodManifest(shorter, vtt, 0, 0, 0, false, false, kDashSubtitlesWebVtt, 12000);
  EXPECT_NE(vtt.find("<AdaptationSet mimeType=\"text/vtt\" lang=\"eng\"><Representation id=\"s0\" bandwidth=\"0\">"
                     "<BaseURL>dash.vtt?tarvexsessionid=0</BaseURL>"),
            std::string::npos)
      << vtt;
  EXPECT_EQ(Count(vtt, "ContentProtection"), 0u);
}

TEST(DashVodManifestTest, DurationTexts) {
  const struct {
    uint64_t seconds, milliseconds;
    const char* text;
  } formats[] = {{100, 900, "PT1M40.900S"}, {100, 0, "PT1M40.000S"}, {3725, 45, "PT1H2M5.045S"},
                 {59, 0, "PT59.000S"},      {0, 0, "PT0.000S"},      {3600, 7, "PT1H0.007S"}};
  for (const auto& f : formats) EXPECT_EQ(FormatDashDuration(f.seconds, f.milliseconds), f.text);

  // The longer of audio and video.
  const struct {
    uint64_t audio_end, audio_scale, video_end, video_scale;
    const char* text;
  } longest[] = {{4449690, 44100, 9045000, 90000, "PT1M40.900S"},
                 {4409956, 44100, 9000000, 90000, "PT1M40.000S"},
                 {0, 0, 0, 90000, "PT0.000S"}};
  for (const auto& l : longest) {
    uint64_t s = 0, ms = 0;
    UpdateLongestDuration(s, ms, l.audio_scale, l.audio_end);
    UpdateLongestDuration(s, ms, l.video_scale, l.video_end);
    EXPECT_EQ(FormatDashDuration(s, ms), l.text);
  }
}

TEST(DashVodManifestTest, SmilSets) {
  {
    // The same rendition twice, no declared bitrates: one representation,
    // no maxima.
    DashSmilManifestBuilder builder;
    const auto v = Avc();
    builder.AddVideoRepresentation(*v, 0, "a.mp4", -1);
    builder.AddVideoRepresentation(*v, 0, "a.mp4", -1);
    std::string out;
    builder.Write(out, false, false);
    EXPECT_EQ(Count(out, "<Representation "), 1u);
    EXPECT_EQ(out.find("maxWidth"), std::string::npos);
    EXPECT_NE(out.find("<AdaptationSet id=\"0\" mimeType=\"video/mp4\" segmentAlignment=\"true\" startWithSAP=\"1\">"
                       "<Representation id=\"a.mp4/v_0\" codecs=\"avc1.64001f\" width=\"1280\" height=\"720\" "
                       "bandwidth=\"1000000\" frameRate=\"25/1\" scanType=\"progressive\"><SegmentTemplate "
                       "timescale=\"90000\" media=\"$RepresentationID$_$Time$.m4s?tarvexsessionid=0\" "
                       "initialization=\"$RepresentationID$.m4v?tarvexsessionid=0\"><SegmentTimeline>"),
              std::string::npos)
        << out;
    std::string number;
    builder.Write(number, false, true);
    EXPECT_NE(number.find("<SegmentTemplate timescale=\"90000\" media=\"$RepresentationID$_n$Number$.m4s?"
                          "tarvexsessionid=0\" initialization=\"$RepresentationID$.m4v?tarvexsessionid=0\" "
                          "duration=\"540000\" startNumber=\"0\"/>"),
              std::string::npos)
        << number;
    ExpectWellFormed(out);
    ExpectWellFormed(number);
  }
  {
    // Two files, two sizes; two audio languages; subtitles.
    DashSmilManifestBuilder builder;
    builder.AddVideoRepresentation(*Avc(1280, 720, 2000000), 0, "small.mp4", -1);
    builder.AddVideoRepresentation(*Avc(1920, 1080, 4000000), 0, "big.mp4", 4500000);
    auto eng = Aac();
    eng->language = "eng";
    auto deu = Aac();
    deu->language = "deu";
    builder.AddAudioRepresentation(*eng, 0, "small.mp4", "", -1);
    builder.AddAudioRepresentation(*deu, 1, "small.mp4", "", 96000);
    EXPECT_EQ(builder.AddSubtitles("", "subs/a.srt", 100), 0u);
    EXPECT_EQ(builder.AddSubtitles("", "subs/a.webvtt", 1400), 1u);
    EXPECT_EQ(builder.AddSubtitles("fra", "subs/b.ttml", 1400), 2u);
    std::string out;
    builder.Write(out, true, false);
    const size_t deu_set = out.find("<AdaptationSet id=\"0\" mimeType=\"audio/mp4\" lang=\"deu\"");
    const size_t eng_set = out.find("<AdaptationSet id=\"1\" mimeType=\"audio/mp4\" lang=\"eng\"");
    const size_t video_set = out.find("<AdaptationSet id=\"2\" mimeType=\"video/mp4\" segmentAlignment=\"true\" "
                                      "startWithSAP=\"1\" maxWidth=\"1920\" maxHeight=\"1080\">");
    ASSERT_NE(deu_set, std::string::npos) << out;
    ASSERT_NE(eng_set, std::string::npos) << out;
    ASSERT_NE(video_set, std::string::npos) << out;
    EXPECT_LT(deu_set, eng_set);
    EXPECT_LT(out.find("id=\"small.mp4/v_0\""), out.find("id=\"big.mp4/v_0\""));
    EXPECT_NE(out.find("id=\"big.mp4/v_0\" codecs=\"avc1.64001f\" width=\"1920\" height=\"1080\" bandwidth=\"4500000\""),
              std::string::npos);
    EXPECT_NE(out.find("<Representation id=\"small.mp4/s_1\" codecs=\"mp4a.40.2\" audioSamplingRate=\"44100\" "
                       "bandwidth=\"96000\"><AudioChannelConfiguration"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<AdaptationSet mimeType=\"text/vtt\" lang=\"eng\"><Representation id=\"s0\" bandwidth=\"800\">"
                       "<BaseURL>subs/a.webvtt/dash.vtt?tarvexsessionid=0</BaseURL>"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<AdaptationSet mimeType=\"application/ttml+xml\" lang=\"fra\"><Representation id=\"s1\""),
              std::string::npos);
    // Protection in the two audio sets and the video set only.
    EXPECT_EQ(Count(out, "<ContentProtection "), 9u);
    EXPECT_EQ(out.substr(out.find("text/vtt")).find("ContentProtection"), std::string::npos);
    ExpectWellFormed(out);
  }
  {
    // Text from a SMIL is escaped wherever it lands.
    DashSmilManifestBuilder builder;
    auto a = Aac();
    builder.AddAudioRepresentation(*a, 0, "it's \"<b>\".mp4", "x\"y", -1);
    builder.AddVideoRepresentation(*Avc(), 0, "a&b.mp4", -1);
    builder.AddSubtitles("e<n", "q\"<.webvtt", 10);
    std::string out;
    builder.Write(out, false, false);
    EXPECT_NE(out.find("id=\"it&apos;s &quot;&lt;b&gt;&quot;.mp4/s_0\""), std::string::npos) << out;
    EXPECT_NE(out.find("lang=\"x&quot;y\""), std::string::npos) << out;
    EXPECT_NE(out.find("id=\"a&amp;b.mp4/v_0\""), std::string::npos) << out;
    EXPECT_NE(out.find("<BaseURL>q&quot;&lt;.webvtt/dash.vtt?tarvexsessionid=0</BaseURL>"), std::string::npos) << out;
    ExpectWellFormed(out);
  }
  {
    // Nothing added: a well-formed manifest with an empty Period.
    DashSmilManifestBuilder builder;
    std::string out;
    builder.Write(out, false, false);
    EXPECT_EQ(out, std::string(kHead) + "PT0.000S" + kPeriod + kTail);
  }
}

TEST(DashVodManifestTest, SmilFileRenditionsFromAMovie) {
  // A movie with one audio and one video track; index -1 means track 0;
  // a rendition of a track the file lacks is skipped.
  auto audio = vodtest::AudioPlan(400, 1024, 48000);
  auto video = vodtest::VideoPlan(200, 40, {1, 51, 101, 151});
  const vodtest::Bytes bytes = vodtest::BuildMovie({audio, video});
  MP4Loader loader;
  loader.LoadInit(MemoryMP4Source(bytes.data(), bytes.size()));
  DashSmilManifestBuilder builder;
  builder.AddMp4File(loader, {{-1, -1}, {3, 500}}, {{-1, {"", -1}}, {2, {"fra", -1}}}, "sub/a.mp4", 6, 6);
  std::string out;
  builder.Write(out, false, false);
  EXPECT_EQ(Count(out, "<Representation "), 2u) << out;
  EXPECT_NE(out.find("id=\"sub/a.mp4/v_0\""), std::string::npos);
  EXPECT_NE(out.find("id=\"sub/a.mp4/s_0\""), std::string::npos);
  EXPECT_NE(out.find("lang=\"eng\""), std::string::npos);
  // Audio: 399 frames of 1024 at 48000 (8.512 s) is the longer track.
  EXPECT_NE(out.find("mediaPresentationDuration=\"PT8.512S\""), std::string::npos) << out;
  ExpectWellFormed(out);
}

}  // namespace
