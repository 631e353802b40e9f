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

}  // namespace
