// Protected H.264 under 'cbcs' through the real track fragmenter: an x264
// clip with four slices, weighted prediction and B frames, keyed through the
// DRM test seam. Every slice keeps its NAL header and exactly its slice
// header clear (ffmpeg's trace_headers gives the sizes, a python3 walker
// reads senc), and ffmpeg decrypts the fragment to the clear frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/string_utils.h"
#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "formats/avc_syntax_parser.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_encryption.h"
#include "formats/media_fixtures.h"
#include "formats/nal_unit_stream_reader.h"
#include "live/fmp4_init_segments.h"
#include "live/fmp4_track_fragmenter.h"
#include "live/senc_maps.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Dash::ISOBMFF::FourCC;
using Dash::ISOBMFF::kSchemeCbcs;

TEST(Fmp4CbcsAvcPeers, SliceHeadersStayClearAndFfmpegDecrypts) {
  test::MainLog log(kLogInfo);
  test::TempDir dir;
  const Bytes clip = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=size=320x240:rate=25 -frames:v 12 -c:v libx264 -pix_fmt yuv420p -x264-params "
           "slices=4:weightp=2:bframes=3",
      "clip.h264");
  const auto traced = test::TraceHeaderEntries(dir.File("clip.h264"), "Slice Header");

  // Access units as length-prefixed samples, and what each should keep
  // clear: 4-byte sizes and non-slice units whole, each slice 4 + 1 +
  // ceil(traced bits / 8).
  std::vector<Bytes> samples;
  std::vector<std::string> expected_maps;
  Bytes sps, pps;
  bool open_has_slice = false;
  uint64_t pending_clear = 0;
  std::ostringstream map;
  auto flush = [&]() {
    if (samples.empty()) return;
    if (pending_clear > 0) map << (map.tellp() > 0 ? " " : "") << pending_clear << ":0";
    expected_maps.push_back(map.str());
    map.str("");
    pending_clear = 0;
  };
  size_t slice_index = 0;
  NalUnitStreamReader reader(NalUnitCodec::H264, 0, clip.data(), clip.size());
  NalUnit nalu;
  while (reader.ReadNext(&nalu) == NalReadStatus::Ok) {
    const Bytes unit(nalu.data(), nalu.data() + nalu.header_size() + nalu.payload_size());
    const bool slice = nalu.is_coded_slice();
    const bool first_slice = slice && (unit.size() > 1 && (unit[1] & 0x80) != 0);  // first_mb_in_slice 0
    if (open_has_slice && (!slice || first_slice)) {
      flush();
      samples.emplace_back();
      open_has_slice = false;
    }
    if (samples.empty()) samples.emplace_back();
    if (nalu.type() == 7) sps = unit;
    if (nalu.type() == 8) pps = unit;
    const uint32_t n = static_cast<uint32_t>(unit.size());
    samples.back().insert(samples.back().end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    samples.back().insert(samples.back().end(), unit.begin(), unit.end());
    pending_clear += 4;
    if (slice) {
      ASSERT_LT(slice_index, traced.size());
      const uint64_t clear = 1 + (test::TracedSliceHeaderBits(unit, traced[slice_index++]) + 7) / 8;
      ASSERT_LT(clear, n);
      map << (map.tellp() > 0 ? " " : "") << pending_clear + clear << ":" << n - clear;
      pending_clear = 0;
      open_has_slice = true;
    } else {
      pending_clear += n;
    }
  }
  flush();
  ASSERT_EQ(slice_index, traced.size());
  ASSERT_EQ(samples.size(), 12u);
  ASSERT_EQ(expected_maps.size(), 12u);
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());

  Bytes avcc = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, uint8_t(sps.size() >> 8), uint8_t(sps.size())};
  avcc.insert(avcc.end(), sps.begin(), sps.end());
  avcc.insert(avcc.end(), {1, uint8_t(pps.size() >> 8), uint8_t(pps.size())});
  avcc.insert(avcc.end(), pps.begin(), pps.end());

  const uint8_t key[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
  const Cenc::Block16 kid = Cenc::MakeBlock16(std::string("tarvex-key-id-01"));
  const Cenc::Block16 iv = Cenc::MakeBlock16(std::string("constant-iv-0001"));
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

  const uint32_t avcc_size = static_cast<uint32_t>(avcc.size());
  Bytes init(GetProtectedVideoInitSegmentSize(FourCC("avc1"), avcc_size, *init_result.params));
  ASSERT_EQ(BuildProtectedVideoInitSegment(init.data(), static_cast<uint32_t>(init.size()), 1000, 320, 240,
                                           avcc.data(), avcc_size, FourCC("avc1"), *init_result.params),
            init.size());

  Fmp4TrackFragmenter fragmenter(true);
  fragmenter.SetLogName("live/t", Fmp4TrackFragmenter::kLogDash);
  fragmenter.SetCodec(FourCC("avc1"), kSchemeCbcs);
  fragmenter.SetAvcParameterSets(BuildAvcSyntaxParser(avcc.data(), avcc_size));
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
  const auto decrypted = test::Shell("ffmpeg -nostdin -v error -decryption_key " + hex + " -i - -map 0 -fps_mode passthrough -f framemd5 - < " +
                                     test::Quote(dir.File("all.mp4")) + " 2>/dev/null | grep -v '^#' | cut -d, -f5-");
  const auto clear = test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(dir.File("clip.h264")) + hashes);
  EXPECT_EQ(std::count(clear.output.begin(), clear.output.end(), '\n'), 12) << clear.output;
  EXPECT_EQ(decrypted.output, clear.output);
}

}  // namespace
