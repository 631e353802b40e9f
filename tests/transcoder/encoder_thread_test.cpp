// The encoder thread with recording encoders (or the shared factory where a
// case is about the choice): the settings transitions, the encoder choice,
// key-frame alignment, load shedding, output set-up and times, and raw
// frames for frame pipe writers.
#include "transcoder/encoder_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_audio_encoder.h"
#include "codecs/ffmpeg_video_encoder.h"
#include "codecs/h264_encoder.h"
#include "codecs/lame_audio_encoder.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "formats/audio_frames.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/scte35.h"
#include "support/main_log.h"
#include "transcoder/encoder_proxies.h"
#include "transcoder/encoder_thread_fixture.h"
#include "transcoder/video_decoder_fixture.h"

namespace {

// A 16x16 picture with its own buffers, at pts in the time base.
AVFrameWrapperPtr Picture(int64_t pts, AVRational time_base, bool a53 = false) {
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 16;
  frame->height = 16;
  frame->pts = pts;
  EXPECT_EQ(AvUtilApi().av_frame_get_buffer(frame, 0), 0);
  if (a53) {
    EXPECT_NE(AvUtilApi().av_frame_new_side_data(frame, AV_FRAME_DATA_A53_CC, 3), nullptr);
  }
  return std::make_shared<AVFrameWrapper>(frame, time_base);
}

AVFrameWrapperPtr Sound(int64_t pts, AVRational time_base) {
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  frame->pts = pts;
  frame->nb_samples = 1024;
  return std::make_shared<AVFrameWrapper>(frame, time_base);
}

struct EncodeCall {
  int64_t frame_pts;
  bool key;
  int64_t time;  // the forced time, AV_NOPTS_VALUE for the frame's own
  bool a53;
};

// Records what it is asked to encode; with packets on, answers each frame
// with one packet of the given media in its time base.
class RecordingVideoEncoder : public VideoEncoder {
 public:
  RecordingVideoEncoder(std::shared_ptr<AvcPacketWriter> writer, const test::AvcMedia* media, AVRational time_base)
      : writer_(std::move(writer)), media_(media), time_base_(time_base) {}
  void SetParameters(const ParameterMap& parameters) override { params = parameters; }
  void EnableCea708() override { cea708 = true; }
  bool Encode(const AVFrameWrapperPtr& frame, bool force_key_frame, int64_t pts) override {
    const bool a53 = AvUtilApi().av_frame_get_side_data(frame->frame, AV_FRAME_DATA_A53_CC) != nullptr;
    calls.push_back({frame->frame->pts, force_key_frame, pts, a53});
    if (media_ == nullptr) return true;
    if (!announced_) {
      writer_->SetTimeBase(time_base_);
      if (hevc != nullptr) writer_->SetParameterSets(hevc->vps, hevc->sps, hevc->pps);
      if (!media_->avcc.empty()) {
        writer_->SetDecoderConfig(media_->avcc.data(), static_cast<uint32_t>(media_->avcc.size()));
      }
      announced_ = true;
    }
    const test::AvcMedia::Frame& source = media_->frames[(calls.size() - 1) % media_->frames.size()];
    auto packet = std::make_shared<AVPacketWrapper>();
    InitPacket(packet->Get(), static_cast<int>(source.data.size()));
    std::memcpy(packet->Get()->data, source.data.data(), source.data.size());
    const int64_t time = pts != AV_NOPTS_VALUE ? pts : frame->frame->pts;
    packet->Get()->pts = packet->Get()->dts = AvUtilApi().av_rescale_q(time, frame->time_base, time_base_);
    if (force_key_frame || calls.size() == 1) packet->Get()->flags |= AV_PKT_FLAG_KEY;
    return writer_->WritePacket(packet);
  }

  std::vector<EncodeCall> calls;
  ParameterMap params;
  bool cea708 = false;
  const HevcParameterSets* hevc = nullptr;

 private:
  std::shared_ptr<AvcPacketWriter> writer_;
  const test::AvcMedia* media_;
  AVRational time_base_;
  bool announced_ = false;
};

// Answers each frame with one packet of the given bytes at the frame's pts.
class RecordingAudioEncoder : public AudioEncoder {
 public:
  RecordingAudioEncoder(std::shared_ptr<AudioPacketWriter> writer, int32_t format, std::vector<uint8_t> bytes)
      : writer_(std::move(writer)), format_(format), bytes_(std::move(bytes)) {}
  void SetParameters(const ParameterMap& parameters) override { params = parameters; }
  bool Encode(AVFrame*) override { return true; }
  bool Write(const AVFrameWrapperPtr& frame) override {
    pts.push_back(frame->frame->pts);
    if (bytes_.empty()) return true;
    if (!announced_) {
      writer_->SetTimeBase(frame->time_base);
      writer_->SetAudioFormat(format_);
      writer_->SetSampleRate(48000);
      writer_->SetChannelCount(2);
      const uint8_t config[] = {0x11, 0x90};  // AAC LC, 48 kHz, stereo
      writer_->SetAudioConfig(config, sizeof(config));
      announced_ = true;
    }
    auto packet = std::make_shared<AVPacketWrapper>();
    InitPacket(packet->Get(), static_cast<int>(bytes_.size()));
    std::memcpy(packet->Get()->data, bytes_.data(), bytes_.size());
    packet->Get()->pts = packet->Get()->dts = frame->frame->pts;
    return writer_->WritePacket(packet);
  }

  std::vector<int64_t> pts;
  ParameterMap params;

 private:
  std::shared_ptr<AudioPacketWriter> writer_;
  int32_t format_;
  std::vector<uint8_t> bytes_;
  bool announced_ = false;
};

// Recording encoders, or (real) the shared choice, noting what it made.
class RecordingMaker : public EncoderMaker {
 public:
  std::shared_ptr<VideoEncoder> MakeVideo(const std::string& encoder, const std::string& codec,
                                          std::shared_ptr<AvcPacketWriter> writer, const std::string& label) override {
    if (real) {
      auto made = EncoderMaker::MakeVideo(encoder, codec, std::move(writer), label);
      made_type = made ? typeid(*made).name() : "";
      return made;
    }
    video = std::make_shared<RecordingVideoEncoder>(std::move(writer), media, video_time_base);
    video->hevc = hevc;
    return video;
  }
  std::shared_ptr<AudioEncoder> MakeAudio(const std::string& encoder, const std::string& codec,
                                          std::shared_ptr<AudioPacketWriter> writer, const std::string& label) override {
    if (real) {
      auto made = EncoderMaker::MakeAudio(encoder, codec, std::move(writer), label);
      made_type = made ? typeid(*made).name() : "";
      return made;
    }
    audio = std::make_shared<RecordingAudioEncoder>(std::move(writer), audio_format, audio_bytes);
    return audio;
  }
  std::shared_ptr<VideoEncoder> MakeVideoProxy(const std::string& encoder, const std::string& codec,
                                               std::shared_ptr<AvcPacketWriter> writer) override {
    auto made = EncoderMaker::MakeVideoProxy(encoder, codec, std::move(writer));
    made_type = typeid(*made).name();
    return made;
  }
  std::shared_ptr<AudioEncoder> MakeAudioProxy(const std::string& encoder, const std::string& codec,
                                               std::shared_ptr<AudioPacketWriter> writer) override {
    auto made = EncoderMaker::MakeAudioProxy(encoder, codec, std::move(writer));
    made_type = typeid(*made).name();
    return made;
  }

  bool real = false;
  const test::AvcMedia* media = nullptr;
  const HevcParameterSets* hevc = nullptr;
  AVRational video_time_base{1, 1000};
  int32_t audio_format = kAudioFormatAac;
  std::vector<uint8_t> audio_bytes;
  std::shared_ptr<RecordingVideoEncoder> video;
  std::shared_ptr<RecordingAudioEncoder> audio;
  std::string made_type;
};

EncoderTrackConfig Track(TranscoderFrameBufferPtr buffer, int32_t sync = kSyncNone) {
  EncoderTrackConfig track;
  track.output.codec = "h264";
  track.output.sync_stream = sync;
  track.output.key_frame_alignment = kAlignNone;
  track.frame_buffer = std::move(buffer);
  return track;
}

EncoderTrackConfig Removal() {
  EncoderTrackConfig track;
  track.present = false;
  return track;
}

class EncoderThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadCodecs()); }
  void TearDown() override { Reset(); }
  // The faces hold the thread while its encoders live; a thread whose body
  // never ran drops them here.
  void Reset() {
    if (thread) thread->ReleaseEncoders();
    maker->video.reset();
    maker->audio.reset();
    std::weak_ptr<EncoderThread> gone = thread;
    thread.reset();
    EXPECT_TRUE(gone.expired()) << "an encoder still holds the thread";
  }
  void Make(BaseFramePipeWriterPtr writer = nullptr) {
    thread = std::make_shared<EncoderThread>(nullptr, &time, "live", "out", output.stream_info, std::move(writer),
                                             maker);
  }
  // Everything the buffers hold, in steps (bounded).
  bool Drain() {
    for (int i = 0; i < 100; ++i) {
      bool idle = true;
      if (!thread->EncodeStep(idle)) return false;
      if (idle) return true;
    }
    return true;
  }
  std::string NewLog() {
    const std::string text = log.Text();
    const std::string fresh = text.substr(std::min(seen, text.size()));
    seen = text.size();
    return fresh;
  }

  test::MainLog log;
  size_t seen = 0;
  test::SteppedTime time;
  test::EncoderOutput output;
  std::shared_ptr<RecordingMaker> maker = std::make_shared<RecordingMaker>();
  TranscoderFrameBufferPtr video_buffer = std::make_shared<TranscoderFrameBuffer>("live/in");
  TranscoderFrameBufferPtr audio_buffer = std::make_shared<TranscoderFrameBuffer>("live/in");
  std::shared_ptr<EncoderThread> thread;
};

}  // namespace

// The hand-over sequences that lead into each state, then one more
// hand-over: the state it ends in, the line it logs and whether the thread
// goes on.
struct TransitionCase {
  int32_t mode;
  // Steps before the one looked at: 'v'/'a' adds the track, 'V'/'A'
  // removes it.
  const char* before;
  char step;
  int32_t state;  // after the step, when it goes on
  bool goes_on;
  const char* line;
};

TEST_F(EncoderThreadTest, SettingsTransitions) {
  const TransitionCase cases[] = {
      {kSyncNone, "", 'v', 1, true, "video encoder added for live/out"},
      {kSyncNone, "", 'V', 0, false, "video encoder removed for live/out"},
      {kSyncNone, "v", 'v', 1, true, "video encoder changed for live/out"},
      {kSyncNone, "a", 'v', 4, true, "video encoder added for live/out"},
      {kSyncNone, "va", 'V', 2, true, "video encoder removed for live/out"},
      {kSyncNone, "va", 'A', 1, true, "audio encoder removed for live/out"},
      {kSyncNone, "", 'a', 2, true, "audio encoder added for live/out"},
      {kSyncNone, "v", 'a', 4, true, "audio encoder added for live/out"},
      {kSyncNone, "a", 'A', 0, false, "audio encoder removed for live/out"},
      {kSyncNone, "va", 'a', 4, true, "audio encoder changed for live/out"},
      {kSyncVideoToAudio, "", 'v', 6, true, "video encoder added for live/out"},
      {kSyncVideoToAudio, "a", 'V', 0, false,
       "EncoderThreadStateAudioOnly, failed to remove video encoder for live/out"},
      {kSyncVideoToAudio, "a", 'v', 7, true, "video encoder added for live/out"},
      {kSyncVideoToAudio, "v", 'a', 7, true, "audio encoder added, sync video to audio for live/out"},
      {kSyncVideoToAudio, "v", 'A', 0, false,
       "EncoderThreadState_WaitAudio, failed to remove audio encoder for live/out"},
      {kSyncVideoToAudio, "va", 'A', 6, true, "audio encoder removed for live/out"},
      {kSyncVideoToAudio, "va", 'V', 2, true, "video encoder removed for live/out"},
      {kSyncVideoToAudio, "va", 'v', 7, true, "video encoder changed for live/out"},
      {kSyncAudioToVideo, "", 'a', 5, true, "audio encoder added for live/out"},
      {kSyncAudioToVideo, "a", 'v', 4, true, "video encoder added, sync audio to video for live/out"},
      {kSyncAudioToVideo, "a", 'V', 0, false,
       "EncoderThreadState_WaitVideo, failed to remove video encoder for live/out"},
      {kSyncAudioToVideo, "v", 'A', 0, false,
       "EncoderThreadStateVideoOnly, failed to remove audio encoder for live/out"},
      {kSyncAudioToVideo, "va", 'V', 5, true, "video encoder removed for live/out"},
      {kSyncAudioToVideo, "va", 'A', 1, true, "audio encoder removed for live/out"},
      {kSyncAudioToVideo, "a", 'a', 5, true, "audio encoder changed for live/out"},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(std::string("mode ") + std::to_string(c.mode) + " after '" + c.before + "' step " + c.step);
    Make();
    auto apply = [&](char step) {
      if (step == 'v' || step == 'V') {
        thread->SetVideoOutput(step == 'v' ? Track(video_buffer, c.mode) : Removal());
        return thread->ApplyVideoOutput();
      }
      thread->SetAudioOutput(step == 'a' ? Track(audio_buffer, c.mode) : Removal());
      return thread->ApplyAudioOutput();
    };
    for (const char* step = c.before; *step != 0; ++step) ASSERT_TRUE(apply(*step));
    NewLog();
    EXPECT_EQ(apply(c.step), c.goes_on);
    if (c.goes_on) {
      EXPECT_EQ(static_cast<int>(thread->GetState()), c.state);
    }
    EXPECT_NE(NewLog().find(c.line), std::string::npos) << c.line;
    Reset();
  }
}

TEST_F(EncoderThreadTest, BadTransitionEndsTheThread) {
  // video_to_audio with both tracks goes through 7; a video_to_audio audio
  // track replaced by a none one leaves state 7 under mode none: no row.
  Make();
  thread->SetVideoOutput(Track(video_buffer, kSyncVideoToAudio));
  ASSERT_TRUE(thread->ApplyVideoOutput());
  thread->SetAudioOutput(Track(audio_buffer, kSyncVideoToAudio));
  ASSERT_TRUE(thread->ApplyAudioOutput());
  ASSERT_EQ(thread->GetState(), EncoderThreadState_AudioStart);
  NewLog();
  thread->SetVideoOutput(Track(video_buffer, kSyncAudioToVideo));
  EXPECT_FALSE(thread->ApplyVideoOutput());
  EXPECT_NE(NewLog().find("failed to update video encoder, sync_stream=2 state=7 for live/out"), std::string::npos);
}

TEST_F(EncoderThreadTest, TwoHandOversInOneSecondApplyTheLastOnce) {
  maker->media = nullptr;
  Make();
  EncoderTrackConfig first = Track(video_buffer);
  first.output.params = {{"preset", "fast"}};
  EncoderTrackConfig second = Track(video_buffer);
  second.output.params = {{"preset", "ultrafast"}};
  thread->SetVideoOutput(first);
  thread->SetVideoOutput(second);
  ASSERT_TRUE(thread->ApplyVideoOutput());
  ASSERT_TRUE(maker->video);
  EXPECT_EQ(maker->video->params.at("preset"), "ultrafast");
  auto made = maker->video;
  EXPECT_TRUE(thread->ApplyVideoOutput());  // nothing new: the same encoder
  EXPECT_EQ(maker->video, made);
  EXPECT_EQ(NewLog().find("video encoder changed"), std::string::npos);
}

struct ChoiceCase {
  bool video;
  const char* encoder;
  const char* codec;
  ParameterMap params;
  const char* made;  // type made, empty when none
  const char* line;
};

TEST_F(EncoderThreadTest, EncoderChoice) {
  maker->real = true;
  const ChoiceCase cases[] = {
      {true, "vaapi", "h264", {}, "", "unsupported encoder: vaapi"},
      {true, "nvenc", "h264", {}, "", "nvenc is not available"},
      {true, "quicksync", "h264", {}, "", "quick sync is not available"},
      {true, "libsvthevc", "h265", {{"tarvex-execution-mode", "in-process"}}, "", "libsvthevc is unavailable"},
      // Out of process by default for libsvthevc, by the parameter for any
      // other: a proxy, whose worker starts only at the first frame.
      {true, "libsvthevc", "h265", {}, typeid(VideoEncoderProxy).name(), "video encoder added for live/out"},
      {true, "x264", "h264", {{"tarvex-execution-mode", "out-of-process"}}, typeid(VideoEncoderProxy).name(),
       "video encoder added for live/out"},
      {false, "FFmpeg", "AAC", {{"tarvex-execution-mode", "out-of-process"}}, typeid(AudioEncoderProxy).name(),
       "audio encoder added for live/out"},
      {true, "FFmpeg", "libx265", {}, typeid(FFmpegVideoEncoder).name(), "video encoder added for live/out"},
      {true, "", "h264", {}, typeid(H264Encoder).name(), "video encoder added for live/out"},
      {false, "lame_mp3", "mp3", {}, IsLameAvailable() ? typeid(LameAudioEncoder).name() : "",
       IsLameAvailable() ? "audio encoder added" : "lame_mp3 encoder is unavailable for live/out"},
      {false, "libfdk_aac", "AAC", {}, "", "libfdk_aac encoder is unavailable for live/out"},
      {false, "FFmpeg", "AAC", {{"icecast_metadata_source", "live/radio"}}, typeid(FFmpegAudioEncoder).name(),
       "audio encoder added for live/out"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + "/" + c.codec);
    Make();
    maker->made_type.clear();
    EncoderTrackConfig track = Track(c.video ? video_buffer : audio_buffer);
    track.output.encoder = c.encoder;
    track.output.codec = c.codec;
    track.output.params = c.params;
    bool applied;
    if (c.video) {
      thread->SetVideoOutput(track);
      applied = thread->ApplyVideoOutput();
    } else {
      thread->SetAudioOutput(track);
      applied = thread->ApplyAudioOutput();
    }
    EXPECT_EQ(applied, std::string(c.made) != "");
    EXPECT_EQ(maker->made_type, c.made);
    EXPECT_NE(NewLog().find(c.line), std::string::npos) << c.line;
    Reset();
  }
}

TEST_F(EncoderThreadTest, ServerParametersNeverReachTheEncoder) {
  Make();
  EncoderTrackConfig video = Track(video_buffer);
  video.output.params = {{"tarvex-execution-mode", "in-process"}, {"preset", "ultrafast"}};
  EncoderTrackConfig audio = Track(audio_buffer);
  audio.output.params = {{"tarvex-execution-mode", "in-process"}, {"icecast_metadata_source", "live/r"}, {"b", "64k"}};
  thread->SetVideoOutput(video);
  thread->SetAudioOutput(audio);
  ASSERT_TRUE(thread->ApplyVideoOutput());
  ASSERT_TRUE(thread->ApplyAudioOutput());
  EXPECT_EQ(maker->video->params, (ParameterMap{{"preset", "ultrafast"}}));
  EXPECT_EQ(maker->audio->params, (ParameterMap{{"b", "64k"}}));
}

TEST_F(EncoderThreadTest, FrameCountAlignment) {
  Make();
  EncoderTrackConfig video = Track(video_buffer);
  video.output.key_frame_alignment = kAlignFps;
  video.output.key_frame_alignment_value = 50;
  thread->SetVideoOutput(video);
  ASSERT_TRUE(thread->ApplyVideoOutput());
  for (int i = 0; i < 120; ++i) video_buffer->Write(Picture(i * 40, {1, 1000}));
  ASSERT_TRUE(Drain());
  ASSERT_EQ(maker->video->calls.size(), 120u);
  for (size_t i = 0; i < 120; ++i) EXPECT_EQ(maker->video->calls[i].key, i % 50 == 0) << i;

  // Value 0 ends the thread.
  video.output.key_frame_alignment_value = 0;
  thread->SetVideoOutput(video);
  ASSERT_TRUE(thread->ApplyVideoOutput());
  video_buffer->Write(Picture(5000, {1, 1000}));
  NewLog();
  EXPECT_FALSE(Drain());
  EXPECT_NE(NewLog().find("invalid key frame boundary for frame count interval alignment [live/out]"),
            std::string::npos);
}

TEST_F(EncoderThreadTest, IntervalAlignment) {
  Make();
  EncoderTrackConfig video = Track(video_buffer);
  video.output.key_frame_alignment = kAlignInterval;
  video.output.key_frame_alignment_value = 2000;
  thread->SetVideoOutput(video);
  ASSERT_TRUE(thread->ApplyVideoOutput());
  const AVRational tb{1, 90000};
  for (int64_t pts : {int64_t{5000}, int64_t{179000}}) video_buffer->Write(Picture(pts, tb));
  video_buffer->Write(Picture(179000 + 1, tb, true));  // A/53 captions on the held frame
  video_buffer->Write(Picture(183000, tb));
  video_buffer->Write(Picture(360000, tb));
  video_buffer->Write(Picture(AV_NOPTS_VALUE, tb));  // no time: no key candidate
  ASSERT_TRUE(Drain());
  const std::vector<EncodeCall>& calls = maker->video->calls;
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_TRUE(calls[0].key);
  EXPECT_EQ(calls[0].frame_pts, 5000);
  EXPECT_EQ(calls[0].time, 0);
  EXPECT_FALSE(calls[1].key);
  EXPECT_FALSE(calls[2].key);
  EXPECT_TRUE(calls[2].a53);
  // The boundary key repeats the held picture at 180000, captions removed.
  EXPECT_TRUE(calls[3].key);
  EXPECT_EQ(calls[3].frame_pts, 179001);
  EXPECT_EQ(calls[3].time, 180000);
  EXPECT_FALSE(calls[3].a53);
  EXPECT_FALSE(calls[4].key);
  EXPECT_EQ(calls[4].frame_pts, 183000);
  EXPECT_TRUE(calls[5].key);
  EXPECT_EQ(calls[5].frame_pts, 360000);
  EXPECT_EQ(calls[5].time, 360000);
  // A frame without a time makes no key candidate and is encoded as it is.
  EXPECT_FALSE(calls[6].key);
  EXPECT_EQ(calls[6].frame_pts, AV_NOPTS_VALUE);

  // A time base whose interval is 0: the frame is skipped.
  video_buffer->Write(Picture(7, {10, 1}));
  NewLog();
  ASSERT_TRUE(Drain());
  EXPECT_EQ(maker->video->calls.size(), 7u);
  EXPECT_NE(NewLog().find("invalid timebase=10/1, failed to encode video frame for [live/out]"), std::string::npos);
}

struct SheddingCase {
  uint64_t backlog;
  uint64_t items;
  uint64_t limit;
  uint64_t divisor;
};

TEST(EncoderThreadShedding, DivisorByBacklog) {
  const SheddingCase cases[] = {
      {512, 1024, 50, 1},  {513, 1024, 50, 2},   {700, 1024, 50, 3},  {1023, 1024, 50, 0},
      {0, 1024, 0, 1},     {100, 1024, 0, 2},    {500, 1024, 0, 4},   {900, 1024, 0, 0},
      // A GPU buffer longer than the items with a limit of 100 %: shed
      // rather than divide by zero.
      {1024, 1024, 100, 1}, {1500, 1024, 100, 0},
  };
  for (const SheddingCase& c : cases) {
    EXPECT_EQ(EncoderThread::SheddingDivisor(c.backlog, c.items, c.limit), c.divisor)
        << c.backlog << " " << c.items << " " << c.limit;
  }
}

TEST_F(EncoderThreadTest, SheddingDropsVideoNeverAudio) {
  test::TempDir dir;
  const test::AvcMedia media = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=64x64:r=25 -t 0.4", "a.flv");
  maker->media = &media;
  maker->audio_bytes = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c};
  Make();
  thread->SetSheddingLimits(8, 50);  // threshold 4
  thread->SetVideoOutput(Track(video_buffer));
  ASSERT_TRUE(thread->ApplyVideoOutput());
  thread->SetAudioOutput(Track(audio_buffer));
  ASSERT_TRUE(thread->ApplyAudioOutput());
  for (int i = 0; i < 7; ++i) video_buffer->Write(Picture(i * 40, {1, 1000}));
  for (int i = 0; i < 12; ++i) audio_buffer->Write(Sound(i * 1024, {1, 48000}));
  NewLog();
  // Backlog 6: k = 4, backlog 5: k = 3 (both frames miss their turn);
  // from backlog 4 on every frame.
  ASSERT_TRUE(Drain());
  ASSERT_EQ(maker->video->calls.size(), 5u);
  EXPECT_EQ(maker->video->calls.front().frame_pts, 80);
  // Audio ran up to the last picture (240 ms) and past it: 12 frames.
  EXPECT_EQ(maker->audio->pts.size(), 12u);
  const std::string text = NewLog();
  EXPECT_NE(text.find("encoder too slow, dropped 1/1 video frames for [live/out]"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped 1/2"), std::string::npos) << text;  // not again before 500 frames
}

TEST_F(EncoderThreadTest, NoAvcConfigEndsTheThread) {
  test::TempDir dir;
  test::AvcMedia media = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=64x64:r=25 -t 0.4", "a.flv");
  media.avcc.clear();
  maker->media = &media;
  Make();
  thread->SetVideoOutput(Track(video_buffer));
  ASSERT_TRUE(thread->ApplyVideoOutput());
  video_buffer->Write(Picture(0, {1, 1000}));
  NewLog();
  EXPECT_FALSE(Drain());
  EXPECT_NE(NewLog().find("no avc config record for [live/out]"), std::string::npos);
}

TEST_F(EncoderThreadTest, UnknownAudioFormatEndsTheThread) {
  maker->audio_format = 7;
  maker->audio_bytes = {1, 2, 3};
  Make();
  thread->SetAudioOutput(Track(audio_buffer));
  ASSERT_TRUE(thread->ApplyAudioOutput());
  audio_buffer->Write(Sound(0, {1, 48000}));
  NewLog();
  EXPECT_FALSE(Drain());
  EXPECT_NE(NewLog().find("failed to write audio pkt, unknown audio_format=7 state=2 for [live/out]"),
            std::string::npos);
}

// Packets on 1001/30000 land at pts x 1001/30000 s, not on a clock of 29.
TEST_F(EncoderThreadTest, NtscTimeBaseKeepsOutputTimes) {
  test::TempDir dir;
  const test::AvcMedia media = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=64x64:r=25 -t 0.4", "a.flv");
  ASSERT_FALSE(media.frames.empty());
  maker->media = &media;
  maker->video_time_base = {1001, 30000};
  Make();
  thread->SetVideoOutput(Track(video_buffer));
  ASSERT_TRUE(thread->ApplyVideoOutput());
  test::RingDump dump(output.stream_info->GetRing());
  for (int i = 0; i < 300; ++i) {
    video_buffer->Write(Picture(i, {1001, 30000}));
    ASSERT_TRUE(Drain());
    ASSERT_TRUE(dump.Drain());
  }
  std::vector<uint32_t> times;
  for (const test::RingDump::Tag& tag : dump.tags()) {
    if (tag.item_type == RtmpBufferItemType::AvcKeyFrame || tag.item_type == RtmpBufferItemType::AvcInterFrame) {
      times.push_back(tag.time);
    }
  }
  ASSERT_EQ(times.size(), 300u);
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(times[i]), static_cast<double>(i) * 1001.0 / 30.0, 1.0) << i;
  }
}

// Records the calls of the encoder thread in order.
class RecordingPipeWriter : public BaseFramePipeWriter {
 public:
  RecordingPipeWriter() : BaseFramePipeWriter(0, "recording", "") {}
  bool Start() override { return true; }
  bool WriteAudioFrame(const AVFrameWrapperPtr&, int64_t timestamp) override {
    calls.push_back("audio " + std::to_string(timestamp));
    return true;
  }
  bool WriteVideoFrame(const AVFrameWrapperPtr&, int64_t timestamp) override {
    started = true;
    calls.push_back("video " + std::to_string(timestamp));
    written.fetch_add(1);
    return true;
  }
  bool WriteSeiTimecode(uint64_t value) override {
    started = true;
    calls.push_back("timecode " + std::to_string(value));
    return true;
  }
  bool SetSeiTimecodeMode(bool value) override {
    if (!started) {
      mode = value;
      return true;
    }
    return value == mode;
  }
  void SetParameters(const ParameterMap& parameters) override { params = parameters; }
  void Stop() override { ++stops; }

  std::vector<std::string> calls;
  std::atomic<int> written{0};  // video frames, for a test thread waiting
  ParameterMap params;
  bool mode = false;
  bool started = false;
  int stops = 0;
};

TEST_F(EncoderThreadTest, RawFramesGoToThePipeWriter) {
  auto writer = std::make_shared<RecordingPipeWriter>();
  Make(writer);
  EncoderTrackConfig video = Track(video_buffer);
  video.output.ndi_sei_timecode_delay = 200;
  EncoderTrackConfig audio = Track(audio_buffer);
  audio.output.params = {{"channels", "2"}};
  thread->SetVideoOutput(video);
  thread->SetAudioOutput(audio);
  AVFrameWrapperPtr picture = Picture(40, {1, 1000});
  picture->forward_items.push_back(std::make_shared<SeiTimecodeItem>(int64_t{7000000}));
  video_buffer->Write(picture);
  time.now = 5;
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(test::WaitFor([&] { return thread->IsFinished() || writer->written.load() > 0; },
                            std::chrono::seconds(10)));
  thread->RequestStop();
  thread->Join();
  ASSERT_GE(writer->calls.size(), 2u);
  EXPECT_EQ(writer->calls[0], "timecode " + std::to_string(7000000 + 200 * 10000));
  EXPECT_EQ(writer->calls[1], "video 400000");  // 40 ms in 100-ns units
  EXPECT_TRUE(writer->mode);
  EXPECT_EQ(writer->params, (ParameterMap{{"channels", "2"}}));
  EXPECT_EQ(writer->stops, 1);
}

TEST_F(EncoderThreadTest, ChangedTimecodeModeAfterTheStartEndsTheThread) {
  auto writer = std::make_shared<RecordingPipeWriter>();
  writer->started = true;  // the worker already runs without timecodes
  Make(writer);
  EncoderTrackConfig video = Track(video_buffer);
  video.output.ndi_sei_timecode_delay = 200;
  thread->SetVideoOutput(video);
  EXPECT_FALSE(thread->ApplyVideoOutput());
}

class EncoderThreadSyncTest : public EncoderThreadTest {
 protected:
  void SetUp() override {
    EncoderThreadTest::SetUp();
    media = test::MakeAvcMedia(dir, "-f lavfi -i testsrc2=s=64x64:r=25 -t 0.4", "a.flv");
    ASSERT_FALSE(media.frames.empty());
    maker->media = &media;
    maker->audio_bytes = {0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c};
    Make();
  }
  void Apply(char first, int32_t mode) {
    auto video = [&] {
      thread->SetVideoOutput(Track(video_buffer, mode));
      ASSERT_TRUE(thread->ApplyVideoOutput());
    };
    auto audio = [&] {
      thread->SetAudioOutput(Track(audio_buffer, mode));
      ASSERT_TRUE(thread->ApplyAudioOutput());
    };
    if (first == 'v') {
      video();
      audio();
    } else {
      audio();
      video();
    }
  }
  test::TempDir dir;
  test::AvcMedia media;
};

TEST_F(EncoderThreadSyncTest, UnderVideoToAudioVideoFollowsTheAudioClock) {
  Apply('v', kSyncVideoToAudio);
  ASSERT_EQ(thread->GetState(), EncoderThreadState_AudioStart);
  // Video runs 10 s ahead of audio.
  for (int i = 0; i < 10; ++i) audio_buffer->Write(Sound(i * 1024, {1, 48000}));
  for (int i = 0; i < 5; ++i) video_buffer->Write(Picture(10000 + i * 40, {1, 1000}));
  ASSERT_TRUE(Drain());
  EXPECT_EQ(thread->GetVideoOffset(), -10000);
  EXPECT_EQ(thread->GetAudioOffset(), 0);
  EXPECT_EQ(maker->video->calls.size(), 5u);
  // Every picture waited for audio to pass it (state 8 back to 4).
  EXPECT_EQ(thread->GetState(), EncoderThreadStateVideoAudio);
  // Audio ran just past the last picture (160 ms on the audio clock): nine
  // frames, the last at 170.7 ms; the tenth waits.
  EXPECT_EQ(maker->audio->pts.size(), 9u);
}

struct AudioJumpCase {
  int64_t jump_ms;
  int64_t offset;
};

TEST_F(EncoderThreadSyncTest, UnderAudioToVideoAudioIsRebasedOnlyBeyond500Ms) {
  const AudioJumpCase cases[] = {{600, -4600}, {400, -4000}};
  for (const AudioJumpCase& c : cases) {
    SCOPED_TRACE(c.jump_ms);
    Reset();
    Make();
    Apply('a', kSyncAudioToVideo);
    ASSERT_EQ(thread->GetState(), EncoderThreadStateVideoAudio);
    video_buffer->Write(Picture(1000, {1, 1000}));
    audio_buffer->Write(Sound(5000, {1, 1000}));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(thread->GetAudioOffset(), -4000);
    video_buffer->Write(Picture(1040, {1, 1000}));
    audio_buffer->Write(Sound(5040 + c.jump_ms, {1, 1000}));
    ASSERT_TRUE(Drain());
    EXPECT_EQ(thread->GetAudioOffset(), c.offset);
    EXPECT_EQ(thread->GetVideoOffset(), 0);
  }
}

// A stalled audio track leaves the thread in state 3; a video track that
// now asks for video_to_audio has no row there.
TEST_F(EncoderThreadSyncTest, SyncModeChangeInAStateWithoutARowEndsTheThread) {
  Apply('v', kSyncNone);
  ASSERT_EQ(thread->GetState(), EncoderThreadStateVideoAudio);
  video_buffer->Write(Picture(0, {1, 1000}));
  ASSERT_TRUE(Drain());
  ASSERT_EQ(thread->GetState(), EncoderThreadState_AudioBehind);
  NewLog();
  thread->SetVideoOutput(Track(video_buffer, kSyncVideoToAudio));
  EXPECT_FALSE(thread->ApplyVideoOutput());
  EXPECT_NE(NewLog().find("failed to update video encoder, sync_stream=1 state=3 for live/out"), std::string::npos);
}

// The items of a scratch ring, filled through the ring's own writers.
std::vector<RtmpBufferItemPtr> ScratchItems(const std::function<void(RtmpStreamBuffer&)>& fill) {
  auto ring = test::MakeRing("scratch");
  fill(*ring);
  std::vector<RtmpBufferItemPtr> items;
  int64_t position = -1;
  RtmpBufferItemPtr item;
  for (int i = 0; i < 100 && ring->NextChecked(position, item) == kRingItem; ++i) items.push_back(item);
  return items;
}

size_t CountItems(const RtmpStreamBufferPtr& ring, RtmpBufferItemType type) {
  size_t count = 0;
  int64_t position = -1;
  RtmpBufferItemPtr item;
  for (int i = 0; i < 10000 && ring->NextChecked(position, item) == kRingItem; ++i) count += item->GetType() == type;
  return count;
}

TEST_F(EncoderThreadTest, SideItemsReachTheOutputStream) {
  uint8_t section[kMaxSpliceInsertSectionSize];
  const uint32_t section_size = WriteSpliceInfoSection(section, sizeof(section), 7, true, true, 0, 0);
  ASSERT_GT(section_size, 0u);
  const uint8_t subtitling[] = {0x59, 8, 'e', 'n', 'g', 0x10, 0, 1, 0, 1};
  const uint8_t not_subtitling[] = {0x58, 8, 'e', 'n', 'g', 0x10, 0, 1, 0, 1};
  const uint8_t cut[] = {0x59, 40};
  const std::vector<uint8_t> payload(24, 0x0f);
  // ICY blocks come in 16-byte units, zero-padded.
  const std::string icy("StreamTitle='A - B';\0\0\0\0\0\0\0\0\0\0\0\0", 32);
  const auto items = ScratchItems([&](RtmpStreamBuffer& ring) {
    ring.AddSpliceInfo(section, section_size);
    ring.AddSubtitle(std::make_shared<Mpeg2tsDescriptor>(subtitling, sizeof(subtitling)), payload.data(),
                     static_cast<uint32_t>(payload.size()), 900, 0);
    ring.AddSubtitle(std::make_shared<Mpeg2tsDescriptor>(not_subtitling, sizeof(not_subtitling)), payload.data(),
                     static_cast<uint32_t>(payload.size()), 900, 0);
    ring.AddSubtitle(std::make_shared<Mpeg2tsDescriptor>(cut, sizeof(cut)), payload.data(), 3, 900, 0);
    ring.AddIcyMetadata(reinterpret_cast<const uint8_t*>(icy.data()), static_cast<uint32_t>(icy.size()));
  });
  ASSERT_EQ(items.size(), 5u);

  Make();
  EncoderTrackConfig video = Track(video_buffer);
  video.output.forward_flags = ForwardFlags::kScte35 | ForwardFlags::kDvbSubtitles | ForwardFlags::kMetadata;
  thread->SetVideoOutput(video);
  ASSERT_TRUE(thread->ApplyVideoOutput());
  AVFrameWrapperPtr picture = Picture(0, {1, 1000});
  for (const RtmpBufferItemPtr& item : items) picture->forward_items.push_back(std::make_shared<ForwardItem>(item));
  video_buffer->Write(picture);
  NewLog();
  ASSERT_TRUE(Drain());
  const RtmpStreamBufferPtr& out = output.stream_info->GetRing();
  EXPECT_TRUE(out->HasSpliceInfo()) << NewLog();
  EXPECT_EQ(CountItems(out, RtmpBufferItemType::Subtitle), 1u);
  EXPECT_EQ(CountItems(out, RtmpBufferItemType::IcyMetadata), 1u);
  // The stream title became the ID3 title.
  std::shared_ptr<const SocketBuffer> id3;
  uint64_t version = 0;
  ASSERT_TRUE(out->GetId3DataIfChanged(id3, version));
  ASSERT_TRUE(id3);
  const std::string tag(reinterpret_cast<const char*>(id3->Data()), id3->Size());
  const size_t frame = tag.find("TIT2");
  ASSERT_NE(frame, std::string::npos);
  EXPECT_NE(tag.find("A - B", frame), std::string::npos);
}

// The first sync frame of an ffmpeg-made AC-3 or E-AC-3 stream.
std::vector<uint8_t> FirstAc3Frame(const test::TempDir& dir, const std::string& codec, const std::string& rate) {
  const std::string path = dir.File(codec + ".raw");
  std::string error;
  EXPECT_TRUE(test::FfmpegFixture(
      {"-v", "error", "-f", "lavfi", "-i", "sine=r=" + rate, "-t", "0.2", "-ac", "1", "-c:a", codec, "-f", codec},
      "raw", path, &error))
      << error;
  const std::string bytes = test::ReadFile(path);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  uint32_t frame_size = 0;
  if (codec == "ac3") {
    uint32_t sample_rate = 0;
    EXPECT_TRUE(Ac3ParseSyncFrame(data, static_cast<uint32_t>(bytes.size()), sample_rate, frame_size));
  } else {
    Eac3FrameInfo info;
    EXPECT_TRUE(Eac3ParseSyncFrame(info, data, static_cast<uint32_t>(bytes.size()), frame_size, true));
  }
  EXPECT_GT(frame_size, 0u);
  EXPECT_LE(frame_size, bytes.size());
  return std::vector<uint8_t>(data, data + std::min<size_t>(frame_size, bytes.size()));
}

struct AudioSetupCase {
  const char* name;
  int32_t format;
  std::vector<uint8_t> packet;
  uint8_t codec;
  uint32_t rate;
  uint8_t channel_code;
};

TEST_F(EncoderThreadTest, AudioOutputIsSetUpFromTheFirstPacket) {
  test::TempDir dir;
  const AudioSetupCase cases[] = {
      // Mono frames: the channel code (2) is read from the frame; the rate
      // is the encoder's (48000) also where the E-AC-3 frame says 44.1 kHz.
      {"ac3", kAudioFormatAc3, FirstAc3Frame(dir, "ac3", "48000"), LiveCodec::kAc3, 48000, 2},
      {"ac3 too short", kAudioFormatAc3, {0x0b, 0x77, 0x00}, LiveCodec::kAc3, 48000, 4},
      {"eac3", kAudioFormatEac3, FirstAc3Frame(dir, "eac3", "44100"), LiveCodec::kEac3, 48000, 2},
  };
  for (const AudioSetupCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::EncoderOutput stream("live", std::string("setup") + std::to_string(&c - cases));
    maker->audio_format = c.format;
    maker->audio_bytes = c.packet;
    thread = std::make_shared<EncoderThread>(nullptr, &time, "live", "out", stream.stream_info, nullptr, maker);
    thread->SetAudioOutput(Track(audio_buffer));
    ASSERT_TRUE(thread->ApplyAudioOutput());
    audio_buffer->Write(Sound(0, {1, 48000}));
    Drain();
    EXPECT_EQ(stream.stream_info->GetAudioType(), c.codec);
    uint32_t rate = 0;
    uint8_t channel_code = 0;
    stream.stream_info->GetRing()->GetAudioFormatWithChannelCode(rate, channel_code);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(channel_code, c.channel_code);
    Reset();
  }
}

// An FFmpeg encoder named by the codec text whose codec is H.265 sets the
// output up as H.265, although the codec text is not "h265".
TEST_F(EncoderThreadTest, FfmpegEncoderOfHevcSetsUpAnHevcOutput) {
  if (GetFfmpegEncoderCodecId("libx265") != AV_CODEC_ID_HEVC) GTEST_SKIP() << "FFmpeg has no libx265";
  test::TempDir dir;
  const std::string path = dir.File("a.hevc");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=64x64:r=25", "-frames:v", "1",
                                   "-c:v", "libx265", "-x265-params", "log-level=error", "-f", "hevc"},
                                  "hevc", path, &error))
      << error;
  const std::string bytes = test::ReadFile(path);
  // Annex B units by their start codes.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) starts.push_back(i + 3);
  }
  HevcParameterSets sets;
  test::AvcMedia media;  // the picture's slices, length-prefixed
  media.frames.emplace_back();
  for (size_t n = 0; n < starts.size(); ++n) {
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : bytes.size();
    while (end > starts[n] && bytes[end - 1] == 0) --end;
    const auto* unit = reinterpret_cast<const uint8_t*>(bytes.data()) + starts[n];
    const auto size = static_cast<uint32_t>(end - starts[n]);
    const int type = (unit[0] >> 1) & 0x3f;
    if (type == 32) sets.vps.emplace_back(unit, size);
    if (type == 33) sets.sps.emplace_back(unit, size);
    if (type == 34) sets.pps.emplace_back(unit, size);
    if (type < 32) {
      std::vector<uint8_t>& data = media.frames.back().data;
      for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<uint8_t>(size >> shift));
      data.insert(data.end(), unit, unit + size);
    }
  }
  ASSERT_EQ(sets.vps.size(), 1u);
  ASSERT_EQ(sets.sps.size(), 1u);
  ASSERT_EQ(sets.pps.size(), 1u);
  ASSERT_FALSE(media.frames.back().data.empty());
  maker->media = &media;
  maker->hevc = &sets;
  Make();
  EncoderTrackConfig video = Track(video_buffer);
  video.output.encoder = "FFmpeg";
  video.output.codec = "libx265";
  thread->SetVideoOutput(video);
  ASSERT_TRUE(thread->ApplyVideoOutput());
  video_buffer->Write(Picture(0, {1, 1000}));
  ASSERT_TRUE(Drain());
  EXPECT_EQ(output.stream_info->GetVideoType(), LiveCodec::kHevc);
  EXPECT_EQ(CountItems(output.stream_info->GetRing(), RtmpBufferItemType::HevcKeyFrame), 1u);
}

// The drop report comes at the first drop, then once per 500 counted
// frames at most.
TEST_F(EncoderThreadTest, DropReportIsRateLimited) {
  Make();
  thread->SetSheddingLimits(8, 50);
  thread->SetVideoOutput(Track(video_buffer));
  ASSERT_TRUE(thread->ApplyVideoOutput());
  NewLog();
  int64_t pts = 0;
  for (int batch = 0; batch < 86; ++batch) {  // 602 frames, each batch shedding some
    for (int i = 0; i < 7; ++i, pts += 40) video_buffer->Write(Picture(pts, {1, 1000}));
    ASSERT_TRUE(Drain());
  }
  EXPECT_LT(maker->video->calls.size(), 560u);
  const std::string text = NewLog();
  EXPECT_EQ(test::CountOccurrences(text, "encoder too slow, dropped"), 2u) << text;
  EXPECT_NE(text.find("encoder too slow, dropped 1/1 video frames for [live/out]"), std::string::npos);
  EXPECT_NE(text.find("/500 video frames for [live/out]"), std::string::npos) << text;
}
