// HEVC through the SVT-HEVC adapter, against the scripted stand-in library
// that answers with the access units of an x265-made fixture: what reaches
// the library's configuration, the time stamps and flags of the packets,
// and that failed openings leave no library handle behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_fakes.h"
#include "codecs/create_video_encoder.h"
#include "codecs/svt_hevc_encoder.h"
#include "formats/annexb.h"
#include "support/main_log.h"
#include "video_chain_fixture.h"

namespace {

// Keeps the parameter sets as well.
class HevcPacketWriter : public test::KeepingPacketWriter {
 public:
  void SetParameterSets(const NalUnitList& v, const NalUnitList& s, const NalUnitList& p) override {
    vps = v;
    sps = s;
    pps = p;
    ++parameter_set_calls;
  }
  NalUnitList vps, sps, pps;
  int parameter_set_calls = 0;
};

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class SvtHevc : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LoadCodecFakes();
    ASSERT_TRUE(IsSvtHevcAvailable());
    ASSERT_TRUE(test::MakeVideoFixture({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "12", "-pix_fmt",
                                   "yuv420p", "-c:v", "libx265", "-x265-params", "bframes=0:keyint=6:log-level=error",
                                   "-f", "hevc", dir_.File("fixture.hevc")}));
    setenv("TARVEX_FAKE_SVT_HEVC", dir_.File("fixture.hevc").c_str(), 1);
    test::ResetSvtCalls();
  }
  void TearDown() override { unsetenv("TARVEX_FAKE_SVT_HEVC"); }

  static AVFrameWrapperPtr Frame(int64_t pts, int width = 320, int height = 240,
                                 AVPixelFormat format = AV_PIX_FMT_YUV420P) {
    return test::MakeFrame(width, height, format, pts, AVRational{1, 90000}, AVRational{1, 25});
  }

  test::TempDir dir_;
};

}  // namespace

TEST_F(SvtHevc, PacketsFromTheLibraryAreAnHevcStreamWithParameterSets) {
  auto writer = std::make_shared<HevcPacketWriter>();
  {
    SvtHevcEncoder encoder(writer);
    encoder.SetParameters({});
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(encoder.Write(Frame(i * 3600))) << i;
    EXPECT_EQ(encoder.GetConfiguration().sourceWidth, 320u);
    EXPECT_EQ(encoder.GetConfiguration().frameRateNumerator, 25);
    EXPECT_EQ(encoder.GetConfiguration().frameRateDenominator, 1);
    EXPECT_EQ(encoder.GetConfiguration().encoderBitDepth, 8u);
    EXPECT_EQ(encoder.GetConfiguration().encoderColorFormat, 1u);
  }
  EXPECT_EQ(writer->time_base_calls, 1);
  EXPECT_EQ(writer->time_base.den, 90000);
  EXPECT_EQ(writer->parameter_set_calls, 1);
  ASSERT_EQ(writer->vps.size(), 1u);
  ASSERT_EQ(writer->sps.size(), 1u);
  ASSERT_EQ(writer->pps.size(), 1u);
  ASSERT_EQ(writer->packets.size(), 12u);
  for (size_t i = 0; i < writer->packets.size(); ++i) {
    EXPECT_EQ(writer->packets[i].pts, static_cast<int64_t>(i) * 3600) << i;
    // hierarchicalLevels 0 seeds one copy: dts follows pts.
    EXPECT_EQ(writer->packets[i].dts, static_cast<int64_t>(i) * 3600) << i;
    // The fixture has an IDR picture every six frames.
    EXPECT_EQ(writer->packets[i].key, i % 6 == 0) << i;
    EXPECT_TRUE(test::ForEachUnit(writer->packets[i].data, [](const uint8_t*, uint32_t) {})) << i;
  }
  // Destruction drains with end of stream, then closes everything.
  const std::string calls = test::SvtCalls();
  EXPECT_TRUE(Has(calls, "EbH265EncSendPicture eos\n")) << calls;
  EXPECT_TRUE(Has(calls, "EbH265GetPacket eos\nEbH265ReleaseOutBuffer\nEbDeinitEncoder\nEbDeinitHandle\n")) << calls;
  EXPECT_TRUE(Has(calls, "EbH265EncSendPicture pts=3600 slice=0 size=112 len=115200 strides=")) << calls;
  EXPECT_EQ(test::SvtLiveHandles(), 0);
  EXPECT_EQ(test::SvtHeldBuffers(), 0);

  // The parameter sets and the packets as Annex B: ffprobe reads them.
  SocketBuffer annexb(1 << 16, 1 << 24);
  ASSERT_TRUE(AppendParameterSetsAsAnnexB(annexb, writer->vps, writer->sps, writer->pps));
  for (const test::KeptPacket& packet : writer->packets) {
    ASSERT_TRUE(AppendLengthPrefixedAsAnnexB(annexb, packet.data.data(), static_cast<uint32_t>(packet.data.size())));
  }
  test::WriteFile(dir_.File("out.hevc"),
                  std::string(reinterpret_cast<const char*>(annexb.Data()), annexb.Size()));
  const std::string probe = test::Probe({"-show_entries", "stream=codec_name,width,height", "-count_frames",
                                         "-show_entries", "stream=nb_read_frames", "-of", "default=nw=1",
                                         dir_.File("out.hevc")});
  EXPECT_TRUE(Has(probe, "codec_name=hevc\nwidth=320\nheight=240\n")) << probe;
  EXPECT_TRUE(Has(probe, "nb_read_frames=12")) << probe;
}

TEST_F(SvtHevc, HierarchicalLevelsSeedTheDecodeTimeStamps) {
  auto writer = std::make_shared<HevcPacketWriter>();
  SvtHevcEncoder encoder(writer);
  encoder.SetParameters({{"hierarchical-levels", "2"}});
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(encoder.Write(Frame(1000 + i * 3600))) << i;
  ASSERT_EQ(writer->packets.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    // Four seeds of the first pts, then each pts three frames late.
    EXPECT_EQ(writer->packets[i].dts, i < 4 ? 1000 : 1000 + static_cast<int64_t>(i - 3) * 3600) << i;
    EXPECT_EQ(writer->packets[i].pts, 1000 + static_cast<int64_t>(i) * 3600) << i;
  }
}

TEST_F(SvtHevc, ConfigurationFromParameters) {
  struct Case {
    const char* name;
    ParameterMap parameters;
    AVRational duration;
    std::function<void(const EB_H265_ENC_CONFIGURATION&)> check;
  };
  const std::vector<Case> cases = {
      {"rc 1 with bitrate", {{"rc", "1"}, {"bitrate", "5M"}}, {1, 25},
       [](const auto& c) {
         EXPECT_EQ(c.rateControlMode, 1u);
         EXPECT_EQ(c.targetBitRate, 5000000u);
       }},
      {"tbr after bitrate", {{"rate_control", "vbr"}, {"bitrate", "5M"}, {"tbr", "3000000"}, {"qmax", "40"},
                             {"min-qp", "20"}}, {1, 25},
       [](const auto& c) {
         EXPECT_EQ(c.targetBitRate, 3000000u);
         EXPECT_EQ(c.maxQpAllowed, 40u);
         EXPECT_EQ(c.minQpAllowed, 20u);
       }},
      {"rc 0 ignores rate keys", {{"rc", "0"}, {"bitrate", "5M"}, {"tbr", "3000000"}, {"qmax", "40"}, {"qmin", "20"}},
       {1, 25},
       [](const auto& c) {
         EXPECT_EQ(c.rateControlMode, 0u);
         EXPECT_EQ(c.targetBitRate, 7000000u);
         EXPECT_EQ(c.maxQpAllowed, 48u);
         EXPECT_EQ(c.minQpAllowed, 10u);
       }},
      {"hrd 0 ignores vbv", {{"hrd", "0"}, {"vbv-maxrate", "1"}, {"bufsize", "2"}, {"vbv-bufsize", "3"},
                             {"init_bufsize", "4"}, {"vbv-init", "5"}}, {1, 25},
       [](const auto& c) {
         EXPECT_EQ(c.vbvMaxrate, 111u);
         EXPECT_EQ(c.vbvBufsize, 222u);
         EXPECT_EQ(c.vbvBufInit, 90u);
       }},
      {"hrd 1 reads vbv", {{"hrd", "1"}, {"vbv-maxrate", "1"}, {"bufsize", "2"}, {"vbv-bufsize", "3"},
                           {"init_bufsize", "4"}}, {1, 25},
       [](const auto& c) {
         EXPECT_EQ(c.hrdFlag, 1u);
         EXPECT_EQ(c.vbvMaxrate, 1u);
         EXPECT_EQ(c.vbvBufsize, 3u);
         EXPECT_EQ(c.vbvBufInit, 4u);
       }},
      {"level 4.1", {{"level", "4.1"}}, {1, 25}, [](const auto& c) { EXPECT_EQ(c.level, 41u); }},
      {"level 41", {{"level", "41"}}, {1, 25}, [](const auto& c) { EXPECT_EQ(c.level, 41u); }},
      {"level 10 is no name", {{"level", "10"}}, {1, 25}, [](const auto& c) { EXPECT_EQ(c.level, 0u); }},
      {"keyint then intra-period", {{"keyint", "30"}, {"intra-period", "60"}}, {1, 25},
       [](const auto& c) { EXPECT_EQ(c.intraPeriodLength, 60); }},
      {"keyint out of range", {{"keyint", "-3"}}, {1, 25}, [](const auto& c) { EXPECT_EQ(c.intraPeriodLength, -2); }},
      {"rt absent", {}, {1, 25},
       [](const auto& c) {
         EXPECT_EQ(c.switchThreadsToRtPriority, 0u);
         EXPECT_EQ(c.profile, 1u);
         EXPECT_EQ(c.encMode, 9u);
       }},
      {"rt and threads", {{"rt", "1"}, {"threads", "6"}, {"profile", "main10"}, {"tier", "high"}, {"encMode", "4"}},
       {1, 25},
       [](const auto& c) {
         EXPECT_EQ(c.switchThreadsToRtPriority, 1u);
         EXPECT_EQ(c.threadCount, 6u);
         EXPECT_EQ(c.profile, 2u);
         EXPECT_EQ(c.tier, 1u);
         EXPECT_EQ(c.encMode, 4u);
       }},
      {"frame rate keys", {{"fps-num", "30000"}, {"fps_d", "1001"}}, {1, 25},
       [](const auto& c) {
         EXPECT_EQ(c.frameRateNumerator, 30000);
         EXPECT_EQ(c.frameRateDenominator, 1001);
       }},
      {"numerator alone", {{"fps_n", "30"}}, {1001, 60000},
       [](const auto& c) {
         EXPECT_EQ(c.frameRateNumerator, 60000);
         EXPECT_EQ(c.frameRateDenominator, 1001);
       }},
      {"duration over 99 fps", {}, {1, 100},
       [](const auto& c) {
         EXPECT_EQ(c.frameRateNumerator, 25);
         EXPECT_EQ(c.frameRateDenominator, 1);
       }},
      {"no duration", {}, {0, 0},
       [](const auto& c) {
         EXPECT_EQ(c.frameRateNumerator, 25);
         EXPECT_EQ(c.frameRateDenominator, 1);
       }},
      {"tiles and tools", {{"tile_row_cnt", "2"}, {"tile_col_cnt", "3"}, {"deblock", "1"}, {"sao", "0"},
                           {"search-w", "257"}, {"search-h", "64"}, {"q", "20"}, {"qp", "30"}, {"scenecut", "1"},
                           {"lad", "40"}},
       {1, 25},
       [](const auto& c) {
         EXPECT_EQ(c.tileRowCount, 2u);
         EXPECT_EQ(c.tileColumnCount, 3u);
         EXPECT_EQ(c.disableDlfFlag, 1u);
         EXPECT_EQ(c.enableSaoFlag, 0u);
         EXPECT_EQ(c.searchAreaWidth, 16u);
         EXPECT_EQ(c.searchAreaHeight, 64u);
         EXPECT_EQ(c.qp, 30u);
         EXPECT_EQ(c.sceneChangeDetection, 1u);
         EXPECT_EQ(c.lookAheadDistance, 40u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = std::make_shared<HevcPacketWriter>();
    SvtHevcEncoder encoder(writer);
    encoder.SetParameters(c.parameters);
    auto frame = Frame(0);
    frame->frame_duration = c.duration;
    ASSERT_TRUE(encoder.Write(frame));
    c.check(encoder.GetConfiguration());
  }
}

TEST_F(SvtHevc, FramesItRefusesAndKeyFramesItForces) {
  test::MainLog log;
  auto writer = std::make_shared<HevcPacketWriter>();
  SvtHevcEncoder encoder(writer);
  encoder.SetParameters({});
  EXPECT_FALSE(encoder.Write(Frame(0, 320, 240, AV_PIX_FMT_NV12)));
  EXPECT_TRUE(Has(log.Text(), "unsupported frame format, 23")) << log.Text();
  EXPECT_FALSE(encoder.IsOpen());

  ASSERT_TRUE(encoder.Write(Frame(0)));
  EXPECT_FALSE(encoder.Write(Frame(3600, 640, 480)));
  EXPECT_TRUE(Has(log.Text(), "failed to change frame size from 320x240 to 640x480 on the fly")) << log.Text();

  test::ResetSvtCalls();
  ASSERT_TRUE(encoder.WriteKeyFrame(Frame(7200), 99999));
  const std::string calls = test::SvtCalls();
  EXPECT_TRUE(Has(calls, "EbH265EncSendPicture pts=7200 slice=3 ")) << calls;
  ASSERT_EQ(writer->packets.size(), 2u);
  EXPECT_EQ(writer->packets[1].pts, 7200);
  EXPECT_TRUE(writer->packets[1].key);

  // Scripted I and B slices: only I (2) and IDR (3) are key packets.
  setenv("TARVEX_FAKE_SVT_SLICE_TYPES", "3,3,2,1,0", 1);
  ASSERT_TRUE(encoder.Write(Frame(10800)));
  ASSERT_TRUE(encoder.Write(Frame(14400)));
  ASSERT_TRUE(encoder.Write(Frame(18000)));
  unsetenv("TARVEX_FAKE_SVT_SLICE_TYPES");
  ASSERT_EQ(writer->packets.size(), 5u);
  EXPECT_TRUE(writer->packets[2].key);
  EXPECT_FALSE(writer->packets[3].key);
  EXPECT_FALSE(writer->packets[4].key);
}

TEST_F(SvtHevc, TwoEncodersGetChannelsOneAndTwo) {
  auto first = std::make_unique<SvtHevcEncoder>(std::make_shared<HevcPacketWriter>());
  first->SetParameters({});
  ASSERT_TRUE(first->Write(Frame(0)));
  auto second = std::make_unique<SvtHevcEncoder>(std::make_shared<HevcPacketWriter>());
  second->SetParameters({});
  ASSERT_TRUE(second->Write(Frame(0)));
  EXPECT_EQ(first->GetConfiguration().channelId, 1u);
  EXPECT_EQ(second->GetConfiguration().channelId, 2u);
  EXPECT_EQ(test::SvtLiveHandles(), 2);
  first.reset();
  second.reset();
  EXPECT_EQ(test::SvtLiveHandles(), 0);
}

TEST_F(SvtHevc, FailedOpeningsLeaveNoHandle) {
  struct Case {
    const char* fail;
    const char* bad_header;
    const char* error;
  };
  const Case cases[] = {
      {"EbInitHandle", "", "failed to init encode handle, err=-2147479551"},
      {"EbH265EncSetParameter", "", "failed to set encode params, err=-2147479547"},
      {"EbInitEncoder", "", "failed to init encoder, err=-2147479552"},
      {"EbH265EncStreamHeader", "", "failed to get encode header, err=-2147479551"},
      {"", "1", "failed to parse annexb sps/pps/vps"},
      {"", "2", "failed to parse annexb sps/pps/vps"},
  };
  test::MainLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    test::ScopedEnv fail("TARVEX_FAKE_SVT_FAIL", c.fail);
    test::ScopedEnv header("TARVEX_FAKE_SVT_BAD_HEADER", c.bad_header);
    auto writer = std::make_shared<HevcPacketWriter>();
    const size_t logged_before = test::CountOccurrences(log.Text(), c.error);
    {
      SvtHevcEncoder encoder(writer);
      encoder.SetParameters({});
      // Each frame tries the whole opening again.
      for (int i = 0; i < 100; ++i) ASSERT_FALSE(encoder.Write(Frame(i * 3600)));
      EXPECT_FALSE(encoder.IsOpen());
      EXPECT_EQ(test::SvtLiveHandles(), 0);
      EXPECT_EQ(test::SvtHeldBuffers(), 0);
    }
    EXPECT_EQ(test::CountOccurrences(log.Text(), c.error) - logged_before, 100u) << log.Text();
    EXPECT_TRUE(writer->packets.empty());
  }
  {
    test::ScopedEnv fail("TARVEX_FAKE_SVT_FAIL", "EbH265EncSendPicture");
    SvtHevcEncoder encoder(std::make_shared<HevcPacketWriter>());
    EXPECT_FALSE(encoder.Write(Frame(0)));
    EXPECT_TRUE(Has(log.Text(), "failed to encode frame, err=-2147479551")) << log.Text();
  }
  EXPECT_EQ(test::SvtLiveHandles(), 0);
}

TEST_F(SvtHevc, ChosenByNameOnlyWithTheLibrary) {
  test::MainLog log;
  auto made = CreateVideoEncoder("libsvthevc", "h264", std::make_shared<HevcPacketWriter>(), "live/out", nullptr);
  EXPECT_NE(dynamic_cast<SvtHevcEncoder*>(made.get()), nullptr);

  ResetTranscodingLibrariesForTesting();
  test::TranscoderDir without(true);
  ASSERT_TRUE(without.Init());
  ASSERT_FALSE(IsSvtHevcAvailable());
  EXPECT_EQ(CreateVideoEncoder("libsvthevc", "h265", std::make_shared<HevcPacketWriter>(), "live/out", nullptr),
            nullptr);
  EXPECT_TRUE(Has(log.Text(), "libsvthevc is unavailable")) << log.Text();
}
