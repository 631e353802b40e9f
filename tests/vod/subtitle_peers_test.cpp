// The readers against files ffmpeg writes: one SRT fixture converted to
// WebVTT and to TTML gives the same cue times in all three.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/language_table.h"
#include "support/test_support.h"
#include "vod/subtitle_track.h"

namespace {

const char kSrt[] =
    "1\n00:00:01,000 --> 00:00:02,500\nHello there\n\n"
    "2\n00:00:03,250 --> 00:00:05,000\nTwo\nlines\n\n"
    "3\n00:01:02,005 --> 00:01:04,000\n<i>Last</i> one\n\n";

std::vector<SubtitleCue> AllCues(const SubtitleTrack& track) {
  std::vector<SubtitleCue> cues;
  if (const auto* segments = track.GetSegments(std::string())) {
    for (const auto& s : *segments) cues.insert(cues.end(), s.cues.begin(), s.cues.end());
  }
  return cues;
}

TEST(SubtitlePeers, FfmpegConversionsGiveTheSameCues) {
  InitLanguageTable();
  test::TempDir dir;
  test::WriteFile(dir.File("a.srt"), kSrt);
  ASSERT_EQ(test::Run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", dir.File("a.srt"), dir.File("a.vtt")})
                .exit_code,
            0);
  ASSERT_EQ(test::Run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-i", dir.File("a.srt"), "-f", "ttml",
                                 dir.File("a.ttml")})
                .exit_code,
            0);
  SubtitleTrack srt;
  srt.ParseSrt(kSrt, false, nullptr);
  const auto srt_cues = AllCues(srt);
  ASSERT_EQ(srt_cues.size(), 3u);
  EXPECT_EQ(srt_cues[1].text, "Two\nlines");

  // ffmpeg ends its WebVTT right after the last text line; a cue that no
  // empty line closes is not taken, so the last one shows only once the
  // file gets its closing line.
  const std::string vtt_text = test::ReadFile(dir.File("a.vtt"));
  SubtitleTrack vtt;
  vtt.ParseWebVtt(vtt_text, false, nullptr);
  const auto unclosed = AllCues(vtt);
  ASSERT_EQ(unclosed.size(), 2u) << vtt_text;
  SubtitleTrack closed_vtt;
  closed_vtt.ParseWebVtt(vtt_text + "\n", false, nullptr);
  const auto vtt_cues = AllCues(closed_vtt);
  ASSERT_EQ(vtt_cues.size(), 3u) << vtt_text;

  SubtitleTrack ttml;
  ttml.ParseTtml(test::ReadFile(dir.File("a.ttml")), false, nullptr);
  const auto ttml_cues = AllCues(ttml);
  ASSERT_EQ(ttml_cues.size(), 3u);

  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(vtt_cues[i].start, srt_cues[i].start) << i;
    EXPECT_EQ(vtt_cues[i].end, srt_cues[i].end) << i;
    EXPECT_EQ(vtt_cues[i].text, srt_cues[i].text) << i;
    if (i < 2) {
      EXPECT_EQ(unclosed[i].text, srt_cues[i].text) << i;
    }
    EXPECT_EQ(ttml_cues[i].start, srt_cues[i].start) << i;
    EXPECT_EQ(ttml_cues[i].end, srt_cues[i].end) << i;
    // ffmpeg puts the text into span elements, which the reader leaves out.
    EXPECT_EQ(ttml_cues[i].text, "") << i;
  }
}

}  // namespace
