// The scenario set's calls race with the audio decoder and the filter
// threads' bodies, and the frames cross from one thread to the next
// through frame buffers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "transcoder/audio_decoder_fixture.h"
#include "transcoder/audio_decoder_thread.h"
#include "transcoder/audio_filter_thread.h"
#include "transcoder/filter_thread_fixture.h"
#include "transcoder/video_filter_thread.h"

namespace {

TEST(AudioThreadsRace, DecoderIntoFilterWhileTheSetRepointsBoth) {
  ASSERT_TRUE(test::LoadCodecs());
  test::TempDir dir;
  const test::FlvAudio audio =
      test::MakeFlvAudio(dir, "-f lavfi -i sine=f=440:r=48000 -ac 2 -t 6 -c:a aac", "aac.flv");
  auto a = test::MakeRing("a");
  auto b = test::MakeRing("b");
  for (const auto& ring : {a, b}) test::WriteAacTags(*ring, audio, 0, 40);
  auto decoded = test::MakeFrameBuffer("live/a");
  auto context = std::make_shared<DecoderContext>();
  AudioDecoderThread decoder(nullptr, nullptr, a, {decoded}, 1, {}, context, true);
  test::FakeTimeService time;
  AudioFilterThread filter(nullptr, &time, "e1", "[x]volume=0.5[o]", {{"x", decoded}},
                           {{"o", {test::MakeFrameBuffer("enc")}}}, "live/a", "k1");
  ASSERT_TRUE(decoder.Start());
  ASSERT_TRUE(filter.Start());
  std::thread ingest([&] {
    for (size_t i = 40; i < audio.tags.size(); ++i) {
      test::WriteAacTags(*a, audio, i, i + 1);
      test::WriteAacTags(*b, audio, i, i + 1);
      // Longer than the set's rounds: every source adopted still grows.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<TranscoderFrameBufferPtr> outputs;
  for (int round = 0; round < 6; ++round) {
    outputs.push_back(test::MakeFrameBuffer("enc"));
    filter.SetOutputs({{"o", {outputs.back()}}});
    decoder.SetOutputs({decoded}, 2 + round);
    decoder.GetOutputsVersion();
    decoder.IsNewSource(b);
    decoder.SetSource(round % 2 == 0 ? b : a, true);
    time.Set(1001 + round);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(test::WaitFor([&] { return outputs.back()->GetWriteCount() > 0; }));
  ingest.join();
  decoder.RequestStop();
  filter.RequestStop();
  decoder.Join();
  filter.Join();
}

TEST(VideoFilterThreadRace, SyncOutputWhileFiltering) {
  ASSERT_TRUE(test::LoadCodecs());
  auto input = test::MakeFrameBuffer("live/cam");
  test::FakeTimeService time;
  VideoFilterThread filter(nullptr, &time, "e1", "[in]scale=64:36[o]", {{"in", input}},
                           {{"o", {test::MakeFrameBuffer("enc")}}}, "live/cam", "k1");
  ASSERT_TRUE(filter.Start());
  std::thread producer([&] {
    for (int i = 0; i < 150; ++i) {
      AVFrame* frame = AvUtilApi().av_frame_alloc();
      frame->width = 128;
      frame->height = 72;
      frame->format = AV_PIX_FMT_YUV420P;
      ASSERT_GE(AvUtilApi().av_frame_get_buffer(frame, 0), 0);
      frame->pts = int64_t{i} * 40;
      input->Write(std::make_shared<AVFrameWrapper>(frame, AVRational{1, 1000}));
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
  });
  std::vector<TranscoderFrameBufferPtr> outputs;
  for (int round = 0; round < 5; ++round) {
    outputs.push_back(test::MakeFrameBuffer("enc"));
    filter.syncOutput({{"o", {outputs.back()}}});
    time.Set(1001 + round);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  producer.join();
  ASSERT_TRUE(test::WaitFor([&] { return outputs.back()->GetWriteCount() > 0; }));
  filter.RequestStop();
  filter.Join();
}

}  // namespace
