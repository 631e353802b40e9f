// The NVDEC decoder against the CUVID stand-in, whose parser plays a script
// of sequences and pictures and whose surfaces are host buffers with known
// rows: what reaches the parser, the decoder's set-up, and the NV12 frames
// copied out of the surfaces.
#include "codecs/nvenc_decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codecs/nvenc_context_cache.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "nvidia_fakes.h"
#include "support/main_log.h"

TARVEX_NVIDIA_FAKES_TEST_SETUP();

namespace {

void SetConfig(const std::string& key, const std::string& value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

class FrameCollector : public FrameWriter {
 public:
  bool Write(const AVFrameWrapperPtr& frame) override {
    frames.push_back(frame);
    return true;
  }
  std::vector<AVFrameWrapperPtr> frames;
};

// An avcC record with one SPS of sps_size bytes and one 4-byte PPS.
std::vector<uint8_t> AvcConfig(size_t sps_size = 8) {
  std::vector<uint8_t> record = {1, 0x64, 0, 0x1f, 0xff, 0xe1, static_cast<uint8_t>(sps_size >> 8),
                                 static_cast<uint8_t>(sps_size)};
  record.push_back(0x67);
  for (size_t i = 1; i < sps_size; ++i) record.push_back(static_cast<uint8_t>(0x40 + i % 32));
  for (uint8_t byte : {1, 0, 4, 0x68, 0xee, 0x3c, 0x80}) record.push_back(byte);
  return record;
}

AVPacketWrapperPtr Packet(int64_t pts, uint8_t type = 0x65) {
  auto packet = std::make_shared<AVPacketWrapper>();
  InitPacket(packet->Get(), 9);
  const uint8_t bytes[9] = {0, 0, 0, 5, type, 0x88, 0x84, 0x21, 0xa0};
  std::copy(bytes, bytes + 9, packet->Get()->data);
  packet->Get()->pts = pts;
  packet->Get()->dts = pts;
  return packet;
}

class NvencDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ClearNvidiaFakeScript();
    if (!IsCuvidAvailable()) {
      ASSERT_TRUE(InitTranscoding());
    }
    ASSERT_TRUE(IsCuvidAvailable());
    for (const char* key : {"nvenc_context_share_enable", "nvenc_context_share_lock_enable",
                            "nvdec_set_frame_scan_from_sequence_header"}) {
      SetConfig(key, "false");
    }
    setenv("TARVEX_FAKE_NVML_CALLS", calls_.c_str(), 1);
    ASSERT_TRUE(NvencContextCache::Instance().Init());
    std::ofstream(calls_, std::ios::trunc);
  }

  void TearDown() override {
    decoder_.reset();
    NvencContextCache::Instance().ReleaseAll();
    EXPECT_EQ(test::FakeLiveContexts(), 0);
    test::ClearNvidiaFakeScript();
  }

  void Make(int32_t codec = kCudaVideoCodecH264, int32_t deinterlace = 0, AVRational time_base = {1, 90000},
            const std::vector<uint8_t>& config = AvcConfig()) {
    decoder_ = std::make_unique<NvencDecoder>(codec, "0", deinterlace, false);
    decoder_->SetName("live/src");
    decoder_->SetTimeBase(time_base);
    if (!config.empty()) decoder_->SetDecoderConfig(config.data(), static_cast<uint32_t>(config.size()));
    decoder_->SetOutputs({collector_});
  }

  std::string Calls() const { return test::ReadFile(calls_); }
  std::string Log() const { return log_.Text(); }

  test::MainLog log_;
  test::TempDir dir_;
  const std::string calls_ = dir_.File("calls");
  std::shared_ptr<FrameCollector> collector_ = std::make_shared<FrameCollector>();
  std::unique_ptr<NvencDecoder> decoder_;
};

TEST_F(NvencDecoderTest, PicturesBecomeHostNv12FramesOfTheDisplaySize) {
  const struct {
    const char* format;
    int width, height, line;
    const char* created;
  } cases[] = {
      {"4,1920,1088,1920,1080,1,1,25,1,16,9,1", 1920, 1080, 1920,
       "cuvidCreateDecoder 1920x1088 surfaces=20 codec=4 chroma=1 flags=4 output=0 deinterlace=0 target=1920x1088 "
       "outputs=1 lock=0 rect=0,0,1920,1088"},
      {"4,1366,768,1366,768,1,1,25,1,0,0,2", 1366, 768, 1376,
       "cuvidCreateDecoder 1366x768 surfaces=20 codec=4 chroma=1 flags=4 output=0 deinterlace=0 target=1366x768"},
      {"4,1281,721,1281,721,1,1,30000,1001,0,0,2", 1281, 721, 1312,
       "cuvidCreateDecoder 1281x721 surfaces=20 codec=4 chroma=1 flags=4 output=0 deinterlace=0 target=1282x722"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    collector_->frames.clear();
    setenv("TARVEX_FAKE_CUVID_FORMAT", c.format, 1);
    std::ofstream(calls_, std::ios::trunc);
    Make();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(decoder_->WritePacket(Packet(3600 * i)));
    // Four pictures stay in the parser's display delay until the flush.
    EXPECT_EQ(collector_->frames.size(), 2u);
    ASSERT_TRUE(decoder_->Flush());
    ASSERT_EQ(collector_->frames.size(), 6u);
    for (size_t i = 0; i < collector_->frames.size(); ++i) {
      const AVFrame* frame = collector_->frames[i]->frame;
      EXPECT_EQ(frame->pts, static_cast<int64_t>(3600 * i));
      EXPECT_EQ(frame->format, AV_PIX_FMT_NV12);
      EXPECT_EQ(frame->width, c.width);
      EXPECT_EQ(frame->height, c.height);
      EXPECT_EQ(frame->linesize[0], c.line);
      EXPECT_EQ(frame->linesize[1], c.line);
      // Luma row r holds r, chroma rows start at 0x80: the chroma plane was
      // read behind the coded height, not the display height.
      for (int row : {0, 5, c.height - 1}) EXPECT_EQ(frame->data[0][row * frame->linesize[0] + 3], row & 0x7f);
      EXPECT_EQ(frame->data[1][0], 0x80);
      EXPECT_EQ(frame->data[1][(c.height / 2 - 1) * frame->linesize[1]], 0x80 + ((c.height / 2 - 1) & 0x7f));
    }
    const std::string calls = Calls();
    EXPECT_NE(calls.find(c.created), std::string::npos) << calls;
    EXPECT_NE(calls.find("cuvidCreateVideoParser codec=4 clock=90000 surfaces=20 delay=4 seqhdr=20 "
                         "00 00 00 01 67 41 42 43 44 45 46 47 00 00 00 01 68 ee 3c 80"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("picture index=0 mbs=" + std::to_string((c.width + 15) / 16)), std::string::npos) << calls;
    EXPECT_NE(calls.find("cuvidParseVideoData flags=2 size=9 ts=3600"), std::string::npos) << calls;
    EXPECT_EQ(test::CountOccurrences(calls, "cuvidUnmapVideoFrame64"), 6u);
    decoder_.reset();
  }
  EXPECT_NE(Log().find("nvidia decoder created for [live/src], w:1920 h:1080 fmt:1"), std::string::npos) << Log();
}

TEST_F(NvencDecoderTest, SequenceGivesDurationAspectAndColour) {
  setenv("TARVEX_FAKE_CUVID_FORMAT", "4,720,576,720,576,1,1,25,1,16,9,1", 1);
  Make();
  ASSERT_TRUE(decoder_->WritePacket(Packet(0)));
  ASSERT_TRUE(decoder_->Flush());
  ASSERT_EQ(collector_->frames.size(), 1u);
  EXPECT_EQ(decoder_->GetFrameDuration(), 3600);
  const AVFrame* frame = collector_->frames[0]->frame;
  EXPECT_EQ(frame->sample_aspect_ratio.num, 64);
  EXPECT_EQ(frame->sample_aspect_ratio.den, 45);
  EXPECT_EQ(frame->color_primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(frame->color_trc, AVCOL_TRC_UNSPECIFIED);
  EXPECT_EQ(collector_->frames[0]->frame_duration.num, 1);
  EXPECT_EQ(collector_->frames[0]->frame_duration.den, 25);
}

TEST_F(NvencDecoderTest, SequenceHeaderAndTimeBaseRules) {
  // Only a time base of 1/n makes packet times CUVID times: no parser,
  // every packet refused, nothing logged.
  Make(kCudaVideoCodecH264, 0, {1001, 30000});
  EXPECT_FALSE(decoder_->WritePacket(Packet(0)));
  EXPECT_FALSE(decoder_->WritePacket(Packet(1)));
  EXPECT_EQ(Calls().find("cuvidCreateVideoParser"), std::string::npos);
  EXPECT_EQ(Log().find("E: "), std::string::npos) << Log();
  // A long configuration is cut to the first 1024 bytes of its Annex B form.
  Make(kCudaVideoCodecH264, 0, {1, 1000}, AvcConfig(1100));
  ASSERT_TRUE(decoder_->WritePacket(Packet(0)));
  EXPECT_NE(Calls().find("clock=1000 surfaces=20 delay=4 seqhdr=1024 00 00 00 01 67 41"), std::string::npos)
      << Calls();
  // HEVC without parameter sets: no header; with them, VPS, SPS and PPS.
  std::ofstream(calls_, std::ios::trunc);
  setenv("TARVEX_FAKE_CUVID_FORMAT", "8,1280,720,1280,720,1,1,25,1,0,0,2", 1);
  Make(kCudaVideoCodecHevc, 0, {1, 90000}, {});
  ASSERT_TRUE(decoder_->WritePacket(Packet(0, 0x26)));
  EXPECT_NE(Calls().find("cuvidCreateVideoParser codec=8 clock=90000 surfaces=20 delay=4 seqhdr=0 \n"),
            std::string::npos)
      << Calls();
  std::ofstream(calls_, std::ios::trunc);
  Make(kCudaVideoCodecHevc, 0, {1, 90000}, {});
  const uint8_t vps[] = {0x40, 0x01};
  const uint8_t sps[] = {0x42, 0x01};
  const uint8_t pps[] = {0x44, 0x01};
  decoder_->SetParameterSets({NalUnitBuffer(vps, 2)}, {NalUnitBuffer(sps, 2)}, {NalUnitBuffer(pps, 2)});
  ASSERT_TRUE(decoder_->WritePacket(Packet(0, 0x26)));
  EXPECT_NE(Calls().find("seqhdr=18 00 00 00 01 40 01 00 00 00 01 42 01 00 00 00 01 44 01"), std::string::npos)
      << Calls();
  // Another codec's packets go to the parser unchanged.
  std::ofstream(calls_, std::ios::trunc);
  Make(kCudaVideoCodecMpeg2, 0, {1, 90000}, {});
  ASSERT_TRUE(decoder_->WritePacket(Packet(0)));
  EXPECT_NE(Calls().find("cuvidCreateVideoParser codec=1 clock=90000 surfaces=20 delay=4 seqhdr=0 \n"),
            std::string::npos)
      << Calls();
}

TEST_F(NvencDecoderTest, KeyFramesAndScanFollowThePictures) {
  setenv("TARVEX_FAKE_CUVID_PICTURES", "KIPK", 1);
  setenv("TARVEX_FAKE_CUVID_INTERLACED", "1", 1);
  for (const bool from_sequence : {false, true}) {
    SCOPED_TRACE(from_sequence);
    SetConfig("nvdec_set_frame_scan_from_sequence_header", from_sequence ? "true" : "false");
    collector_->frames.clear();
    std::ofstream(calls_, std::ios::trunc);
    Make(kCudaVideoCodecH264, 1);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(decoder_->WritePacket(Packet(i)));
    ASSERT_TRUE(decoder_->Flush());
    ASSERT_EQ(collector_->frames.size(), 4u);
    const int keys[] = {1, 0, 0, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(collector_->frames[i]->frame->key_frame, keys[i]) << i;
    EXPECT_EQ(test::CountOccurrences(Calls(), from_sequence ? "progressive=1" : "progressive=0"), 4u) << Calls();
    EXPECT_NE(Calls().find("deinterlace=1"), std::string::npos);
  }
}

TEST_F(NvencDecoderTest, ASizeChangeIsAPermanentError) {
  setenv("TARVEX_FAKE_CUVID_FORMAT", "4,1280,720,1280,720,1,1,25,1,0,0,2", 1);
  Make();
  ASSERT_TRUE(decoder_->WritePacket(Packet(0)));
  // The same sequence again changes nothing.
  setenv("TARVEX_FAKE_CUVID_FORMAT", "4,1280,720,1280,720,1,1,50,1,0,0,2", 1);
  ASSERT_TRUE(decoder_->WritePacket(Packet(1)));
  setenv("TARVEX_FAKE_CUVID_FORMAT", "4,1920,1088,1920,1080,1,1,25,1,0,0,2", 1);
  EXPECT_FALSE(decoder_->WritePacket(Packet(2)));
  EXPECT_NE(Log().find("E: failed to reinit nvidia encoder from w:1280 h:720 fmt:1 to w:1920 h:1080 fmt:1 for "
                       "[live/src] "),
            std::string::npos)
      << Log();
  setenv("TARVEX_FAKE_CUVID_FORMAT", "4,1280,720,1280,720,1,1,25,1,0,0,2", 1);
  EXPECT_FALSE(decoder_->WritePacket(Packet(3)));
  EXPECT_FALSE(decoder_->Flush());
  EXPECT_EQ(test::CountOccurrences(Calls(), "cuvidCreateDecoder"), 1u);
}

TEST_F(NvencDecoderTest, FailuresAreReportedAndSetUpIsRetried) {
  // Without a GPU the context fails; the next packet tries again.
  NvencContextCache::Instance().ReleaseAll();
  setenv("TARVEX_FAKE_GPUS", "0", 1);
  ASSERT_TRUE(NvencContextCache::Instance().Init());
  Make();
  EXPECT_FALSE(decoder_->WritePacket(Packet(0)));
  EXPECT_NE(Log().find("E: failed to create nvdec cuda ctx for [live/src]"), std::string::npos) << Log();
  setenv("TARVEX_FAKE_GPUS", "1", 1);
  ASSERT_TRUE(NvencContextCache::Instance().Init());
  setenv("TARVEX_FAKE_FAIL_cuvidCreateVideoParser", "7", 1);
  EXPECT_FALSE(decoder_->WritePacket(Packet(0)));
  EXPECT_NE(Log().find("E: failed to create nv decoder for [live/src], res=7"), std::string::npos);
  unsetenv("TARVEX_FAKE_FAIL_cuvidCreateVideoParser");
  ASSERT_TRUE(decoder_->WritePacket(Packet(0)));

  const struct {
    const char* entry;
    std::vector<std::string> lines;
  } cases[] = {
      {"cuvidMapVideoFrame64", {"E: failed to map video frame for [live/src], res=5"}},
      {"cuMemcpy2D_v2",
       {"E: failed to copy Y plane for [live/src], res=5", "E: failed to copy video frame w:1280 h:720 for [live/src]"}},
      {"cuvidUnmapVideoFrame64", {"E: failed to unmap video frame for [live/src], res=5"}},
      {"cuvidParseVideoData", {"E: failed to parse pkt for [live/src], res=5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string variable = std::string("TARVEX_FAKE_FAIL_") + c.entry;
    setenv(variable.c_str(), "5", 1);
    bool failed = false;
    for (int i = 0; i < 8 && !failed; ++i) failed = !decoder_->WritePacket(Packet(10 + i));
    unsetenv(variable.c_str());
    EXPECT_TRUE(failed);
    for (const std::string& line : c.lines) EXPECT_NE(Log().find(line), std::string::npos) << line << "\n" << Log();
  }
  // Every mapped surface was given back, copied or not (one map was refused).
  EXPECT_EQ(test::CountOccurrences(Calls(), "cuvidMapVideoFrame64 index="),
            test::CountOccurrences(Calls(), "cuvidUnmapVideoFrame64") + 1);
  // A decode failure inside the parser is for good.
  setenv("TARVEX_FAKE_FAIL_cuvidDecodePicture", "9", 1);
  EXPECT_FALSE(decoder_->WritePacket(Packet(30)));
  unsetenv("TARVEX_FAKE_FAIL_cuvidDecodePicture");
  EXPECT_FALSE(decoder_->WritePacket(Packet(31)));
  EXPECT_NE(Log().find("E: failed to decode picture for [live/src], res=9"), std::string::npos);
}

TEST_F(NvencDecoderTest, SharedContextLockGuardsTheCopies) {
  SetConfig("nvenc_context_share_enable", "true");
  SetConfig("nvenc_context_share_lock_enable", "true");
  Make();
  ASSERT_TRUE(decoder_->WritePacket(Packet(0)));
  ASSERT_TRUE(decoder_->Flush());
  ASSERT_EQ(collector_->frames.size(), 1u);
  const std::string calls = Calls();
  EXPECT_NE(calls.find("lock=1"), std::string::npos) << calls;
  const size_t lock = calls.find("cuvidCtxLock 0");
  const size_t unlock = calls.find("cuvidCtxUnlock 0");
  const size_t unmap = calls.find("cuvidUnmapVideoFrame64");
  ASSERT_NE(lock, std::string::npos) << calls;
  EXPECT_LT(lock, unlock);
  EXPECT_LT(unlock, unmap);
  // The lock is the cache's: the decoder's end leaves it to ReleaseAll.
  decoder_.reset();
  EXPECT_EQ(test::FakeLiveLocks(), 1);
}

}  // namespace
