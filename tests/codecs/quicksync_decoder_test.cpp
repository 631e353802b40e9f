// H.264, HEVC and VP9 through the QuickSync decoder, against the scripted
// stand-in of the wrapper library: what the header decode is given, the
// staging buffer around it, the frames delivered from the surfaces, and the
// refusals (crop, locked surfaces, a plugin that will not load).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_test_support.h"
#include "codec_fakes.h"
#include "codecs/quicksync_decoder.h"
#include "formats/avc_config.h"
#include "formats/nal_forms.h"
#include "support/main_log.h"

namespace {

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

const std::vector<uint8_t> kSps = {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9};
const std::vector<uint8_t> kPps = {0x68, 0xee, 0x3c, 0x80};
const std::vector<uint8_t> kVps = {0x40, 0x01, 0x0c, 0x01};
const std::vector<uint8_t> kHevcSps = {0x42, 0x01, 0x01, 0x01, 0x60};
const std::vector<uint8_t> kHevcPps = {0x44, 0x01, 0xc1, 0x72};

std::vector<uint8_t> AvcC() {
  H264ConfigRecordBuilder builder;
  builder.SetSps(kSps.data(), static_cast<uint32_t>(kSps.size()));
  builder.SetPps(kPps.data(), static_cast<uint32_t>(kPps.size()));
  std::vector<uint8_t> record;
  EXPECT_TRUE(builder.Build(record));
  return record;
}

// One length-prefixed unit of n bytes (n >= 2) behind the given NAL header byte.
AVPacketWrapperPtr Packet(uint8_t header, uint32_t n, int64_t pts, bool length_past_end = false) {
  auto packet = std::make_shared<AVPacketWrapper>();
  InitPacket(packet->Get(), static_cast<int>(n + 4));
  uint8_t* d = packet->Get()->data;
  const uint32_t length = length_past_end ? n + 1 : n;
  d[0] = static_cast<uint8_t>(length >> 24);
  d[1] = static_cast<uint8_t>(length >> 16);
  d[2] = static_cast<uint8_t>(length >> 8);
  d[3] = static_cast<uint8_t>(length);
  d[4] = header;
  for (uint32_t i = 1; i < n; ++i) d[4 + i] = static_cast<uint8_t>(0x80 + i);
  packet->Get()->pts = packet->Get()->dts = pts;
  return packet;
}

class QuickSyncDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LoadCodecFakes();
    ASSERT_TRUE(IsQuickSyncAvailable());
    test::ResetQsvCalls();
  }
  std::shared_ptr<QuckSyncDecoder> MakeH264() {
    auto decoder = QuckSyncDecoder::Create(AV_CODEC_ID_H264, MFX_IMPL_AUTO_ANY);
    EXPECT_NE(decoder, nullptr);
    if (decoder == nullptr) return nullptr;
    decoder->SetName("live/src");
    decoder->SetTimeBase(AVRational{1, 90000});
    decoder->SetOutputs({frames_});
    const std::vector<uint8_t> record = AvcC();
    decoder->SetDecoderConfig(record.data(), static_cast<uint32_t>(record.size()));
    return decoder;
  }
  std::shared_ptr<test::RecordingFrameWriter> frames_ = std::make_shared<test::RecordingFrameWriter>();
};

}  // namespace

TEST_F(QuickSyncDecode, H264HeaderGetsTheConfigAsAnnexBAndAPictureStart) {
  auto decoder = MakeH264();
  ASSERT_NE(decoder, nullptr);
  ASSERT_TRUE(decoder->WritePacket(Packet(0x65, 20, 9000)));
  const std::string calls = test::QsvCalls();
  // 4 + 6 SPS bytes, 4 + 4 PPS bytes, then 00 00 00 01 65.
  EXPECT_TRUE(Has(calls, "MFXVideoDECODE_DecodeHeader codec=20435641 length=23 tail 00 00 00 01 65\n")) << calls;
  EXPECT_TRUE(Has(calls, "MFXVideoDECODE_Init io=32 async=1 ext=0 depth=8\n")) << calls;
  // The first packet travels behind the parameter sets alone: 18 + 24 bytes.
  EXPECT_TRUE(Has(calls, "MFXVideoDECODE_DecodeFrameAsync length=42 ts=9000 status=0\n")) << calls;
  ASSERT_EQ(frames_->frames.size(), 1u);
  const AVFrame* frame = frames_->frames[0]->frame;
  EXPECT_EQ(frame->format, AV_PIX_FMT_NV12);
  EXPECT_EQ(frame->width, 320);
  EXPECT_EQ(frame->height, 240);
  EXPECT_EQ(frame->pts, 9000);
  EXPECT_EQ(frame->key_frame, 1);
  EXPECT_EQ(frames_->frames[0]->frame_duration.den, 25);

  // Later packets go alone.
  ASSERT_TRUE(decoder->WritePacket(Packet(0x41, 10, 12600)));
  EXPECT_TRUE(Has(test::QsvCalls(), "MFXVideoDECODE_DecodeFrameAsync length=14 ts=12600 status=0\n"))
      << test::QsvCalls();
  ASSERT_EQ(frames_->frames.size(), 2u);
  EXPECT_EQ(frames_->frames[1]->frame->key_frame, 0);
  EXPECT_EQ(decoder->GetFrameDuration(), 3600);
  EXPECT_TRUE(decoder->HasHardwareFrames());

  // A length prefix that runs past the packet decodes nothing of it.
  test::ResetQsvCalls();
  EXPECT_FALSE(decoder->WritePacket(Packet(0x41, 10, 16200, true)));
  EXPECT_FALSE(Has(test::QsvCalls(), "DecodeFrameAsync")) << test::QsvCalls();
  decoder.reset();
  EXPECT_EQ(test::QsvLiveSessions(), 0);
}

TEST_F(QuickSyncDecode, HevcHeaderGetsTheParameterSetsAndAPictureStart) {
  auto decoder = QuckSyncDecoder::Create(AV_CODEC_ID_HEVC, MFX_IMPL_AUTO_ANY);
  ASSERT_NE(decoder, nullptr);
  decoder->SetTimeBase(AVRational{1, 90000});
  decoder->SetOutputs({frames_});
  NalUnitList vps, sps, pps;
  vps.emplace_back(kVps.data(), kVps.size());
  sps.emplace_back(kHevcSps.data(), kHevcSps.size());
  pps.emplace_back(kHevcPps.data(), kHevcPps.size());
  decoder->SetParameterSets(vps, sps, pps);
  ASSERT_TRUE(decoder->WritePacket(Packet(0x26, 10, 0)));
  const std::string calls = test::QsvCalls();
  // 8 + 9 + 8 parameter set bytes, then 00 00 00 01 13.
  EXPECT_TRUE(Has(calls, "MFXVideoUSER_Load uid=33a61c0b version=0\n")) << calls;
  EXPECT_TRUE(Has(calls, "length=30 tail 00 00 00 01 13\n")) << calls;
  EXPECT_TRUE(Has(calls, "MFXVideoDECODE_DecodeFrameAsync length=39 ")) << calls;
  EXPECT_EQ(frames_->frames.size(), 1u);
}

TEST_F(QuickSyncDecode, MissingHeadersFailTheFirstPacket) {
  test::MainLog log;
  {
    // H.264 with parameter sets but no decoder configuration.
    auto decoder = QuckSyncDecoder::Create(AV_CODEC_ID_H264, MFX_IMPL_AUTO_ANY);
    ASSERT_NE(decoder, nullptr);
    NalUnitList none, sps, pps;
    sps.emplace_back(kSps.data(), kSps.size());
    pps.emplace_back(kPps.data(), kPps.size());
    decoder->SetParameterSets(none, sps, pps);
    EXPECT_FALSE(decoder->WritePacket(Packet(0x65, 20, 0)));
    EXPECT_FALSE(decoder->IsInitialised());
  }
  {
    // HEVC with only a decoder configuration: nothing to parse.
    auto decoder = QuckSyncDecoder::Create(AV_CODEC_ID_HEVC, MFX_IMPL_AUTO_ANY);
    ASSERT_NE(decoder, nullptr);
    const uint8_t record[] = {1, 2, 3, 4, 5, 6};
    decoder->SetDecoderConfig(record, sizeof(record));
    EXPECT_FALSE(decoder->WritePacket(Packet(0x26, 10, 0)));
    EXPECT_TRUE(Has(log.Text(), "failed to process seq header, status=-10")) << log.Text();
    // The staging buffer holds no leftover picture start for the next try.
    EXPECT_EQ(decoder->GetStaging().Size(), 0u);
  }
}

TEST_F(QuickSyncDecode, CroppedStreamIsRefusedAndNeverDelivers) {
  test::MainLog log;
  test::ScopedEnv crop("TARVEX_FAKE_QSV_CROPX", "8");
  auto decoder = MakeH264();
  ASSERT_NE(decoder, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(decoder->WritePacket(Packet(0x65, 20, i * 3600)));
  EXPECT_TRUE(Has(log.Text(), "unsupported crop: 8,0,320,240")) << log.Text();
  EXPECT_TRUE(frames_->frames.empty());
  // Each attempt started from the parameter sets alone.
  EXPECT_EQ(test::CountOccurrences(test::QsvCalls(), "length=23 tail 00 00 00 01 65\n"), 3u) << test::QsvCalls();
}

TEST_F(QuickSyncDecode, FullHdFramesCopiedRowByRowWithTheirColour) {
  test::ScopedEnv width("TARVEX_FAKE_QSV_WIDTH", "1920");
  test::ScopedEnv height("TARVEX_FAKE_QSV_HEIGHT", "1080");
  test::ScopedEnv fps_n("TARVEX_FAKE_QSV_FPS_N", "30000");
  test::ScopedEnv fps_d("TARVEX_FAKE_QSV_FPS_D", "1001");
  test::ScopedEnv colour("TARVEX_FAKE_QSV_COLOUR", "1,1,1");
  auto decoder = MakeH264();
  ASSERT_NE(decoder, nullptr);
  ASSERT_TRUE(decoder->WritePacket(Packet(0x65, 20, 0)));
  ASSERT_EQ(frames_->frames.size(), 1u);
  const AVFrame* frame = frames_->frames[0]->frame;
  EXPECT_EQ(frame->width, 1920);
  EXPECT_EQ(frame->height, 1080);
  EXPECT_EQ(frame->linesize[0], 1920);
  EXPECT_EQ(frame->linesize[1], 1920);
  EXPECT_EQ(frame->color_primaries, 1);
  EXPECT_EQ(frame->colorspace, 1);
  for (int r : {0, 1, 500, 1079}) EXPECT_EQ(frame->data[0][static_cast<size_t>(r) * 1920 + 7], r & 0xFF) << r;
  EXPECT_EQ(frame->data[1][539 * 1920], 128);
  EXPECT_EQ(decoder->GetFrameDuration(), 3003);
  EXPECT_EQ(decoder->GetParams().mfx.FrameInfo.Height, 1088);
}

TEST_F(QuickSyncDecode, AllSurfacesLockedFailsThePacket) {
  test::MainLog log;
  std::string statuses;
  for (int i = 0; i < 17; ++i) statuses += "-11,";
  test::ScopedEnv script("TARVEX_FAKE_QSV_DECODE_STATUSES", statuses);
  auto decoder = MakeH264();
  ASSERT_NE(decoder, nullptr);
  EXPECT_FALSE(decoder->WritePacket(Packet(0x65, 20, 0)));
  EXPECT_TRUE(Has(log.Text(), "failed to get free surface for decoder")) << log.Text();
  EXPECT_EQ(test::CountOccurrences(test::QsvCalls(), "DecodeFrameAsync"), 17u);
}

TEST_F(QuickSyncDecode, StatusesOfTheDecodeLoop) {
  test::MainLog log;
  // Busy once, more data (the packet is done), a parameter change that
  // still gives a frame, then an error.
  test::ScopedEnv script("TARVEX_FAKE_QSV_DECODE_STATUSES", "2,0,-10,3,-17");
  auto decoder = MakeH264();
  ASSERT_NE(decoder, nullptr);
  ASSERT_TRUE(decoder->WritePacket(Packet(0x65, 20, 0)));
  EXPECT_EQ(frames_->frames.size(), 1u);
  ASSERT_TRUE(decoder->WritePacket(Packet(0x41, 20, 3600)));
  EXPECT_EQ(frames_->frames.size(), 1u);
  ASSERT_TRUE(decoder->WritePacket(Packet(0x41, 20, 7200)));
  EXPECT_EQ(frames_->frames.size(), 2u);
  EXPECT_FALSE(decoder->WritePacket(Packet(0x41, 20, 10800)));
  EXPECT_TRUE(Has(log.Text(), "failed to decode frame, status=-17")) << log.Text();
}

TEST_F(QuickSyncDecode, CreateFailuresCloseTheSession) {
  test::MainLog log;
  {
    test::ScopedEnv load("TARVEX_FAKE_QSV_LOAD_STATUS", "-9");
    EXPECT_EQ(QuckSyncDecoder::Create(AV_CODEC_ID_VP9, MFX_IMPL_AUTO_ANY), nullptr);
    EXPECT_TRUE(Has(log.Text(), "failed to load quicksync vp9 decoder plugin, error=-9")) << log.Text();
    EXPECT_TRUE(Has(test::QsvCalls(), "MFXVideoUSER_Load uid=a922394d version=0\nMFXClose\n")) << test::QsvCalls();
    EXPECT_EQ(QuckSyncDecoder::Create(AV_CODEC_ID_VP8, MFX_IMPL_AUTO_ANY), nullptr);
    EXPECT_TRUE(Has(log.Text(), "failed to load quicksync vp8 decoder plugin, error=-9")) << log.Text();
    // H.264 needs no plugin.
    EXPECT_NE(QuckSyncDecoder::Create(AV_CODEC_ID_H264, MFX_IMPL_AUTO_ANY), nullptr);
  }
  {
    test::ScopedEnv version("TARVEX_FAKE_QSV_VERSION_STATUS", "-1");
    EXPECT_EQ(QuckSyncDecoder::Create(AV_CODEC_ID_H264, MFX_IMPL_AUTO_ANY), nullptr);
  }
  {
    test::ScopedEnv init("TARVEX_FAKE_QSV_INIT_STATUS", "-3");
    EXPECT_EQ(QuckSyncDecoder::Create(AV_CODEC_ID_H264, MFX_IMPL_AUTO_ANY), nullptr);
    EXPECT_TRUE(Has(log.Text(), "failed to find quick sync >= 1.17")) << log.Text();
  }
  EXPECT_EQ(test::QsvLiveSessions(), 0);
  {
    test::ScopedEnv impl("TARVEX_FAKE_QSV_IMPL", "1");
    test::ResetQsvCalls();
    auto decoder = QuckSyncDecoder::Create(AV_CODEC_ID_HEVC, MFX_IMPL_AUTO_ANY);
    EXPECT_NE(decoder, nullptr);
    EXPECT_TRUE(Has(test::QsvCalls(), "MFXVideoUSER_Load uid=15dd9368")) << test::QsvCalls();
    EXPECT_TRUE(Has(log.Text(), "quick sync 1.35 sw")) << log.Text();
  }
}

TEST_F(QuickSyncDecode, Vp9DecodesThePacketItself) {
  auto decoder = QuckSyncDecoder::Create(AV_CODEC_ID_VP9, MFX_IMPL_AUTO_ANY);
  ASSERT_NE(decoder, nullptr);
  decoder->SetTimeBase(AVRational{1, 1000});
  decoder->SetOutputs({frames_});
  auto packet = std::make_shared<AVPacketWrapper>();
  InitPacket(packet->Get(), 50);
  memset(packet->Get()->data, 0x82, 50);
  packet->Get()->pts = packet->Get()->dts = 40;
  ASSERT_TRUE(decoder->WritePacket(packet));
  const std::string calls = test::QsvCalls();
  EXPECT_TRUE(Has(calls, "MFXVideoDECODE_DecodeHeader codec=20395056 length=50 ")) << calls;
  EXPECT_TRUE(Has(calls, "MFXVideoDECODE_DecodeFrameAsync length=50 ts=3600 status=0")) << calls;
  ASSERT_EQ(frames_->frames.size(), 1u);
  EXPECT_EQ(frames_->frames[0]->frame->pts, 40);
}
