// Encoders chosen by FFmpeg name in process: frames made in memory go into
// libx264 and libx265 through FFmpegVideoEncoder, and what comes out is
// read back by ffprobe. Also the one choice of encoder by the output's
// settings.
#include "codecs/ffmpeg_video_encoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "codecs/create_video_encoder.h"
#include "codecs/h264_encoder.h"
#include "codecs/video_chain_fixture.h"
#include "formats/annexb.h"
#include "support/main_log.h"

namespace {

using test::KeepingPacketWriter;
using test::MakeFrame;

// Keeps the HEVC parameter sets beside what the base keeps.
class HevcKeepingWriter : public KeepingPacketWriter {
 public:
  void SetParameterSets(const NalUnitList& v, const NalUnitList& s, const NalUnitList& p) override {
    vps = v;
    sps = s;
    pps = p;
    ++parameter_set_calls;
  }
  // The kept stream as an Annex B elementary stream.
  bool WriteAnnexB(const std::string& path) const {
    SocketBuffer out(1 << 16, 1 << 26);
    AppendParameterSetsAsAnnexB(out, vps, sps, pps);
    for (const test::KeptPacket& packet : packets) {
      if (!AppendLengthPrefixedAsAnnexB(out, packet.data.data(), static_cast<uint32_t>(packet.data.size()))) {
        return false;
      }
    }
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.Data()), out.Size());
    return file.good();
  }
  NalUnitList vps, sps, pps;
  int parameter_set_calls = 0;
};

class FFmpegVideoEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(libraries_.loaded()); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string Text() const { return log_.Text(); }

  test::MainLog log_;
  test::CodecLibraries libraries_;
  test::TempDir dir_;
};

TEST_F(FFmpegVideoEncoderTest, X265GivesParameterSetListsAndLengthPrefixedPackets) {
  auto writer = std::make_shared<HevcKeepingWriter>();
  FFmpegVideoEncoder encoder("libx265", writer);
  encoder.SetName("app/hevc");
  encoder.SetParameters({{"preset", "ultrafast"}, {"x265-params", "log-level=none"}});
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(encoder.Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i * 3600, {1, 90000})));
  ASSERT_TRUE(encoder.Flush());
  EXPECT_EQ(writer->parameter_set_calls, 1);
  EXPECT_EQ(writer->vps.size(), 1u);
  EXPECT_EQ(writer->sps.size(), 1u);
  EXPECT_EQ(writer->pps.size(), 1u);
  ASSERT_EQ(writer->packets.size(), 10u);
  for (const test::KeptPacket& packet : writer->packets) {
    EXPECT_TRUE(IsLengthPrefixed(packet.data.data(), static_cast<uint32_t>(packet.data.size())));
    EXPECT_GE(packet.dts, 0);
  }
  EXPECT_EQ(writer->time_base.den, 90000);
  const std::string path = Path("out.hevc");
  ASSERT_TRUE(writer->WriteAnnexB(path));
  const std::string probe =
      test::Probe({"-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                   "default=noprint_wrappers=1", path});
  EXPECT_EQ(test::ProbeValues(probe, "codec_name"), std::vector<std::string>{"hevc"}) << probe;
  EXPECT_EQ(test::ProbeValues(probe, "width"), std::vector<std::string>{"320"});
  EXPECT_EQ(test::ProbeValues(probe, "height"), std::vector<std::string>{"240"});
  EXPECT_EQ(test::ProbeValues(probe, "nb_read_frames"), std::vector<std::string>{"10"});
}

TEST_F(FFmpegVideoEncoderTest, X264ByNameMakesIdrFramesWhereAskedAtTheGivenRate) {
  auto writer = std::make_shared<KeepingPacketWriter>();
  FFmpegVideoEncoder encoder("libx264", writer);
  encoder.SetName("app/h264");
  encoder.SetParameters(
      {{"preset", "ultrafast"}, {"g", "250"}, {"sc_threshold", "0"}, {"fps_n", "30000"}, {"fps_d", "1001"}});
  const std::set<int> forced = {0, 7, 13};
  for (int i = 0; i < 20; ++i) {
    const AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i * 3003, {1, 90000});
    ASSERT_TRUE(forced.count(i) ? encoder.WriteKeyFrame(frame, AV_NOPTS_VALUE) : encoder.Write(frame));
  }
  ASSERT_TRUE(encoder.Flush());
  EXPECT_EQ(encoder.GetContext()->framerate.num, 30000);
  EXPECT_EQ(encoder.GetContext()->framerate.den, 1001);
  EXPECT_EQ(encoder.GetParameters().count("fps_n"), 0u);
  EXPECT_EQ(encoder.GetParameters().at("forced-idr"), "true");
  EXPECT_EQ(Text().find("invalid param name"), std::string::npos) << Text();
  EXPECT_EQ(Text().find("fps_"), std::string::npos) << Text();
  ASSERT_EQ(writer->config_calls, 1);
  ASSERT_GE(writer->config.size(), 7u);
  EXPECT_EQ(writer->config[0], 1);  // an avcC record, not Annex B
  ASSERT_EQ(writer->packets.size(), 20u);
  // Key frames are IDR pictures exactly where they were asked for (and at
  // no other place, with a GOP longer than the clip).
  std::vector<int64_t> idr_pts;
  for (const test::KeptPacket& packet : writer->packets) {
    bool idr = false;
    ASSERT_TRUE(
        test::ForEachUnit(packet.data, [&](const uint8_t* unit, uint32_t) { idr = idr || (unit[0] & 0x1F) == 5; }));
    if (idr) idr_pts.push_back(packet.pts);
    EXPECT_EQ(idr, packet.key);
  }
  EXPECT_EQ(idr_pts, (std::vector<int64_t>{0, 7 * 3003, 13 * 3003}));
  const std::string path = Path("out.mkv");
  ASSERT_TRUE(writer->WriteMatroska(path, 320, 240, {30000, 1001}));
  const std::string probe = test::Probe({"-count_frames", "-show_entries", "stream=codec_name,nb_read_frames", "-of",
                                         "default=noprint_wrappers=1", path});
  EXPECT_EQ(test::ProbeValues(probe, "codec_name"), std::vector<std::string>{"h264"}) << probe;
  EXPECT_EQ(test::ProbeValues(probe, "nb_read_frames"), std::vector<std::string>{"20"}) << probe;
}

struct TimingCase {
  std::string name;
  AVRational frame_time_base;
  AVRational frame_duration;
  int64_t pts_step;
  AVRational time_base;  // the encoder's
  AVRational framerate;
};

TEST_F(FFmpegVideoEncoderTest, TimeBasesAndFrameRates) {
  const std::vector<TimingCase> cases = {
      {"200 fps becomes 25", {1, 90000}, {1, 200}, 450, {1, 90000}, {25, 1}},
      {"unknown duration becomes 25", {1, 90000}, {0, 0}, 3600, {1, 90000}, {25, 1}},
      {"milliseconds stay", {1, 1000}, {1, 25}, 40, {1, 1000}, {25, 1}},
      {"audio-like time base goes to 90 kHz", {1, 48000}, {1, 25}, 1920, {1, 90000}, {25, 1}},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = std::make_shared<KeepingPacketWriter>();
    FFmpegVideoEncoder encoder("libx264", writer);
    encoder.SetParameters({{"preset", "ultrafast"}, {"bf", "0"}});
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(
          encoder.Write(MakeFrame(160, 120, AV_PIX_FMT_YUV420P, i * c.pts_step, c.frame_time_base, c.frame_duration)));
    }
    ASSERT_TRUE(encoder.Flush());
    EXPECT_EQ(writer->time_base.num, c.time_base.num);
    EXPECT_EQ(writer->time_base.den, c.time_base.den);
    EXPECT_EQ(encoder.GetContext()->framerate.num, c.framerate.num);
    EXPECT_EQ(encoder.GetContext()->framerate.den, c.framerate.den);
    ASSERT_EQ(writer->packets.size(), 5u);
    // The pts come out rescaled into the encoder's time base.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(writer->packets[i].pts, av_rescale_q(i * c.pts_step, c.frame_time_base, c.time_base));
    }
  }
}

// A frame without pts keeps none through a rescale, instead of becoming a
// timestamp far in the past (half of AV_NOPTS_VALUE from 1/180000).
TEST_F(FFmpegVideoEncoderTest, UnsetPtsIsNotRescaled) {
  auto writer = std::make_shared<KeepingPacketWriter>();
  FFmpegVideoEncoder encoder("libx264", writer);
  encoder.SetParameters({{"preset", "ultrafast"}, {"bf", "0"}});
  ASSERT_TRUE(encoder.Write(MakeFrame(160, 120, AV_PIX_FMT_YUV420P, 7200, {1, 180000})));
  ASSERT_TRUE(encoder.Write(MakeFrame(160, 120, AV_PIX_FMT_YUV420P, AV_NOPTS_VALUE, {1, 180000})));
  ASSERT_TRUE(encoder.Flush());
  EXPECT_EQ(writer->time_base.den, 90000);
  ASSERT_EQ(writer->packets.size(), 2u);
  EXPECT_EQ(writer->packets[0].pts, 3600);
  EXPECT_EQ(writer->packets[1].pts, AV_NOPTS_VALUE);
}

TEST_F(FFmpegVideoEncoderTest, PacketTimestampsAreMendedBeforeWriting) {
  auto writer = std::make_shared<KeepingPacketWriter>();
  FFmpegVideoEncoder encoder("libx264", writer);
  encoder.SetParameters({{"preset", "ultrafast"}});
  ASSERT_TRUE(encoder.Write(MakeFrame(160, 120, AV_PIX_FMT_YUV420P, 0, {1, 90000})));
  ASSERT_TRUE(encoder.Flush());
  ASSERT_FALSE(writer->packets.empty());
  const std::vector<uint8_t> unit = {0, 0, 0, 2, 0x09, 0xF0};
  struct Case {
    int64_t pts, dts, written_dts;
  };
  for (const Case& c : {Case{10, AV_NOPTS_VALUE, 0}, Case{10, 20, 10}, Case{30, 20, 20}, Case{AV_NOPTS_VALUE, -5, 0}}) {
    auto packet = std::make_shared<AVPacketWrapper>();
    InitPacket(packet->Get(), static_cast<int>(unit.size()));
    std::memcpy(packet->Get()->data, unit.data(), unit.size());
    packet->Get()->pts = c.pts;
    packet->Get()->dts = c.dts;
    ASSERT_TRUE(encoder.WriteEncodedPacket(packet));
    EXPECT_EQ(writer->packets.back().dts, c.written_dts) << c.pts << " " << c.dts;
    EXPECT_EQ(writer->packets.back().data, unit);
  }
  // Annex B output is turned into length-prefixed units.
  const std::vector<uint8_t> annexb = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05};
  auto packet = std::make_shared<AVPacketWrapper>();
  InitPacket(packet->Get(), static_cast<int>(annexb.size()));
  std::memcpy(packet->Get()->data, annexb.data(), annexb.size());
  packet->Get()->pts = packet->Get()->dts = 40;
  ASSERT_TRUE(encoder.WriteEncodedPacket(packet));
  EXPECT_EQ(writer->packets.back().data, (std::vector<uint8_t>{0, 0, 0, 2, 0x09, 0xF0, 0, 0, 0, 2, 0x06, 0x05}));
}

TEST(IsLengthPrefixed, Forms) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 1, 0xAA}, true},
      {{0, 0, 0, 1, 0, 0, 0}, false},  // an Annex B start code
      {{}, true},
      {{0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68}, true},
      {{0, 0, 0, 0, 0x67}, false},
      {{0, 0, 0, 5, 0x67}, false},
      {{0, 0, 0, 1, 0x67, 0}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsLengthPrefixed(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.expected);
}

struct RefusalCase {
  std::string name;
  AVFrameWrapperPtr (*second)();
  std::string message;
};

TEST_F(FFmpegVideoEncoderTest, FramesThatDoNotFitTheOpenedEncoderAreRefused) {
  const auto base = [] { return MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 0, {1, 90000}); };
  const std::vector<RefusalCase> cases = {
      {"size",
       [] {
         return MakeFrame(160, 120, AV_PIX_FMT_YUV420P, 3600, {1, 90000});
       },
       "failed to change frame size from 320x240 to 160x120 on the fly for [x]"},
      {"format",
       [] {
         return MakeFrame(320, 240, AV_PIX_FMT_YUV422P, 3600, {1, 90000});
       },
       "failed to change frame format from 0 to 4 on the fly for [x]"},
      {"sar",
       [] {
         AVFrameWrapperPtr f = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 3600, {1, 90000});
         f->frame->sample_aspect_ratio = {4, 3};
         return f;
       },
       "failed to change sar from 1/1 to 4/3 on the fly for [x]"},
      {"colour",
       [] {
         AVFrameWrapperPtr f = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 3600, {1, 90000});
         f->frame->colorspace = AVCOL_SPC_BT709;
         f->frame->sample_aspect_ratio = {1, 1};  // only the colours differ
         return f;
       },
       "failed to change color params from 2/2/2 to 2/2/1 on the fly for [x]"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = std::make_shared<KeepingPacketWriter>();
    FFmpegVideoEncoder encoder("libx264", writer);
    encoder.SetName("x");
    encoder.SetParameters({{"preset", "ultrafast"}, {"keep-sar", "true"}});
    AVFrameWrapperPtr first = base();
    first->frame->sample_aspect_ratio = {1, 1};
    ASSERT_TRUE(encoder.Write(first));
    const AVFrameWrapperPtr second = c.second();
    if (c.name != "colour") {
      EXPECT_FALSE(encoder.AcceptsFrame(second));
    }
    EXPECT_FALSE(encoder.Write(second));
    EXPECT_NE(Text().find(c.message), std::string::npos) << Text();
  }
}

TEST_F(FFmpegVideoEncoderTest, EncodersThatCannotOpenHereFail) {
  auto writer = std::make_shared<KeepingPacketWriter>();
  FFmpegVideoEncoder qsv("h264_qsv", writer);
  qsv.SetName("q");
  qsv.SetParameters({});
  EXPECT_FALSE(qsv.Write(MakeFrame(160, 120, AV_PIX_FMT_YUV420P, 0, {1, 90000})));
  EXPECT_FALSE(qsv.Write(MakeFrame(160, 120, AV_PIX_FMT_YUV420P, 3600, {1, 90000})));
  EXPECT_FALSE(qsv.IsOpen());

  FFmpegVideoEncoder nvenc("h264_nvenc", writer);
  nvenc.SetName("n");
  nvenc.SetParameters({});
  EXPECT_FALSE(nvenc.Write(MakeFrame(160, 120, AV_PIX_FMT_YUV420P, 0, {1, 90000})));
  EXPECT_NE(Text().find("failed to create shared hw device ctx for gpu="), std::string::npos) << Text();

  FFmpegVideoEncoder missing("no_such_encoder", writer);
  missing.SetName("m");
  missing.SetParameters({});
  EXPECT_FALSE(missing.Write(MakeFrame(160, 120, AV_PIX_FMT_YUV420P, 0, {1, 90000})));
  EXPECT_NE(Text().find("failed to find no_such_encoder video encoder for [m]"), std::string::npos) << Text();
  EXPECT_EQ(writer->time_base_calls, 0);
  EXPECT_TRUE(writer->packets.empty());
}

struct ChoiceCase {
  std::string encoder;
  std::string codec;
  std::string kind;  // "ffmpeg", "x264" or "" for none
  std::string message;
};

TEST_F(FFmpegVideoEncoderTest, EncoderChoiceBySettings) {
  const std::vector<ChoiceCase> cases = {
      {"FFmpeg", "libx265", "ffmpeg", ""},
      {"", "h264", "x264", ""},
      {"x264", "whatever", "x264", ""},
      {"quicksync", "h264", "", "quick sync is not available"},
      {"quicksync", "H264", "", "quick sync is not available"},  // availability comes first
      {"nvenc", "h265", "", "nvenc is not available"},
      {"nvenc", "vp9", "", "nvenc is not available"},
      {"libsvthevc", "h265", "", "libsvthevc is unavailable"},
      {"vaapi", "h264", "", "unsupported encoder: vaapi"},
      {"libvpx", "vp8", "", "unsupported encoder: libvpx"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.encoder + "/" + c.codec);
    bool nvenc_init = false;
    const auto encoder = CreateVideoEncoder(c.encoder, c.codec, std::make_shared<KeepingPacketWriter>(), "app/out",
                                            [&] { nvenc_init = true; });
    EXPECT_FALSE(nvenc_init);  // NVENC is not available here
    if (c.kind == "ffmpeg") {
      EXPECT_NE(dynamic_cast<FFmpegVideoEncoder*>(encoder.get()), nullptr);
    } else if (c.kind == "x264") {
      EXPECT_NE(dynamic_cast<H264Encoder*>(encoder.get()), nullptr);
    } else {
      EXPECT_EQ(encoder, nullptr);
      EXPECT_NE(Text().find(c.message), std::string::npos) << Text();
    }
  }
}

}  // namespace
