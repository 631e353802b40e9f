#include "transcoder/video_filter_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "support/main_log.h"
#include "transcoder/filter_thread_fixture.h"
#include "transcoder/video_decoder_fixture.h"

namespace {

void SetConfig(const char* key, const char* value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

// A grey YUV 4:2:0 picture, pts in 1/1000.
AVFrameWrapperPtr MakePicture(int width, int height, int64_t pts) {
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  if (frame == nullptr) return nullptr;
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUV420P;
  if (AvUtilApi().av_frame_get_buffer(frame, 0) < 0) {
    AvUtilApi().av_frame_free(&frame);
    return nullptr;
  }
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? height : (height + 1) / 2;
    std::memset(frame->data[plane], 128, static_cast<size_t>(frame->linesize[plane]) * rows);
  }
  frame->pts = pts;
  return std::make_shared<AVFrameWrapper>(frame, AVRational{1, 1000});
}

class VideoFilterThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadCodecs()); }
  void TearDown() override {
    StopThread();
    SetConfig("video_filter_reset_by_pts_enabled", "false");
    SetConfig("transcoder_change_params_on_the_fly_enabled", "false");
  }

  void StartThread(const std::string& chain, FilterInputBuffers inputs, FilterOutputBuffers outputs,
                   const std::string& main_key = "live/cam") {
    thread = std::make_unique<VideoFilterThread>(nullptr, &time, "e1", chain, std::move(inputs), std::move(outputs),
                                                 main_key, "k1");
    ASSERT_TRUE(thread->Start());
  }
  void StopThread() {
    if (thread == nullptr) return;
    thread->RequestStop();
    thread->Join();
  }
  void WritePictures(TranscoderFrameBuffer& buffer, int width, int height, int64_t from_pts, int count) {
    for (int i = 0; i < count; ++i) buffer.Write(MakePicture(width, height, from_pts + int64_t{i} * 40));
  }

  test::MainLog log;
  test::FakeTimeService time;
  TranscoderFrameBufferPtr input = test::MakeFrameBuffer("live/cam");
  TranscoderFrameBufferPtr output = test::MakeFrameBuffer("enc1");
  uint64_t output_position = 0;
  std::unique_ptr<VideoFilterThread> thread;
};

TEST_F(VideoFilterThreadTest, ScaleAndSplitFeedEveryOutputList) {
  struct Case {
    const char* chain;
    std::vector<std::pair<std::string, std::pair<int, int>>> outputs;  // label, size
  };
  const Case cases[] = {
      {"[in]scale=640:360[o]", {{"o", {640, 360}}}},
      {"[in]split=2[a][b];[a]scale=1280:720[o1];[b]scale=640:360[o2]", {{"o1", {1280, 720}}, {"o2", {640, 360}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain);
    thread.reset();
    input = test::MakeFrameBuffer("live/cam");
    FilterOutputBuffers outputs;
    std::vector<TranscoderFrameBufferPtr> buffers;
    for (const auto& entry : c.outputs) {
      buffers.push_back(test::MakeFrameBuffer(entry.first));
      outputs[entry.first] = {buffers.back()};
    }
    WritePictures(*input, 1920, 1080, 0, 10);
    StartThread(c.chain, {{"in", input}}, outputs);
    for (size_t n = 0; n < buffers.size(); ++n) {
      uint64_t position = 0;
      const auto frames = test::Collect(*buffers[n], position, 5);
      ASSERT_GE(frames.size(), 5u);
      for (const AVFrameWrapperPtr& frame : frames) {
        EXPECT_EQ(frame->frame->width, c.outputs[n].second.first);
        EXPECT_EQ(frame->frame->height, c.outputs[n].second.second);
      }
    }
    StopThread();
  }
}

TEST_F(VideoFilterThreadTest, OnlyTheMainKeyBufferIsTheMainInput) {
  auto logo = test::MakeFrameBuffer("live/logo");
  // Label order puts the logo first; the main key still picks the camera.
  WritePictures(*input, 640, 360, 0, 10);
  WritePictures(*logo, 64, 64, 0, 10);
  StartThread("[main][amark]overlay=10:10[o]", {{"amark", logo}, {"main", input}}, {{"o", {output}}});
  const auto frames = test::Collect(*output, output_position, 5);
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames[0]->frame->width, 640);
  StopThread();
  EXPECT_EQ(thread->MainInputFlags(), std::vector<bool>({false, true}));
}

TEST_F(VideoFilterThreadTest, ResetGapRule) {
  const AVRational ms{1, 1000};
  struct Case {
    const char* name;
    const char* chain;
    int64_t previous;
    int64_t current;
    bool reset;
  };
  const Case cases[] = {
      {"69 s forward", "fps=25,scale=640:360", 1000, 70000, true},
      {"69 s back", "fps=25,scale=640:360", 70000, 1000, true},
      {"exactly 60 s", "fps=25,scale=640:360", 1000, 61000, false},
      {"60.6 s rounds to 61", "fps=25,scale=640:360", 1000, 61600, true},
      {"no frame-rate filter", "scale=640:360", 1000, 70000, false},
      {"unset current", "fps=25", 1000, AV_NOPTS_VALUE, false},
      {"unset previous", "fps=25", AV_NOPTS_VALUE, 70000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoFilterThread::IsResetGap(c.chain, c.previous, c.current, ms), c.reset) << c.name;
  }
}

TEST_F(VideoFilterThreadTest, TimestampJumpRebuildsAFrameRateGraph) {
  struct Case {
    const char* name;
    bool option;
    std::vector<int64_t> pts;
    bool reset;
    size_t least_frames;  // what the graph puts out once the last frame went in
  };
  const Case cases[] = {
      {"jump", true, {0, 40, 1000, 70000, 70040}, true, 26},
      {"option off", false, {0, 40, 1000, 70000, 70040}, false, 1000},
      {"first frame", true, {70000, 70040, 70080}, false, 2},
      {"unset pts between", true, {0, 40, 1000, AV_NOPTS_VALUE, 1040, 1080}, false, 26},
  };
  const std::string message =
      "reset video filter on pts gap(prev=1000, cur=70000, timescale=1/1000), filter=e1, stream=live/cam";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetConfig("video_filter_reset_by_pts_enabled", c.option ? "true" : "false");
    thread.reset();
    input = test::MakeFrameBuffer("live/cam");
    output = test::MakeFrameBuffer("enc1", 4096);
    output_position = 0;
    const size_t log_start = log.Text().size();
    StartThread("[in]fps=25,scale=320:240[o]", {{"in", input}}, {{"o", {output}}});
    for (int64_t pts : c.pts) input->Write(MakePicture(640, 360, pts));
    size_t frames = test::Collect(*output, output_position, c.least_frames).size();
    if (c.reset) {
      EXPECT_TRUE(test::WaitFor([&] { return log.Text().find(message, log_start) != std::string::npos; },
                                std::chrono::seconds(5)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    StopThread();
    frames += test::Drain(*output, output_position).size();
    EXPECT_EQ(log.Text().find("reset video filter", log_start) != std::string::npos, c.reset);
    // A graph kept across the jump fills the gap with copies at 25 fps.
    if (c.reset) {
      EXPECT_LT(frames, 100u);
    }
    if (!c.option) {
      EXPECT_GT(frames, 1000u);
    }
  }
}

TEST_F(VideoFilterThreadTest, NewPictureSizeNeedsOnTheFlyChanges) {
  struct Case {
    bool on_the_fly;
    std::vector<const char*> messages;
    bool ends;
  };
  const Case cases[] = {
      {true, {"video filter frame params changed from 1280x720/0 to 1920x1080/0, filter=e1 stream=live/cam"}, false},
      {false,
       {"failed to change frame properties from 1280x720/0 to 1920x1080/0 on the fly for [in]",
        "failed to filter video frame, filter=e1, stream=live/cam"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_the_fly);
    SetConfig("transcoder_change_params_on_the_fly_enabled", c.on_the_fly ? "true" : "false");
    thread.reset();
    input = test::MakeFrameBuffer("live/cam");
    output = test::MakeFrameBuffer("enc1");
    output_position = 0;
    StartThread("[in]scale=640:360[o]", {{"in", input}}, {{"o", {output}}});
    WritePictures(*input, 1280, 720, 0, 5);
    ASSERT_EQ(test::Collect(*output, output_position, 5).size(), 5u);
    WritePictures(*input, 1920, 1080, 200, 5);
    if (c.ends) {
      ASSERT_TRUE(test::WaitFor([&] { return thread->IsFinished(); }, std::chrono::seconds(10)));
    } else {
      EXPECT_EQ(test::Collect(*output, output_position, 5).size(), 5u);
      EXPECT_FALSE(thread->IsFinished());
    }
    StopThread();
    const std::string text = log.Text();
    for (const char* message : c.messages) EXPECT_NE(text.find(message), std::string::npos) << message;
  }
}

TEST_F(VideoFilterThreadTest, LastOutputMapOfASecondWins) {
  auto second = test::MakeFrameBuffer("enc2");
  auto third = test::MakeFrameBuffer("enc3");
  uint64_t second_position = 0, third_position = 0;
  StartThread("[in]scale=640:360[o]", {{"in", input}}, {{"o", {output}}});
  WritePictures(*input, 1280, 720, 0, 3);
  ASSERT_EQ(test::Collect(*output, output_position, 3).size(), 3u);
  thread->syncOutput({{"o", {second}}});
  thread->syncOutput({{"o", {third}}});
  WritePictures(*input, 1280, 720, 120, 3);
  EXPECT_EQ(test::Collect(*output, output_position, 3).size(), 3u);
  time.Set(1001);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  WritePictures(*input, 1280, 720, 240, 3);
  EXPECT_EQ(test::Collect(*third, third_position, 3).size(), 3u);
  EXPECT_TRUE(test::Drain(*second, second_position).empty());
  EXPECT_TRUE(test::Drain(*output, output_position).empty());
}

}  // namespace
