// The FFmpeg audio decoder against streams made by Debian's ffmpeg: every
// codec the audio decoder thread may give it, the channel rules of its
// opening, the time stamps it fills in, and a broken packet in the middle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_test_support.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "support/main_log.h"

namespace {

struct DecoderCase {
  const char* name;
  std::vector<std::string> encode;  // ffmpeg output options
  const char* file;
  int32_t rate;
  int32_t channels;
  // Whether the stream tells the decoder its own rate and channels (G.711
  // has no header: without both it cannot open).
  bool self_describing = true;
};

const std::vector<DecoderCase>& DecoderCases() {
  static const std::vector<DecoderCase> cases = {
      {"aac", {"-c:a", "aac", "-ar", "48000", "-ac", "2"}, "a.mka", 48000, 2},
      {"mp3", {"-c:a", "libmp3lame", "-ar", "44100", "-ac", "2"}, "a.mka", 44100, 2},
      {"ac3", {"-c:a", "ac3", "-ar", "48000", "-ac", "2"}, "a.mka", 48000, 2},
      {"eac3", {"-c:a", "eac3", "-ar", "48000", "-ac", "2"}, "a.mka", 48000, 2},
      {"opus", {"-c:a", "libopus", "-ar", "48000", "-ac", "2"}, "a.mka", 48000, 2},
      {"speex", {"-c:a", "libspeex", "-ar", "16000", "-ac", "1"}, "a.ogg", 16000, 1},
      {"pcm_mulaw", {"-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"}, "a.wav", 8000, 1, false},
      {"pcm_alaw", {"-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1"}, "a.wav", 8000, 1, false},
  };
  return cases;
}

test::StreamPackets MakeStream(const test::TempDir& dir, const std::vector<std::string>& encode, const char* file,
                               double seconds = 1.0) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=f=1000:r=48000:d=" + std::to_string(seconds)};
  args.insert(args.end(), encode.begin(), encode.end());
  args.push_back(dir.File(file));
  test::MakeFixture(args);
  return test::ReadStream(dir.File(file));
}

// The decoder set up as the audio decoder thread does it.
std::shared_ptr<FFmpegAudioDecoder> MakeDecoder(const test::StreamPackets& stream, bool give_format = true) {
  auto decoder = std::make_shared<FFmpegAudioDecoder>(stream.codec_id, -1, "");
  decoder->SetName("live/x");
  if (!stream.config.empty()) {
    decoder->SetAudioConfig(stream.config.data(), static_cast<uint32_t>(stream.config.size()));
  }
  decoder->SetTimeBase(stream.time_base);
  if (give_format) {
    decoder->SetSampleRate(stream.sample_rate);
    decoder->SetChannelCount(stream.channels);
  }
  return decoder;
}


int64_t CountSamples(const std::vector<AVFrameWrapperPtr>& frames) {
  int64_t total = 0;
  for (const AVFrameWrapperPtr& frame : frames) total += frame->frame->nb_samples;
  return total;
}

}  // namespace

TEST(AudioDecoder, EveryInputCodecDecodesAtItsRateAndChannels) {
  test::LoadCodecLibraries();
  for (const DecoderCase& c : DecoderCases()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const test::StreamPackets stream = MakeStream(dir, c.encode, c.file);
    ASSERT_FALSE(stream.packets.empty());
    for (bool give_format : {true, false}) {
      if (!give_format && !c.self_describing) {
        auto blind = MakeDecoder(stream, false);
        blind->SetOutputs({std::make_shared<test::RecordingFrameWriter>()});
        EXPECT_FALSE(blind->WritePacket(stream.packets[0]));
        continue;
      }
      SCOPED_TRACE(give_format ? "rate and channels given" : "both -1");
      auto decoder = MakeDecoder(stream, give_format);
      auto frames = std::make_shared<test::RecordingFrameWriter>();
      decoder->SetOutputs({frames});
      for (const AVPacketWrapperPtr& packet : stream.packets) ASSERT_TRUE(decoder->WritePacket(packet));
      ASSERT_FALSE(frames->frames.empty());
      for (const AVFrameWrapperPtr& frame : frames->frames) {
        ASSERT_EQ(frame->frame->sample_rate, c.rate);
        ASSERT_EQ(GetFrameChannels(frame->frame), c.channels);
        EXPECT_EQ(frame->time_base.num, stream.time_base.num);
        EXPECT_EQ(frame->time_base.den, stream.time_base.den);
      }
      // One second of input comes out as (close to) one second: nothing
      // lost but the codec's own priming and the last frame held back.
      EXPECT_GT(CountSamples(frames->frames), c.rate * 8 / 10);
      EXPECT_LE(CountSamples(frames->frames), c.rate * 11 / 10);
    }
  }
}

TEST(AudioDecoder, OnlyMonoAndStereoChannelCountsOpen) {
  test::LoadCodecLibraries();
  test::TempDir dir;
  const test::StreamPackets stream = MakeStream(dir, {"-c:a", "aac", "-ac", "2"}, "a.mka", 0.2);
  ASSERT_FALSE(stream.config.empty());

  auto stereo = MakeDecoder(stream);
  stereo->SetOutputs({std::make_shared<test::RecordingFrameWriter>()});
  ASSERT_TRUE(stereo->WritePacket(stream.packets[0]));
  ASSERT_TRUE(stereo->IsOpen());
  EXPECT_EQ(stereo->GetContext()->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
  EXPECT_EQ(stereo->GetContext()->ch_layout.u.mask, 0x3u);
  // The configuration went into the context and is not kept twice.
  EXPECT_TRUE(stereo->GetAudioConfig().empty());

  auto six = MakeDecoder(stream);
  six->SetChannelCount(6);
  six->SetOutputs({std::make_shared<test::RecordingFrameWriter>()});
  EXPECT_FALSE(six->WritePacket(stream.packets[0]));
  EXPECT_FALSE(six->IsOpen());
}

TEST(AudioDecoder, FramesWithoutPtsCountOnFromTheLastTimeStamp) {
  test::LoadCodecLibraries();
  test::TempDir dir;
  const test::StreamPackets stream =
      MakeStream(dir, {"-c:a", "aac", "-ar", "44100", "-ac", "2"}, "a.mka", 0.5);
  ASSERT_GE(stream.packets.size(), 6u);
  auto decoder = MakeDecoder(stream);
  decoder->SetTimeBase(AVRational{1, 1000});
  auto frames = std::make_shared<test::RecordingFrameWriter>();
  decoder->SetOutputs({frames});

  // Before any time stamp there is nothing to count from: no pts, rather
  // than one made from an unset base.
  stream.packets[0]->Get()->pts = stream.packets[0]->Get()->dts = AV_NOPTS_VALUE;
  stream.packets[1]->Get()->pts = stream.packets[1]->Get()->dts = 5000;
  for (size_t i = 2; i < 5; ++i) stream.packets[i]->Get()->pts = stream.packets[i]->Get()->dts = AV_NOPTS_VALUE;
  for (size_t i = 0; i < 5; ++i) ASSERT_TRUE(decoder->WritePacket(stream.packets[i]));
  ASSERT_EQ(frames->frames.size(), 5u);
  std::vector<int64_t> pts;
  for (const AVFrameWrapperPtr& frame : frames->frames) pts.push_back(frame->frame->pts);
  // 1024 samples at 44100 Hz are 23.2 ms: each pts is rounded from the
  // whole count since 5000 (69.7 ms gives 5070), never stepped by 23.
  EXPECT_EQ(pts, (std::vector<int64_t>{AV_NOPTS_VALUE, 5000, 5023, 5046, 5070}));
}

TEST(AudioDecoder, AnUndecodablePacketIsLoggedOnceAndDecodingGoesOn) {
  test::MainLog log;
  test::LoadCodecLibraries();
  test::TempDir dir;
  const test::StreamPackets stream = MakeStream(dir, {"-c:a", "libopus", "-ac", "2"}, "a.mka", 0.5);
  ASSERT_GE(stream.packets.size(), 4u);
  auto decoder = MakeDecoder(stream);
  decoder->SetName("x");
  auto frames = std::make_shared<test::RecordingFrameWriter>();
  decoder->SetOutputs({frames});
  ASSERT_TRUE(decoder->WritePacket(stream.packets[0]));
  const size_t before = frames->frames.size();

  auto broken = std::make_shared<AVPacketWrapper>();
  InitPacket(broken->Get(), 40);
  std::memset(broken->Get()->data, 0xFF, 40);
  broken->Get()->pts = stream.packets[1]->Get()->pts;
  EXPECT_TRUE(decoder->WritePacket(broken));
  EXPECT_EQ(frames->frames.size(), before);

  ASSERT_TRUE(decoder->WritePacket(stream.packets[2]));
  EXPECT_EQ(frames->frames.size(), before + 1);
  EXPECT_EQ(test::CountOccurrences(log.Text(), "failed to send audio pkt to decoder [x]: "), 1u) << log.Text();
}

TEST(AudioDecoder, NoOutputsOrARefusingOutputFailTheWrite) {
  test::LoadCodecLibraries();
  test::TempDir dir;
  const test::StreamPackets stream = MakeStream(dir, {"-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"}, "a.wav", 0.2);
  auto decoder = MakeDecoder(stream);
  EXPECT_FALSE(decoder->WritePacket(stream.packets[0]));

  auto refusing = std::make_shared<test::RecordingFrameWriter>();
  refusing->answer = false;
  decoder->SetOutputs({refusing});
  EXPECT_FALSE(decoder->WritePacket(stream.packets[0]));
  EXPECT_EQ(refusing->frames.size(), 1u);
}

TEST(AudioDecoder, ADecoderNameWinsOverTheCodecId) {
  test::LoadCodecLibraries();
  test::TempDir dir;
  const test::StreamPackets stream = MakeStream(dir, {"-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1"}, "a.wav", 0.2);
  // The id says MP3; the name picks the A-law decoder the stream needs.
  auto decoder = std::make_shared<FFmpegAudioDecoder>(AV_CODEC_ID_MP3, 1, "pcm_alaw");
  decoder->SetTimeBase(stream.time_base);
  decoder->SetSampleRate(8000);
  decoder->SetChannelCount(1);
  auto frames = std::make_shared<test::RecordingFrameWriter>();
  decoder->SetOutputs({frames});
  ASSERT_TRUE(decoder->WritePacket(stream.packets[0]));
  EXPECT_EQ(decoder->GetContext()->codec_id, AV_CODEC_ID_PCM_ALAW);
  EXPECT_EQ(decoder->GetContext()->thread_count, 1);
  EXPECT_FALSE(frames->frames.empty());

  auto unknown = std::make_shared<FFmpegAudioDecoder>(AV_CODEC_ID_MP3, -1, "no_such_decoder");
  unknown->SetOutputs({frames});
  EXPECT_FALSE(unknown->WritePacket(stream.packets[0]));
}
