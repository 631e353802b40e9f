// Protected H.265 under 'cbcs' through the real track fragmenter: an x265
// clip with four slices per picture and B frames, hvcC written by
// WriteHvcC, keyed through the DRM test seam. Every slice segment keeps its
// NAL header and exactly its slice segment header clear (ffmpeg's
// trace_headers gives the sizes, a python3 walker reads senc), and ffmpeg
// decrypts the fragment to the clear frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "core/base/string_utils.h"
#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "formats/hevc_config.h"
#include "formats/hevc_syntax_parser.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_encryption.h"
#include "formats/media_fixtures.h"
#include "live/fmp4_init_segments.h"
#include "live/fmp4_track_fragmenter.h"
#include "live/senc_maps.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Dash::ISOBMFF::FourCC;
using Dash::ISOBMFF::kSchemeCbcs;

constexpr int kFrames = 10;

TEST(Fmp4CbcsHevcPeers, SliceSegmentHeadersStayClearAndFfmpegDecrypts) {
  test::MainLog log(kLogInfo);
  test::TempDir dir;
  const Bytes clip = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=size=320x256:rate=25 -frames:v " + std::to_string(kFrames) +
               " -c:v libx265 -pix_fmt yuv420p -x265-params log-level=error:slices=4:bframes=3",
      "clip.hevc");
  const auto traced = test::TraceHeaderEntries(dir.File("clip.hevc"), "Slice Segment Header");

  // Access units as length-prefixed samples (parameter sets go to the hvcC
  // only), and what each should keep clear: 4-byte sizes and non-VCL units
  // whole, each slice segment 4 + 2 + the traced header bytes.
  std::vector<Bytes> samples;
  std::vector<std::string> expected_maps;
  NalUnitList vps, sps, pps;
  bool open_has_slice = false;
  uint64_t pending_clear = 0;
  std::ostringstream map;
  auto flush = [&]() {
    if (pending_clear > 0) map << (map.tellp() > 0 ? " " : "") << pending_clear << ":0";
    expected_maps.push_back(map.str());
    map.str("");
    pending_clear = 0;
  };
  size_t slice_index = 0;
  size_t later_segments = 0;
  for (const Bytes& unit : test::AnnexBUnits(clip)) {
    ASSERT_GE(unit.size(), 3u);
    const int type = (unit[0] >> 1) & 0x3F;
    const uint32_t n = static_cast<uint32_t>(unit.size());
    if (type >= 32 && type <= 34) {
      NalUnitList& list = type == 32 ? vps : type == 33 ? sps : pps;
      if (list.empty()) list.emplace_back(unit.data(), n);
      continue;
    }
    const bool slice = type < 32;
    const bool first_in_picture = slice && (unit[2] & 0x80) != 0;
    if (open_has_slice && (first_in_picture || (!slice && type != 40))) {
      flush();
      open_has_slice = false;
    }
    if (samples.size() == expected_maps.size()) samples.emplace_back();
    samples.back().insert(samples.back().end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    samples.back().insert(samples.back().end(), unit.begin(), unit.end());
    pending_clear += 4;
    if (slice) {
      ASSERT_LT(slice_index, traced.size());
      const int64_t bits = test::TracedSliceSegmentHeaderBits(unit, traced[slice_index++]);
      ASSERT_EQ(bits % 8, 0);
      const uint64_t clear = 2 + static_cast<uint64_t>(bits) / 8;
      ASSERT_LT(clear, n);
      map << (map.tellp() > 0 ? " " : "") << pending_clear + clear << ":" << n - clear;
      pending_clear = 0;
      open_has_slice = true;
      later_segments += first_in_picture ? 0 : 1;
    } else {
      pending_clear += n;
    }
  }
  flush();
  ASSERT_EQ(slice_index, traced.size());
  ASSERT_EQ(samples.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(expected_maps.size(), static_cast<size_t>(kFrames));
  EXPECT_GE(later_segments, static_cast<size_t>(kFrames));  // several slices a picture
  ASSERT_FALSE(vps.empty() || sps.empty() || pps.empty());

  HevcSpsInfo info;
  ASSERT_TRUE(ParseHevcSps(sps[0].Data(), sps[0].Size(), info));
  SocketBuffer record(1024, 8192);
  ASSERT_TRUE(info.WriteHvcC(record, vps, sps, pps));
  const Bytes hvcc(record.Data(), record.Data() + record.Size());

  const uint8_t key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
  const Cenc::Block16 kid = Cenc::MakeBlock16(std::string("tarvex-key-id-02"));
  const Cenc::Block16 iv = Cenc::MakeBlock16(std::string("constant-iv-0002"));
  // The key as a CPIX key server hands it out, with its explicit IV.
  test::CencTestKey cpix_key;
  cpix_key.scheme = "cbcs";
  cpix_key.kid = Utils::UuidBytesToText(kid);
  cpix_key.key.assign(reinterpret_cast<const char*>(key), 16);
  cpix_key.iv.assign(iv.begin(), iv.end());
  test::InstallCencKey("live", "t", cpix_key);
  CencParamsRequest request;
  request.is_video = true;
  request.app = "live";
  request.stream = "t";
  CencInitResult init_result;
  DrmManager::Instance().GetCencInitParams(request, init_result);
  CencSegmentResult segment_result;
  DrmManager::Instance().GetCencSegmentParams(request, segment_result);
  test::ClearDrm();
  ASSERT_TRUE(init_result.is_protected && init_result.params);
  ASSERT_TRUE(segment_result.is_protected);

  const uint32_t hvcc_size = static_cast<uint32_t>(hvcc.size());
  Bytes init(GetProtectedVideoInitSegmentSize(FourCC("hvc1"), hvcc_size, *init_result.params));
  ASSERT_EQ(BuildProtectedVideoInitSegment(init.data(), static_cast<uint32_t>(init.size()), 1000,
                                           static_cast<uint16_t>(info.width), static_cast<uint16_t>(info.height),
                                           hvcc.data(), hvcc_size, FourCC("hvc1"), *init_result.params),
            init.size());

  Fmp4TrackFragmenter fragmenter(true);
  fragmenter.SetLogName("live/t", Fmp4TrackFragmenter::kLogDash);
  fragmenter.SetCodec(FourCC("hvc1"), kSchemeCbcs);
  auto parser = BuildHevcSyntaxParser(hvcc.data(), hvcc_size);
  ASSERT_TRUE(parser);
  ASSERT_NE(parser->GetPps(0), nullptr);
  fragmenter.SetHevcParameterSets(std::move(parser));
  fragmenter.SetCencParams(segment_result.params);
  fragmenter.SetBaseTime(0, 0, 1000);
  for (size_t i = 0; i < samples.size(); ++i) {
    fragmenter.AddVideoSample(samples[i].data(), static_cast<uint32_t>(samples[i].size()), i * 40, 0);
  }
  const uint32_t size = fragmenter.PrepareSegment();
  ASSERT_GT(size, 0u) << log.Text();
  Bytes segment(size);
  ASSERT_EQ(fragmenter.CloseFragment(samples.size() * 40, 0, segment.data(), size), size);

  test::WriteFile(dir.File("segment.m4s"), std::string(segment.begin(), segment.end()));
  EXPECT_EQ(test::SencMaps(dir.File("segment.m4s")), expected_maps);

  Bytes all = init;
  all.insert(all.end(), segment.begin(), segment.end());
  test::WriteFile(dir.File("all.mp4"), std::string(all.begin(), all.end()));
  std::string hex;
  for (uint8_t b : key) {
    char text[3];
    std::snprintf(text, sizeof(text), "%02x", b);
    hex += text;
  }
  // Through a pipe, as a player receives it.
  const std::string hashes = " -fps_mode passthrough -f framemd5 - 2>/dev/null | grep -v '^#' | cut -d, -f5-";
  const auto decrypted = test::Shell("ffmpeg -nostdin -v error -decryption_key " + hex +
                                     " -i - -map 0 -fps_mode passthrough -f framemd5 - < " +
                                     test::Quote(dir.File("all.mp4")) + " 2>/dev/null | grep -v '^#' | cut -d, -f5-");
  const auto clear = test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(dir.File("clip.hevc")) + hashes);
  EXPECT_EQ(std::count(clear.output.begin(), clear.output.end(), '\n'), kFrames) << clear.output;
  EXPECT_EQ(decrypted.output, clear.output);
}

}  // namespace
