// H.264 and HEVC through the QuickSync encoder, against the scripted
// stand-in of the wrapper library that answers with the access units of an
// ffmpeg-made fixture: the Media SDK parameters made of the scenario's keys,
// the slot ring's packet groups and time stamps, key-frame controls with
// caption payloads, refused frames, and failed openings that leave no
// session behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_fakes.h"
#include "codecs/create_video_encoder.h"
#include "codecs/quicksync_encoder.h"
#include "support/main_log.h"
#include "video_chain_fixture.h"

namespace {

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class ConfigWriter : public test::KeepingPacketWriter {
 public:
  void SetParameterSets(const NalUnitList& v, const NalUnitList& s, const NalUnitList& p) override {
    vps = v;
    sps = s;
    pps = p;
  }
  NalUnitList vps, sps, pps;
};

// An NV12 frame whose line sizes are chosen (one buffer, rows of line size).
AVFrameWrapperPtr Nv12(int width, int height, int64_t pts, int line_size = -1, int32_t primaries = 2) {
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  frame->format = AV_PIX_FMT_NV12;
  frame->width = width;
  frame->height = height;
  frame->linesize[0] = frame->linesize[1] = line_size > 0 ? line_size : (width + 31) & ~31;
  const size_t bytes = static_cast<size_t>(frame->linesize[0]) * height * 3 / 2;
  frame->buf[0] = AvUtilApi().av_buffer_alloc(bytes);
  memset(frame->buf[0]->data, 0x40, bytes);
  frame->data[0] = frame->buf[0]->data;
  frame->data[1] = frame->data[0] + static_cast<size_t>(frame->linesize[0]) * height;
  frame->extended_data = frame->data;
  frame->pts = pts;
  frame->color_primaries = static_cast<AVColorPrimaries>(primaries);
  return std::make_shared<AVFrameWrapper>(frame, AVRational{1, 90000}, AVRational{1, 25}, nullptr);
}

class QuickSync : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LoadCodecFakes();
    ASSERT_TRUE(IsQuickSyncAvailable());
    test::ResetQsvCalls();
  }
  // An Annex B fixture of the codec without B-frames ("h264" or "hevc").
  void UseStream(const std::string& codec) {
    const std::string path = dir_.File("fixture." + codec);
    const std::vector<std::string> encoder =
        codec == "h264" ? std::vector<std::string>{"-c:v", "libx264", "-bf", "0", "-g", "4"}
                        : std::vector<std::string>{"-c:v", "libx265", "-x265-params", "bframes=0:keyint=4:log-level=error"};
    std::vector<std::string> arguments = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "8",
                                          "-pix_fmt", "yuv420p"};
    arguments.insert(arguments.end(), encoder.begin(), encoder.end());
    arguments.insert(arguments.end(), {"-f", codec, path});
    ASSERT_TRUE(test::MakeVideoFixture(arguments));
    setenv("TARVEX_FAKE_QSV_STREAM", path.c_str(), 1);
  }

  test::TempDir dir_;
};

struct ParamCase {
  const char* name;
  int32_t codec;
  ParameterMap parameters;
  int width = 320;
  int height = 240;
  AVRational duration{1, 25};
  std::function<void(const QuickSyncEncoder&)> check;
};

}  // namespace

TEST(QuickSyncParams, MediaSdkParametersFromKeysAndFirstFrame) {
  const std::vector<ParamCase> cases = {
      {"upper-case CBR is VBR", 27, {{"rate_control", "CBR"}, {"bitrate", "3000"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.RateControlMethod, 2);
         EXPECT_EQ(e.GetParams().mfx.TargetKbps, 3000);
       }},
      {"cbr", 27, {{"rate_control", "cbr"}, {"max_bitrate", "4000"}, {"init_bufsize", "70000"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.RateControlMethod, 1);
         EXPECT_EQ(e.GetParams().mfx.TargetKbps, 1000);
         EXPECT_EQ(e.GetParams().mfx.MaxKbps, 4000);
         EXPECT_EQ(e.GetParams().mfx.InitialDelayInKB, 0);
       }},
      {"ultrafast", 27, {{"preset", "ultrafast"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetParams().mfx.TargetUsage, 7); }},
      {"veryfast", 27, {{"preset", "veryfast"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetParams().mfx.TargetUsage, 7); }},
      {"superfast", 27, {{"preset", "superfast"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetParams().mfx.TargetUsage, 4); }},
      {"bitrate out of range", 27, {{"bitrate", "70000"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetParams().mfx.TargetKbps, 1000); }},
      {"bitrate with k", 27, {{"bitrate", "5000k"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetParams().mfx.TargetKbps, 5000); }},
      {"odd size", 27, {}, 1918, 1080, {1, 25},
       [](const QuickSyncEncoder& e) {
         const mfxFrameInfo& info = e.GetParams().mfx.FrameInfo;
         EXPECT_EQ(info.Width, 1920);
         EXPECT_EQ(info.Height, 1088);
         EXPECT_EQ(info.CropW, 1918);
         EXPECT_EQ(info.CropH, 1080);
         EXPECT_EQ(info.PicStruct, MFX_PICSTRUCT_PROGRESSIVE);
         EXPECT_EQ(info.FourCC, static_cast<mfxU32>(MFX_FOURCC_NV12));
         EXPECT_EQ(e.GetParams().IOPattern, MFX_IOPATTERN_IN_SYSTEM_MEMORY);
       }},
      {"tff", 27, {{"pict_struct", "tff"}}, 1918, 1080, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.Height, 1088);
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.PicStruct, 2);
       }},
      {"bff", 27, {{"pict_struct", "bff"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.Height, 256);
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.PicStruct, 4);
       }},
      {"duration 1/100", 27, {}, 320, 240, {1, 100},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.FrameRateExtN, 25u);
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.FrameRateExtD, 1u);
       }},
      {"duration 0/0", 27, {}, 320, 240, {0, 0},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetParams().mfx.FrameInfo.FrameRateExtN, 25u); }},
      {"duration 1001/60000 and fps_n alone", 27, {{"fps_n", "30"}}, 320, 240, {1001, 60000},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.FrameRateExtN, 60000u);
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.FrameRateExtD, 1001u);
       }},
      {"fps keys", 27, {{"fps_n", "30000"}, {"fps_d", "1001"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.FrameRateExtN, 30000u);
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.FrameRateExtD, 1001u);
       }},
      {"trellis 4 and b_pyramid 2", 27, {{"trellis", "4"}, {"b_pyramid", "2"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetCodingOption2().Trellis, 0);
         EXPECT_EQ(e.GetCodingOption2().BRefType, 0);
       }},
      {"trellis 2 and b_pyramid 1", 27, {{"trellis", "2"}, {"b_pyramid", "1"}, {"mbbrc", "on"}, {"cavlc", "0"}},
       320, 240, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetCodingOption2().Trellis, MFX_TRELLIS_I | MFX_TRELLIS_P);
         EXPECT_EQ(e.GetCodingOption2().BRefType, MFX_B_REF_PYRAMID);
         EXPECT_EQ(e.GetCodingOption2().MBBRC, MFX_CODINGOPTION_ON);
         EXPECT_EQ(e.GetCodingOption().CAVLC, MFX_CODINGOPTION_OFF);
         EXPECT_EQ(e.GetCodingOption().SingleSeiNalUnit, MFX_CODINGOPTION_OFF);
       }},
      {"gop flags by default", 27, {}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetParams().mfx.GopOptFlag, 3); }},
      {"scenecut 0", 27, {{"scenecut", "0"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetParams().mfx.GopOptFlag, 1); }},
      {"both 0", 27, {{"scenecut", "0"}, {"cgop", "0"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetParams().mfx.GopOptFlag, 0); }},
      {"H.264 level 4.1", 27, {{"level", "4.1"}, {"profile", "high"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.CodecLevel, 0);
         EXPECT_EQ(e.GetParams().mfx.CodecProfile, 100);
         EXPECT_EQ(e.GetParams().mfx.CodecId, static_cast<mfxU32>(MFX_CODEC_AVC));
       }},
      {"H.264 level 41", 27, {{"level", "41"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetParams().mfx.CodecLevel, 41); }},
      {"HEVC profile and level", 173, {{"profile", "main10"}, {"level", "51"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.CodecId, static_cast<mfxU32>(MFX_CODEC_HEVC));
         EXPECT_EQ(e.GetParams().mfx.CodecProfile, 2);
         EXPECT_EQ(e.GetParams().mfx.CodecLevel, 51);
       }},
      {"cqp", 27, {{"rate_control", "cqp"}, {"qpi", "20"}, {"qpp", "52"}, {"bitrate", "3000"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.QPI, 20);
         EXPECT_EQ(e.GetParams().mfx.QPP, 0);
       }},
      {"qvbr", 27, {{"rate_control", "qvbr"}, {"qvbr_quality", "30"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.MaxKbps, 1);
         EXPECT_EQ(e.GetCodingOption3().QVBRQuality, 30);
       }},
      {"la", 27, {{"rate_control", "la"}, {"la_depth", "40"}}, 320, 240, {1, 25},
       [](const QuickSyncEncoder& e) { EXPECT_EQ(e.GetCodingOption2().LookAheadDepth, 40); }},
      {"sar and gop keys", 27, {{"sar", "4:3"}, {"async_depth", "4"}, {"keyint", "50"}, {"refs", "3"}}, 320, 240,
       {1, 25},
       [](const QuickSyncEncoder& e) {
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.AspectRatioW, 4);
         EXPECT_EQ(e.GetParams().mfx.FrameInfo.AspectRatioH, 3);
         EXPECT_EQ(e.GetParams().AsyncDepth, 4);
         EXPECT_EQ(e.GetParams().mfx.GopPicSize, 50);
         EXPECT_EQ(e.GetParams().mfx.NumRefFrame, 3);
         EXPECT_EQ(e.GetParams().mfx.BRCParamMultiplier, 1);
       }},
  };
  test::LoadCodecFakes();
  const int32_t unspecified[3] = {2, 2, 2};
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.name);
    QuickSyncEncoder encoder(c.codec, std::make_shared<ConfigWriter>());
    encoder.SetParameters(c.parameters);
    ASSERT_TRUE(encoder.BuildParams(c.width, c.height, c.duration, unspecified, true));
    c.check(encoder);
  }

  // The third coding option only for hardware; signal information only for a
  // described colour.
  QuickSyncEncoder encoder(27, std::make_shared<ConfigWriter>());
  encoder.SetParameters({});
  ASSERT_TRUE(encoder.BuildParams(320, 240, {1, 25}, unspecified, true));
  EXPECT_TRUE(encoder.HasExtension(MFX_EXTBUFF_CODING_OPTION3));
  EXPECT_FALSE(encoder.HasExtension(MFX_EXTBUFF_VIDEO_SIGNAL_INFO));
  const int32_t bt709[3] = {1, 1, 1};
  ASSERT_TRUE(encoder.BuildParams(320, 240, {1, 25}, bt709, false));
  EXPECT_FALSE(encoder.HasExtension(MFX_EXTBUFF_CODING_OPTION3));
  EXPECT_TRUE(encoder.HasExtension(MFX_EXTBUFF_CODING_OPTION));
  EXPECT_TRUE(encoder.HasExtension(MFX_EXTBUFF_CODING_OPTION2));
  ASSERT_TRUE(encoder.HasExtension(MFX_EXTBUFF_VIDEO_SIGNAL_INFO));
  EXPECT_EQ(encoder.GetSignalInfo().ColourDescriptionPresent, 1);
  EXPECT_EQ(encoder.GetSignalInfo().MatrixCoefficients, 1);

  EXPECT_EQ(GetQuickSyncImplParam({{"impl", "hw"}}), 4);
  EXPECT_EQ(GetQuickSyncImplParam({{"impl", "sw"}}), 1);
  EXPECT_EQ(GetQuickSyncImplParam({}), 3);
  EXPECT_EQ(GetQuickSyncImplParam({{"impl", "HW"}}), 3);
}

TEST_F(QuickSync, OneSlotWritesEachPacketOnItsCall) {
  UseStream("h264");
  setenv("TARVEX_FAKE_QSV_ENCODE_STATUSES", "-10,-10,0,0,2,0", 1);
  auto writer = std::make_shared<ConfigWriter>();
  QuickSyncEncoder encoder(27, writer);
  encoder.SetParameters({});
  const size_t expected[] = {0, 0, 1, 2, 3};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(encoder.Write(Nv12(320, 240, i * 3600))) << i;
    EXPECT_EQ(writer->packets.size(), expected[i]) << i;
  }
  unsetenv("TARVEX_FAKE_QSV_ENCODE_STATUSES");
  EXPECT_EQ(encoder.GetSlotCount(), 1u);
  EXPECT_EQ(writer->time_base.den, 90000);
  ASSERT_GE(writer->config.size(), 7u);
  EXPECT_EQ(writer->config[0], 1);  // an avcC record
  EXPECT_EQ(writer->packets[0].pts, 7200);
  EXPECT_TRUE(writer->packets[0].key);
  EXPECT_FALSE(writer->packets[1].key);
  for (const test::KeptPacket& packet : writer->packets) {
    EXPECT_TRUE(test::ForEachUnit(packet.data, [](const uint8_t*, uint32_t) {}));
  }
  // The busy answer was tried again with the same surface.
  const std::string calls = test::QsvCalls();
  EXPECT_TRUE(Has(calls, "ts=14400 ctrl=0 type=0 status=2\nMFXVideoENCODE_EncodeFrameAsync ts=14400 ctrl=0 type=0 "
                         "status=0\n"))
      << calls;
  // Hardware: the first two coding options and the third.
  EXPECT_TRUE(Has(calls, "MFXVideoENCODE_Init codec=20435641 320x240 crop=320x240 async=0 ext=3\n")) << calls;
}

TEST_F(QuickSync, AsyncDepthWritesGroupsInSlotOrderAndNegativeDtsIsZero) {
  UseStream("h264");
  test::ScopedEnv shift("TARVEX_FAKE_QSV_DTS_SHIFT", "5000");
  auto writer = std::make_shared<ConfigWriter>();
  QuickSyncEncoder encoder(27, writer);
  encoder.SetParameters({{"async_depth", "4"}});
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(encoder.Write(Nv12(320, 240, i * 3600))) << i;
    EXPECT_EQ(writer->packets.size(), i < 3 ? 0u : i < 7 ? 4u : 8u) << i;
  }
  EXPECT_EQ(encoder.GetSlotCount(), 4u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(writer->packets[i].pts, static_cast<int64_t>(i) * 3600) << i;
    EXPECT_EQ(writer->packets[i].dts, i < 2 ? 0 : static_cast<int64_t>(i) * 3600 - 5000) << i;
  }
}

TEST_F(QuickSync, RefusedFramesLeaveTheEncoderWorking) {
  UseStream("h264");
  test::MainLog log;
  auto writer = std::make_shared<ConfigWriter>();
  QuickSyncEncoder encoder(27, writer);
  encoder.SetName("live/out");
  encoder.SetParameters({});
  ASSERT_TRUE(encoder.Write(Nv12(1920, 1080, 0)));
  EXPECT_FALSE(encoder.Write(Nv12(1920, 1080, 3600, 2048)));
  EXPECT_TRUE(Has(log.Text(), "invalid frame width 2048")) << log.Text();
  EXPECT_FALSE(encoder.Write(Nv12(1280, 720, 3600)));
  EXPECT_TRUE(Has(log.Text(), "failed to change frame size from 1920x1080 to 1280x720 on the fly for [live/out]"))
      << log.Text();
  EXPECT_FALSE(encoder.Write(Nv12(1920, 1080, 3600, -1, 1)));
  EXPECT_TRUE(Has(log.Text(), "failed to change color params from 2/2/2 to 1/2/2 on the fly for [live/out]"))
      << log.Text();
  auto yuv = test::MakeFrame(1920, 1080, AV_PIX_FMT_YUV420P, 3600, AVRational{1, 90000});
  EXPECT_FALSE(encoder.Write(yuv));
  EXPECT_TRUE(Has(log.Text(), "invalid frame format 0")) << log.Text();
  ASSERT_TRUE(encoder.Write(Nv12(1920, 1080, 7200)));
  EXPECT_EQ(writer->packets.size(), 2u);
}

TEST_F(QuickSync, KeyFramesAndCaptionPayloadsInTheControl) {
  struct Case {
    size_t caption_bytes;
    const char* payloads;
  };
  const Case cases[] = {
      {200, " payload=4/106/4/104 payload=4/106/4/104 payload=4/27/4/25 "},
      {186, " payload=4/106/4/104 payload=4/106/4/104 payload=4/13/4/11 "},
      {30, " payload=4/43/4/41 "},
  };
  UseStream("h264");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption_bytes);
    test::ResetQsvCalls();
    auto writer = std::make_shared<ConfigWriter>();
    QuickSyncEncoder encoder(27, writer);
    encoder.SetParameters({});
    encoder.EnableCea708();
    auto frame = Nv12(320, 240, 0);
    AVFrameSideData* side = AvUtilApi().av_frame_new_side_data(frame->frame, AV_FRAME_DATA_A53_CC, c.caption_bytes);
    ASSERT_NE(side, nullptr);
    for (size_t i = 0; i < c.caption_bytes; ++i) side->data[i] = static_cast<uint8_t>(0xFC + i % 3);
    ASSERT_TRUE(encoder.WriteKeyFrame(frame, 1800));
    const std::string calls = test::QsvCalls();
    EXPECT_TRUE(Has(calls, std::string("ts=1800 ctrl=1 type=193") + c.payloads + "status=0")) << calls;
    ASSERT_EQ(writer->packets.size(), 1u);
    EXPECT_TRUE(writer->packets[0].key);
  }

  // HEVC: the key-frame control without captions.
  UseStream("hevc");
  test::ResetQsvCalls();
  auto writer = std::make_shared<ConfigWriter>();
  QuickSyncEncoder encoder(173, writer);
  encoder.SetParameters({});
  encoder.EnableCea708();
  ASSERT_TRUE(encoder.Write(Nv12(320, 240, 0)));
  ASSERT_TRUE(encoder.WriteKeyFrame(Nv12(320, 240, 3600), AV_NOPTS_VALUE));
  const std::string calls = test::QsvCalls();
  EXPECT_TRUE(Has(calls, "ts=0 ctrl=0 type=0 status=0")) << calls;
  EXPECT_TRUE(Has(calls, "ts=3600 ctrl=1 type=193 status=0")) << calls;
  EXPECT_EQ(writer->vps.size(), 1u);
  EXPECT_EQ(writer->sps.size(), 1u);
  EXPECT_EQ(writer->pps.size(), 1u);
  EXPECT_EQ(writer->packets.size(), 2u);
}

TEST_F(QuickSync, HevcPluginByImplementationAndParameter) {
  struct Case {
    const char* impl;
    ParameterMap parameters;
    const char* uid;
    const char* init;
  };
  const Case cases[] = {
      {"1", {}, "2fca9974", "ext=2\n"},
      {"2", {}, "6fadc791", "ext=3\n"},
      {"1", {{"plugin", "hevce_gacc"}}, "e5400a06", "ext=2\n"},
      {"0x0102", {{"plugin", "hevce_sw"}, {"impl", "hw"}}, "2fca9974", "ext=3\n"},
  };
  UseStream("hevc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    test::ScopedEnv impl("TARVEX_FAKE_QSV_IMPL", c.impl);
    test::ResetQsvCalls();
    QuickSyncEncoder encoder(173, std::make_shared<ConfigWriter>());
    encoder.SetParameters(c.parameters);
    ASSERT_TRUE(encoder.Write(Nv12(320, 240, 0)));
    const std::string calls = test::QsvCalls();
    EXPECT_TRUE(Has(calls, std::string("MFXVideoUSER_Load uid=") + c.uid + " version=0")) << calls;
    EXPECT_TRUE(Has(calls, c.init)) << calls;
    const std::string impl_asked = c.parameters.count("impl") != 0 ? "impl=4 " : "impl=3 ";
    EXPECT_TRUE(Has(calls, "MFXInit " + impl_asked + "version=1.17")) << calls;
  }
}

TEST_F(QuickSync, FailedOpeningsCloseTheirSessions) {
  struct Case {
    const char* variable;
    const char* value;
    const char* error;
  };
  const Case cases[] = {
      {"TARVEX_FAKE_QSV_INIT_STATUS", "-3", "failed to find quick sync >= 1.17"},
      {"TARVEX_FAKE_QSV_INIT_STATUS", "-1", "failed to init quick sync session, error=-1"},
      {"TARVEX_FAKE_QSV_LOAD_STATUS", "-9", "failed to load quicksync hevc plugin, error=-9"},
      {"TARVEX_FAKE_QSV_VERSION_STATUS", "-1", "failed to get quick sync version, error=-1"},
      {"TARVEX_FAKE_QSV_ENCODE_INIT_STATUS", "-15", "failed to init quick sync encoder, error=-15"},
      {"TARVEX_FAKE_QSV_GETPARAM_STATUS", "-2", "quick sync failed to get sps/pps, ret=-2"},
  };
  UseStream("hevc");
  test::MainLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    test::ScopedEnv failure(c.variable, c.value);
    const size_t before = test::CountOccurrences(log.Text(), c.error);
    {
      QuickSyncEncoder encoder(173, std::make_shared<ConfigWriter>());
      encoder.SetParameters({});
      for (int i = 0; i < 100; ++i) ASSERT_FALSE(encoder.Write(Nv12(320, 240, i * 3600)));
      EXPECT_FALSE(encoder.IsOpen());
      EXPECT_EQ(test::QsvLiveSessions(), 0);
    }
    EXPECT_EQ(test::CountOccurrences(log.Text(), c.error) - before, 100u) << log.Text();
  }
  // Warnings of Query and Init never stop the opening.
  test::ScopedEnv query("TARVEX_FAKE_QSV_QUERY_STATUS", "5");
  test::ScopedEnv init("TARVEX_FAKE_QSV_ENCODE_INIT_STATUS", "4");
  {
    QuickSyncEncoder encoder(173, std::make_shared<ConfigWriter>());
    encoder.SetParameters({});
    ASSERT_TRUE(encoder.Write(Nv12(320, 240, 0)));
    EXPECT_EQ(test::QsvLiveSessions(), 1);
  }
  EXPECT_EQ(test::QsvLiveSessions(), 0);
  EXPECT_TRUE(Has(log.Text(), "failed to set requested encoder params, set corrected values, error=5")) << log.Text();
  EXPECT_TRUE(Has(log.Text(), "partial hw acceleration")) << log.Text();
}

TEST_F(QuickSync, AnEncoderThatNeverOpenedCallsNothingAndTheFactoryChooses) {
  test::MainLog log;
  {
    QuickSyncEncoder encoder(27, std::make_shared<ConfigWriter>());
    encoder.SetParameters({});
  }
  EXPECT_EQ(test::QsvCalls(), "");
  EXPECT_NE(dynamic_cast<QuickSyncEncoder*>(
                CreateVideoEncoder("quicksync", "h264", std::make_shared<ConfigWriter>(), "live/out").get()),
            nullptr);
  EXPECT_NE(dynamic_cast<QuickSyncEncoder*>(
                CreateVideoEncoder("quicksync", "h265", std::make_shared<ConfigWriter>(), "live/out").get()),
            nullptr);
  EXPECT_EQ(CreateVideoEncoder("quicksync", "vp9", std::make_shared<ConfigWriter>(), "live/out"), nullptr);

  ResetTranscodingLibrariesForTesting();
  test::TranscoderDir without(true);
  ASSERT_TRUE(without.Init());
  EXPECT_EQ(CreateVideoEncoder("quicksync", "h264", std::make_shared<ConfigWriter>(), "live/out"), nullptr);
  EXPECT_TRUE(Has(log.Text(), "quick sync is not available")) << log.Text();
}
