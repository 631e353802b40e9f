#include "workers/decoder_context_writers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/live/rtmp_stream_buffer.h"
#include "workers/pipe_test_support.h"

namespace {

constexpr AVRational kMs{1, 1000};
constexpr AVRational k48k{1, 48000};

struct RecordingWriter : FrameWriter {
  bool Write(const AVFrameWrapperPtr& frame) override {
    frames.push_back(frame);
    return false;  // a refusal must not matter to anybody else
  }
  std::vector<AVFrameWrapperPtr> frames;
};

RtmpStreamBufferPtr Ring(const char* stream) {
  return std::make_shared<RtmpStreamBuffer>("0dfb801d-b3e0-4414-8349-c1a2708d62b6", stream, "", false, 3,
                                            LiveRingSettings{});
}

// A received frame as the reader holds it: the picture in a buffer the
// frame does not own alone.
struct ReceivedFrame {
  ReceivedFrame(int64_t pts, const std::shared_ptr<std::vector<uint8_t>>& message) {
    frame = AvUtilApi().av_frame_alloc();
    frame->format = 15;
    frame->width = 4;
    frame->height = 2;
    frame->linesize[0] = 8;
    frame->pts = pts;
    frame->data[0] = message->data();
    frame->buf[0] = AvUtilApi().av_buffer_create(message->data(), message->size(), [](void*, uint8_t*) {}, nullptr, 0);
  }
  ~ReceivedFrame() { AvUtilApi().av_frame_free(&frame); }
  AVFrame* frame;
};

class DecoderContextWritersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadFfmpeg()); }

  void SendVideo(int64_t pts, AVRational time_base = kMs) {
    ASSERT_TRUE(video.Refresh());
    ReceivedFrame received(pts, message);
    video.Distribute(received.frame, time_base, AVRational{1, 25}, ndi, message);
  }

  std::mutex mutex;
  VideoDecoderContextWriters video{&mutex};
  AudioDecoderContextWriters audio{&mutex};
  RtmpStreamBufferPtr ndi = Ring("cam1");
  std::shared_ptr<std::vector<uint8_t>> message = std::make_shared<std::vector<uint8_t>>(16, 7);
};

TEST_F(DecoderContextWritersTest, NobodySubscribedMeansNothingToParse) {
  EXPECT_FALSE(video.Refresh());
  EXPECT_FALSE(audio.Refresh());
  // A null record is no subscription either.
  video.Add(nullptr, {std::make_shared<RecordingWriter>()});
  EXPECT_FALSE(video.Refresh());
}

TEST_F(DecoderContextWritersTest, UnsubscribingTakesEffectAtTheNextMessage) {
  auto sync = std::make_shared<SourceSwitchSync>();
  auto writer = std::make_shared<RecordingWriter>();
  video.Add(sync, {writer});
  SendVideo(40);
  video.Add(sync, {});
  // The reader has not refreshed yet: the old list is still served.
  ReceivedFrame received(80, message);
  video.Distribute(received.frame, kMs, AVRational{1, 25}, ndi, message);
  EXPECT_EQ(writer->frames.size(), 2u);
  EXPECT_FALSE(video.Refresh());
}

TEST_F(DecoderContextWritersTest, ReplacingAListServesOnlyTheNewOne) {
  auto sync = std::make_shared<SourceSwitchSync>();
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  video.Add(sync, {first});
  video.Add(sync, {second, second});
  SendVideo(40);
  EXPECT_TRUE(first->frames.empty());
  ASSERT_EQ(second->frames.size(), 2u);
  // One copy per subscriber, written to each of its writers.
  EXPECT_EQ(second->frames[0], second->frames[1]);
}

TEST_F(DecoderContextWritersTest, SubscribersGetIndependentCopiesAndTimestamps) {
  auto plain = std::make_shared<SourceSwitchSync>();
  auto switched = std::make_shared<SourceSwitchSync>();
  switched->Enable();
  AVRational tb = kMs;
  switched->UseVideoTimeBase(tb);
  switched->SetActiveInput(Ring("other"));
  switched->ResyncVideo(Ring("other"), 0, kMs);
  switched->SetLastVideoTimestamp(5000);
  switched->SetActiveInput(ndi);
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  video.Add(plain, {a});
  video.Add(switched, {b});
  SendVideo(100);
  ASSERT_EQ(a->frames.size(), 1u);
  ASSERT_EQ(b->frames.size(), 1u);
  EXPECT_NE(a->frames[0]->frame, b->frames[0]->frame);
  EXPECT_EQ(a->frames[0]->frame->pts, 100);
  EXPECT_EQ(b->frames[0]->frame->pts, 6000);
  // The picture is shared, not copied, and its message stays alive.
  EXPECT_EQ(a->frames[0]->frame->data[0], message->data());
  EXPECT_EQ(b->frames[0]->frame->data[0], message->data());
  EXPECT_EQ(a->frames[0]->keep_alive, message);
  EXPECT_EQ(b->frames[0]->frame_duration.den, 25);
}

TEST_F(DecoderContextWritersTest, SwitchToTheSourceContinuesOneSecondAfterTheLastOutput) {
  auto sync = std::make_shared<SourceSwitchSync>();
  sync->Enable();
  RtmpStreamBufferPtr x = Ring("x");
  AVRational video_tb = kMs, audio_tb = k48k;
  sync->UseVideoTimeBase(video_tb);
  sync->UseAudioTimeBase(audio_tb);
  sync->SetActiveInput(x);
  sync->ResyncVideo(x, 0, kMs);
  sync->ResyncAudio(x, 0, k48k);
  sync->SetLastVideoTimestamp(5000);
  sync->SetActiveInput(ndi);

  auto video_writer = std::make_shared<RecordingWriter>();
  auto audio_writer = std::make_shared<RecordingWriter>();
  video.Add(sync, {video_writer});
  audio.Add(sync, {audio_writer});
  SendVideo(100);
  ASSERT_EQ(video_writer->frames.size(), 1u);
  EXPECT_EQ(video_writer->frames[0]->frame->pts, 6000);
  EXPECT_EQ(video_writer->frames[0]->time_base.den, 1000);
  EXPECT_EQ(sync->GetVideoOffset(), 5900);

  ASSERT_TRUE(audio.Refresh());
  AVFrameWrapperPtr sound = test::MakeAudioFrame(8, 3, 2, 1024, 4096, 2, 4800);
  // The audio frame arrives in another time base; the record's wins.
  audio.Distribute(sound->frame, AVRational{1, 96000}, ndi);
  EXPECT_EQ(sync->GetAudioOffset(), 283200);
  ASSERT_EQ(audio_writer->frames.size(), 1u);
  EXPECT_EQ(audio_writer->frames[0]->time_base.den, 48000);
  EXPECT_EQ(audio_writer->frames[0]->frame->pts, 2400 + 283200);
  EXPECT_EQ(audio_writer->frames[0]->keep_alive, nullptr);
  EXPECT_FALSE(sync->IsVideoResyncPending());
  EXPECT_FALSE(sync->IsAudioResyncPending());
}

}  // namespace
