// MPEG-2 video, VP8, VP9 and AV1 readers: ffmpeg's encoders for the real
// cases (with ffmpeg's own av1C as the reference record), crafted headers
// for the rest.
#include "formats/video_headers.h"

#include <gtest/gtest.h>

#include "formats/av1_config.h"
#include "formats/bit_access.h"
#include "formats/codec_bits.h"
#include "formats/media_fixtures.h"

namespace {

// ---------------------------------------------------------------------------
// MPEG-2 video

Mpeg2VideoSize Mpeg2Size(const std::vector<uint8_t>& data, bool* ok = nullptr) {
  Mpeg2VideoSize size;
  const bool parsed = ParseMpeg2VideoSequenceHeader(data.data(), static_cast<uint32_t>(data.size()), size);
  if (ok != nullptr) *ok = parsed;
  else EXPECT_TRUE(parsed);
  return size;
}

bool KeyFrame(const std::vector<uint8_t>& data) {
  return IsMpeg2VideoKeyFrame(data.data(), static_cast<uint32_t>(data.size()));
}

TEST(Mpeg2Video, FfmpegSequenceHeaderAndKeyFrames) {
  test::TempDir dir;
  const auto es = test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=s=720x576:r=25 -frames:v 4 -c:v mpeg2video -g 12 -bf 0 -f mpeg2video", "m.m2v");
  const Mpeg2VideoSize size = Mpeg2Size(es);
  EXPECT_EQ(size.width, 720u);
  EXPECT_EQ(size.height, 576u);
  // The first access unit (sequence header, GOP, I picture) is a key frame;
  // what follows the second picture start code is not.
  size_t second_picture = 0;
  int pictures = 0;
  for (size_t i = 0; i + 3 < es.size() && second_picture == 0; ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0 && ++pictures == 2) second_picture = i;
  }
  ASSERT_NE(second_picture, 0u);
  EXPECT_TRUE(KeyFrame(std::vector<uint8_t>(es.begin(), es.begin() + second_picture)));
  EXPECT_FALSE(KeyFrame(std::vector<uint8_t>(es.begin() + second_picture, es.end())));
}

TEST(Mpeg2Video, CraftedSequenceHeaders) {
  Mpeg2VideoSize size = Mpeg2Size(test::Mpeg2SequenceHeader(720, 576, false, false, std::make_pair(0u, 0u)));
  EXPECT_EQ(size.width, 720u);
  EXPECT_EQ(size.height, 576u);
  size = Mpeg2Size(test::Mpeg2SequenceHeader(720, 576, true, true, std::make_pair(1u, 2u)));
  EXPECT_EQ(size.width, 720u + 4096u);
  EXPECT_EQ(size.height, 576u + 8192u);
  // A picture start code after the header: the 12-bit sizes stand.
  size = Mpeg2Size(test::Concat(test::Mpeg2SequenceHeader(352, 288, false, true, std::nullopt), test::Mpeg2PictureHeader(1)));
  EXPECT_EQ(size.width, 352u);
  EXPECT_EQ(size.height, 288u);

  bool ok = true;
  Mpeg2Size({0, 0, 1, 0xB5, 0x2D, 0x02, 0x40, 0x23}, &ok);
  EXPECT_FALSE(ok);
  // Cut before the next start code is known.
  Mpeg2Size(test::Mpeg2SequenceHeader(352, 288, false, false, std::nullopt), &ok);
  EXPECT_FALSE(ok);
}

TEST(Mpeg2Video, KeyFrameTests) {
  const auto header = test::Mpeg2SequenceHeader(720, 576, false, false, std::make_pair(0u, 0u));
  EXPECT_TRUE(KeyFrame({0, 0, 1}));
  EXPECT_TRUE(KeyFrame({}));
  EXPECT_TRUE(KeyFrame(test::Concat(header, test::Mpeg2PictureHeader(1))));
  EXPECT_FALSE(KeyFrame(test::Concat(header, test::Mpeg2PictureHeader(2))));  // P
  EXPECT_FALSE(KeyFrame(test::Mpeg2PictureHeader(1)));                        // I without a sequence header
  // A picture start code with fewer than 6 bytes from it is not read.
  auto cut = test::Concat(header, test::Mpeg2PictureHeader(1));
  cut.resize(header.size() + 5);
  EXPECT_FALSE(KeyFrame(cut));
}

// ---------------------------------------------------------------------------
// VP8 and VP9

VpxFrameInfo Vp8(const std::vector<uint8_t>& frame, bool expect = true) {
  VpxFrameInfo info;
  EXPECT_EQ(ParseVp8FrameHeader(frame.data(), static_cast<uint32_t>(frame.size()), info), expect);
  return info;
}

VpxFrameInfo Vp9(const std::vector<uint8_t>& frame, bool expect = true) {
  VpxFrameInfo info;
  EXPECT_EQ(ParseVp9FrameHeader(frame.data(), static_cast<uint32_t>(frame.size()), info), expect);
  return info;
}

TEST(Vpx, FfmpegFrames) {
  test::TempDir dir;
  const auto vp8 = test::IvfFrames(test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=s=640x360:r=25 -frames:v 3 -pix_fmt yuv420p -c:v libvpx -deadline realtime -f ivf", "v8.ivf"));
  ASSERT_EQ(vp8.size(), 3u);
  VpxFrameInfo info = Vp8(vp8[0]);
  EXPECT_EQ(info.second_a, 640u);
  EXPECT_EQ(info.second_b, 360u);
  EXPECT_EQ(info.first_a, 0u);
  EXPECT_EQ(info.first_b, 0u);
  info = Vp8(vp8[1]);
  EXPECT_EQ(info.second_a, 0u);  // inter frame: the version only

  const auto vp9 = test::IvfFrames(test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=s=640x360:r=25 -frames:v 3 -pix_fmt yuv420p -c:v libvpx-vp9 -deadline realtime -f ivf", "v9.ivf"));
  ASSERT_FALSE(vp9.empty());
  info = Vp9(vp9[0]);
  EXPECT_EQ(info.version, 0);
  EXPECT_EQ(info.first_a, 640u);
  EXPECT_EQ(info.first_b, 360u);
  EXPECT_EQ(info.second_a, 640u);
  EXPECT_EQ(info.second_b, 360u);

  const auto vp9_444 = test::IvfFrames(test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc=s=320x240:r=25 -frames:v 1 -pix_fmt yuv444p -c:v libvpx-vp9 -deadline realtime -f ivf",
      "v9p1.ivf"));
  ASSERT_FALSE(vp9_444.empty());
  info = Vp9(vp9_444[0]);
  EXPECT_EQ(info.version, 1);
  EXPECT_EQ(info.first_a, 320u);
  EXPECT_EQ(info.first_b, 240u);
}

TEST(Vpx, CraftedVp8) {
  VpxFrameInfo info = Vp8({0x05, 0x00, 0x00});  // inter frame, version 2
  EXPECT_EQ(info.version, 2);
  info = Vp8({0x00, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x80, 0x42, 0xE0, 0x81});
  EXPECT_EQ(info.second_a, 0x280u);
  EXPECT_EQ(info.first_a, 1u);
  EXPECT_EQ(info.second_b, 0x1E0u);
  EXPECT_EQ(info.first_b, 2u);
  Vp8({0x00, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0}, false);  // a key frame of 9 bytes
  Vp8({0x00, 0x00, 0x00, 0x9D, 0x01, 0x2B, 0x80, 0x02, 0xE0, 0x01}, false);
  Vp8({0x01, 0x00}, false);
}

TEST(Vpx, CraftedVp9) {
  struct Case {
    uint32_t profile, color_space;
    std::optional<std::pair<uint32_t, uint32_t>> render;
  } cases[] = {{0, 1, std::nullopt}, {1, 2, std::make_pair(1920u, 1080u)}, {2, 7, std::nullopt},
               {3, 7, std::make_pair(100u, 50u)}, {3, 5, std::nullopt}, {1, 7, std::nullopt}};
  for (const Case& c : cases) {
    const VpxFrameInfo info = Vp9(test::Vp9KeyFrame(c.profile, c.color_space, 1280, 720, c.render));
    EXPECT_EQ(info.version, c.profile);
    EXPECT_EQ(info.first_a, 1280u);
    EXPECT_EQ(info.first_b, 720u);
    EXPECT_EQ(info.second_a, c.render ? c.render->first : 1280u);
    EXPECT_EQ(info.second_b, c.render ? c.render->second : 720u);
  }
  // Inter frames give the profile only.
  EXPECT_EQ(Vp9({0x86}).version, 0);
  EXPECT_EQ(Vp9({0xA6}).version, 1);
  EXPECT_EQ(Vp9({0xB3, 0x00}).version, 3);
  // show_existing_frame, a wrong frame marker, a wrong sync code.
  Vp9({0x88, 0x00}, false);
  Vp9({0x46}, false);
  auto bad_sync = test::Vp9KeyFrame(0, 1, 64, 64, std::nullopt);
  bad_sync[2] ^= 0x01;
  Vp9(bad_sync, false);
}

// ---------------------------------------------------------------------------
// AV1

// The OBUs of a temporal unit (each with its size field).
std::vector<std::vector<uint8_t>> Obus(const std::vector<uint8_t>& unit) {
  std::vector<std::vector<uint8_t>> obus;
  size_t pos = 0;
  while (pos < unit.size()) {
    const size_t start = pos;
    const bool extension = unit[pos] & 0x04;
    pos += extension ? 2 : 1;
    uint64_t size = 0;
    for (int shift = 0; pos < unit.size(); shift += 7) {
      const uint8_t byte = unit[pos++];
      size |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) break;
    }
    pos += size;
    if (pos > unit.size()) break;
    obus.emplace_back(unit.begin() + start, unit.begin() + pos);
  }
  return obus;
}

Av1SequenceHeaderInfo ParseObu(const std::vector<uint8_t>& obu, bool expect = true) {
  Av1SequenceHeaderInfo info;
  BitReader reader(obu.data(), static_cast<uint32_t>(obu.size()));
  EXPECT_EQ(ParseAv1SequenceHeaderObu(reader, info), expect);
  return info;
}

TEST(Av1, FfmpegSequenceHeaderAndAv1C) {
  test::TempDir dir;
  const auto ivf = test::MakeFixtureWithFfmpeg(dir,
                                               "-f lavfi -i testsrc=s=1280x720:r=25 -frames:v 2 -c:v libaom-av1 "
                                               "-cpu-used 8 -pix_fmt yuv420p10le -f ivf",
                                               "a.ivf");
  const auto frames = test::IvfFrames(ivf);
  ASSERT_FALSE(frames.empty());
  std::vector<uint8_t> header;
  for (const auto& obu : Obus(frames[0])) {
    if (((obu[0] >> 3) & 0x0F) == 1) header = obu;
  }
  ASSERT_FALSE(header.empty());

  std::vector<uint8_t> record;
  ASSERT_TRUE(WriteAv1CodecConfigurationRecord(record, header.data(), static_cast<uint32_t>(header.size())));
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4), (std::vector<uint8_t>{0x81, 0x05, 0x4C, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.end()), header);

  const auto mp4 = test::MakeWithFfmpeg(dir, "-i " + test::Quote(dir.File("a.ivf")) + " -c copy", "a.mp4");
  EXPECT_EQ(record, test::FindBoxPayload(mp4, "av1C"));

  Av1SequenceHeaderInfo info;
  ASSERT_TRUE(ParseAv1CodecConfigurationRecord(record.data(), static_cast<uint32_t>(record.size()), info));
  EXPECT_EQ(info.max_frame_width, 1280u);
  EXPECT_EQ(info.max_frame_height, 720u);
  EXPECT_EQ(info.seq_level_idx, 5);
  EXPECT_EQ(info.high_bitdepth, 1);
  EXPECT_EQ(Av1CodecString(info), "av01.0.05M.10");
  const Av1SequenceHeaderInfo parsed = ParseObu(header);
  EXPECT_EQ(Av1CodecString(parsed), "av01.0.05M.10");
  EXPECT_EQ(parsed.subsampling_x, 1);
  EXPECT_EQ(parsed.subsampling_y, 1);
}

void ExpectInfo(const Av1SequenceHeaderInfo& a, const Av1SequenceHeaderInfo& b, const char* name) {
  EXPECT_EQ(a.seq_profile, b.seq_profile) << name;
  EXPECT_EQ(a.seq_level_idx, b.seq_level_idx) << name;
  EXPECT_EQ(a.seq_tier, b.seq_tier) << name;
  EXPECT_EQ(a.high_bitdepth, b.high_bitdepth) << name;
  EXPECT_EQ(a.twelve_bit, b.twelve_bit) << name;
  EXPECT_EQ(a.max_frame_width, b.max_frame_width) << name;
  EXPECT_EQ(a.max_frame_height, b.max_frame_height) << name;
  EXPECT_EQ(a.initial_display_delay, b.initial_display_delay) << name;
  EXPECT_EQ(a.mono_chrome, b.mono_chrome) << name;
  EXPECT_EQ(a.subsampling_x, b.subsampling_x) << name;
  EXPECT_EQ(a.subsampling_y, b.subsampling_y) << name;
  EXPECT_EQ(a.chroma_sample_position, b.chroma_sample_position) << name;
}

TEST(Av1, CraftedSequenceHeaders) {
  using F = test::Av1SequenceFields;
  struct Case {
    const char* name;
    F fields;
    Av1SequenceHeaderInfo expected;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change, Av1SequenceHeaderInfo expected) {
    F f;
    change(f);
    cases.push_back({name, f, expected});
  };
  auto info = [](uint8_t profile, uint8_t level, uint8_t tier, uint8_t high, uint8_t twelve, uint8_t delay, uint8_t mono,
                 uint8_t ssx, uint8_t ssy, uint8_t csp, uint32_t w = 1280, uint32_t h = 720) {
    Av1SequenceHeaderInfo i;
    i.seq_profile = profile, i.seq_level_idx = level, i.seq_tier = tier, i.high_bitdepth = high;
    i.twelve_bit = twelve, i.initial_display_delay = delay, i.mono_chrome = mono;
    i.subsampling_x = ssx, i.subsampling_y = ssy, i.chroma_sample_position = csp;
    i.max_frame_width = w, i.max_frame_height = h;
    return i;
  };
  add("4:2:0 with a sample position, chosen tools", [](F& f) { f.chroma_sample_position = 2; },
      info(0, 5, 0, 0, 0, 0, 0, 1, 1, 2));
  add("screen content tools chosen, integer mv chosen", [](F& f) {
        f.choose_screen_content_tools = true, f.choose_integer_mv = true, f.high_bitdepth = true;
        f.chroma_sample_position = 1;
      },
      info(0, 5, 0, 1, 0, 0, 0, 1, 1, 1));
  add("screen content tools forced on, integer mv forced", [](F& f) {
        f.choose_screen_content_tools = false, f.force_screen_content_tools = 1, f.choose_integer_mv = false;
        f.chroma_sample_position = 3;
      },
      info(0, 5, 0, 0, 0, 0, 0, 1, 1, 3));
  add("screen content tools off, no order hint", [](F& f) {
        f.choose_screen_content_tools = false, f.force_screen_content_tools = 0, f.order_hint = false;
        f.chroma_sample_position = 1;
      },
      info(0, 5, 0, 0, 0, 0, 0, 1, 1, 1));
  add("frame ids, extension header, tiered second point", [](F& f) {
        f.frame_ids = true, f.extension = true;
        f.points = {{0x101, 9, 1, std::nullopt}, {0x103, 12, 1, std::nullopt}};
      },
      info(0, 9, 1, 0, 0, 0, 0, 1, 1, 0));
  add("display delays", [](F& f) {
        f.display_delay_present = true;
        f.points = {{0, 4, 0, 9}, {1, 8, 0, std::nullopt}};
      },
      info(0, 4, 0, 0, 0, 10, 0, 1, 1, 0));
  add("reduced still picture", [](F& f) { f.reduced = true, f.points[0].level = 31; },
      info(0, 31, 0, 0, 0, 0, 0, 1, 1, 0));
  add("profile 1 4:4:4", [](F& f) { f.profile = 1, f.high_bitdepth = true; }, info(1, 5, 0, 1, 0, 0, 0, 0, 0, 0));
  add("profile 2 12-bit 4:2:0", [](F& f) {
        f.profile = 2, f.high_bitdepth = true, f.twelve_bit = true, f.subsampling_x = 1, f.subsampling_y = 1;
        f.chroma_sample_position = 2;
      },
      info(2, 5, 0, 1, 1, 0, 0, 1, 1, 2));
  add("profile 2 12-bit 4:4:4", [](F& f) {
        f.profile = 2, f.high_bitdepth = true, f.twelve_bit = true, f.subsampling_x = 0;
      },
      info(2, 5, 0, 1, 1, 0, 0, 0, 0, 0));
  add("profile 2 10-bit 4:2:2", [](F& f) { f.profile = 2, f.high_bitdepth = true; }, info(2, 5, 0, 1, 0, 0, 0, 1, 0, 0));
  add("monochrome", [](F& f) { f.mono = true; }, info(0, 5, 0, 0, 0, 0, 1, 1, 1, 0));
  add("sRGB", [](F& f) {
        f.profile = 1, f.color_description = true, f.primaries = 1, f.transfer = 13, f.matrix = 0;
      },
      info(1, 5, 0, 0, 0, 0, 0, 0, 0, 0));
  add("BT.709 described", [](F& f) {
        f.color_description = true, f.primaries = 1, f.transfer = 1, f.matrix = 1, f.chroma_sample_position = 1;
      },
      info(0, 5, 0, 0, 0, 0, 0, 1, 1, 1));
  add("odd size", [](F& f) { f.width = 2049, f.height = 1, f.width_bits_minus1 = 15, f.height_bits_minus1 = 0; },
      info(0, 5, 0, 0, 0, 0, 0, 1, 1, 0, 2049, 1));
  for (const Case& c : cases) ExpectInfo(ParseObu(test::BuildAv1SequenceHeader(c.fields)), c.expected, c.name);

  F timing;
  timing.timing = true;
  ParseObu(test::BuildAv1SequenceHeader(timing), false);
  auto not_sequence = test::BuildAv1SequenceHeader({});
  not_sequence[0] = 0x32;  // frame OBU
  ParseObu(not_sequence, false);
  auto forbidden = test::BuildAv1SequenceHeader({});
  forbidden[0] |= 0x80;
  ParseObu(forbidden, false);
}

TEST(Av1, RecordAndCodecString) {
  test::Av1SequenceFields fields;
  fields.display_delay_present = true;
  fields.points = {{0, 8, 0, 3}};
  fields.chroma_sample_position = 1;
  const auto obu = test::BuildAv1SequenceHeader(fields);
  std::vector<uint8_t> record = {1, 2, 3};  // replaced
  ASSERT_TRUE(WriteAv1CodecConfigurationRecord(record, obu.data(), static_cast<uint32_t>(obu.size())));
  ASSERT_EQ(record.size(), obu.size() + 4);
  // marker+version, profile 0 level 8, tier 0 .. 4:2:0 sample position 1,
  // initial presentation delay present with 3.
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4), (std::vector<uint8_t>{0x81, 0x08, 0x0D, 0x13}));
  Av1SequenceHeaderInfo info;
  ASSERT_TRUE(ParseAv1CodecConfigurationRecord(record.data(), static_cast<uint32_t>(record.size()), info));
  EXPECT_EQ(info.seq_level_idx, 8);
  EXPECT_EQ(info.max_frame_width, 1280u);

  auto no_marker = record;
  no_marker[0] = 0x01;
  EXPECT_FALSE(ParseAv1CodecConfigurationRecord(no_marker.data(), static_cast<uint32_t>(no_marker.size()), info));
  test::Av1SequenceFields timing;
  timing.timing = true;
  const auto timed = test::BuildAv1SequenceHeader(timing);
  EXPECT_FALSE(WriteAv1CodecConfigurationRecord(record, timed.data(), static_cast<uint32_t>(timed.size())));

  Av1SequenceHeaderInfo s;
  EXPECT_EQ(Av1CodecString(s), "av01.0.00M.08");
  s.seq_profile = 2, s.seq_level_idx = 13, s.seq_tier = 1, s.high_bitdepth = 1, s.twelve_bit = 1;
  EXPECT_EQ(Av1CodecString(s), "av01.2.13H.12");
  s.seq_level_idx = 8, s.seq_tier = 0, s.twelve_bit = 0;
  EXPECT_EQ(Av1CodecString(s), "av01.2.08M.10");
}

TEST(Av1, Leb128) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t value;
    uint32_t consumed;
  } cases[] = {
      {{0x05}, 5, 1},
      {{0x80, 0x01}, 128, 2},
      {{0xE5, 0x8E, 0x26, 0x77}, 624485, 3},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, (1ull << 56) - 1, 8},  // at most 8 bytes
  };
  for (const Case& c : cases) {
    BitReader reader(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    uint64_t value = 0;
    ASSERT_TRUE(ReadLeb128(reader, value));
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(reader.GetBytePosition(), c.consumed);
  }
  const std::vector<uint8_t> cut = {0x80, 0x80};
  BitReader reader(cut.data(), 2);
  uint64_t value;
  EXPECT_FALSE(ReadLeb128(reader, value));
}

}  // namespace
