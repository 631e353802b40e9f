// Codec headers of the DVR TS chunks and the makers' small helpers, pinned
// byte for byte.
#include <gtest/gtest.h>

#include "core/base/socket_buffer.h"
#include "support/main_log.h"
#include "vod/dvr_ts_chunks.h"
#include "vod/dvr_ts_fixture.h"

namespace {

using namespace dvrts;

TEST(DvrTsHeaders, AdtsHeaderBytes) {
  struct Row {
    uint8_t object_type, index, channels;
    uint32_t frame_length;
    Bytes expected;
  };
  const Row rows[] = {
      {2, 4, 2, 378, {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC}},
      // Six channels: the high channel bit lands in byte 2; a frame near the
      // 13-bit limit keeps its high length bits in byte 3.
      {2, 3, 6, 8191, {0xFF, 0xF1, 0x4D, 0x83, 0xFF, 0xFF, 0xFC}},
      // Object type 1 (AAC Main) gives profile 0.
      {1, 11, 1, 7, {0xFF, 0xF1, 0x2C, 0x40, 0x00, 0xFF, 0xFC}},
  };
  for (const Row& row : rows) {
    uint8_t header[7];
    WriteDvrAdtsHeader(header, row.object_type, row.index, row.channels, row.frame_length);
    EXPECT_EQ(Hex(header, 7), Hex(row.expected.data(), 7)) << int(row.object_type) << "/" << int(row.index);
  }
}

// Runs MakeAvcTsHeader over an init of these parameter sets into a buffer
// of length bytes begun the way the makers begin it.
struct AvcRun {
  bool ok = false;
  uint32_t position = 0;
  Bytes buffer;
};

AvcRun RunAvc(const Bytes& init, uint32_t length) {
  AvcRun run;
  run.buffer.assign(length, 0);
  std::copy(kAvcTsHeaderStart, kAvcTsHeaderStart + 10, run.buffer.begin());
  run.position = 10;
  Bytes segment(8, 0);
  VideoSegmentRef video = VideoRef(segment, init);
  run.ok = MakeAvcTsHeader(video, run.buffer.data(), length, run.position);
  return run;
}

TEST(DvrTsHeaders, AvcHeaderLayout) {
  const Bytes sps = Nal(0x67, 30, 0x11);
  const Bytes pps = Nal(0x68, 5, 0x22);
  const AvcRun run = RunAvc(AvcInit({sps}, {pps}), kAvcTsHeaderSmall);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.position, 53u);
  Bytes expected(kAvcTsHeaderStart, kAvcTsHeaderStart + 10);
  expected.insert(expected.end(), sps.begin(), sps.end());
  expected.insert(expected.end(), {0, 0, 0, 1});
  expected.insert(expected.end(), pps.begin(), pps.end());
  expected.insert(expected.end(), {0, 0, 0, 1});
  EXPECT_EQ(Bytes(run.buffer.begin(), run.buffer.begin() + 53), expected);
  // The rest of the buffer is untouched.
  EXPECT_EQ(run.buffer[53], 0);

  const AvcRun empty = RunAvc(AvcInit({}, {}), kAvcTsHeaderSmall);
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.position, 10u);
}

TEST(DvrTsHeaders, AvcHeaderLimits) {
  // Parameter sets with their start codes may take the buffer length - 11
  // bytes: the last byte of the buffer is never written.
  struct Row {
    uint32_t buffer;
    uint32_t sps_size;
    uint32_t pps_count;
    uint32_t pps_size;
    bool fits;
  };
  const Row rows[] = {
      {kAvcTsHeaderSmall, 100, 1, 69, true},    // 177 bytes
      {kAvcTsHeaderSmall, 100, 1, 70, false},   // 178
      {kAvcTsHeaderLarge, 245, 19, 200, true},  // 4125: 20 units, 80 bytes of start codes
      {kAvcTsHeaderLarge, 246, 19, 200, false},
      {kAvcTsHeaderLarge, 100, 1, 70, true},  // what fails video-only passes here
  };
  for (const Row& row : rows) {
    test::MainLog log;
    const std::vector<Bytes> pps(row.pps_count, Nal(0x68, row.pps_size));
    const AvcRun run = RunAvc(AvcInit({Nal(0x67, row.sps_size)}, pps), row.buffer);
    EXPECT_EQ(run.ok, row.fits) << row.buffer << " " << row.sps_size;
    const bool logged = log.Text().find("cannot load video_init_segment(avc header too long)") != std::string::npos;
    EXPECT_EQ(logged, !row.fits);
    if (row.fits) {
      EXPECT_EQ(run.position, 10 + row.sps_size + 4 + row.pps_count * (row.pps_size + 4));
    }
  }
}

TEST(DvrTsHeaders, HevcHeaderLeavesOutOtherArrays) {
  const Bytes vps = Nal(0x40, 24, 0x31), sps = Nal(0x42, 40, 0x32), pps = Nal(0x44, 7, 0x33);
  const Bytes sei = Nal(0x4E, 9, 0x34);
  const Bytes init = VideoInit("hvc1", HvcC({{32, {vps}}, {33, {sps}}, {34, {pps}}, {39, {sei}}}));
  Bytes segment(8, 0);
  SocketBuffer header(kHevcTsHeaderMax, kHevcTsHeaderMax);
  ASSERT_TRUE(MakeHevcTsHeader(VideoRef(segment, init), header));
  Bytes expected;
  for (const Bytes* unit : {&vps, &sps, &pps}) {
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), unit->begin(), unit->end());
  }
  expected.insert(expected.end(), {0, 0, 0, 1});
  EXPECT_EQ(Bytes(header.Data(), header.Data() + header.Size()), expected);
}

TEST(DvrTsHeaders, HevcHeaderOverMaximum) {
  // 4 + 10 + 4 + 4069 + 4 + 10 + 4 = 4105 bytes.
  const Bytes init = VideoInit("hvc1", HvcC({{32, {Nal(0x40, 10)}}, {33, {Nal(0x42, 4069)}}, {34, {Nal(0x44, 10)}}}));
  Bytes segment(8, 0);
  test::MainLog log;
  SocketBuffer header(kHevcTsHeaderMax, kHevcTsHeaderMax);
  EXPECT_FALSE(MakeHevcTsHeader(VideoRef(segment, init), header));
  EXPECT_NE(log.Text().find("[VM] cannot allocate memory for mpeg2ts_hevc_header"), std::string::npos);
}

TEST(DvrTsHeaders, InitWithoutVideoTrack) {
  const Bytes init = AacInit();
  Bytes segment(8, 0);
  test::MainLog log;
  uint8_t buffer[kAvcTsHeaderSmall] = {};
  uint32_t position = 10;
  EXPECT_FALSE(MakeAvcTsHeader(VideoRef(segment, init), buffer, sizeof(buffer), position));
  SocketBuffer header(kHevcTsHeaderMax, kHevcTsHeaderMax);
  EXPECT_FALSE(MakeHevcTsHeader(VideoRef(segment, init), header));
  const std::string text = log.Text();
  EXPECT_NE(text.find("cannot load video_init_segment(video trak doesn't exist)"), std::string::npos);
  EXPECT_NE(text.find("cannot load video_hevc_init_segment(video trak doesn't exist)"), std::string::npos);
}

TEST(DvrTsHeaders, AacParameters) {
  struct Row {
    Bytes config;
    bool ok;
    uint8_t object_type, index, channels;
    const char* message;
  };
  const Row rows[] = {
      {{0x12, 0x10}, true, 2, 4, 2, nullptr},
      {{0x2B, 0x92, 0x08, 0x00}, true, 2, 7, 2, nullptr},  // SBR announces its AAC-LC core
      {{0x11, 0x90}, true, 2, 3, 2, nullptr},
      {{0x0A, 0x08}, true, 1, 4, 1, nullptr},
      {{0x17, 0x90}, false, 0, 0, 0, "[AM] wrong samplingFrequencyIndex 15"},
      {{0x12}, false, 0, 0, 0, "[AM] wrong codec_info_size 1"},
  };
  for (const Row& row : rows) {
    test::MainLog log;
    const Bytes init = AacInit(row.config);
    Bytes segment(8, 0);
    const AudioSegmentRef audio = AudioRef(segment, &init);
    uint8_t object_type = 0, index = 0, channels = 0;
    EXPECT_EQ(ReadAacAdtsParameters(audio, object_type, index, channels), row.ok)
        << Hex(row.config.data(), row.config.size());
    if (row.ok) {
      EXPECT_EQ(object_type, row.object_type);
      EXPECT_EQ(index, row.index);
      EXPECT_EQ(channels, row.channels);
    } else {
      EXPECT_NE(log.Text().find(row.message), std::string::npos) << log.Text();
    }
  }
}

TEST(DvrTsHeaders, SegmentRefValidity) {
  const uint8_t byte = 0;
  struct Row {
    bool segment, init;
    uint32_t codec;
    bool valid;
  };
  const Row rows[] = {
      {true, true, kAudioSegmentAac, true},   {true, false, kAudioSegmentAac, false},
      {false, true, kAudioSegmentAac, false}, {true, false, kAudioSegmentMp3, true},
      {true, true, kAudioSegmentMp3, false},  {true, false, kAudioSegmentEac3, true},
  };
  for (const Row& row : rows) {
    AudioSegmentRef audio;
    audio.codec = row.codec;
    if (row.segment) audio.segment_data = &byte, audio.segment_size = 1;
    if (row.init) audio.init_data = &byte, audio.init_size = 1;
    EXPECT_EQ(audio.IsValid(), row.valid) << row.segment << row.init << row.codec;
  }
  VideoSegmentRef video;
  video.segment_data = &byte;
  video.segment_size = 1;
  EXPECT_FALSE(video.IsValid());
  video.init_data = &byte;
  video.init_size = 1;
  EXPECT_TRUE(video.IsValid());
}

TEST(DvrTsHeaders, CompareToVideoWindow) {
  struct Row {
    uint64_t time;
    uint32_t timescale;
    uint64_t first, last;
    uint32_t video_timescale;
    int expected;
  };
  const Row rows[] = {
      // Equal timescales: raw values, both ends inside.
      {99, 90000, 100, 200, 90000, -1},
      {100, 90000, 100, 200, 90000, 0},
      {200, 90000, 100, 200, 90000, 0},
      {201, 90000, 100, 200, 90000, 1},
      // 48 kHz audio against a 90 kHz window: 1 tick converts to 1.
      {1, 48000, 1, 1, 90000, 0},
      {3, 48000, 1, 5, 90000, 0},  // 5 at 90 kHz
      {3, 48000, 1, 4, 90000, 1},
      // Millisecond video: the window converts too.
      {96000, 48000, 2000, 2000, 1000, 0},  // 180000 both
      {95999, 48000, 2000, 2000, 1000, -1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CompareToVideoWindow(row.time, row.timescale, row.first, row.last, row.video_timescale), row.expected)
        << row.time << "@" << row.timescale << " in [" << row.first << "," << row.last << "]@" << row.video_timescale;
  }
}

TEST(DvrTsHeaders, KeyFrameTests) {
  struct Row {
    const char* name;
    Bytes unit;
    bool avc, hevc;
  };
  Bytes past_end = AccessUnit({Nal(0x06, 10)});
  past_end[3] = 40;  // the length runs past the unit
  Bytes then_idr = past_end;
  const Bytes idr = AccessUnit({Nal(0x65, 8)});
  then_idr.insert(then_idr.end(), idr.begin(), idr.end());
  const Row rows[] = {
      {"avc idr", AccessUnit({Nal(0x65, 8)}), true, false},
      {"avc idr after sei", AccessUnit({Nal(0x06, 5), Nal(0x45, 8)}), true, false},
      {"avc idr without nal_ref_idc", AccessUnit({Nal(0x05, 8)}), false, false},
      {"avc non-idr", AccessUnit({Nal(0x41, 8)}), false, false},
      {"length past the unit before the idr", then_idr, false, false},
      {"hevc idr_w_radl", AccessUnit({Nal(19 << 1, 8)}), false, true},
      {"hevc bla", AccessUnit({Nal(16 << 1, 8)}), false, true},
      {"hevc cra", AccessUnit({Nal(21 << 1, 8)}), false, true},
      {"hevc reserved 22", AccessUnit({Nal(22 << 1, 8)}), false, false},
      {"hevc trail after prefix sei", AccessUnit({Nal(39 << 1, 4), Nal(1 << 1, 8)}), false, false},
      {"too short", Bytes{0, 0, 0, 1}, false, false},
      {"empty", Bytes{}, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(IsAvcIdrSample(row.unit.data(), uint32_t(row.unit.size())), row.avc) << row.name;
    EXPECT_EQ(IsHevcIrapSample(row.unit.data(), uint32_t(row.unit.size())), row.hevc) << row.name;
  }
}

}  // namespace
