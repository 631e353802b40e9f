// MPEG-TS chunks gathered in staging memory and moved into their buffer in
// whole cache lines (what ad chunks made straight into cache items do) must
// be the bytes the plain writer makes: with frames larger and smaller than
// the staging memory, at any alignment of the buffer, never touching past
// the chunk, and failing where the plain writer fails when the buffer is
// too small.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "formats/mpeg2ts_mux.h"
#include "vod/mp4_fixtures.h"
#include "vod/vod_playlist_structure.h"
#include "vod/vod_ts_writer.h"

namespace {

using test::Quote;
using test::Shell;

constexpr uint8_t kUntouched = 0xEE;

// Noisy pictures at a low quantizer: every video frame is larger than the
// smallest staging memory, the audio frames far smaller.
const char* const kEncoders[] = {
    "-c:v libx264 -preset ultrafast -qp 12",
    "-c:v libx265 -preset ultrafast -x265-params log-level=error -qp 12 -tag:v hvc1",
};

class VodTsStaging : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = dir_.File("movie.mp4");
    const auto made = Shell(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25:duration=2 -f lavfi "
        "-i sine=duration=2 -vf noise=alls=20:allf=t -g 25 -pix_fmt yuv420p -c:a aac " +
        std::string(GetParam()) + " " + Quote(path_));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    file_ = std::make_unique<vodtest::LoadedFile>(path_);
    ASSERT_TRUE(file_->LoadInit());
    ASSERT_TRUE(file_->loader.BuildPlaylist(structure_, 1, 0, 0));
    ASSERT_GE(structure_.GetChunkCount(), 2u);
  }

  // The plain writer's chunk n.
  std::vector<uint8_t> Plain(uint32_t n) {
    std::vector<uint8_t> out(32u << 20);
    uint32_t size = 0;
    file_->loader.MakeMpegtsChunk(structure_, n, true, out.data(), uint32_t(out.size()), size);
    out.resize(size);
    return out;
  }

  test::TempDir dir_;
  std::string path_;
  std::unique_ptr<vodtest::LoadedFile> file_;
  VodPlaylistStructure structure_;
};

TEST_P(VodTsStaging, SameBytesAtAnyAlignmentAndNothingPastTheChunk) {
  std::vector<uint8_t> staging(1u << 20);
  const struct {
    uint32_t staging_size;
    const char* what;
  } stagings[] = {
      {1000, "below the minimum: written plainly"},
      {VodTsChunkWriter::kMinStaging, "video frames too large for it, audio staged"},
      {1u << 20, "every frame staged"},
  };
  for (uint32_t n = 0; n < structure_.GetChunkCount(); ++n) {
    const std::vector<uint8_t> expected = Plain(n);
    ASSERT_GT(expected.size(), 4 * VodTsChunkWriter::kMinStaging);
    for (const auto& s : stagings) {
      for (const uint32_t shift : {0u, 1u, 61u}) {
        SCOPED_TRACE("chunk " + std::to_string(n) + ", " + s.what + ", buffer at +" + std::to_string(shift));
        std::vector<uint8_t> out(expected.size() + 4096 + 64, kUntouched);
        // A cache line aligned start, then shifted.
        const size_t lead = (64 - reinterpret_cast<uintptr_t>(out.data()) % 64) % 64 + shift;
        uint32_t size = 0;
        file_->loader.MakeMpegtsChunk(structure_, n, true, out.data() + lead, uint32_t(out.size() - lead - 64),
                                      size, staging.data(), s.staging_size);
        ASSERT_EQ(size, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + lead));
        EXPECT_TRUE(std::all_of(out.begin(), out.begin() + lead, [](uint8_t b) { return b == kUntouched; }));
        EXPECT_TRUE(std::all_of(out.begin() + lead + size, out.end(), [](uint8_t b) { return b == kUntouched; }));
      }
    }
  }
}

// Too small by a packet, by more than the staging memory, and at once:
// refused like the plain writer; the exact size is enough.
TEST_P(VodTsStaging, ABufferTooSmallFailsAsWithoutStaging) {
  const std::vector<uint8_t> expected = Plain(0);
  const uint32_t size = uint32_t(expected.size());
  ASSERT_GT(size, 3u << 20);
  std::vector<uint8_t> staging(1u << 20);
  std::vector<uint8_t> out(size);
  for (const uint32_t staging_size : {0u, VodTsChunkWriter::kMinStaging, 1u << 20}) {
    for (const uint32_t capacity : {size - 1, size - (2u << 20), 100u}) {
      SCOPED_TRACE("staging " + std::to_string(staging_size) + ", capacity " + std::to_string(capacity));
      uint32_t written = 0;
      EXPECT_THROW(file_->loader.MakeMpegtsChunk(structure_, 0, true, out.data(), capacity, written,
                                                 staging.data(), staging_size),
                   BufferTooSmallMPEG2TSException);
    }
    uint32_t written = 0;
    file_->loader.MakeMpegtsChunk(structure_, 0, true, out.data(), size, written, staging.data(), staging_size);
    ASSERT_EQ(written, size);
    EXPECT_EQ(out, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VodTsStaging, ::testing::ValuesIn(kEncoders),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "Avc" : "Hevc");
                         });

}  // namespace
