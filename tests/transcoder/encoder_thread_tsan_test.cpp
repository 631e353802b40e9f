// Track hand-overs from the transcoder main thread while the encoder thread
// encodes: the settings locks are the only meeting point, and the thread
// applies whatever was handed over last at its next second.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "transcoder/encoder_thread.h"
#include "transcoder/encoder_thread_fixture.h"
#include "transcoder/video_decoder_fixture.h"

namespace {

class CountingVideoEncoder : public VideoEncoder {
 public:
  explicit CountingVideoEncoder(std::atomic<int>& frames) : frames_(frames) {}
  void SetParameters(const ParameterMap&) override {}
  void EnableCea708() override {}
  bool Encode(const AVFrameWrapperPtr&, bool, int64_t) override {
    frames_.fetch_add(1);
    return true;
  }

 private:
  std::atomic<int>& frames_;
};

class CountingAudioEncoder : public AudioEncoder {
 public:
  explicit CountingAudioEncoder(std::atomic<int>& frames) : frames_(frames) {}
  bool Encode(AVFrame*) override { return true; }
  bool Write(const AVFrameWrapperPtr&) override {
    frames_.fetch_add(1);
    return true;
  }

 private:
  std::atomic<int>& frames_;
};

class CountingMaker : public EncoderMaker {
 public:
  std::shared_ptr<VideoEncoder> MakeVideo(const std::string&, const std::string&, std::shared_ptr<AvcPacketWriter>,
                                          const std::string&) override {
    video_made.fetch_add(1);
    return std::make_shared<CountingVideoEncoder>(video_frames);
  }
  std::shared_ptr<AudioEncoder> MakeAudio(const std::string&, const std::string&, std::shared_ptr<AudioPacketWriter>,
                                          const std::string&) override {
    audio_made.fetch_add(1);
    return std::make_shared<CountingAudioEncoder>(audio_frames);
  }
  std::atomic<int> video_made{0};
  std::atomic<int> audio_made{0};
  std::atomic<int> video_frames{0};
  std::atomic<int> audio_frames{0};
};

TEST(EncoderThreadRaces, HandOversWhileEncoding) {
  ASSERT_TRUE(test::LoadCodecs());
  test::SteppedTime time;
  test::EncoderOutput output;
  auto maker = std::make_shared<CountingMaker>();
  auto video_buffer = std::make_shared<TranscoderFrameBuffer>("live/in");
  auto audio_buffer = std::make_shared<TranscoderFrameBuffer>("live/in");
  auto thread = std::make_shared<EncoderThread>(nullptr, &time, "live", "out", output.stream_info, nullptr, maker);
  EncoderTrackConfig video;
  video.output.codec = "h264";
  video.output.key_frame_alignment = kAlignNone;
  video.frame_buffer = video_buffer;
  EncoderTrackConfig audio = video;
  audio.frame_buffer = audio_buffer;
  thread->SetVideoOutput(video);
  thread->SetAudioOutput(audio);
  ASSERT_TRUE(thread->Start());

  std::thread producer([&] {
    for (int i = 0; i < 400; ++i) {
      AVFrame* picture = AvUtilApi().av_frame_alloc();
      picture->pts = i * 40;
      video_buffer->Write(std::make_shared<AVFrameWrapper>(picture, AVRational{1, 1000}));
      AVFrame* sound = AvUtilApi().av_frame_alloc();
      sound->pts = i * 1920;
      audio_buffer->Write(std::make_shared<AVFrameWrapper>(sound, AVRational{1, 48000}));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  for (int i = 0; i < 20; ++i) {
    video.output.params["preset"] = std::to_string(i);
    thread->SetVideoOutput(video);
    thread->SetAudioOutput(audio);
    time.Step();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  producer.join();
  ASSERT_TRUE(test::WaitFor([&] { return maker->video_frames.load() > 0; }, std::chrono::seconds(10)));
  EXPECT_FALSE(thread->IsFinished());
  thread->RequestStop();
  thread->Join();
  EXPECT_GE(maker->video_made.load(), 2);
  EXPECT_GE(maker->audio_made.load(), 2);
  std::weak_ptr<EncoderThread> gone = thread;
  thread.reset();
  EXPECT_TRUE(gone.expired());
}

}  // namespace
