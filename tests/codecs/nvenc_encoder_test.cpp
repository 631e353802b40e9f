// The NVENC encoder against the scripted NVENC stand-in (and the CUDA one
// for its contexts): the session configuration made of the scenario's keys
// and the first frame, the slot ring, time bases, reordered pictures,
// forced key frames, caption and timecode SEI payloads, refused frames, and
// failures that give their slot back so that later frames still encode.
#include "codecs/nvenc_encoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codecs/create_video_encoder.h"
#include "codecs/nvenc_context_cache.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "formats/codec_bits.h"
#include "formats/nal_forms.h"
#include "nvidia_fakes.h"
#include "support/main_log.h"
#include "video_chain_fixture.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

TARVEX_NVIDIA_FAKES_TEST_SETUP();

namespace {

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The SEI messages of a packet: (type, payload bytes without emulation
// prevention), single-byte types and sizes only.
std::vector<std::pair<int, std::vector<uint8_t>>> SeiMessages(const test::KeptPacket& packet, bool hevc = false) {
  std::vector<std::pair<int, std::vector<uint8_t>>> messages;
  test::ForEachUnit(packet.data, [&](const uint8_t* unit, uint32_t size) {
    const int type = hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f;
    if (type != (hevc ? 39 : 6)) return;
    std::vector<uint8_t> body(unit + (hevc ? 2 : 1), unit + size);
    body.resize(body.size() - RemoveEmulationPrevention(body.data(), static_cast<uint32_t>(body.size())));
    size_t i = 0;
    while (i + 2 <= body.size() && body[i] != 0x80) {
      const int message = body[i];
      const size_t length = body[i + 1];
      if (i + 2 + length > body.size()) break;
      messages.emplace_back(message, std::vector<uint8_t>(body.begin() + i + 2, body.begin() + i + 2 + length));
      i += 2 + length;
    }
  });
  return messages;
}

void SetConfig(const std::string& key, const std::string& value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

class Writer : public test::KeepingPacketWriter {
 public:
  void SetParameterSets(const NalUnitList& v, const NalUnitList& s, const NalUnitList& p) override {
    vps = v;
    sps = s;
    pps = p;
  }
  NalUnitList vps, sps, pps;
};

AVFrameWrapperPtr Frame(int width, int height, int64_t pts, AVRational time_base = {1, 90000},
                        AVRational duration = {1, 25}, AVPixelFormat format = AV_PIX_FMT_YUV420P) {
  return test::MakeFrame(width, height, format, pts, time_base, duration);
}

class NvencEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ClearNvidiaFakeScript();
    if (!IsNvencAvailable()) {
      ASSERT_TRUE(InitTranscoding());
    }
    ASSERT_TRUE(IsNvencAvailable());
    for (const char* key : {"nvenc_context_share_enable", "nvenc_context_share_lock_enable"}) {
      SetConfig(key, "false");
    }
    setenv("TARVEX_FAKE_NVML_CALLS", calls_.c_str(), 1);
    ASSERT_TRUE(NvencContextCache::Instance().Init());
    const auto reset = test::FakeSymbol<void (*)()>("libnvidia-encode.so.1", "tarvex_fake_nvenc_reset");
    ASSERT_NE(reset, nullptr);
    reset();
    ClearCalls();
  }

  void TearDown() override {
    encoder_.reset();
    NvencContextCache::Instance().ReleaseAll();
    EXPECT_EQ(test::FakeLiveContexts(), 0);
    test::ClearNvidiaFakeScript();
  }

  void Make(int32_t codec, const ParameterMap& parameters = {}, bool cea708 = false, bool timecodes = false) {
    encoder_.reset();
    writer_ = std::make_shared<Writer>();
    encoder_ = std::make_unique<NvencEncoder>(codec, writer_);
    encoder_->SetName("live/out");
    encoder_->SetParameters(parameters);
    if (cea708) encoder_->EnableCea708();
    if (timecodes) encoder_->EnableSeiTimecodes();
  }

  // An Annex B fixture without B-frames whose access units the stand-in
  // hands out as coded pictures.
  void UseFixture() {
    const std::string path = dir_.File("fixture.h264");
    ASSERT_TRUE(test::MakeVideoFixture({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "12",
                                   "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "0", "-g", "6", "-f", "h264",
                                   path}));
    setenv("TARVEX_FAKE_NVENC_STREAM", path.c_str(), 1);
  }

  void ClearCalls() { std::ofstream(calls_, std::ios::trunc); }
  std::string Calls() const { return test::ReadFile(calls_); }
  std::string Log() const { return log_.Text(); }

  test::MainLog log_;
  test::TempDir dir_;
  const std::string calls_ = dir_.File("calls");
  std::shared_ptr<Writer> writer_;
  std::unique_ptr<NvencEncoder> encoder_;
};

struct ConfigCase {
  const char* name;
  int32_t codec;
  ParameterMap parameters;
  const char* caps;  // TARVEX_FAKE_NVENC_CAPS
  int width, height;
  AVRational duration;
  int32_t primaries;
  std::function<void(const NvencEncoder&)> check;
  const char* log = nullptr;    // expected in the log
  bool logs_nothing = false;    // no "No HW support" line
};

}  // namespace

TEST_F(NvencEncoderTest, SessionConfigurationFromKeysAndFirstFrame) {
  const auto rc = [](const NvencEncoder& e) -> const NV_ENC_RC_PARAMS& { return e.GetConfig().rcParams; };
  const auto h264 = [](const NvencEncoder& e) -> const NV_ENC_CONFIG_H264& {
    return e.GetConfig().encodeCodecConfig.h264Config;
  };
  const auto hevc = [](const NvencEncoder& e) -> const NV_ENC_CONFIG_HEVC& {
    return e.GetConfig().encodeCodecConfig.hevcConfig;
  };
  const std::vector<ConfigCase> cases = {
      {"defaults", 27, {}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         const NV_ENC_INITIALIZE_PARAMS& p = e.GetInitializeParams();
         EXPECT_TRUE(SameGuid(p.presetGUID, NV_ENC_PRESET_DEFAULT_GUID));
         EXPECT_TRUE(SameGuid(p.encodeGUID, NV_ENC_CODEC_H264_GUID));
         EXPECT_EQ(p.encodeWidth, 320u);
         EXPECT_EQ(p.encodeHeight, 240u);
         EXPECT_EQ(p.darWidth, 320u);
         EXPECT_EQ(p.darHeight, 240u);
         EXPECT_EQ(p.frameRateNum, 25u);
         EXPECT_EQ(p.frameRateDen, 1u);
         EXPECT_EQ(p.enablePTD, 1u);
         EXPECT_EQ(p.enableEncodeAsync, 0u);
         EXPECT_EQ(p.encodeConfig, &e.GetConfig());
         EXPECT_EQ(rc(e).averageBitRate, 0u);
         EXPECT_EQ(rc(e).maxBitRate, 0u);
         EXPECT_EQ(rc(e).vbvBufferSize, 0u);
         EXPECT_EQ(rc(e).vbvInitialDelay, 0u);
         EXPECT_EQ(rc(e).targetQuality, 0u);
         EXPECT_EQ(rc(e).rateControlMode, NV_ENC_PARAMS_RC_VBR);
         EXPECT_EQ(e.GetConfig().gopLength, 30u);
         EXPECT_EQ(h264(e).idrPeriod, 30u);
         EXPECT_EQ(e.GetBufferFormat(), NV_ENC_BUFFER_FORMAT_YV12);
       }},
      {"no frame duration", 27, {}, "", 320, 240, {0, 0}, 2,
       [](const NvencEncoder& e) {
         EXPECT_EQ(e.GetInitializeParams().frameRateNum, 25u);
         EXPECT_EQ(e.GetInitializeParams().frameRateDen, 1u);
       }},
      {"preset LL", 27, {{"preset", "LL"}}, "", 320, 240, {1, 25}, 2,
       [](const NvencEncoder& e) {
         EXPECT_TRUE(SameGuid(e.GetInitializeParams().presetGUID, NV_ENC_PRESET_DEFAULT_GUID));
       }},
      {"preset fastest", 27, {{"preset", "fastest"}}, "", 320, 240, {1, 25}, 2,
       [](const NvencEncoder& e) {
         EXPECT_TRUE(SameGuid(e.GetInitializeParams().presetGUID, NV_ENC_PRESET_DEFAULT_GUID));
       }},
      {"preset llhq", 27, {{"preset", "llhq"}}, "", 320, 240, {1, 25}, 2,
       [](const NvencEncoder& e) {
         EXPECT_TRUE(SameGuid(e.GetInitializeParams().presetGUID, NV_ENC_PRESET_LOW_LATENCY_HQ_GUID));
       }},
      {"keyint 0 beats bframes", 27, {{"keyint", "0"}, {"bframes", "3"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_EQ(e.GetConfig().gopLength, NVENC_INFINITE_GOPLENGTH);
         EXPECT_EQ(e.GetConfig().frameIntervalP, 1);
         EXPECT_EQ(h264(e).idrPeriod, NVENC_INFINITE_GOPLENGTH);
       }},
      {"keyint 1 intra only", 27, {{"keyint", "1"}}, "", 320, 240, {1, 25}, 2,
       [](const NvencEncoder& e) {
         EXPECT_EQ(e.GetConfig().gopLength, 1u);
         EXPECT_EQ(e.GetConfig().frameIntervalP, 0);
       }},
      {"keyint out of range", 27, {{"keyint", "-5"}}, "", 320, 240, {1, 25}, 2,
       [](const NvencEncoder& e) { EXPECT_EQ(e.GetConfig().gopLength, 250u); }},
      {"keyint without digits", 27, {{"keyint", "abc"}}, "", 320, 240, {1, 25}, 2,
       [](const NvencEncoder& e) { EXPECT_EQ(e.GetConfig().gopLength, NVENC_INFINITE_GOPLENGTH); }},
      {"bframes 2", 27, {{"bframes", "2"}}, "", 320, 240, {1, 25}, 2,
       [](const NvencEncoder& e) { EXPECT_EQ(e.GetConfig().frameIntervalP, 3); }},
      {"bframes -1", 27, {{"bframes", "-1"}}, "", 320, 240, {1, 25}, 2,
       [](const NvencEncoder& e) { EXPECT_EQ(e.GetConfig().frameIntervalP, 1); }},
      {"bitrate in kilobits", 27, {{"bitrate", "4000"}, {"max_bitrate", "5000"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_EQ(rc(e).averageBitRate, 4000000u);
         EXPECT_EQ(rc(e).maxBitRate, 5000000u);
       }},
      {"qmin 20", 27, {{"qmin", "20"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_EQ(rc(e).enableMinQP, 1u);
         EXPECT_EQ(rc(e).minQP.qpInterP, 20u);
         EXPECT_EQ(rc(e).minQP.qpInterB, 20u);
         EXPECT_EQ(rc(e).minQP.qpIntra, 20u);
       }},
      {"qmin empty", 27, {{"qmin", ""}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_EQ(rc(e).enableMinQP, 1u);
         EXPECT_EQ(rc(e).minQP.qpIntra, 0u);
       }},
      {"cqp with qpi", 27, {{"rate_control", "cqp"}, {"qpi", "22"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_EQ(rc(e).rateControlMode, NV_ENC_PARAMS_RC_CONSTQP);
         EXPECT_EQ(rc(e).constQP.qpIntra, 22u);
         EXPECT_EQ(rc(e).constQP.qpInterP, 28u);
         EXPECT_EQ(rc(e).constQP.qpInterB, 31u);
       }},
      {"qpi without rate_control", 27, {{"qpi", "22"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_EQ(rc(e).rateControlMode, NV_ENC_PARAMS_RC_VBR);
         EXPECT_EQ(rc(e).constQP.qpIntra, 25u);
       }},
      {"look-ahead depth", 27, {{"enableLookahead", "1"}, {"lookaheadDepth", "20"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_EQ(rc(e).enableLookahead, 1u);
         EXPECT_EQ(rc(e).lookaheadDepth, 20u);
       }},
      {"look-ahead off keeps depth", 27, {{"enableLookahead", "0"}, {"lookaheadDepth", "20"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) { EXPECT_EQ(rc(e).lookaheadDepth, 8u); }},
      {"look-ahead depth out of range", 27, {{"enableLookahead", "1"}, {"lookaheadDepth", "40"}}, "", 320, 240,
       {1, 25}, 2, [&](const NvencEncoder& e) { EXPECT_EQ(rc(e).lookaheadDepth, 8u); }},
      {"look-ahead unsupported", 27, {{"enableLookahead", "1"}, {"lookaheadDepth", "20"}}, "37:0", 320, 240, {1, 25},
       2, [&](const NvencEncoder& e) {
         EXPECT_EQ(rc(e).enableLookahead, 0u);
         EXPECT_EQ(rc(e).lookaheadDepth, 8u);
       },
       "E: No HW support for lookahead encoding, nvenc=0x"},
      {"lossless over main", 27, {{"lossless", "1"}, {"profile", "main"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_TRUE(SameGuid(e.GetConfig().profileGUID, NV_ENC_H264_PROFILE_HIGH_444_GUID));
         EXPECT_EQ(rc(e).rateControlMode, NV_ENC_PARAMS_RC_CONSTQP);
         EXPECT_EQ(rc(e).constQP.qpIntra, 0u);
         EXPECT_EQ(rc(e).constQP.qpInterP, 0u);
         EXPECT_EQ(rc(e).constQP.qpInterB, 0u);
         EXPECT_EQ(h264(e).qpPrimeYZeroTransformBypassFlag, 1u);
       }},
      {"profile main", 27, {{"profile", "main"}}, "", 320, 240, {1, 25}, 2,
       [](const NvencEncoder& e) {
         EXPECT_TRUE(SameGuid(e.GetConfig().profileGUID, NV_ENC_H264_PROFILE_MAIN_GUID));
       }},
      {"H.264 level 5.2", 27, {{"level", "5.2"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) { EXPECT_EQ(h264(e).level, 0u); }},
      {"H.264 level 5.1", 27, {{"level", "5.1"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) { EXPECT_EQ(h264(e).level, 51u); }},
      {"HEVC level 5.1", 173, {{"level", "5.1"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) { EXPECT_EQ(hevc(e).level, 0u); }},
      {"HEVC level 51", 173, {{"level", "51"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) { EXPECT_EQ(hevc(e).level, 153u); }},
      {"bdirect without the cap", 27, {{"bdirect", "spatial"}}, "6:0", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) { EXPECT_EQ(h264(e).bdirectMode, NV_ENC_H264_BDIRECT_MODE_DISABLE); },
       "E: No HW support for BDirect modes, nvenc=0x"},
      {"bdirect with the cap", 27, {{"bdirect", "spatial"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) { EXPECT_EQ(h264(e).bdirectMode, NV_ENC_H264_BDIRECT_MODE_SPATIAL); }},
      {"fmo without the cap", 27, {{"fmo", "enable"}}, "4:0", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) { EXPECT_EQ(h264(e).fmoMode, NV_ENC_H264_FMO_AUTOSELECT); },
       "E: No  HW support for FMO, nvenc=0x"},
      {"cabac without the cap", 27, {{"entropyCoding", "cabac"}}, "7:0", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_EQ(h264(e).entropyCodingMode, NV_ENC_H264_ENTROPY_CODING_MODE_CAVLC);
       },
       nullptr, true},
      {"cabac with the cap", 27, {{"entropyCoding", "cabac"}}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_EQ(h264(e).entropyCodingMode, NV_ENC_H264_ENTROPY_CODING_MODE_CABAC);
       }},
      {"HEVC defaults", 173, {}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_TRUE(SameGuid(e.GetInitializeParams().encodeGUID, NV_ENC_CODEC_HEVC_GUID));
         EXPECT_EQ(hevc(e).tier, 0u);
         EXPECT_EQ(hevc(e).minCUSize, NV_ENC_HEVC_CUSIZE_AUTOSELECT);
         EXPECT_EQ(hevc(e).maxCUSize, NV_ENC_HEVC_CUSIZE_AUTOSELECT);
         EXPECT_EQ(hevc(e).outputAUD, 1u);
         EXPECT_EQ(hevc(e).enableLTR, 0u);
         EXPECT_EQ(hevc(e).chromaFormatIDC, 1u);
         EXPECT_EQ(hevc(e).pixelBitDepthMinus8, 0u);
         EXPECT_EQ(hevc(e).idrPeriod, 30u);
       }},
      {"colour primaries only", 27, {}, "", 320, 240, {1, 25}, 1,
       [&](const NvencEncoder& e) {
         const auto& vui = h264(e).h264VUIParameters;
         EXPECT_EQ(static_cast<int>(vui.colourPrimaries), 1);
         EXPECT_EQ(static_cast<int>(vui.transferCharacteristics), 5);
         EXPECT_EQ(static_cast<int>(vui.colourMatrix), 6);
         EXPECT_EQ(vui.videoSignalTypePresentFlag, 1u);
         EXPECT_EQ(vui.colourDescriptionPresentFlag, 1u);
       }},
      {"unspecified colour untouched", 27, {}, "", 320, 240, {1, 25}, 2,
       [&](const NvencEncoder& e) {
         EXPECT_EQ(static_cast<int>(h264(e).h264VUIParameters.colourPrimaries), 9);
         EXPECT_EQ(h264(e).h264VUIParameters.colourDescriptionPresentFlag, 0u);
       }},
      {"sar 16:15", 27, {{"sar", "16:15"}}, "", 720, 576, {1, 25}, 2,
       [](const NvencEncoder& e) {
         EXPECT_EQ(e.GetInitializeParams().darWidth, 4u);
         EXPECT_EQ(e.GetInitializeParams().darHeight, 3u);
       }},
      {"sar 4:3", 27, {{"sar", "4:3"}}, "", 720, 576, {1, 25}, 2,
       [](const NvencEncoder& e) {
         EXPECT_EQ(e.GetInitializeParams().darWidth, 5u);
         EXPECT_EQ(e.GetInitializeParams().darHeight, 3u);
       }},
      {"sar without colon", 27, {{"sar", "16/15"}}, "", 720, 576, {1, 25}, 2,
       [](const NvencEncoder& e) {
         EXPECT_EQ(e.GetInitializeParams().darWidth, 5u);
         EXPECT_EQ(e.GetInitializeParams().darHeight, 4u);
       }},
      {"200 frames per second", 27, {}, "", 320, 240, {1, 200}, 2,
       [](const NvencEncoder& e) {
         EXPECT_EQ(e.GetInitializeParams().frameRateNum, 25u);
         EXPECT_EQ(e.GetInitializeParams().frameRateDen, 1u);
       }},
      {"NTSC rate", 27, {}, "", 320, 240, {1001, 30000}, 2,
       [](const NvencEncoder& e) {
         EXPECT_EQ(e.GetInitializeParams().frameRateNum, 30000u);
         EXPECT_EQ(e.GetInitializeParams().frameRateDen, 1001u);
       }},
      {"fps keys win", 27, {{"fps_n", "50"}, {"fps_d", "1"}}, "", 320, 240, {1001, 30000}, 2,
       [](const NvencEncoder& e) {
         EXPECT_EQ(e.GetInitializeParams().frameRateNum, 50u);
         EXPECT_EQ(e.GetInitializeParams().frameRateDen, 1u);
       }},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("TARVEX_FAKE_NVENC_CAPS", c.caps, 1);
    const size_t before = Log().size();
    Make(c.codec, c.parameters);
    AVFrameWrapperPtr frame = Frame(c.width, c.height, 0, {1, 90000}, c.duration);
    frame->frame->color_primaries = static_cast<AVColorPrimaries>(c.primaries);
    ASSERT_TRUE(encoder_->Write(frame));
    ASSERT_TRUE(encoder_->IsOpen());
    c.check(*encoder_);
    const std::string log = Log().substr(before);
    if (c.log != nullptr) {
      EXPECT_TRUE(Has(log, c.log)) << log;
    }
    if (c.logs_nothing) {
      EXPECT_FALSE(Has(log, "No HW support")) << log;
    }
  }
}

TEST_F(NvencEncoderTest, FailedCapabilityQueriesFailTheOpenAndLeaveNothingBehind) {
  const struct {
    const char* cap;
    const char* key;
    const char* log;
  } cases[] = {
      {"24", "", "E: failed to check for constrained enc support"},
      {"6", "bdirect", "E: failed to get bdirect"},
      {"37", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    encoder_.reset();
    ClearCalls();
    setenv("TARVEX_FAKE_NVENC_CAP_FAIL", c.cap, 1);
    const size_t before = Log().size();
    ParameterMap parameters;
    if (c.key[0] != '\0') parameters[c.key] = "spatial";
    Make(27, parameters);
    EXPECT_FALSE(encoder_->Write(Frame(320, 240, 0)));
    EXPECT_FALSE(encoder_->IsOpen());
    const std::string log = Log().substr(before);
    if (c.log != nullptr) {
      EXPECT_TRUE(Has(log, c.log)) << log;
      EXPECT_TRUE(Has(log, "E: failed to set nvenc avc params")) << log;
    }
    // The session and the context of the failed open were given back, and
    // the next frame tries again.
    EXPECT_EQ(Count(Calls(), "nvEncOpenEncodeSessionEx"), Count(Calls(), "nvEncDestroyEncoder"));
    unsetenv("TARVEX_FAKE_NVENC_CAP_FAIL");
    EXPECT_TRUE(encoder_->Write(Frame(320, 240, 3600)));
    EXPECT_TRUE(encoder_->IsOpen());
  }
}

TEST_F(NvencEncoderTest, SlotCountsAndBuffersMadeSlotBySlot) {
  const struct {
    int width, height;
    size_t slots;
  } cases[] = {{1920, 1080, 32}, {1920, 1088, 32}, {1280, 720, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Make(27);
    ASSERT_TRUE(encoder_->Write(Frame(c.width, c.height, 0)));
    EXPECT_EQ(encoder_->GetSlotCount(), c.slots);
    // Without reordering one slot carries every picture.
    ASSERT_TRUE(encoder_->Write(Frame(c.width, c.height, 3600)));
    EXPECT_EQ(encoder_->GetCreatedSlotCount(), 1u);
  }
  const std::string calls = Calls();
  EXPECT_TRUE(Has(calls, "nvEncCreateInputBuffer version=0x7101000b 1920x1088 heap=2 format=0x10")) << calls;
  EXPECT_TRUE(Has(calls, "nvEncCreateInputBuffer version=0x7101000b 1280x736 heap=2 format=0x10")) << calls;
  EXPECT_TRUE(Has(calls, "nvEncCreateBitstreamBuffer version=0x7101000b size=1048576 heap=2")) << calls;
  EXPECT_TRUE(Has(calls, "nvEncOpenEncodeSessionEx version=0x7101000b type=1 api=0x100000b")) << calls;
}

TEST_F(NvencEncoderTest, TimeBasesAnnouncedAndTimestampsRescaled) {
  Make(27);
  ASSERT_TRUE(encoder_->Write(Frame(320, 240, 40, {1, 1000})));
  ASSERT_TRUE(encoder_->Write(Frame(320, 240, 80, {1, 1000})));
  EXPECT_EQ(av_cmp_q(writer_->time_base, AVRational{1, 1000}), 0);
  ASSERT_EQ(writer_->packets.size(), 2u);
  EXPECT_EQ(writer_->packets[1].pts, 80);

  Make(27);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(encoder_->Write(Frame(320, 240, i, {1, 25})));
  EXPECT_EQ(av_cmp_q(writer_->time_base, AVRational{1, 90000}), 0);
  ASSERT_EQ(writer_->packets.size(), 4u);
  EXPECT_EQ(writer_->packets[3].pts, 10800);
  // A pts given with the call counts in the frame's time base too.
  ASSERT_TRUE(encoder_->Encode(Frame(320, 240, 0, {1, 25}), false, 5));
  EXPECT_EQ(writer_->packets.back().pts, 18000);
}

TEST_F(NvencEncoderTest, ReorderedPicturesWrittenInSubmissionOrderWithDecodeTimes) {
  Make(27, {{"bframes", "2"}});
  std::vector<int64_t> submitted;
  const size_t expected_after[] = {1, 1, 1, 4, 4, 4, 7};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    submitted.push_back(3600 * i);
    ASSERT_TRUE(encoder_->Write(Frame(320, 240, 3600 * i)));
    EXPECT_EQ(writer_->packets.size(), expected_after[i]);
  }
  ASSERT_EQ(writer_->packets.size(), 7u);
  EXPECT_EQ(writer_->packets[1].pts, 10800);
  EXPECT_EQ(writer_->packets[2].pts, 3600);
  EXPECT_EQ(writer_->packets[3].pts, 7200);
  for (size_t k = 0; k < writer_->packets.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(writer_->packets[k].dts, std::min(writer_->packets[k].pts, submitted[k]));
    EXPECT_LE(writer_->packets[k].dts, writer_->packets[k].pts);
  }
  EXPECT_EQ(writer_->packets[1].dts, 3600);
  EXPECT_EQ(Count(Calls(), "nvEncCreateInputBuffer"), 3u);
  // Flush does not drain what NVENC holds.
  EXPECT_TRUE(encoder_->Flush());
  EXPECT_EQ(writer_->packets.size(), 7u);

  Make(27);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(encoder_->Write(Frame(320, 240, 3600 * i)));
  for (const auto& packet : writer_->packets) EXPECT_EQ(packet.dts, packet.pts);
}

TEST_F(NvencEncoderTest, ForcedKeyFrameComesBackAsKeyPacket) {
  UseFixture();
  Make(27);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(i == 2 ? encoder_->WriteKeyFrame(Frame(320, 240, 3600 * i), AV_NOPTS_VALUE)
                       : encoder_->Write(Frame(320, 240, 3600 * i)));
  }
  ASSERT_EQ(writer_->packets.size(), 4u);
  EXPECT_TRUE(writer_->packets[0].key);
  EXPECT_FALSE(writer_->packets[1].key);
  EXPECT_TRUE(writer_->packets[2].key);
  EXPECT_FALSE(writer_->packets[3].key);
  EXPECT_TRUE(Has(Calls(), "ts=7200 flags=2 struct=1")) << Calls();
  EXPECT_TRUE(Has(Calls(), "ts=3600 flags=0 struct=1")) << Calls();
}

TEST_F(NvencEncoderTest, CaptionPayloadsSplitAtNinetyThreeBytes) {
  const struct {
    int32_t codec;
    size_t bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {27, 100, {"sei=2", "sei type=4 size=104", "sei type=4 size=18"}},
      {27, 93, {"sei=2", "sei type=4 size=104", "sei type=4 size=11"}},
      {27, 10, {"sei=1", "sei type=4 size=21"}},
      {173, 100, {"sei=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.codec) + " " + std::to_string(c.bytes));
    ClearCalls();
    Make(c.codec, {}, true);
    AVFrameWrapperPtr frame = Frame(320, 240, 0);
    AVFrameSideData* side = AvUtilApi().av_frame_new_side_data(frame->frame, AV_FRAME_DATA_A53_CC, c.bytes);
    ASSERT_NE(side, nullptr);
    for (size_t i = 0; i < c.bytes; ++i) side->data[i] = static_cast<uint8_t>(0xfc - (i % 3) * 0x40);
    ASSERT_TRUE(encoder_->Write(frame));
    const std::string calls = Calls();
    for (const std::string& line : c.lines) EXPECT_TRUE(Has(calls, line)) << calls;
    if (c.codec == 173) {
      EXPECT_FALSE(Has(calls, "sei type=4")) << calls;
    }
    // NVENC puts them into the picture, which reaches the writer with them.
    ASSERT_EQ(writer_->packets.size(), 1u);
    std::vector<int> sizes;
    for (const auto& message : SeiMessages(writer_->packets[0], c.codec == 173)) {
      if (message.first == 4) sizes.push_back(static_cast<int>(message.second.size()));
    }
    const size_t expected = c.codec == 173 ? 0 : c.lines.size() - 1;
    EXPECT_EQ(sizes.size(), expected);
    if (!sizes.empty()) {
      EXPECT_EQ(sizes[0], 104 - (c.bytes < 93 ? 93 - static_cast<int>(c.bytes) : 0));
    }
  }
}

TEST_F(NvencEncoderTest, TimecodePayloadSizes) {
  const auto sequence = [&](bool hrd) {
    test::AvcSpsFields fields;
    fields.width_mbs_minus1 = 19;
    fields.height_units_minus1 = 14;
    fields.vui = true;
    fields.timing = true;
    fields.num_units_in_tick = 1;
    fields.time_scale = 50;
    fields.pic_struct = true;
    if (hrd) fields.nal_hrd = test::AvcHrd();
    std::vector<uint8_t> bytes = {0, 0, 0, 1};
    const std::vector<uint8_t> sps = test::Escape(test::BuildAvcSps(fields), 1);
    bytes.insert(bytes.end(), sps.begin(), sps.end());
    for (uint8_t b : {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80}) bytes.push_back(b);
    const std::string path = dir_.File(hrd ? "hrd.bin" : "plain.bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  };
  const struct {
    const char* name;
    int32_t codec;
    bool hrd;
    const char* line;
  } cases[] = {
      {"H.264 with 24-bit HRD lengths", 27, true, "sei type=1 size=15"},
      {"H.264 without HRD", 27, false, "sei type=1 size=6"},
      {"HEVC time_code", 173, false, "sei type=136 size=6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCalls();
    setenv("TARVEX_FAKE_NVENC_SEQUENCE", sequence(c.hrd).c_str(), 1);
    // With HRD lengths NVENC writes its own pic_timing, which the timecode's
    // then replaces.
    if (c.hrd) {
      setenv("TARVEX_FAKE_NVENC_DELAYS", "24,24,1,2", 1);
    } else {
      unsetenv("TARVEX_FAKE_NVENC_DELAYS");
    }
    if (c.codec == 173) unsetenv("TARVEX_FAKE_NVENC_SEQUENCE");
    Make(c.codec, {}, false, true);
    AVFrameWrapperPtr frame = Frame(320, 240, 0);
    frame->forward_items.push_back(std::make_shared<SeiTimecodeItem>(1767225600LL * kHundredNsPerSecond));
    ASSERT_TRUE(encoder_->Write(frame));
    // Frames without a timecode item get no payload.
    ASSERT_TRUE(encoder_->Write(Frame(320, 240, 3600)));
    const std::string calls = Calls();
    EXPECT_TRUE(Has(calls, c.line)) << calls;
    EXPECT_EQ(Count(calls, "sei type="), 1u) << calls;
    if (c.codec == 27) {
      EXPECT_EQ(encoder_->GetConfig().encodeCodecConfig.h264Config.outputPictureTimingSEI, 1u);
    }
    EXPECT_EQ(writer_->packets.size(), 2u);
  }
  // NVENC writes its own pic_timing with the HRD delays; the packet keeps one
  // pic_timing, the timecode's, carrying those delays.
  ClearCalls();
  setenv("TARVEX_FAKE_NVENC_SEQUENCE", sequence(true).c_str(), 1);
  setenv("TARVEX_FAKE_NVENC_DELAYS", "24,24,1234,5678", 1);
  Make(27, {}, false, true);
  AVFrameWrapperPtr frame = Frame(320, 240, 0);
  frame->forward_items.push_back(std::make_shared<SeiTimecodeItem>(1767225600LL * kHundredNsPerSecond));
  ASSERT_TRUE(encoder_->Write(frame));
  ASSERT_EQ(writer_->packets.size(), 1u);
  std::vector<std::vector<uint8_t>> timings;
  for (const auto& message : SeiMessages(writer_->packets[0])) {
    if (message.first == 1) timings.push_back(message.second);
  }
  ASSERT_EQ(timings.size(), 1u);
  ASSERT_EQ(timings[0].size(), 15u);
  EXPECT_EQ((timings[0][0] << 16) | (timings[0][1] << 8) | timings[0][2], 1234);
  EXPECT_EQ((timings[0][3] << 16) | (timings[0][4] << 8) | timings[0][5], 5678);
  EXPECT_NE(timings[0][6] & 0x08, 0);  // clock_timestamp_flag after pic_struct
  unsetenv("TARVEX_FAKE_NVENC_DELAYS");

  // An SPS without pic_struct_present_flag cannot carry the timecodes.
  unsetenv("TARVEX_FAKE_NVENC_SEQUENCE");
  Make(27, {}, false, true);
  EXPECT_FALSE(encoder_->Write(Frame(320, 240, 0)));
  EXPECT_TRUE(Has(Log(), "E: failed to add sei timecodes for nvenc encoder=0x")) << Log();
}

TEST_F(NvencEncoderTest, ChangedFramesRefusedAndTheSessionGoesOn) {
  Make(27);
  ASSERT_TRUE(encoder_->Write(Frame(1280, 720, 0)));
  EXPECT_FALSE(encoder_->Write(Frame(1920, 1080, 3600)));
  EXPECT_TRUE(Has(Log(), "E: failed to change frame size from 1280x720 to 1920x1080 on the fly")) << Log();
  EXPECT_FALSE(encoder_->Write(Frame(1280, 720, 7200, {1, 90000}, {1, 25}, AV_PIX_FMT_NV12)));
  EXPECT_TRUE(Has(Log(), "E: failed to change frame format from 0 to 23 on the fly for [live/out]")) << Log();
  AVFrameWrapperPtr colour = Frame(1280, 720, 7200);
  colour->frame->colorspace = AVCOL_SPC_BT709;
  EXPECT_FALSE(encoder_->Write(colour));
  EXPECT_TRUE(Has(Log(), "E: failed to change color params from 2/2/2 to 2/2/1 on the fly for [live/out]")) << Log();
  EXPECT_TRUE(encoder_->Write(Frame(1280, 720, 10800)));
  EXPECT_EQ(writer_->packets.size(), 2u);
  EXPECT_EQ(encoder_->GetBusySlotCount(), 0u);
}

TEST_F(NvencEncoderTest, UnlistedInputFormatGetsConverter) {
  Make(27);
  ASSERT_TRUE(encoder_->Write(Frame(320, 240, 0, {1, 90000}, {1, 25}, AV_PIX_FMT_YUV422P)));
  EXPECT_TRUE(encoder_->HasConverter());
  AVPixelFormat list[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
  const AVPixelFormat best = AvCodecApi().avcodec_find_best_pix_fmt_of_list(list, AV_PIX_FMT_YUV422P, 0, nullptr);
  const NV_ENC_BUFFER_FORMAT expected = best == AV_PIX_FMT_YUV444P ? NV_ENC_BUFFER_FORMAT_YUV444
                                        : best == AV_PIX_FMT_NV12  ? NV_ENC_BUFFER_FORMAT_NV12
                                                                   : NV_ENC_BUFFER_FORMAT_YV12;
  EXPECT_EQ(encoder_->GetBufferFormat(), expected);
  EXPECT_TRUE(Has(Calls(), "nvEncGetInputFormats 3")) << Calls();
  EXPECT_EQ(writer_->packets.size(), 1u);
  // A GPU listing none of the frame's kinds: no conversion target.
  setenv("TARVEX_FAKE_NVENC_FORMATS", "256", 1);
  Make(27);
  EXPECT_FALSE(encoder_->Write(Frame(320, 240, 0, {1, 90000}, {1, 25}, AV_PIX_FMT_YUV422P)));
  EXPECT_TRUE(Has(Log(), "E: failed to find conv format for [live/out]")) << Log();
}

TEST_F(NvencEncoderTest, EverySlotHeldRefusesTheNextFrame) {
  Make(27, {{"bframes", "100"}});
  // The first picture comes back at once; the next 48 are all held.
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(encoder_->Write(Frame(1280, 720, 3600 * i))) << i;
  EXPECT_EQ(encoder_->GetBusySlotCount(), 48u);
  EXPECT_FALSE(encoder_->Write(Frame(1280, 720, 3600 * 49)));
  EXPECT_TRUE(Has(Log(), "E: failed to get free buffer encoder=0x")) << Log();
}

TEST_F(NvencEncoderTest, FailuresAfterTakingASlotGiveItBack) {
  // More failures than slots: a slot kept by a failed picture would leave
  // none for the good ones after them.
  const struct {
    const char* name;
    const char* variable;
    const char* value;
    const char* log;
  } cases[] = {
      {"input lock", "TARVEX_FAKE_NVENC_LOCK_FAILURES", "60", "E: failed to lock input buffer encoder=0x"},
      {"input unlock", "TARVEX_FAKE_FAIL_nvEncUnlockInputBuffer", "8", "E: failed to unlock input buffer encoder=0x"},
      {"bitstream lock", "TARVEX_FAKE_FAIL_nvEncLockBitstream", "8", "E: failed to lock output bitstream encoder=0x"},
      {"bitstream unlock", "TARVEX_FAKE_FAIL_nvEncUnlockBitstream", "8",
       "E: failed to unlock output bitstream encoder=0x"},
      {"short output", "TARVEX_FAKE_NVENC_OUTPUT_SIZE", "2", nullptr},
  };
  int64_t pts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(27);
    ASSERT_TRUE(encoder_->Write(Frame(1280, 720, pts += 3600)));
    setenv(c.variable, c.value, 1);
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(encoder_->Write(Frame(1280, 720, pts += 3600))) << i;
    if (c.log != nullptr) {
      EXPECT_TRUE(Has(Log(), c.log)) << Log();
    }
    if (std::string(c.variable) != "TARVEX_FAKE_NVENC_LOCK_FAILURES") unsetenv(c.variable);
    EXPECT_EQ(encoder_->GetBusySlotCount(), 0u);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(encoder_->Write(Frame(1280, 720, pts += 3600))) << i;
    EXPECT_EQ(writer_->packets.size(), 6u);
    EXPECT_EQ(encoder_->GetCreatedSlotCount(), 1u);
    unsetenv(c.variable);
  }
}

TEST_F(NvencEncoderTest, FixturePlaysBackAndTeardownGivesEverythingBack) {
  UseFixture();
  Make(27, {{"keyint", "6"}});
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(encoder_->Write(Frame(320, 240, 3600 * i)));
  ASSERT_EQ(writer_->packets.size(), 12u);
  const std::string mkv = dir_.File("out.mkv");
  ASSERT_TRUE(writer_->WriteMatroska(mkv, 320, 240, AVRational{25, 1}));
  const std::string probe = test::Probe({"-count_frames", "-select_streams", "v", "-show_entries",
                                         "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", mkv});
  EXPECT_TRUE(Has(probe, "h264,320,240,12")) << probe;
  encoder_.reset();
  const std::string calls = Calls();
  EXPECT_TRUE(Has(calls, "nvEncInitializeEncoder version=0xf105000b 320x240")) << calls;
  EXPECT_TRUE(Has(calls, "eos")) << calls;
  EXPECT_EQ(Count(calls, "nvEncDestroyInputBuffer locked=0"), 1u) << calls;
  EXPECT_EQ(Count(calls, "nvEncDestroyBitstreamBuffer"), 1u) << calls;
  EXPECT_EQ(Count(calls, "nvEncDestroyEncoder"), 1u) << calls;
}

TEST_F(NvencEncoderTest, EncoderChoiceMakesNvencEncoders) {
  auto writer = std::make_shared<Writer>();
  int inits = 0;
  const auto init = [&] { ++inits; };
  EXPECT_NE(dynamic_cast<NvencEncoder*>(CreateVideoEncoder("nvenc", "h264", writer, "live/out", init).get()), nullptr);
  EXPECT_NE(dynamic_cast<NvencEncoder*>(CreateVideoEncoder("nvenc", "h265", writer, "live/out", init).get()), nullptr);
  EXPECT_EQ(CreateVideoEncoder("nvenc", "vp9", writer, "live/out", init), nullptr);
  EXPECT_EQ(inits, 3);
  EXPECT_TRUE(Has(Log(), "E: unsupported nvenc codec: vp9")) << Log();
}

TEST_F(NvencEncoderTest, PlanesLandWhereEachBufferFormatWantsThem) {
  setenv("TARVEX_FAKE_NVENC_FORMATS", "1,16,4096,65536,1048576", 1);
  const struct {
    AVPixelFormat format;
    NV_ENC_BUFFER_FORMAT buffer;
    const char* planes;
  } cases[] = {
      // YV12: V before U, each a quarter of the luma plane.
      {AV_PIX_FMT_YUV420P, NV_ENC_BUFFER_FORMAT_YV12, "planes=10,30,30,20,00"},
      // NV12: U and V interleaved behind the luma.
      {AV_PIX_FMT_NV12, NV_ENC_BUFFER_FORMAT_NV12, "planes=10,20,30,20,00"},
      {AV_PIX_FMT_YUV444P, NV_ENC_BUFFER_FORMAT_YUV444, "planes=10,20,20,20,30"},
      // 16-bit samples, little-endian: the high byte second.
      {AV_PIX_FMT_P010LE, NV_ENC_BUFFER_FORMAT_YUV420_10BIT, "planes=10,20,10,20,00"},
      {AV_PIX_FMT_YUV444P16LE, NV_ENC_BUFFER_FORMAT_YUV444_10BIT, "planes=10,20,10,20,30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planes);
    ClearCalls();
    Make(173);
    AVFrame* raw = AvUtilApi().av_frame_alloc();
    raw->width = 320;
    raw->height = 240;
    raw->format = c.format;
    ASSERT_GE(AvUtilApi().av_frame_get_buffer(raw, 0), 0);
    const uint8_t values[3][2] = {{0x10, 0x10}, {0x20, 0x30}, {0x30, 0x30}};
    const bool sixteen = c.format == AV_PIX_FMT_P010LE || c.format == AV_PIX_FMT_YUV444P16LE;
    for (int plane = 0; plane < 3 && raw->data[plane] != nullptr; ++plane) {
      const bool full = plane == 0 || c.format == AV_PIX_FMT_YUV444P || c.format == AV_PIX_FMT_YUV444P16LE;
      for (int y = 0; y < (full ? 240 : 120); ++y) {
        uint8_t* row = raw->data[plane] + y * raw->linesize[plane];
        for (int x = 0; x < raw->linesize[plane]; ++x) {
          if (sixteen) {
            // Low byte the value, high byte alternating 0x10/0x20 so that
            // byte order shows.
            row[x] = x % 2 == 0 ? values[plane][0] : (plane == 0 ? 0x20 : values[plane][0] == 0x20 ? 0x10 : 0x20);
          } else if (c.format == AV_PIX_FMT_NV12 && plane == 1) {
            row[x] = x % 2 == 0 ? 0x20 : 0x30;
          } else {
            row[x] = values[plane][0];
          }
        }
      }
    }
    raw->pts = 0;
    ASSERT_TRUE(encoder_->Write(std::make_shared<AVFrameWrapper>(raw, AVRational{1, 90000}, AVRational{1, 25},
                                                                 nullptr)));
    EXPECT_EQ(encoder_->GetBufferFormat(), c.buffer);
    EXPECT_FALSE(encoder_->HasConverter());
    EXPECT_TRUE(Has(Calls(), c.planes)) << Calls();
    const NV_ENC_CONFIG_HEVC& hevc = encoder_->GetConfig().encodeCodecConfig.hevcConfig;
    const bool yuv444 = c.buffer == NV_ENC_BUFFER_FORMAT_YUV444 || c.buffer == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
    EXPECT_EQ(hevc.chromaFormatIDC, yuv444 ? 3u : 1u);
    EXPECT_EQ(hevc.pixelBitDepthMinus8, sixteen ? 2u : 0u);
  }
}
