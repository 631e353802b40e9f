// The x264 encoder in process: decoded frames of a real file go through the
// libavcodec decoder into x264, and what comes out is muxed into Matroska
// and read back by ffprobe.
#include "codecs/h264_encoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codecs/ffmpeg_video_decoder.h"
#include "codecs/file_input_reader.h"
#include "codecs/video_chain_fixture.h"
#include "formats/avc_config.h"
#include "support/main_log.h"

namespace {

using test::KeepingPacketWriter;
using test::MakeFrame;

struct Encoder {
  explicit Encoder(const ParameterMap& parameters) : writer(std::make_shared<KeepingPacketWriter>()),
                                                     encoder(std::make_shared<H264Encoder>(writer)) {
    encoder->SetName("app/out");
    encoder->SetParameters(parameters);
  }
  std::shared_ptr<KeepingPacketWriter> writer;
  std::shared_ptr<H264Encoder> encoder;
};

bool HasUnitOfType(const std::vector<uint8_t>& packet, int type) {
  bool found = false;
  test::ForEachUnit(packet, [&](const uint8_t* unit, uint32_t) { found = found || (unit[0] & 0x1F) == type; });
  return found;
}

class H264EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(libraries_.loaded()); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  test::MainLog log_;
  test::CodecLibraries libraries_;
  test::TempDir dir_;
};

TEST_F(H264EncoderTest, FileThroughDecoderAndEncoderPlaysWithTheAskedRateKeyFramesAndThreads) {
  const std::string source = Path("bframes.mp4");
  ASSERT_TRUE(test::MakeVideoFixture({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-t", "2", "-c:v", "libx264", "-bf",
                                 "2", "-pix_fmt", "yuv420p", source}));
  FileInputReader reader(source, AVMEDIA_TYPE_VIDEO, 0, -1);
  AVCodecID codec_id = AV_CODEC_ID_NONE;
  ASSERT_TRUE(reader.GetCodecId(codec_id));
  ASSERT_EQ(codec_id, AV_CODEC_ID_H264);
  std::vector<uint8_t> extradata;
  AVRational time_base{};
  ASSERT_TRUE(reader.GetExtradata(extradata));
  ASSERT_TRUE(reader.GetTimeBase(time_base));

  Encoder out({{"preset", "veryfast"}, {"keyint", "25"}, {"fps_n", "30000"}, {"fps_d", "1001"}});
  auto counter = std::make_shared<test::CountingFrameWriter>(out.encoder);
  FFmpegVideoDecoder decoder(codec_id, -1);
  decoder.SetName("app/in");
  decoder.SetTimeBase(time_base);
  decoder.SetDecoderConfig(extradata.data(), static_cast<uint32_t>(extradata.size()));
  decoder.SetOutputs({counter});
  for (int i = 0; i < 50; ++i) {
    AVPacketWrapperPtr packet;
    ASSERT_TRUE(reader.ReadPacket(packet));
    ASSERT_TRUE(decoder.WritePacket(packet));
  }
  ASSERT_TRUE(decoder.Flush());
  ASSERT_TRUE(out.encoder->Flush());
  ASSERT_EQ(counter->frames.size(), 50u);
  EXPECT_EQ(out.writer->packets.size(), counter->frames.size());
  EXPECT_EQ(out.writer->time_base_calls, 1);
  EXPECT_EQ(out.writer->config_calls, 1);
  ASSERT_GT(out.writer->config.size(), 6u);
  EXPECT_EQ(out.writer->config[4], 0xFF);  // 4-byte lengths
  for (const test::KeptPacket& packet : out.writer->packets) {
    EXPECT_TRUE(test::ForEachUnit(packet.data, [](const uint8_t*, uint32_t) {}));
    EXPECT_LE(packet.dts, packet.pts);
  }

  const std::string output = Path("out.mkv");
  ASSERT_TRUE(out.writer->WriteMatroska(output, 320, 240, AVRational{30000, 1001}));
  const std::string streams = test::Probe({"-show_streams", "-of", "default=nw=1", output});
  EXPECT_NE(streams.find("codec_name=h264"), std::string::npos) << streams;
  EXPECT_NE(streams.find("width=320"), std::string::npos);
  EXPECT_NE(streams.find("height=240"), std::string::npos);
  EXPECT_NE(streams.find("r_frame_rate=30000/1001"), std::string::npos) << streams;
  EXPECT_NE(streams.find("is_avc=true"), std::string::npos);
  EXPECT_NE(streams.find("nal_length_size=4"), std::string::npos);

  const std::vector<std::string> keys = test::ProbeValues(
      test::Probe({"-show_entries", "frame=key_frame", "-of", "default=nw=1", output}), "key_frame");
  ASSERT_EQ(keys.size(), 50u);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], i % 25 == 0 ? "1" : "0") << "frame " << i;

  x264_param_t param{};
  param.i_height = 240;
  const int32_t threads = ComputeX264Threads(param, 16);
  const std::string bytes = test::ReadFile(output);
  EXPECT_NE(bytes.find(" keyint=25 "), std::string::npos);
  EXPECT_NE(bytes.find(" threads=" + std::to_string(threads) + " "), std::string::npos) << threads;
}

TEST_F(H264EncoderTest, ParametersReachTheLibraryInKeyOrderWithoutTheEncodersOwnKeys) {
  Encoder out({{"preset", "veryfast"}, {"tune", "zerolatency"}, {"bitrate", "2000"}, {"keyint", "50"},
               {"fps_n", "50"}, {"fps_d", "1"}, {"keep-sar", "false"}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i, {1, 25})));
  ASSERT_TRUE(out.encoder->Flush());
  EXPECT_EQ(out.encoder->GetAppliedParameters(),
            (std::vector<std::string>{"preset=veryfast", "tune=zerolatency", "bitrate=2000", "keyint=50"}));
  std::string stream;
  for (const auto& packet : out.writer->packets) stream.append(packet.data.begin(), packet.data.end());
  EXPECT_NE(stream.find(" keyint=50 "), std::string::npos);
  EXPECT_NE(stream.find(" bitrate=2000 "), std::string::npos);
  EXPECT_NE(stream.find(" bframes=0 "), std::string::npos);  // zerolatency took effect
  EXPECT_EQ(out.encoder->GetWidth(), 320);
  EXPECT_EQ(out.encoder->GetHeight(), 240);
}

TEST_F(H264EncoderTest, FrameRateComesFromFpsKeysOrTheFrameDuration) {
  struct Case {
    AVRational duration;
    ParameterMap parameters;
    uint32_t fps_num;
    uint32_t fps_den;
  };
  const std::vector<Case> cases = {
      {{0, 0}, {}, 25, 1},
      {{1, 50}, {}, 50, 1},
      {{1001, 60000}, {}, 60000, 1001},
      {{1, 150}, {}, 25, 1},
      {{1, 50}, {{"fps_n", "30000"}, {"fps_d", "1001"}}, 30000, 1001},
      {{1, 50}, {{"fps_n", "30000"}}, 50, 1},
      {{1, 50}, {{"fps_n", "30000"}, {"fps_d", "0"}}, 50, 1},
  };
  const int32_t colour[3] = {2, 2, 2};
  for (const Case& c : cases) {
    Encoder out(c.parameters);
    x264_param_t param{};
    ASSERT_TRUE(out.encoder->FillParams(param, 320, 240, c.duration, AV_PIX_FMT_YUV420P, colour));
    EXPECT_EQ(param.i_fps_num, c.fps_num) << c.duration.num << "/" << c.duration.den;
    EXPECT_EQ(param.i_fps_den, c.fps_den) << c.duration.num << "/" << c.duration.den;
    EXPECT_TRUE(out.encoder->GetAppliedParameters().empty());  // the fps keys never reach x264
    EXPECT_EQ(param.i_timebase_den, 90000u);
    EXPECT_EQ(param.b_annexb, 0);
  }
}

TEST_F(H264EncoderTest, RefusedOpeningsAreLoggedAndTheNextFrameTriesAgain) {
  {
    Encoder out(ParameterMap{{"preset", "veryfast"}});
    EXPECT_FALSE(out.encoder->Write(MakeFrame(1279, 720, AV_PIX_FMT_YUV420P, 0, {1, 25})));
    EXPECT_FALSE(out.encoder->IsOpen());
    EXPECT_TRUE(out.encoder->Write(MakeFrame(1280, 720, AV_PIX_FMT_YUV420P, 1, {1, 25})));
    EXPECT_TRUE(out.encoder->IsOpen());
  }
  struct Case {
    ParameterMap parameters;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"foo", "1"}}, "bad param name: foo"},
      {{{"keyint", "abc"}}, "bad param value: keyint=abc"},
      {{{"profile", "nonsense"}}, "failed to set profile=nonsense"},
      {{{"preset", "nonsense"}}, "failed to get default preset"},
  };
  for (const Case& c : cases) {
    Encoder out(c.parameters);
    EXPECT_FALSE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 0, {1, 25})));
    EXPECT_FALSE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 1, {1, 25})));
    EXPECT_TRUE(out.writer->packets.empty());
    EXPECT_EQ(test::CountOccurrences(log_.Text(), c.line), 2u) << c.line;
  }
  EXPECT_NE(log_.Text().find("failed to encode non mod2 resolution=1279x720"), std::string::npos);
}

TEST(X264Threads, CountFollowsProcessorsRowsSlicesAndTheLimit) {
  struct Case {
    int height;
    int sliced;
    int32_t cpus;
    int32_t limit;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {1080, 0, 8, 16, 12}, {1080, 0, 32, 16, 16}, {1080, 1, 8, 16, 8}, {240, 0, 2, 16, 3},
      {240, 0, 8, 16, 7},   {1080, 0, 8, 4, 4},    {16, 0, 8, 16, 1},   {1080, 0, 1, 16, 1},
  };
  for (const Case& c : cases) {
    x264_param_t param{};
    param.i_height = c.height;
    param.b_sliced_threads = c.sliced;
    EXPECT_EQ(ComputeX264Threads(param, c.limit, c.cpus), c.expected) << c.height << " " << c.cpus;
  }
}

TEST_F(H264EncoderTest, OtherPixelFormatsAreConvertedAfterOneLogLine) {
  Encoder out(ParameterMap{{"preset", "veryfast"}});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUVJ420P, i, {1, 25})));
  }
  ASSERT_TRUE(out.encoder->Flush());
  EXPECT_EQ(out.writer->packets.size(), 4u);
  EXPECT_EQ(test::CountOccurrences(log_.Text(), "unsupported frame format=12, format converter will be used for "
                                               "[app/out]"),
            1u);
  EXPECT_TRUE(out.encoder->HasConverter());
  // The opened format is the input's, so the same frames keep coming in.
  EXPECT_TRUE(out.encoder->AcceptsFrame(MakeFrame(320, 240, AV_PIX_FMT_YUVJ420P, 5, {1, 25})));
  EXPECT_FALSE(out.encoder->AcceptsFrame(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 5, {1, 25})));
}

TEST_F(H264EncoderTest, TimeBaseOfTheFirstFrameIsAdoptedOnlyForMillisecondsAnd90kHz) {
  struct Case {
    AVRational base;
    int64_t pts;
    AVRational expected_base;
    int64_t expected_pts;
  };
  const std::vector<Case> cases = {
      {{1, 48000}, 48000, {1, 90000}, 90000},
      {{1, 1000}, 1000, {1, 1000}, 1000},
      {{1, 90000}, 4500, {1, 90000}, 4500},
  };
  for (const Case& c : cases) {
    Encoder out({{"preset", "veryfast"}, {"tune", "zerolatency"}});
    ASSERT_TRUE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, c.pts, c.base)));
    ASSERT_TRUE(out.encoder->Flush());
    EXPECT_EQ(av_cmp_q(out.writer->time_base, c.expected_base), 0) << c.base.den;
    ASSERT_EQ(out.writer->packets.size(), 1u);
    EXPECT_EQ(out.writer->packets[0].pts, c.expected_pts);
  }
}

TEST_F(H264EncoderTest, ChangesAfterOpeningAreRefusedAndReportedToTheOwner) {
  Encoder out(ParameterMap{{"preset", "veryfast"}});
  ASSERT_TRUE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 0, {1, 25})));

  AVFrameWrapperPtr taller = MakeFrame(320, 256, AV_PIX_FMT_YUV420P, 1, {1, 25});
  EXPECT_FALSE(out.encoder->AcceptsFrame(taller));
  EXPECT_FALSE(out.encoder->Write(taller));
  EXPECT_NE(log_.Text().find("failed to change frame properties from 320x240/0 to 320x256/0 on the fly for "
                             "[app/out]"),
            std::string::npos);

  AVFrameWrapperPtr coloured = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 2, {1, 25});
  coloured->frame->color_primaries = AVCOL_PRI_BT709;
  EXPECT_TRUE(out.encoder->AcceptsFrame(coloured));
  EXPECT_FALSE(out.encoder->Write(coloured));
  EXPECT_NE(log_.Text().find("failed to change color params from 2/2/2 to 1/2/2 on the fly for [app/out]"),
            std::string::npos);

  EXPECT_TRUE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 3, {1, 25})));
}

TEST_F(H264EncoderTest, KeepSarCarriesTheSourceAspectRatioAndRefusesAnotherOne) {
  Encoder out({{"preset", "veryfast"}, {"keep-sar", "true"}});
  EXPECT_TRUE(out.encoder->GetKeepSar());
  for (int i = 0; i < 5; ++i) {
    AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i, {1, 25});
    frame->frame->sample_aspect_ratio = AVRational{16, 11};
    ASSERT_TRUE(out.encoder->Write(frame));
  }
  AVFrameWrapperPtr square = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 5, {1, 25});
  square->frame->sample_aspect_ratio = AVRational{1, 1};
  EXPECT_FALSE(out.encoder->AcceptsFrame(square));
  EXPECT_FALSE(out.encoder->Write(square));
  EXPECT_NE(log_.Text().find("failed to change sample_aspect_ratio from 16/11 to 1/1 on the fly"), std::string::npos);
  ASSERT_TRUE(out.encoder->Flush());
  const std::string output = Path("sar.mkv");
  ASSERT_TRUE(out.writer->WriteMatroska(output, 320, 240, AVRational{25, 1}));
  EXPECT_NE(test::Probe({"-show_streams", "-of", "default=nw=1", output}).find("sample_aspect_ratio=16:11"),
            std::string::npos);

  // Without keep-sar the stream stays square whatever the frames say.
  Encoder plain(ParameterMap{{"preset", "veryfast"}});
  AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 0, {1, 25});
  frame->frame->sample_aspect_ratio = AVRational{16, 11};
  ASSERT_TRUE(plain.encoder->Write(frame));
  ASSERT_TRUE(plain.encoder->Flush());
  ASSERT_TRUE(plain.writer->WriteMatroska(Path("plain.mkv"), 320, 240, AVRational{25, 1}));
  EXPECT_EQ(test::Probe({"-show_streams", "-of", "default=nw=1", Path("plain.mkv")}).find("sample_aspect_ratio=16:11"),
            std::string::npos);
}

TEST_F(H264EncoderTest, WriteKeyFrameMakesAnIdrPicture) {
  Encoder out({{"preset", "veryfast"}, {"keyint", "250"}, {"scenecut", "0"}});
  for (int i = 0; i < 12; ++i) {
    AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i, {1, 25});
    ASSERT_TRUE(i == 7 ? out.encoder->WriteKeyFrame(frame, AV_NOPTS_VALUE) : out.encoder->Write(frame));
  }
  ASSERT_TRUE(out.encoder->Flush());
  ASSERT_EQ(out.writer->packets.size(), 12u);
  for (const test::KeptPacket& packet : out.writer->packets) {
    const int64_t index = packet.pts / 3600;
    const bool idr = HasUnitOfType(packet.data, 5);
    EXPECT_EQ(idr, index == 0 || index == 7) << "frame " << index;
    EXPECT_EQ(packet.key, idr) << "frame " << index;
  }
  // A pts given with the key frame replaces the frame's own.
  Encoder moved({{"preset", "veryfast"}, {"tune", "zerolatency"}});
  ASSERT_TRUE(moved.encoder->WriteKeyFrame(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 0, {1, 25}), 10));
  ASSERT_EQ(moved.writer->packets.size(), 1u);
  EXPECT_EQ(moved.writer->packets[0].pts, 36000);
}

TEST_F(H264EncoderTest, CaptionsGoIntoChunksOf93BytesAndPlayersFindThem) {
  Encoder out({{"preset", "veryfast"}, {"tune", "zerolatency"}});
  out.encoder->EnableCea708();
  for (int i = 0; i < 5; ++i) {
    AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i, {1, 25});
    AVFrameSideData* side = AvUtilApi().av_frame_new_side_data(frame->frame, AV_FRAME_DATA_A53_CC, 200);
    ASSERT_NE(side, nullptr);
    for (int b = 0; b < 200; ++b) side->data[b] = b % 3 == 0 ? 0xFC : 0x80;
    ASSERT_TRUE(out.encoder->Write(frame));
  }
  ASSERT_TRUE(out.encoder->Flush());
  ASSERT_EQ(out.writer->packets.size(), 5u);
  for (const test::KeptPacket& packet : out.writer->packets) {
    std::vector<int> sizes;
    test::ForEachUnit(packet.data, [&](const uint8_t* unit, uint32_t size) {
      if ((unit[0] & 0x1F) != 6) return;
      for (const auto& [type, length] : test::SeiPayloads(unit, size)) {
        if (type == 4) sizes.push_back(length);
      }
    });
    EXPECT_EQ(sizes, (std::vector<int>{104, 104, 25}));
  }
  ASSERT_TRUE(out.writer->WriteMatroska(Path("cc.mkv"), 320, 240, AVRational{25, 1}));
  const std::string frames = test::Probe({"-show_frames", "-of", "default=nw=1", Path("cc.mkv")});
  EXPECT_EQ(test::CountOccurrences(frames, "side_data_type=ATSC A53"), 5u);

  // Chunk sizes by caption bytes: a multiple of 93 still ends in an empty
  // chunk (cc_count 0).
  const std::vector<std::pair<int, std::vector<int>>> chunks = {
      {93, {104, 11}}, {10, {21}}, {186, {104, 104, 11}}, {94, {104, 12}}};
  for (const auto& [bytes, expected] : chunks) {
    Encoder one({{"preset", "veryfast"}, {"tune", "zerolatency"}});
    one.encoder->EnableCea708();
    AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 0, {1, 25});
    ASSERT_NE(AvUtilApi().av_frame_new_side_data(frame->frame, AV_FRAME_DATA_A53_CC, bytes), nullptr);
    ASSERT_TRUE(one.encoder->Write(frame));
    ASSERT_EQ(one.writer->packets.size(), 1u);
    std::vector<int> sizes;
    test::ForEachUnit(one.writer->packets[0].data, [&](const uint8_t* unit, uint32_t size) {
      if ((unit[0] & 0x1F) != 6) return;
      for (const auto& [type, length] : test::SeiPayloads(unit, size)) {
        if (type == 4) sizes.push_back(length);
      }
    });
    EXPECT_EQ(sizes, expected) << bytes;
  }

  // Captions stay out unless switched on.
  Encoder off({{"preset", "veryfast"}, {"tune", "zerolatency"}});
  AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 0, {1, 25});
  AvUtilApi().av_frame_new_side_data(frame->frame, AV_FRAME_DATA_A53_CC, 30);
  ASSERT_TRUE(off.encoder->Write(frame));
  ASSERT_EQ(off.writer->packets.size(), 1u);
  test::ForEachUnit(off.writer->packets[0].data, [&](const uint8_t* unit, uint32_t size) {
    if ((unit[0] & 0x1F) != 6) return;
    for (const auto& payload : test::SeiPayloads(unit, size)) EXPECT_NE(payload.first, 4);
  });
}

// 13:45:07.520 UTC on some day, in 100-nanosecond units.
constexpr int64_t kTimecodeInstant = (20000LL * 86400 + 13 * 3600 + 45 * 60 + 7) * 10000000LL + 5200000LL;

TEST_F(H264EncoderTest, TimecodesReachPlayersWithOnePicTimingPerPicture) {
  const std::vector<ParameterMap> cases = {
      {{"preset", "veryfast"}},
      {{"preset", "veryfast"}, {"nal-hrd", "vbr"}, {"bitrate", "400"}, {"vbv-maxrate", "500"}, {"vbv-bufsize", "1000"}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    Encoder out(cases[c]);
    out.encoder->EnableSeiTimecodes();
    const int count = 12;
    for (int i = 0; i < count; ++i) {
      AVFrameWrapperPtr frame = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i, {1, 25});
      frame->forward_items.push_back(std::make_shared<SeiTimecodeItem>(kTimecodeInstant));
      ASSERT_TRUE(out.encoder->Write(frame));
    }
    ASSERT_TRUE(out.encoder->Flush());
    ASSERT_EQ(out.writer->packets.size(), static_cast<size_t>(count));
    for (const test::KeptPacket& packet : out.writer->packets) {
      int pic_timings = 0;
      EXPECT_TRUE(test::ForEachUnit(packet.data, [&](const uint8_t* unit, uint32_t size) {
        if ((unit[0] & 0x1F) != 6) return;
        for (const auto& payload : test::SeiPayloads(unit, size)) pic_timings += payload.first == 1;
      }));
      EXPECT_EQ(pic_timings, 1) << "case " << c;
    }
    const std::string file = Path("tc" + std::to_string(c) + ".mkv");
    ASSERT_TRUE(out.writer->WriteMatroska(file, 320, 240, AVRational{25, 1}));
    const std::string frames = test::Probe({"-show_frames", "-of", "default=nw=1", file});
    EXPECT_EQ(test::CountOccurrences(frames, "side_data_type=SMPTE 12-1 timecode"), static_cast<size_t>(count))
        << "case " << c;
    EXPECT_EQ(test::CountOccurrences(frames, "value=13:45:07:13"), static_cast<size_t>(count)) << "case " << c;
    // The second stream signals HRD: its pic_timing carries x264's delays
    // in front of the timecode, which the player read above.
    uint32_t width = 0, height = 0;
    AvcSpsInfo info;
    ASSERT_TRUE(ParseAvcDecoderConfig(out.writer->config.data(), static_cast<uint32_t>(out.writer->config.size()),
                                      width, height, &info));
    EXPECT_TRUE(info.pic_struct_present_flag);
    EXPECT_EQ(info.cpb_removal_delay_length != 0, c == 1);
  }
}

TEST_F(H264EncoderTest, FrameWithoutPtsIsDroppedAndTheStreamGoesOn) {
  Encoder out({{"preset", "veryfast"}, {"tune", "zerolatency"}});
  ASSERT_TRUE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 0, {1, 25})));
  EXPECT_TRUE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, AV_NOPTS_VALUE, {1, 25})));
  ASSERT_TRUE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 2, {1, 25})));
  ASSERT_TRUE(out.encoder->Flush());
  ASSERT_EQ(out.writer->packets.size(), 2u);
  EXPECT_EQ(out.writer->packets[1].pts, 7200);
  EXPECT_EQ(test::CountOccurrences(log_.Text(), "invalid pts"), 1u);
}

TEST_F(H264EncoderTest, OpeningsFailingAfterTheLibraryOpenLeaveNoThreadsBehind) {
  Encoder out({{"preset", "veryfast"}, {"threads", "4"}});
  out.encoder->FailOpeningAfterLibraryOpenForTesting(true);
  EXPECT_FALSE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 0, {1, 25})));
  const int threads = test::ProcessThreadCount();
  for (int i = 1; i <= 100; ++i) {
    EXPECT_FALSE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, i, {1, 25})));
  }
  EXPECT_EQ(test::ProcessThreadCount(), threads);
  out.encoder->FailOpeningAfterLibraryOpenForTesting(false);
  EXPECT_TRUE(out.encoder->Write(MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 101, {1, 25})));
  EXPECT_GT(test::ProcessThreadCount(), threads);
}

TEST_F(H264EncoderTest, KeepSarIsTakenOutOfTheParametersOnlyWhenPresent) {
  struct Case {
    ParameterMap parameters;
    bool keep_sar;
  };
  const std::vector<Case> cases = {
      {{{"keyint", "50"}}, false},
      {{{"keep-sar", "true"}, {"keyint", "50"}}, true},
      {{{"keep-sar", "TRUE"}, {"keyint", "50"}}, false},
      {{{"keep-sar", ""}, {"keyint", "50"}}, false},
  };
  for (const Case& c : cases) {
    H264Encoder encoder(std::make_shared<KeepingPacketWriter>());
    ParameterMap parameters = c.parameters;
    encoder.TakeKeepSar(parameters);
    EXPECT_EQ(encoder.GetKeepSar(), c.keep_sar);
    EXPECT_EQ(parameters, (ParameterMap{{"keyint", "50"}}));
  }
}

TEST_F(H264EncoderTest, ConverterKeepsTimestampsAndSideDataAndPassesThroughWithoutOne) {
  H264Encoder encoder(std::make_shared<KeepingPacketWriter>());
  AVFrameWrapperPtr input = MakeFrame(320, 240, AV_PIX_FMT_YUV420P, 77, {1, 1000}, {1, 30});
  AvUtilApi().av_frame_new_side_data(input->frame, AV_FRAME_DATA_A53_CC, 9);
  AVFrameWrapperPtr result;
  EXPECT_FALSE(encoder.CreateConverter(320, 240, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P));
  ASSERT_TRUE(encoder.ConvertFrame(result, input));
  EXPECT_EQ(result, input);

  ASSERT_TRUE(encoder.CreateConverter(320, 240, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12));
  ASSERT_TRUE(encoder.ConvertFrame(result, input));
  ASSERT_NE(result, input);
  EXPECT_EQ(result->frame->format, AV_PIX_FMT_NV12);
  EXPECT_EQ(result->frame->width, 320);
  EXPECT_EQ(result->frame->height, 240);
  EXPECT_EQ(result->frame->pts, 77);
  EXPECT_EQ(av_cmp_q(result->time_base, AVRational{1, 1000}), 0);
  EXPECT_EQ(av_cmp_q(result->frame_duration, AVRational{1, 30}), 0);
  EXPECT_NE(AvUtilApi().av_frame_get_side_data(result->frame, AV_FRAME_DATA_A53_CC), nullptr);
  // Luma is carried over unchanged by the format change.
  EXPECT_EQ(result->frame->data[0][5], input->frame->data[0][5]);
}

}  // namespace
