// DASH requests through the transmuxer threads: manifests as cached (the
// per-viewer markers left in), every kind of segment name with its content
// type, names that are no segment, the index built once per open file, and
// CENC with the segment kinds and codecs the DRM manager is given.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "vod/transmux_harness.h"

namespace {

using vodtest::Answer;
using vodtest::Fixture;
using vodtest::TransmuxHarness;

TEST(VodTransmuxDash, ManifestsAndSegmentsOfAFile) {
  const std::string movie = Fixture("movie.mp4");
  TransmuxHarness h;
  h.Start();
  const Answer manifest = h.Ask(movie, "manifest.mpd");
  ASSERT_TRUE(manifest.ready()) << h.Log();
  EXPECT_EQ(manifest.content_type, "application/dash+xml");
  EXPECT_NE(manifest.body.find("<%Location%>"), std::string::npos);
  EXPECT_NE(manifest.body.find("media=\"v_0_$Time$.m4s?tarvexsessionid=0\""), std::string::npos) << manifest.body;
  const Answer number = h.Ask(movie, "manifest_number.mpd");
  ASSERT_TRUE(number.ready());
  EXPECT_NE(number.body.find("media=\"v_0_n$Number$.m4s?tarvexsessionid=0\""), std::string::npos) << number.body;

  // Every start time of the video timeline names a segment.
  std::smatch match;
  ASSERT_TRUE(std::regex_search(manifest.body, match,
                                std::regex("v_0_\\$Time\\$[^>]*><SegmentTimeline><S t=\"([0-9]+)\" d=\"([0-9]+)\"")));
  const uint64_t second = std::stoull(match[1]) + std::stoull(match[2]);

  const struct {
    std::string name;
    const char* type;
  } segments[] = {
      {"y_0.m4s", "video/mp4"},  {"v_0.m4v", "video/mp4"},    {"y_0.m4a", "video/mp4"},
      {"i_0.m4s", "audio/mp4"},  {"s_0.m4a", "audio/mp4"},    {"v_0_0.m4s", "video/mp4"},
      {"v_0_n1.m4s", "video/mp4"}, {"s_0_n0.m4s", "audio/mp4"}, {"v_0_" + std::to_string(second) + ".m4s", "video/mp4"},
  };
  for (const auto& s : segments) {
    const Answer a = h.Ask(movie, s.name);
    ASSERT_TRUE(a.ready()) << s.name << " reason " << a.reason << "\n" << h.Log();
    EXPECT_EQ(a.content_type, s.type) << s.name;
  }
  // The by-time and by-number names of one segment give the same bytes.
  EXPECT_EQ(h.Ask(movie, "v_0_n1.m4s").body, h.Ask(movie, "v_0_" + std::to_string(second) + ".m4s").body);

  // Names that are no segment: refused as unmakeable.
  for (const char* name : {"v_0.m4a", "s_0.m4v", "y_x.m4s", "i_00.m4s", "v_0_x.m4s"}) {
    const Answer a = h.Ask(movie, name);
    EXPECT_EQ(a.state, CacheItemState::Canceled) << name;
    EXPECT_EQ(a.reason, 0u) << name;
  }
  EXPECT_TRUE(h.Ask(movie, "n_0_0_0.ts").ready()) << "the next request is served";
}

// Key-server protection: every DASH object but the manifest goes through
// CENC with its kind and codec; the manifest announces the protection.
class MarkingDrm final : public IVodDrm {
 public:
  bool IsHlsAes128Enabled(const std::string&) override { return false; }
  std::string GetHlsKeyUrl(const std::string&) override { return std::string(); }
  bool IsKeyServerProtected(const std::string&) override { return true; }
  bool IsCpixProtected(const std::string&, const std::string&, std::string&) override { return false; }
  bool RequestMissingKeys(const std::string&, const std::string&, IDrmKeysObserver*) override { return false; }
  std::shared_ptr<std::vector<uint8_t>> EncryptCencChunk(const std::string&, const std::string&, const uint8_t* data,
                                                         uint32_t size, int kind, const uint8_t*, uint32_t init_size,
                                                         bool hls, int codec) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({kind, codec, hls, init_size});
    auto out = std::make_shared<std::vector<uint8_t>>(data, data + size);
    out->push_back(uint8_t(0xC0 + kind));
    return out;
  }
  bool GetAes128Key(const uint8_t*, uint32_t, SocketBuffer&, uint64_t, bool& encrypted, const std::string&,
                    const std::string&) override {
    encrypted = false;
    return true;
  }
  struct Call {
    int kind, codec;
    bool hls;
    uint32_t init_size;
    bool operator==(const Call&) const = default;
  };
  std::mutex mutex;
  std::vector<Call> calls;
};

TEST(VodTransmuxDash, KeyServerProtectionEncryptsEverySegment) {
  const std::string movie = Fixture("movie.mp4");
  MarkingDrm drm;
  TransmuxHarness h(1, &drm);
  h.Start();
  const Answer manifest = h.Ask(movie, "manifest.mpd");
  ASSERT_TRUE(manifest.ready()) << h.Log();
  size_t protections = 0;
  for (size_t at = manifest.body.find("<ContentProtection "); at != std::string::npos;
       at = manifest.body.find("<ContentProtection ", at + 1)) {
    ++protections;
  }
  EXPECT_EQ(protections, 6u);
  for (const char* name : {"y_0.m4s", "i_0.m4s", "v_0_0.m4s", "s_0_0.m4s"}) {
    const Answer a = h.Ask(movie, name);
    ASSERT_TRUE(a.ready()) << name << "\n" << h.Log();
  }
  std::lock_guard<std::mutex> lock(drm.mutex);
  const std::vector<MarkingDrm::Call> expected = {
      {0, 0, false, 0}, {1, 0, false, 0}, {2, 1, false, 0}, {3, 0, false, 0}};
  EXPECT_EQ(drm.calls, expected);
}

// An MP3 or AAC (ADTS) file as DASH: one audio track in MP4 timed in
// samples at its rate, cut where its HLS chunks are; what ffmpeg reads of
// the written init and segments is the whole file, in its own codec.
TEST(VodTransmuxDash, AudioFilesAsOneAudioTrack) {
  const struct {
    const char* file;
    const char* codecs;
    const char* codec_name;
    double duration;
  } cases[] = {
      {"song.mp3", "mp4a.6B", "mp3", 20.0},
      // 939 frames of 1024 samples (ffprobe's figure for the ADTS file is
      // a bit-rate estimate).
      {"tone.aac", "mp4a.40.2", "aac", 20.032},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string song = Fixture(c.file);
    TransmuxHarness h;
    h.Start();
    const Answer manifest = h.Ask(song, "manifest.mpd");
    ASSERT_TRUE(manifest.ready()) << h.Log();
    EXPECT_EQ(manifest.content_type, "application/dash+xml");
    EXPECT_NE(manifest.body.find("codecs=\"" + std::string(c.codecs) + "\" audioSamplingRate=\"48000\""),
              std::string::npos)
        << manifest.body;
    EXPECT_NE(manifest.body.find("timescale=\"48000\" media=\"s_0_$Time$.m4s?tarvexsessionid=0\" "
                                 "initialization=\"i_0.m4s?tarvexsessionid=0\""),
              std::string::npos)
        << manifest.body;
    EXPECT_EQ(manifest.body.find("video/mp4"), std::string::npos) << manifest.body;
    ASSERT_TRUE(h.Ask(song, "manifest_number.mpd").ready());

    const Answer init = h.Ask(song, "i_0.m4s");
    ASSERT_TRUE(init.ready()) << h.Log();
    EXPECT_EQ(init.content_type, "audio/mp4");
    EXPECT_TRUE(h.Ask(song, "s_0.m4a").body == init.body);
    // Each start time of the timeline names a segment; the numbered names
    // give the same bytes.
    std::string whole = init.body;
    const std::regex entry("<S (t=\"([0-9]+)\" )?d=\"([0-9]+)\"( r=\"([0-9]+)\")?/>");
    uint64_t time = 0;
    uint32_t number = 0;
    for (auto it = std::sregex_iterator(manifest.body.begin(), manifest.body.end(), entry);
         it != std::sregex_iterator(); ++it) {
      if ((*it)[2].matched) time = std::stoull((*it)[2]);
      const uint64_t repeats = (*it)[5].matched ? std::stoull((*it)[5]) : 0;
      for (uint64_t r = 0; r <= repeats; ++r, ++number) {
        const Answer segment = h.Ask(song, "s_0_" + std::to_string(time) + ".m4s");
        ASSERT_TRUE(segment.ready()) << time << "\n" << h.Log();
        EXPECT_EQ(segment.content_type, "audio/mp4");
        EXPECT_TRUE(h.Ask(song, "s_0_n" + std::to_string(number) + ".m4s").body == segment.body) << number;
        whole += segment.body;
        time += std::stoull((*it)[3]);
      }
    }
    EXPECT_GT(number, 1u);
    test::WriteFile(h.Out("whole.mp4"), whole);
    const auto played = vodtest::PlayQuietly(h.Out("whole.mp4"));
    EXPECT_EQ(played.exit_code, 0);
    EXPECT_EQ(played.output, "");
    EXPECT_NEAR(std::stod(vodtest::ProbeValue(h.Out("whole.mp4"), "-show_entries format=duration")), c.duration,
                0.1);
    EXPECT_EQ(vodtest::ProbeValue(h.Out("whole.mp4"), "-show_entries stream=codec_name"), c.codec_name);

    // Past the end, another track, video: nothing is made.
    for (const char* name : {"s_0_1.m4s", "s_0_n99.m4s", "s_1_0.m4s", "i_1.m4s", "y_0.m4s", "v_0_0.m4s"}) {
      const Answer a = h.Ask(song, name);
      EXPECT_EQ(a.state, CacheItemState::Canceled) << name;
      EXPECT_EQ(a.reason, 0u) << name;
    }
  }
}

}  // namespace
