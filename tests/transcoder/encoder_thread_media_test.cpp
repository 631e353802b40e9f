// Real encoders end to end: decoder threads read a ring filled from an
// ffmpeg FLV, an encoder thread encodes their frames with x264 and FFmpeg's
// AAC into a registered transcoder output, and the output's ring, written
// out as FLV, is what Debian's ffprobe and ffmpeg read.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transcoder/audio_decoder_thread.h"
#include "transcoder/encoder_thread.h"
#include "transcoder/encoder_thread_fixture.h"
#include "transcoder/transcoder_frame_buffer.h"
#include "transcoder/video_decoder_fixture.h"
#include "transcoder/video_decoder_thread.h"

namespace {

struct SourceFlv {
  std::string path;
  std::vector<test::FlvTag> tags;
};

const SourceFlv& Source() {
  static test::TempDir dir;
  static SourceFlv source = [] {
    SourceFlv made;
    made.path = dir.File("src.flv");
    std::string error;
    EXPECT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25", "-f", "lavfi",
                                     "-i", "sine=r=48000", "-t", "12", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-g",
                                     "37", "-c:a", "aac", "-f", "flv"},
                                    "flv", made.path, &error))
        << error;
    test::FlvReader reader;
    EXPECT_TRUE(reader.Open(made.path));
    EXPECT_TRUE(reader.ReadAll(made.tags)) << reader.error();
    return made;
  }();
  return source;
}

// One tag into the ring as an RTMP ingest stores it.
void FeedTag(RtmpStreamBuffer& ring, const test::FlvTag& tag) {
  const std::vector<uint8_t>& body = tag.body;
  if (tag.type == test::kFlvTagVideo) {
    test::FlvVideoTag video;
    if (!test::ParseFlvVideoTag(body, video) || video.codec_id != 7) return;
    const auto size = static_cast<uint32_t>(video.size);
    if (video.packet_type == 0) {
      ring.SetAvcSequenceHeader(video.data, size, video.data, size);
    } else if (video.packet_type == 1) {
      ring.AddAvcFrame(video.data, size, tag.timestamp, static_cast<uint32_t>(std::max(video.composition_time, 0)),
                       video.frame_type);
    }
  } else if (tag.type == test::kFlvTagAudio) {
    test::FlvAudioTag audio;
    if (!test::ParseFlvAudioTag(body, audio) || audio.sound_format != 10) return;
    const auto size = static_cast<uint32_t>(audio.size);
    if (audio.packet_type == 0) {
      test::AacConfig config;
      if (!test::ParseAacConfig(audio.data, audio.size, config)) return;
      ring.SetAacSequenceHeader(body.data(), audio.data, size, config.object_type, config.sample_rate_index,
                                config.channels);
    } else {
      ring.AddAudioFrame(body.data(), 2, audio.data, size, tag.timestamp);
    }
  }
}

std::string Shell(const std::string& command) {
  test::RunResult run = test::Run("/bin/sh", {"-c", command + " 2>&1"}, std::chrono::seconds(120));
  EXPECT_EQ(run.exit_code, 0) << command << "\n" << run.output;
  return run.output;
}

struct FrameTimes {
  std::vector<double> keys;
  double first = -1;
  double last = 0;
  size_t count = 0;
  std::string listed;
};

// The video frames of a file as ffprobe lists them.
FrameTimes ProbeFrames(const std::string& path) {
  std::istringstream lines(Shell("/usr/bin/ffprobe -v error -select_streams v -show_frames -show_entries "
                                 "frame=key_frame,pts_time -of csv '" + path + "'"));
  FrameTimes times;
  for (std::string line; std::getline(lines, line) && times.count < 100000;) {
    // frame,<key>,<pts_time>[,side_data...]; side data sections add empty
    // lines.
    if (line.rfind("frame,", 0) != 0 || line.size() < 9) continue;
    ++times.count;
    const double time = std::atof(line.c_str() + 8);
    if (times.first < 0) times.first = time;
    times.last = time;
    if (line[6] == '1') {
      times.keys.push_back(time);
      times.listed += std::to_string(time) + " ";
    }
  }
  return times;
}

struct AlignmentCase {
  const char* name;
  int32_t alignment;
  int32_t value;
  double step;  // seconds between expected key frames
};

class EncoderThreadMediaTest : public ::testing::TestWithParam<AlignmentCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(test::LoadCodecs()); }
};

TEST_P(EncoderThreadMediaTest, DecodedSourceBecomesAPlayableLiveStream) {
  const AlignmentCase& param = GetParam();
  const SourceFlv& source = Source();
  ASSERT_GT(source.tags.size(), 800u);

  auto ring = test::MakeRing(std::string("enc_src_") + param.name, 2048);
  test::EncoderOutput output("live", "enc_test");
  ASSERT_TRUE(output.stream_info);
  test::RingDump dump(output.stream_info->GetRing());

  auto video_buffer = std::make_shared<TranscoderFrameBuffer>("live/enc_src");
  auto audio_buffer = std::make_shared<TranscoderFrameBuffer>("live/enc_src");
  // The sequence headers first, so that the decoders start at the first
  // frame.
  size_t fed = 0;
  while (fed < source.tags.size() && fed < 4 &&
         !(source.tags[fed].type == test::kFlvTagVideo && source.tags[fed].body.size() > 1 &&
           source.tags[fed].body[1] == 1)) {
    FeedTag(*ring, source.tags[fed++]);
  }
  auto video_decoder = std::make_unique<VideoDecoderThread>(nullptr, nullptr, ring,
                                                            std::vector<FrameWriterPtr>{video_buffer}, 1,
                                                            ParameterMap{}, nullptr, false);
  auto audio_decoder = std::make_unique<AudioDecoderThread>(nullptr, nullptr, ring,
                                                            std::vector<FrameWriterPtr>{audio_buffer}, 1,
                                                            ParameterMap{}, nullptr, false);
  test::SteppedTime time;
  auto encoder = std::make_shared<EncoderThread>(nullptr, &time, "live", "enc_test", output.stream_info, nullptr);
  EncoderTrackConfig video;
  video.output.codec = "h264";
  video.output.params = {{"preset", "ultrafast"}};
  video.output.key_frame_alignment = param.alignment;
  video.output.key_frame_alignment_value = param.value;
  video.frame_buffer = video_buffer;
  EncoderTrackConfig audio;
  audio.output.codec = "AAC";
  audio.output.encoder = "FFmpeg";
  audio.frame_buffer = audio_buffer;
  encoder->SetVideoOutput(video);
  encoder->SetAudioOutput(audio);
  ASSERT_TRUE(video_decoder->Start());
  ASSERT_TRUE(audio_decoder->Start());
  ASSERT_TRUE(encoder->Start());

  // Fed in real time, as a live ingest would: the encoder then never waits
  // for audio that its decoder has not reached yet.
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 3000 && fed < source.tags.size(); ++round) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    while (fed < source.tags.size() && source.tags[fed].timestamp <= elapsed) FeedTag(*ring, source.tags[fed++]);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(dump.Drain());
  }
  while (fed < source.tags.size()) FeedTag(*ring, source.tags[fed++]);
  // Until the output stands still for a second (at most a minute).
  size_t seen = 0;
  for (int round = 0; round < 120; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(dump.Drain());
    if (round >= 2 && dump.tags().size() == seen) break;
    seen = dump.tags().size();
  }
  EXPECT_FALSE(encoder->IsFinished());
  for (ServerThread* thread : {static_cast<ServerThread*>(encoder.get()), static_cast<ServerThread*>(video_decoder.get()),
                               static_cast<ServerThread*>(audio_decoder.get())}) {
    static_cast<BaseTranscoderThread*>(thread)->RequestStop();
    thread->Join();
  }
  // The body dropped its encoders, and with them their hold on the thread.
  std::weak_ptr<EncoderThread> gone = encoder;
  encoder.reset();
  EXPECT_TRUE(gone.expired());
  ASSERT_TRUE(dump.Drain());
  test::TempDir dir;
  const std::string path = dir.File("dump.flv");
  ASSERT_TRUE(dump.WriteFlv(path));

  EXPECT_EQ(Shell("/usr/bin/ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact '" +
                  path + "' | sort"),
            "stream|codec_name=aac|sample_rate=48000\nstream|codec_name=h264|width=1280|height=720\n");

  // Key frames where the alignment puts them, and nowhere else.
  const FrameTimes out = ProbeFrames(path);
  ASSERT_GT(out.count, 250u);
  ASSERT_GT(out.last, 10.0);
  std::vector<double> expected;
  if (param.alignment == kAlignSource) {
    for (double key : ProbeFrames(source.path).keys) {
      if (key <= out.last + 0.0005) expected.push_back(key);
    }
  } else {
    // By frame count from the first frame; by interval from time 0.
    const double start = param.alignment == kAlignFps ? out.first : 0.0;
    for (int i = 0; i < 100 && start + i * param.step < out.last + 0.0005; ++i) expected.push_back(start + i * param.step);
  }
  ASSERT_EQ(out.keys.size(), expected.size()) << out.listed;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(out.keys[i], expected[i], 0.0015) << i << out.listed;

  // Interleaved: no tag goes back in time across the tracks by more than
  // one AAC frame (1024 samples at 48 kHz). The interval alignment moves
  // the first picture back to its interval's start, before the audio there.
  uint32_t newest = 0;
  bool first_picture_seen = false;
  for (const test::RingDump::Tag& tag : dump.tags()) {
    const bool picture = tag.item_type == RtmpBufferItemType::AvcKeyFrame ||
                         tag.item_type == RtmpBufferItemType::AvcInterFrame;
    if (picture && !first_picture_seen && param.alignment == kAlignInterval) {
      first_picture_seen = true;
      continue;
    }
    EXPECT_LE(static_cast<int64_t>(newest) - static_cast<int64_t>(tag.time), 22)
        << (picture ? "picture" : "other") << " at " << tag.time << " after " << newest;
    newest = std::max(newest, tag.time);
  }

  EXPECT_EQ(Shell("/usr/bin/ffmpeg -v error -nostdin -i '" + path + "' -f null -"), "");
}

INSTANTIATE_TEST_SUITE_P(Alignments, EncoderThreadMediaTest,
                         ::testing::Values(AlignmentCase{"source", kAlignSource, 0, 1.48},
                                           AlignmentCase{"interval", kAlignInterval, 2000, 2.0},
                                           AlignmentCase{"fps", kAlignFps, 50, 2.0}),
                         [](const ::testing::TestParamInfo<AlignmentCase>& info) { return info.param.name; });

}  // namespace
