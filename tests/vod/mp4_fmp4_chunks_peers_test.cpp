// The HLS fMP4 video chunks of files Debian's ffmpeg writes: a chunk's
// first key frame starts with the parameter sets of the sample entry (as
// ffprobe dumps the record), unless the file's key frames carry them
// already; every other byte is the file's; the run's sizes add up to the
// mdat; and init + chunk decodes without a complaint.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "vod/mp4_fixtures.h"
#include "vod/vod_playlist_structure.h"

namespace {

using test::Quote;
using test::Shell;
using vodtest::LoadedFile;

uint32_t U16At(const std::vector<uint8_t>& b, size_t at) { return at + 2 <= b.size() ? (b[at] << 8) | b[at + 1] : 0; }
uint32_t U32At(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// The parameter sets of an avcC (SPS, PPS) or hvcC (VPS, SPS, PPS) record,
// each after a 4-byte length; empty for a record that ends early or whose
// NAL lengths are not 4 bytes (what ffmpeg writes).
std::vector<uint8_t> InBand(const std::vector<uint8_t>& config, bool hevc) {
  std::map<int, std::vector<std::vector<uint8_t>>> by_type;
  auto take = [&](size_t& at, int type) {
    const uint32_t length = U16At(config, at);
    if (length == 0 || at + 2 + length > config.size()) return false;
    by_type[type].emplace_back(config.begin() + long(at) + 2, config.begin() + long(at + 2 + length));
    at += 2 + length;
    return true;
  };
  size_t at = 0;
  if (hevc) {
    if (config.size() < 23 || (config[21] & 3) != 3) return {};
    const uint32_t arrays = config[22];
    at = 23;
    for (uint32_t a = 0; a < arrays; ++a) {
      if (at + 3 > config.size()) return {};
      const int type = config[at] & 0x3F;
      const uint32_t count = U16At(config, at + 1);
      at += 3;
      for (uint32_t i = 0; i < count; ++i) {
        if (!take(at, type)) return {};
      }
    }
  } else {
    if (config.size() < 7 || (config[4] & 3) != 3) return {};
    const uint32_t sps = config[5] & 0x1F;
    at = 6;
    for (uint32_t i = 0; i < sps; ++i) {
      if (!take(at, 7)) return {};
    }
    if (at >= config.size()) return {};
    const uint32_t pps = config[at++];
    for (uint32_t i = 0; i < pps; ++i) {
      if (!take(at, 8)) return {};
    }
  }
  std::vector<uint8_t> out;
  for (int type : hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8}) {
    for (const auto& unit : by_type[type]) {
      const uint32_t n = uint32_t(unit.size());
      out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      out.insert(out.end(), unit.begin(), unit.end());
    }
  }
  return out;
}

TEST(Mp4Fmp4ChunksPeers, KeyFramesCarryTheParameterSetsOnce) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string arguments;
    bool hevc;
    bool carried;  // the file's key frames have their parameter sets
  };
  const std::string source = "-f lavfi -i testsrc2=size=320x240:rate=25 -t 5 ";
  const Case cases[] = {
      // B-frames: the run has composition offsets.
      {"h264.mp4", source + "-c:v libx264 -preset ultrafast -bf 2 -g 25", false, false},
      {"hevc.mp4", source + "-c:v libx265 -x265-params log-level=none -tag:v hvc1 -g 25", true, false},
      // An SPS and PPS before every key frame already: nothing is added.
      {"h264_repeated.mp4", source + "-c:v libx264 -preset ultrafast -g 25 -bsf:v dump_extra=freq=keyframe", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    // Split at spaces (none of the arguments quotes anything).
    std::vector<std::string> args = {"-v", "error"};
    std::istringstream words(c.arguments);
    for (std::string word; words >> word;) args.push_back(word);
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture(args, path.substr(path.rfind('.') + 1), path, &error)) << error;
    const std::vector<uint8_t> parameter_sets = InBand(vodtest::ProbeExtradata(path, "v:0"), c.hevc);
    ASSERT_FALSE(parameter_sets.empty());
    const std::vector<uint8_t> expected_prefix = c.carried ? std::vector<uint8_t>() : parameter_sets;

    LoadedFile file(path);
    ASSERT_TRUE(file.LoadInit());
    VodPlaylistStructure structure;
    ASSERT_TRUE(file.loader.BuildPlaylist(structure, 2, 0, -1));
    ASSERT_GT(structure.GetChunkCount(), 1u);
    // What the ad chunk jobs reserve for: the most a chunk gains.
    EXPECT_EQ(file.loader.GetFmp4ParameterSetsSize(structure), parameter_sets.size());
    const auto walk = vodtest::Walk(*file.loader.GetMoov().GetVideoTrak(0));
    std::vector<uint8_t> init(64 << 10);
    uint32_t init_size = 0;
    file.loader.MakeVideoInitSegment(0, init.data(), uint32_t(init.size()), init_size);
    ASSERT_GT(init_size, 0u);

    std::vector<uint8_t> buffer(4 << 20);
    for (uint32_t n = 0; n < structure.GetChunkCount(); ++n) {
      SCOPED_TRACE("chunk " + std::to_string(n));
      const VodTrackSpan& span = structure.GetChunks()[n].video;
      ASSERT_LT(span.first_sample, walk.size());
      ASSERT_TRUE(walk[span.first_sample].sync);
      uint32_t size = 0;
      file.loader.MakeVideoFmp4Chunk(structure, n, buffer.data(), uint32_t(buffer.size()), size);
      const uint8_t* b = buffer.data();
      const uint32_t moof = U32At(b + 76);
      ASSERT_EQ(std::memcmp(b + 76 + 4, "moof", 4), 0);
      const uint8_t* trun = b + 76 + 68;
      ASSERT_EQ(std::memcmp(trun + 4, "trun", 4), 0);
      const uint32_t flags = U32At(trun + 8) & 0xFFFFFF;
      ASSERT_EQ(U32At(trun + 12), span.sample_count);
      EXPECT_EQ(U32At(trun + 16), moof + 8);  // data offset: the mdat's payload
      ASSERT_NE(flags & 0x000004, 0u);        // first sample flags
      const uint32_t entry_size = flags & 0x000800 ? 12 : 8;
      const uint8_t* mdat = b + 76 + moof;
      ASSERT_EQ(std::memcmp(mdat + 4, "mdat", 4), 0);
      const uint32_t mdat_size = U32At(mdat);
      EXPECT_EQ(76 + moof + mdat_size, size);
      EXPECT_EQ(U32At(b + 24 + 40) & 0x7FFFFFFF, moof + mdat_size);  // sidx referenced size
      EXPECT_EQ(mdat_size, 8 + span.size + expected_prefix.size());

      uint64_t sizes = 0;
      const uint8_t* payload = mdat + 8;
      for (uint32_t k = 0; k < span.sample_count; ++k) {
        const Mp4Sample& sample = walk[span.first_sample + k];
        const uint32_t entry = U32At(trun + 24 + k * entry_size + 4);
        sizes += entry;
        const uint32_t added = k == 0 ? uint32_t(expected_prefix.size()) : 0;
        ASSERT_EQ(entry, sample.size + added) << k;
        ASSERT_LE(payload + entry, mdat + mdat_size);
        // An empty prefix has no data pointer to compare from.
        if (added != 0) {
          EXPECT_EQ(std::memcmp(payload, expected_prefix.data(), added), 0) << k;
        }
        EXPECT_EQ(std::memcmp(payload + added, file.loader.GetData(sample.position, sample.size), sample.size), 0)
            << k;
        payload += entry;
      }
      EXPECT_EQ(sizes, mdat_size - 8);

      // The chunk decodes with the init segment, alone.
      const std::string played = dir.File(std::string(c.name) + "." + std::to_string(n) + ".mp4");
      test::WriteFile(played, std::string(reinterpret_cast<const char*>(init.data()), init_size) +
                                  std::string(reinterpret_cast<const char*>(b), size));
      const auto decoded = Shell("ffmpeg -nostdin -v error -i " + Quote(played) + " -f null -");
      EXPECT_EQ(decoded.exit_code, 0);
      EXPECT_EQ(decoded.output, "");
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
