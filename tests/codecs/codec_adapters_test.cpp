// The delivery and configuration behaviour the adapter bases give every
// decoder and encoder, and the records that travel between stages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_adapters.h"
#include "codecs/codec_frames.h"

namespace {

class RecordingWriter : public FrameWriter {
 public:
  explicit RecordingWriter(bool answer) : answer_(answer) {}
  bool Write(const AVFrameWrapperPtr& frame) override {
    frames.push_back(frame);
    return answer_;
  }
  std::vector<AVFrameWrapperPtr> frames;

 private:
  bool answer_;
};

class TestDecoder : public VideoDecoder {
 public:
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  bool WritePacket(const AVPacketWrapperPtr&) override { return true; }
  int64_t GetFrameDuration() override { return 0; }
};

AVFrameWrapperPtr EmptyFrame() { return std::make_shared<AVFrameWrapper>(nullptr, AVRational{1, 90000}); }

TEST(CodecAdapters, WriteFrameMovesPendingItemsAndStopsAtTheFirstRefusal) {
  TestDecoder decoder;
  EXPECT_EQ(decoder.GetName(), "UNKNOWN");
  // No outputs: delivered, and the items still go into the frame.
  auto item = std::make_shared<SeiTimecodeItem>(123);
  decoder.AddPendingItem(item);
  AVFrameWrapperPtr frame = EmptyFrame();
  frame->forward_items.push_back(std::make_shared<SeiTimecodeItem>(1));
  EXPECT_TRUE(decoder.WriteFrame(frame));
  ASSERT_EQ(frame->forward_items.size(), 1u);
  EXPECT_EQ(frame->forward_items[0], item);
  EXPECT_TRUE(decoder.GetPendingItems().empty());

  // Without pending items the frame keeps its own list.
  AVFrameWrapperPtr second = EmptyFrame();
  second->forward_items.push_back(item);
  auto first_out = std::make_shared<RecordingWriter>(true);
  auto failing = std::make_shared<RecordingWriter>(false);
  auto third_out = std::make_shared<RecordingWriter>(true);
  decoder.SetOutputs({first_out, failing, third_out});
  EXPECT_FALSE(decoder.WriteFrame(second));
  EXPECT_EQ(first_out->frames.size(), 1u);
  EXPECT_EQ(failing->frames.size(), 1u);
  EXPECT_TRUE(third_out->frames.empty());
  EXPECT_EQ(second->forward_items.size(), 1u);
}

TEST(CodecAdapters, ConfigurationIsReplacedNotAppended) {
  class TestAudioDecoder : public AudioDecoder {
   public:
    bool WritePacket(const AVPacketWrapperPtr&) override { return true; }
  } audio;
  EXPECT_EQ(audio.GetSampleRate(), -1);
  EXPECT_EQ(audio.GetChannelCount(), -1);
  const uint8_t a[] = {0x12, 0x10, 0x56};
  EXPECT_TRUE(audio.SetAudioConfig(a, 3));
  EXPECT_TRUE(audio.SetAudioConfig(a, 2));
  EXPECT_EQ(audio.GetAudioConfig(), (std::vector<uint8_t>{0x12, 0x10}));
  audio.SetSampleRate(48000);
  audio.SetChannelCount(2);
  audio.SetAudioFormat(kAudioFormatAac);
  audio.SetTimeBase(AVRational{1, 48000});
  EXPECT_EQ(audio.GetSampleRate(), 48000);
  EXPECT_EQ(audio.GetChannelCount(), 2);
  EXPECT_EQ(audio.GetTimeBase().den, 48000);

  TestDecoder video;
  EXPECT_EQ(video.GetTimeBase().den, 0);
  video.SetDecoderConfig(a, 3);
  video.SetDecoderConfig(a + 1, 1);
  EXPECT_EQ(video.GetDecoderConfig(), (std::vector<uint8_t>{0x10}));
  EXPECT_TRUE(video.Flush());
  EXPECT_FALSE(video.HasHardwareFrames());
}

TEST(CodecAdapters, VideoEncoderWriteAndKeyFrameGoThroughEncode) {
  class TestEncoder : public VideoEncoder {
   public:
    void SetParameters(const ParameterMap&) override {}
    bool Encode(const AVFrameWrapperPtr&, bool key, int64_t pts) override {
      calls.push_back({key, pts});
      return true;
    }
    void EnableCea708() override {}
    std::vector<std::pair<bool, int64_t>> calls;
  } encoder;
  EXPECT_TRUE(encoder.Write(EmptyFrame()));
  EXPECT_TRUE(encoder.WriteKeyFrame(EmptyFrame(), 900));
  ASSERT_EQ(encoder.calls.size(), 2u);
  EXPECT_EQ(encoder.calls[0], std::make_pair(false, static_cast<int64_t>(AV_NOPTS_VALUE)));
  EXPECT_EQ(encoder.calls[1], std::make_pair(true, static_cast<int64_t>(900)));
  EXPECT_EQ(encoder.GetWidth(), -1);
  EXPECT_EQ(encoder.GetHeight(), -1);
}

TEST(CodecAdapters, FrameRecordsAndTheirTimecodeItem) {
  AVFrameWrapper short_form(nullptr, AVRational{1, 25});
  EXPECT_EQ(short_form.frame_duration.num, 0);
  EXPECT_EQ(short_form.frame_duration.den, 0);
  EXPECT_EQ(FindSeiTimecodeItem(short_form), kNoSeiTimecode);

  auto keep = std::make_shared<int>(5);
  AVFrameWrapper long_form(nullptr, AVRational{1, 90000}, AVRational{1001, 30000}, keep);
  EXPECT_EQ(long_form.frame_duration.den, 30000);
  EXPECT_EQ(keep.use_count(), 2);
  long_form.forward_items.push_back(std::make_shared<ForwardItem>(nullptr));
  long_form.forward_items.push_back(std::make_shared<BaseForwardItem>(kForwardItemScte35));
  // A kind 2 record of another type is passed over, not misread.
  long_form.forward_items.push_back(std::make_shared<BaseForwardItem>(kForwardItemSeiTimecode));
  long_form.forward_items.push_back(std::make_shared<SeiTimecodeItem>(17));
  long_form.forward_items.push_back(std::make_shared<SeiTimecodeItem>(18));
  EXPECT_EQ(FindSeiTimecodeItem(long_form), 17);
}

}  // namespace
