// Hostile subtitle files, also run under the address and undefined-
// behaviour sanitizers: noise, entities that would read local files or
// multiply text, TTML that is not well-formed, and 10 MB of timing lines.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/base/language_table.h"
#include "vod/subtitle_track.h"

namespace {

std::vector<SubtitleCue> AllCues(const SubtitleTrack& track, const std::string& language) {
  std::vector<SubtitleCue> cues;
  if (const auto* segments = track.GetSegments(language)) {
    for (const auto& s : *segments) cues.insert(cues.end(), s.cues.begin(), s.cues.end());
  }
  return cues;
}

// Bounded in time: each hostile input must be read well within this on a
// loaded machine, and under the sanitizers.
constexpr auto kHostileLimit = std::chrono::seconds(60);

TEST(SubtitleHostile, NoiseEntitiesAndHugeFiles) {
  InitLanguageTable();
  std::mt19937 random(54);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string timing_lines;
  while (timing_lines.size() < 10 * 1048576) timing_lines += "00:00:01.000 --> 00:00:02.000\n";
  std::string timing_blocks;
  while (timing_blocks.size() < 10 * 1048576) timing_blocks += "00:00:01.000 --> 00:00:02.000\nx\n\n";
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE tt [<!ENTITY a \"lollollollollollollollollollol\">";
  char previous = 'a';
  for (char name = 'b'; name <= 'k'; ++name, ++previous) {
    laughs += std::string("<!ENTITY ") + name + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + previous + ";";
    laughs += "\">";
  }
  laughs += "]><tt><body><div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">&k;</p></div></body></tt>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE tt [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<tt><body><div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">a&x;b</p></div></body></tt>";
  const std::string external_dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE tt SYSTEM \"file:///etc/passwd\">"
      "<tt><body><div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">ab</p></div></body></tt>";
  const std::string unclosed = "<tt><body><div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">ab</div>";

  const std::vector<const std::string*> inputs = {&noise,    &timing_lines, &timing_blocks, &laughs,
                                                  &external, &external_dtd, &unclosed};
  for (const std::string* input : inputs) {
    for (int reader = 0; reader < 3; ++reader) {
      const auto started = std::chrono::steady_clock::now();
      SubtitleTrack track;
      if (reader == 0) track.ParseSrt(*input, false, nullptr);
      if (reader == 1) track.ParseWebVtt(*input, true, nullptr);
      if (reader == 2) track.ParseTtml(*input, false, nullptr);
      EXPECT_LT(std::chrono::steady_clock::now() - started, kHostileLimit) << reader;
      size_t text_bytes = 0;
      for (const std::string& language : track.GetLanguages()) {
        for (const SubtitleCue& cue : AllCues(track, language)) {
          text_bytes += cue.text.size();
          EXPECT_EQ(cue.text.find("root:"), std::string::npos);
          EXPECT_EQ(cue.text.find("lollol"), std::string::npos);
        }
      }
      // Nothing grows past the input it was read from.
      EXPECT_LE(text_bytes, input->size());
    }
  }
  // 10 MB of timing lines without blank lines: one cue that never closes.
  SubtitleTrack track;
  track.ParseSrt(timing_lines, false, nullptr);
  EXPECT_TRUE(track.IsEmpty());
}

}  // namespace
