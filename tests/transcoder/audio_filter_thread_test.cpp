#include "transcoder/audio_filter_thread.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "support/main_log.h"
#include "transcoder/audio_decoder_fixture.h"
#include "transcoder/filter_thread_fixture.h"

namespace {

void SetConfig(const char* key, const char* value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

class AudioFilterThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadCodecs()); }
  void TearDown() override { StopThread(); }

  void StartThread(const std::string& chain, FilterInputBuffers inputs, FilterOutputBuffers outputs) {
    thread = std::make_unique<AudioFilterThread>(nullptr, &time, "e1", chain, std::move(inputs), std::move(outputs),
                                                 "live/cam", "k1");
    ASSERT_TRUE(thread->Start());
  }
  void StopThread() {
    if (thread == nullptr) return;
    thread->RequestStop();
    thread->Join();
    thread.reset();
  }
  // 1024-sample frames of 48 kHz from the given index on.
  void WriteFrames(TranscoderFrameBuffer& buffer, int from, int count, double level = 0.5,
                   int32_t rate = 48000) {
    for (int i = from; i < from + count; ++i) buffer.Write(test::MakeSineFrame(rate, 1024, int64_t{i} * 1024, level));
  }

  test::MainLog log;
  test::FakeTimeService time;
  TranscoderFrameBufferPtr input = test::MakeFrameBuffer("live/cam");
  TranscoderFrameBufferPtr output = test::MakeFrameBuffer("enc1");
  uint64_t output_position = 0;
  std::unique_ptr<AudioFilterThread> thread;
};

TEST_F(AudioFilterThreadTest, VolumeHalvesTheLevelAndItemsRideAlong) {
  WriteFrames(*input, 0, 20);
  auto marked = test::MakeSineFrame(48000, 1024, 20 * 1024, 0.5);
  marked->forward_items.push_back(std::make_shared<ForwardItem>(nullptr));
  input->Write(marked);
  WriteFrames(*input, 21, 19);
  StartThread("[a]volume=0.5[o]", {{"a", input}}, {{"o", {output}}});
  const auto frames = test::Collect(*output, output_position, 40);
  ASSERT_GE(frames.size(), 39u);
  const double in_rms = 0.5 / std::sqrt(2.0);
  EXPECT_NEAR(test::Rms(frames) / in_rms, 0.5, 0.005);
  int items = 0;
  for (const AVFrameWrapperPtr& frame : frames) items += static_cast<int>(frame->forward_items.size());
  EXPECT_EQ(items, 1);
  EXPECT_EQ(thread->GetMainKey(), "live/cam");
  EXPECT_EQ(thread->GetFilterKey(), "k1");
}

TEST_F(AudioFilterThreadTest, InputWithoutFramesDoesNotHoldTheOtherBack) {
  auto small = test::MakeFrameBuffer("live/cam", 8);
  auto never = test::MakeFrameBuffer("live/other", 8);
  StartThread("[a][b]amix=inputs=2[o]", {{"a", small}, {"b", never}}, {{"o", {output}}});
  // Four times the buffer's size, written slower than the thread reads:
  // a reader that skipped input a would fall a whole buffer behind.
  for (int batch = 0; batch < 8; ++batch) {
    WriteFrames(*small, batch * 4, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(thread->IsFinished());
  StopThread();
  EXPECT_EQ(log.Text().find("appropriate rate"), std::string::npos);
}

TEST_F(AudioFilterThreadTest, NewOutputsWaitForTheNextSecond) {
  auto later = test::MakeFrameBuffer("enc2");
  uint64_t later_position = 0;
  StartThread("[a]volume=0.5[o]", {{"a", input}}, {{"o", {output}}});
  WriteFrames(*input, 0, 5);
  ASSERT_EQ(test::Collect(*output, output_position, 5).size(), 5u);
  thread->SetOutputs({{"o", {later}}});
  WriteFrames(*input, 5, 5);
  EXPECT_EQ(test::Collect(*output, output_position, 5).size(), 5u);
  time.Set(1001);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WriteFrames(*input, 10, 5);
  EXPECT_EQ(test::Collect(*later, later_position, 5).size(), 5u);
  EXPECT_TRUE(test::Drain(*output, output_position).empty());
}

TEST_F(AudioFilterThreadTest, NewSampleRateRebuildsTheGraph) {
  SetConfig("transcoder_change_params_on_the_fly_enabled", "true");
  StartThread("[a]volume=0.5[o]", {{"a", input}}, {{"o", {output}}});
  WriteFrames(*input, 0, 5);
  ASSERT_EQ(test::Collect(*output, output_position, 5).size(), 5u);
  WriteFrames(*input, 5, 5, 0.5, 44100);
  const auto frames = test::Collect(*output, output_position, 5);
  ASSERT_EQ(frames.size(), 5u);
  // Read positions stay: the earlier frames are not read a second time.
  for (const AVFrameWrapperPtr& frame : frames) EXPECT_EQ(frame->frame->sample_rate, 44100);
  EXPECT_FALSE(thread->IsFinished());
  SetConfig("transcoder_change_params_on_the_fly_enabled", "false");
  const std::string text = log.Text();
  const std::string message = "audio filter frame params changed, id=e1 stream=live/cam";
  const size_t first = text.find(message);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(message, first + 1), std::string::npos);
}

TEST_F(AudioFilterThreadTest, FallingBehindEndsTheThread) {
  auto small = test::MakeFrameBuffer("live/cam", 4);
  WriteFrames(*small, 0, 12);
  StartThread("[a]volume=0.5[o]", {{"a", small}}, {{"o", {output}}});
  ASSERT_TRUE(test::WaitFor([&] { return thread->IsFinished(); }, std::chrono::seconds(10)));
  EXPECT_NE(log.Text().find("failed to filter audio in appropriate rate, id=e1, stream=live/cam"),
            std::string::npos);
}

}  // namespace
