// Subtitle readers: the time grammar, SRT and WebVTT cues, TTML divs, the
// cut of cues into segments (fixed slots or a playlist's chunks), and the
// list and chunk writers.
#include "vod/subtitle_track.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/language_table.h"
#include "vod/vod_playlist_structure.h"

namespace {

void LoadSettings(const std::string& lines) {
  std::istringstream in(lines);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0) << lines;
}

struct SegmentView {
  uint64_t start;
  uint64_t end;
  size_t cues;
  bool operator==(const SegmentView& other) const {
    return start == other.start && end == other.end && cues == other.cues;
  }
};

std::ostream& operator<<(std::ostream& out, const SegmentView& s) {
  return out << "[" << s.start << "," << s.end << "]x" << s.cues;
}

std::vector<SegmentView> Segments(const SubtitleTrack& track, const std::string& language = std::string()) {
  std::vector<SegmentView> result;
  if (const auto* segments = track.GetSegments(language)) {
    for (const auto& s : *segments) result.push_back({s.start, s.end, s.cues.size()});
  }
  return result;
}

std::vector<SubtitleCue> AllCues(const SubtitleTrack& track, const std::string& language = std::string()) {
  std::vector<SubtitleCue> cues;
  if (const auto* segments = track.GetSegments(language)) {
    for (const auto& s : *segments) cues.insert(cues.end(), s.cues.begin(), s.cues.end());
  }
  return cues;
}

VodPlaylistStructure ChunksOfSeconds(std::initializer_list<uint64_t> seconds) {
  VodPlaylistStructure structure;
  uint64_t start = 0;
  for (uint64_t s : seconds) {
    VodChunk chunk;
    chunk.start = start;
    chunk.duration = s * 90000;
    start += chunk.duration;
    structure.chunks_.push_back(chunk);
  }
  return structure;
}

std::string SrtCue(int n, const char* start, const char* end, const char* text) {
  return std::to_string(n) + "\n" + start + " --> " + end + "\n" + text + "\n\n";
}

TEST(SubtitleTime, AcceptedAndRefusedForms) {
  struct Good {
    const char* text;
    uint64_t ms;
  };
  for (const Good& c : {Good{"01:02:03.5", 3723500}, Good{"02:03,25", 123250}, Good{"1:02:03.005", 3723005},
                        Good{"123:00:00.000", 442800000}, Good{"00:00.50", 500}, Good{"00:00,500", 500},
                        Good{"00:01.05", 1050}, Good{"59:59.999", 3599999}}) {
    uint64_t ms = 0;
    EXPECT_TRUE(ParseSubtitleTime(c.text, std::strlen(c.text), ms)) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
  // The largest hour count whose milliseconds still fit, and one past it.
  const std::string max_hours = std::to_string(UINT64_MAX / 3600000);
  const std::string past_hours = std::to_string(UINT64_MAX / 3600000 + 1);
  uint64_t ms = 0;
  EXPECT_TRUE(ParseSubtitleTime((max_hours + ":00:00.000").c_str(), max_hours.size() + 10, ms));
  for (const std::string& bad :
       {std::string("00:60.000"), std::string("00:00:60.000"), std::string("60:00.000"), std::string("00:00:01"),
        std::string("00:00:01.0000"), std::string(":00:01.000"), std::string("0a:00:01.000"), std::string(""),
        std::string("00:01"), std::string("00:01."), std::string("00:0x.100"), std::string("00:00:01.1a"),
        std::string("00:00;01.000"), std::string("123456789012345678901234567890:00:00.000"),
        past_hours + ":00:00.000", std::string("00:00:01.000 ")}) {
    EXPECT_FALSE(ParseSubtitleTime(bad.data(), bad.size(), ms)) << bad;
  }
}

TEST(SubtitleTime, TimingLines) {
  uint64_t start = 0;
  uint64_t end = 0;
  ASSERT_TRUE(ParseCueTimingLine("00:00:01,000 --> 00:00:04,000", start, end));
  EXPECT_EQ(start, 1000u);
  EXPECT_EQ(end, 4000u);
  // Cue settings after the end time change nothing.
  ASSERT_TRUE(ParseCueTimingLine("00:01.000 --> 00:02.500 align:start position:10%", start, end));
  EXPECT_EQ(start, 1000u);
  EXPECT_EQ(end, 2500u);
  for (const char* bad : {"00:00:01,000-->00:00:04,000", "00:00:01,000", "00:00:01,000 -->", "1 --> 00:00:02.000",
                          "00:00:01,000 --> x"}) {
    EXPECT_FALSE(ParseCueTimingLine(bad, start, end)) << bad;
  }
}

TEST(SubtitleText, SrtAndWebVttCues) {
  SubtitleTrack srt;
  srt.ParseSrt("1\r\n00:00:01,000 --> 00:00:04,000\r\nfirst line\r\nsecond line\r\n\r\n", false, nullptr);
  auto cues = AllCues(srt);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].start, 1000u);
  EXPECT_EQ(cues[0].end, 4000u);
  EXPECT_EQ(cues[0].text, "first line\nsecond line");

  SubtitleTrack vtt;
  vtt.ParseWebVtt(
      "\xEF\xBB\xBFWEBVTT\n\nNOTE a note\n\nid-1\n00:01.000 --> 00:04.000 align:start line:0\nhello\n\n", false,
      nullptr);
  cues = AllCues(vtt);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].start, 1000u);
  EXPECT_EQ(cues[0].end, 4000u);
  EXPECT_EQ(cues[0].text, "hello");

  // Headers the reader refuses, and an unclosed last cue.
  const std::string body = "00:01.000 --> 00:02.000\nhi\n\n";
  for (const std::string& refused : {"WEBVTT title\n\n" + body, "WEBVTT\nKind: captions\n\n" + body,
                                     std::string("WEBVTT"), "webvtt\n\n" + body, std::string()}) {
    SubtitleTrack track;
    track.ParseWebVtt(refused, false, nullptr);
    EXPECT_TRUE(track.IsEmpty()) << refused;
  }
  SubtitleTrack unclosed;
  unclosed.ParseSrt(SrtCue(1, "00:00:01,000", "00:00:02,000", "kept") + "2\n00:00:03,000 --> 00:00:04,000\nlost",
                    false, nullptr);
  cues = AllCues(unclosed);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, "kept");
  SubtitleTrack closed;
  closed.ParseSrt("00:00:03,000 --> 00:00:04,000\nnow kept\n\n", false, nullptr);
  EXPECT_EQ(AllCues(closed).size(), 1u);

  // Only the WebVTT reader removes a byte-order mark: an SRT timing line
  // behind one does not parse, and its cue is lost.
  SubtitleTrack bom;
  bom.ParseSrt("\xEF\xBB\xBF" "00:00:01,000 --> 00:00:02,000\nlost\n\n" +
                   SrtCue(2, "00:00:03,000", "00:00:04,000", "kept"),
               false, nullptr);
  cues = AllCues(bom);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, "kept");
}

TEST(SubtitleSegments, FixedSlotsAndPlaylistChunks) {
  LoadSettings("vod_subtitle_chunk_duration_sec = 6\nvod_chunk_duration = 6\n");
  std::string srt = SrtCue(1, "00:00:00,500", "00:00:02,000", "a") + SrtCue(2, "00:00:03,000", "00:00:05,000", "b") +
                    SrtCue(3, "00:00:05,500", "00:00:07,000", "c") + SrtCue(4, "00:00:12,000", "00:00:13,000", "d");
  SubtitleTrack slots;
  slots.ParseSrt(srt, false, nullptr);
  EXPECT_EQ(Segments(slots),
            (std::vector<SegmentView>{{0, 5000, 2}, {5000, 7000, 1}, {7000, 13000, 1}}));
  EXPECT_EQ(slots.GetTargetDuration(), 6u);

  // One chunk further per timing line, however late the cue starts.
  const VodPlaylistStructure chunks = ChunksOfSeconds({6, 6, 6});
  SubtitleTrack aligned;
  aligned.ParseSrt(SrtCue(1, "00:00:01,000", "00:00:02,000", "a") + SrtCue(2, "00:00:20,000", "00:00:21,000", "late"),
                   true, &chunks);
  EXPECT_EQ(Segments(aligned), (std::vector<SegmentView>{{0, 6000, 1}, {6000, 12000, 1}}));

  // When the chunks run out the reading ends there.
  SubtitleTrack ran_out;
  const VodPlaylistStructure one = ChunksOfSeconds({6});
  ran_out.ParseSrt(SrtCue(1, "00:00:01,000", "00:00:02,000", "a") + SrtCue(2, "00:00:07,000", "00:00:08,000", "b"),
                   true, &one);
  EXPECT_EQ(Segments(ran_out), (std::vector<SegmentView>{{0, 6000, 1}}));

  // A structure without chunks gives nothing at all.
  SubtitleTrack no_chunks;
  const VodPlaylistStructure empty;
  no_chunks.ParseSrt(srt, true, &empty);
  EXPECT_TRUE(no_chunks.IsEmpty());
}

TEST(SubtitleSegments, AlignedWithChunkDurationZeroUsesOneSecondSlots) {
  LoadSettings("vod_chunk_duration = 0\n");
  SubtitleTrack track;
  track.ParseSrt(SrtCue(1, "00:00:00,100", "00:00:00,500", "a") + SrtCue(2, "00:00:01,000", "00:00:01,500", "b") +
                     SrtCue(3, "00:00:02,000", "00:00:02,500", "c"),
                 true, nullptr);
  EXPECT_EQ(Segments(track), (std::vector<SegmentView>{{0, 500, 1}, {500, 1500, 1}, {1500, 2500, 1}}));
}

TEST(SubtitleTtml, DivsLanguagesAndText) {
  InitLanguageTable();
  LoadSettings("vod_subtitle_default_language_id = eng\n");
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<tt xmlns=\"http://www.w3.org/ns/ttml\" xml:lang=\"en\"><body>\n"
      "<div xml:lang=\"fre\"><p begin=\"00:00:01.000\" end=\"00:00:02.000\">un<br/>deux<span>non</span>trois</p>"
      "<!-- comment --><p begin=\"00:00:03.000\" end=\"00:00:04.000\"></p></div>\n"
      "<div xml:lang=\"eng\"><p begin=\"00:00:01.000\" end=\"00:00:02.000\">default code</p></div>\n"
      "<div xml:lang=\"xxq\"><p begin=\"00:00:01.000\" end=\"00:00:02.000\">unknown code</p></div>\n"
      "<div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">no code</p></div>\n"
      "</body></tt>\n";
  SubtitleTrack track;
  track.ParseTtml(doc, false, nullptr);
  EXPECT_EQ(track.GetLanguages(), (std::vector<std::string>{"", "fre"}));
  auto fre = AllCues(track, "fre");
  ASSERT_EQ(fre.size(), 2u);
  EXPECT_EQ(fre[0].text, "un\ndeuxtrois");
  EXPECT_EQ(fre[1].text, "");
  auto defaults = AllCues(track);
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(defaults[0].text, "default code");
  EXPECT_EQ(defaults[2].text, "no code");
  // Each div is cut on its own, from time 0.
  EXPECT_EQ(Segments(track), (std::vector<SegmentView>{{0, 2000, 1}, {0, 2000, 1}, {0, 2000, 1}}));
}

TEST(SubtitleTtml, ABadTimeOrAForeignChildStopsTheReading) {
  InitLanguageTable();
  const char* good_div = "<div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">kept</p></div>";
  struct Case {
    std::string tail;
    size_t cues;
  };
  for (const Case& c : {Case{"<div><p begin=\"00:00:03.000\" end=\"bad\">x</p></div>", 1},
                        Case{"<div><p begin=\"00:00:03.000\" end=\"00:00:04.000\">dropped</p><span/></div>", 1},
                        Case{"<section/>" + std::string(good_div), 1}, Case{good_div, 2}}) {
    SubtitleTrack track;
    track.ParseTtml(std::string("<tt><body>") + good_div + c.tail + "</body></tt>", false, nullptr);
    EXPECT_EQ(AllCues(track).size(), c.cues) << c.tail;
  }
  for (const char* refused : {"<tt></tt>", "<html><body><div/></body></html>", "<tt><body>", "", "\x01\x02"}) {
    SubtitleTrack track;
    track.ParseTtml(refused, false, nullptr);
    EXPECT_TRUE(track.IsEmpty()) << refused;
  }
}

TEST(SubtitleWriters, ListsAndChunks) {
  InitLanguageTable();
  LoadSettings("vod_subtitle_chunk_duration_sec = 6\n");
  SubtitleTrack track;
  track.ParseSrt(SrtCue(1, "00:00:00,500", "00:00:02,000", "a\nb") + SrtCue(2, "00:00:06,500", "00:00:07,250", "c"),
                 false, nullptr);
  std::ostringstream list;
  track.WritePlaylist("", "p1", list, kSubtitleKindPlain);
  EXPECT_EQ(list.str(),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXTINF:2,\np1-n_0.webvtt\n#EXTINF:5.25,\np1-n_1.webvtt\n#EXT-X-ENDLIST\n");
  std::ostringstream ts_list;
  track.WritePlaylist("", "", ts_list, kSubtitleKindMpegts);
  EXPECT_NE(ts_list.str().find("\nn_1_mpegts.webvtt\n"), std::string::npos) << ts_list.str();

  std::ostringstream chunk;
  ASSERT_TRUE(track.WriteChunk("", 0, chunk, kSubtitleKindPlain));
  EXPECT_EQ(chunk.str(), "WEBVTT\n\n00:00:00.500 --> 00:00:02.000\na\nb\n\n");
  // Time 0 is where the media chunks put it: 1.4 s into MPEG-TS, 0 in fMP4.
  std::ostringstream aligned;
  ASSERT_TRUE(track.WriteChunk("", 1, aligned, kSubtitleKindMpegts));
  EXPECT_EQ(aligned.str(),
            "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:126000\n\n00:00:06.500 --> 00:00:07.250\nc\n\n");
  std::ostringstream fmp4;
  ASSERT_TRUE(track.WriteChunk("", 1, fmp4, kSubtitleKindFmp4));
  EXPECT_EQ(fmp4.str(),
            "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n\n00:00:06.500 --> 00:00:07.250\nc\n\n");
  std::ostringstream none;
  EXPECT_FALSE(track.WriteChunk("", 2, none, kSubtitleKindPlain));
  EXPECT_FALSE(track.WriteChunk("fre", 0, none, kSubtitleKindPlain));

  // Every chunk the list names parses back to its number, language and kind.
  for (const auto& [name, chunk_number, language, kind] :
       std::vector<std::tuple<std::string, uint32_t, std::string, int>>{
           {"n_0.webvtt", 0, "", 0}, {"n_12_mpegts.webvtt", 12, "", 1}, {"n_fre_3_fmp4.webvtt", 3, "fre", 2},
           {"n_fre_3.webvtt", 3, "fre", 0}}) {
    uint32_t n = 99;
    std::string lang = "x";
    int k = -1;
    ASSERT_TRUE(ParseSubtitleChunkName(name, n, lang, k)) << name;
    EXPECT_EQ(n, chunk_number);
    EXPECT_EQ(lang, language);
    EXPECT_EQ(k, kind);
  }
  for (const char* bad : {"n_.webvtt", "x_1.webvtt", "n_FRE_1.webvtt", "n_fre1.webvtt", "n_99999999999.webvtt",
                          "n_1.vtt", ".webvtt"}) {
    uint32_t n = 0;
    std::string lang;
    int k = 0;
    EXPECT_FALSE(ParseSubtitleChunkName(bad, n, lang, k)) << bad;
  }

  // TTML text keeps its indentation: blank lines and arrows must not leak
  // into the chunk's syntax.
  SubtitleTrack ttml;
  ttml.ParseTtml("<tt><body><div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">\n  one --> two\n\n</p></div>"
                 "</body></tt>",
                 false, nullptr);
  std::ostringstream escaped;
  ASSERT_TRUE(ttml.WriteChunk("", 0, escaped, kSubtitleKindPlain));
  EXPECT_EQ(escaped.str(), "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n  one --&gt; two\n\n");
}

}  // namespace
