// The audio encoder base and the FFmpeg audio encoders: frames cut to the
// codec's size with continuous time stamps, every supported codec checked by
// ffprobe on a Matroska file made from the packets, and the refusals an
// operator can run into.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio_test_support.h"
#include "codecs/audio_encoder.h"
#include "codecs/create_audio_encoder.h"
#include "codecs/ffmpeg_audio_encoder.h"
#include "codecs/lame_audio_encoder.h"
#include "support/main_log.h"

namespace {

constexpr AVRational kTimeBase{1, 48000};

// Records what FeedFrame hands to Encode: the pts, and the first sample of
// the first channel so that the cutting can be checked against the sine.
class CuttingEncoder : public AudioEncoder {
 public:
  CuttingEncoder(int32_t frame_size, int32_t format) : frame_size_(frame_size), format_(format) {}
  bool Write(const AVFrameWrapperPtr& frame) override {
    return FeedFrame(frame, frame_size_, format_, kTimeBase);
  }
  bool Encode(AVFrame* frame) override {
    EXPECT_EQ(frame->nb_samples, frame_size_);
    pts.push_back(frame->pts);
    first_samples.push_back(format_ == AV_SAMPLE_FMT_FLTP ? reinterpret_cast<float*>(frame->extended_data[0])[0]
                                                          : reinterpret_cast<int16_t*>(frame->extended_data[0])[0] /
                                                                32768.0);
    return true;
  }
  std::vector<int64_t> pts;
  std::vector<double> first_samples;

 private:
  int32_t frame_size_;
  int32_t format_;
};

double SineAt(int64_t sample) { return 0.5 * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(sample) / 48000.0); }

// Writes the recorded packets into a Matroska file for ffprobe.
void MuxToMatroska(const std::string& path, const test::RecordingPacketWriter& writer, AVCodecID codec_id) {
  AVFormatContext* output = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, "matroska", path.c_str()), 0);
  AVStream* stream = avformat_new_stream(output, nullptr);
  ASSERT_NE(stream, nullptr);
  stream->time_base = writer.time_base;
  AVCodecParameters* parameters = stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_AUDIO;
  parameters->codec_id = codec_id;
  parameters->sample_rate = 48000;
  AvUtilApi().av_channel_layout_default(&parameters->ch_layout, 2);
  if (!writer.config.empty()) {
    parameters->extradata =
        static_cast<uint8_t*>(AvUtilApi().av_mallocz(writer.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(parameters->extradata, writer.config.data(), writer.config.size());
    parameters->extradata_size = static_cast<int>(writer.config.size());
  }
  ASSERT_GE(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(output, nullptr), 0);
  for (const test::RecordedPacket& recorded : writer.packets) {
    AVPacketWrapper packet;
    InitPacket(packet.Get(), static_cast<int>(recorded.data.size()));
    std::memcpy(packet.Get()->data, recorded.data.data(), recorded.data.size());
    packet.Get()->pts = AvUtilApi().av_rescale_q(recorded.pts, writer.time_base, stream->time_base);
    packet.Get()->dts = AvUtilApi().av_rescale_q(recorded.dts, writer.time_base, stream->time_base);
    packet.Get()->stream_index = 0;
    ASSERT_GE(av_write_frame(output, packet.Get()), 0);
  }
  ASSERT_GE(av_write_trailer(output), 0);
  avio_closep(&output->pb);
  avformat_free_context(output);
}

struct EncoderCase {
  const char* encoder;  // the output's encoder setting
  const char* codec;    // and its codec setting
  const char* probe_name;
  AVCodecID codec_id;
  int64_t step;
  int32_t format;
  bool announces_rate_and_channels;
};

const std::vector<EncoderCase>& EncoderCases() {
  static const std::vector<EncoderCase> cases = {
      {"", "", "aac", AV_CODEC_ID_AAC, 1024, kAudioFormatAac, false},
      {"FFmpeg", "AAC", "aac", AV_CODEC_ID_AAC, 1024, kAudioFormatAac, false},
      {"FFmpeg", "aac", "aac", AV_CODEC_ID_AAC, 1024, kAudioFormatAac, false},
      {"FFmpeg", "ac3", "ac3", AV_CODEC_ID_AC3, 1536, kAudioFormatAc3, true},
      {"FFmpeg", "eac3", "eac3", AV_CODEC_ID_EAC3, 1536, kAudioFormatEac3, true},
      {"FFmpeg", "libopus", "opus", AV_CODEC_ID_OPUS, 960, kAudioFormatOpus, false},
      {"FFmpeg", "mp2", "mp2", AV_CODEC_ID_MP2, 1152, kAudioFormatMp2, true},
      {"lame_mp3", "", "mp3", AV_CODEC_ID_MP3, 1152, kAudioFormatMp3, false},
  };
  return cases;
}

// One second of 48 kHz stereo sine in 960-sample frames, starting at pts
// first_pts (1/48000).
bool FeedSecond(AudioEncoder& encoder, int64_t first_pts, int32_t channels = 2) {
  for (int64_t i = 0; i < 50; ++i) {
    if (!encoder.Write(test::SineFrame(960, 48000, channels, first_pts + i * 960, i * 960, kTimeBase))) return false;
  }
  return true;
}

}  // namespace

TEST(AudioEncoder, EveryOutputCodecEncodesWithItsFrameStepAndFormat) {
  test::LoadCodecLibraries();
  for (const EncoderCase& c : EncoderCases()) {
    SCOPED_TRACE(std::string(c.encoder) + "/" + c.codec);
    auto writer = std::make_shared<test::RecordingPacketWriter>();
    std::shared_ptr<AudioEncoder> encoder = CreateAudioEncoder(c.encoder, c.codec, writer, "app/out");
    ASSERT_NE(encoder, nullptr);
    encoder->SetName("app/out");
    constexpr int64_t kFirstPts = 4800;
    ASSERT_TRUE(FeedSecond(*encoder, kFirstPts));
    const size_t before_flush = writer->packets.size();
    ASSERT_TRUE(encoder->Flush());

    EXPECT_EQ(writer->format, c.format);
    EXPECT_EQ(writer->time_base.num, 1);
    EXPECT_EQ(writer->time_base.den, 48000);
    EXPECT_EQ(writer->sample_rate, c.announces_rate_and_channels || c.format == kAudioFormatMp3 ? 48000 : -1);
    EXPECT_EQ(writer->channels, c.announces_rate_and_channels ? 2 : -1);

    ASSERT_GE(writer->packets.size(), 10u);
    for (size_t i = 1; i < writer->packets.size(); ++i) {
      ASSERT_EQ(writer->packets[i].pts - writer->packets[i - 1].pts, c.step) << "packet " << i;
    }
    if (c.format == kAudioFormatAac) {
      // The encoder's start delay is added back: the first packet lines up
      // with the first frame.
      EXPECT_EQ(writer->packets.front().pts, kFirstPts);
    }
    // Everything the encoder held came out with the drain: the last packet
    // starts no earlier than the last whole codec frame that was fed.
    const int64_t fed_frames = 48000 / c.step;
    if (c.format != kAudioFormatMp3) {
      // AAC and Opus hold packets back for their look-ahead; the others
      // answer each frame at once and have nothing left to drain.
      if (c.format == kAudioFormatAac || c.format == kAudioFormatOpus) {
        EXPECT_LT(before_flush, writer->packets.size());
      } else {
        EXPECT_EQ(before_flush, writer->packets.size());
      }
      EXPECT_GE(writer->packets.back().pts, kFirstPts + (fed_frames - 1) * c.step);
    }

    test::TempDir dir;
    const std::string path = dir.File("out.mka");
    MuxToMatroska(path, *writer, c.codec_id);
    const std::string probe = test::Probe(path);
    EXPECT_NE(probe.find("codec_name=" + std::string(c.probe_name) + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2\n"), std::string::npos) << probe;
    EXPECT_EQ(test::CountOccurrences(probe, "[PACKET]"), writer->packets.size());
  }
}

TEST(AudioEncoder, CodecFramesKeepExactStepsThroughJitterAndRestartAfterAJump) {
  test::LoadCodecLibraries();
  // Input frames of 960 samples, jittered by up to one millisecond: encoder
  // frames of 1024 advance by exactly 1024 and carry the right samples.
  CuttingEncoder jittered(1024, AV_SAMPLE_FMT_FLTP);
  const int64_t jitter[] = {0, 48, -48, 17, -30, 48, 0, -48};
  for (int64_t i = 0; i < 64; ++i) {
    ASSERT_TRUE(jittered.Write(test::SineFrame(960, 48000, 2, i * 960 + jitter[i % 8], i * 960, kTimeBase)));
  }
  ASSERT_EQ(jittered.pts.size(), 64u * 960 / 1024);
  for (size_t j = 0; j < jittered.pts.size(); ++j) {
    ASSERT_EQ(jittered.pts[j], static_cast<int64_t>(j) * 1024) << j;
    ASSERT_NEAR(jittered.first_samples[j], SineAt(static_cast<int64_t>(j) * 1024), 1e-6) << j;
  }

  // One tick beyond a millisecond is a jump: the next encoder frame starts
  // at the input's own time plus where inside that input it begins.
  for (const int64_t shift : {int64_t{49}, int64_t{4800}}) {
    SCOPED_TRACE(shift);
    CuttingEncoder jumping(1024, AV_SAMPLE_FMT_FLTP);
    for (int64_t i = 0; i < 20; ++i) {
      const int64_t pts = i * 960 + (i >= 10 ? shift : 0);
      ASSERT_TRUE(jumping.Write(test::SineFrame(960, 48000, 2, pts, i * 960, kTimeBase)));
    }
    // Frame 9 (9216) starts in input 9 and keeps the old count; frame 10
    // (10240) starts in input 10 (9600) at offset 640.
    ASSERT_GE(jumping.pts.size(), 12u);
    EXPECT_EQ(jumping.pts[9], 9216);
    EXPECT_EQ(jumping.pts[10], 9600 + shift + 640);
    EXPECT_EQ(jumping.pts[11], jumping.pts[10] + 1024);
  }
}

TEST(AudioEncoder, FramesWithoutPtsContinueTheCountOrStayUnset) {
  test::LoadCodecLibraries();
  CuttingEncoder encoder(1024, AV_SAMPLE_FMT_FLTP);
  // Nothing to continue from: the encoder frame gets no time stamp rather
  // than one rescaled from an unset value.
  ASSERT_TRUE(encoder.Write(test::SineFrame(1024, 48000, 2, AV_NOPTS_VALUE, 0, kTimeBase)));
  ASSERT_TRUE(encoder.Write(test::SineFrame(1024, 48000, 2, 1024, 1024, kTimeBase)));
  ASSERT_TRUE(encoder.Write(test::SineFrame(1024, 48000, 2, AV_NOPTS_VALUE, 2048, kTimeBase)));
  ASSERT_TRUE(encoder.Write(test::SineFrame(1024, 48000, 2, AV_NOPTS_VALUE, 3072, kTimeBase)));
  EXPECT_EQ(encoder.pts, (std::vector<int64_t>{AV_NOPTS_VALUE, 1024, 2048, 3072}));

  // Through FFmpeg's AAC: packets of frames without a time stamp keep none;
  // the start delay is added only to time stamps that exist.
  auto writer = std::make_shared<test::RecordingPacketWriter>();
  FFmpegAudioEncoder aac(writer, "aac");
  for (int64_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(aac.Write(test::SineFrame(1024, 48000, 2, AV_NOPTS_VALUE, i * 1024, kTimeBase)));
  }
  ASSERT_TRUE(aac.Flush());
  ASSERT_FALSE(writer->packets.empty());
  for (const test::RecordedPacket& packet : writer->packets) ASSERT_EQ(packet.pts, AV_NOPTS_VALUE);
}

TEST(AudioEncoder, ConvertsToTheCodecFormatWithOneInfoLine) {
  test::MainLog log;
  test::LoadCodecLibraries();
  CuttingEncoder s16(1152, AV_SAMPLE_FMT_S16P);
  s16.SetName("x");
  for (int64_t i = 0; i < 6; ++i) ASSERT_TRUE(s16.Write(test::SineFrame(960, 48000, 2, i * 960, i * 960, kTimeBase)));
  ASSERT_EQ(s16.pts.size(), 5u);
  for (size_t j = 0; j < s16.pts.size(); ++j) {
    EXPECT_NEAR(s16.first_samples[j], SineAt(static_cast<int64_t>(j) * 1152), 1.0 / 16384) << j;
  }

  auto writer = std::make_shared<test::RecordingPacketWriter>();
  FFmpegAudioEncoder opus(writer, "libopus");
  opus.SetName("x");
  ASSERT_TRUE(FeedSecond(opus, 0));
  EXPECT_FALSE(writer->packets.empty());
  const std::string text = log.Text();
  EXPECT_EQ(test::CountOccurrences(text, "added audio converter from 8 to 1 for x"), 1u) << text;
  EXPECT_EQ(test::CountOccurrences(text, "added audio converter from 8 to 6 for x"), 1u) << text;
}

TEST(AudioEncoder, ARateOrChannelChangeResetsTheEncoder) {
  test::MainLog log;
  test::LoadCodecLibraries();
  // FFmpeg's AAC takes the frames as they are; Opus goes through the
  // converter, which must not hide the change behind a conversion error.
  for (const char* name : {"", "libopus"}) {
    SCOPED_TRACE(name);
    const size_t log_start = log.Text().size();
    auto writer = std::make_shared<test::RecordingPacketWriter>();
    FFmpegAudioEncoder encoder(writer, name);
    encoder.SetName("x");
    const AVFrameWrapperPtr mono = test::SineFrame(960, 48000, 1, 0, 0, kTimeBase);
    EXPECT_TRUE(encoder.AcceptsFrame(mono));  // nothing open yet
    ASSERT_TRUE(FeedSecond(encoder, 0));
    EXPECT_TRUE(encoder.AcceptsFrame(test::SineFrame(960, 48000, 2, 0, 0, kTimeBase)));
    EXPECT_TRUE(encoder.AcceptsFrame(nullptr));
    EXPECT_FALSE(encoder.AcceptsFrame(mono));
    EXPECT_FALSE(encoder.Write(mono));
    EXPECT_FALSE(encoder.Write(test::SineFrame(960, 44100, 2, 48000, 0, AVRational{1, 44100})));
    const std::string text = log.Text().substr(log_start);
    EXPECT_NE(text.find("audio encoder reset for stream='x' as channel count changed (2 -> 1)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("audio encoder reset for stream='x' as sample rate changed (48000 -> 44100)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("failed to convert"), std::string::npos) << text;
  }
}

TEST(AudioEncoder, RefusedEncodersWriteNothing) {
  struct Refusal {
    const char* name;
    int32_t rate;
    bool accept_config;
    const char* message;  // null: refused without a line of its own
  };
  const Refusal refusals[] = {
      {"libmp3lame", 48000, true, nullptr},  // opens in FFmpeg, no writer can carry it
      {"libopus", 44100, true, "failed to open libopus audio encoder: "},
      {"libfdk_aac", 48000, true, "failed to find libfdk_aac audio encoder"},
      {"ac3", 48000, false, nullptr},  // the writer refuses the configuration
  };
  test::MainLog log;
  test::LoadCodecLibraries();
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const size_t log_start = log.Text().size();
    auto writer = std::make_shared<test::RecordingPacketWriter>();
    writer->accept_config = r.accept_config;
    std::shared_ptr<AudioEncoder> encoder = CreateAudioEncoder("FFmpeg", r.name, writer, "app/out");
    ASSERT_NE(encoder, nullptr);
    encoder->SetName("x");
    const AVRational base{1, r.rate};
    // Each frame tries to open again.
    EXPECT_FALSE(encoder->Write(test::SineFrame(960, r.rate, 2, 0, 0, base)));
    EXPECT_FALSE(encoder->Write(test::SineFrame(960, r.rate, 2, 960, 960, base)));
    EXPECT_TRUE(writer->packets.empty());
    EXPECT_TRUE(encoder->Flush());
    const std::string text = log.Text().substr(log_start);
    if (r.message != nullptr) {
      EXPECT_EQ(test::CountOccurrences(text, r.message), 2u) << text;
    } else {
      EXPECT_EQ(text.find("audio encoder"), std::string::npos) << text;
    }
  }
}

TEST(AudioEncoder, TheChoiceFollowsEncoderAndCodecSettings) {
  test::MainLog log;
  test::LoadCodecLibraries();
  auto writer = std::make_shared<test::RecordingPacketWriter>();
  EXPECT_NE(dynamic_cast<FFmpegAudioEncoder*>(CreateAudioEncoder("", "", writer, "a/b").get()), nullptr);
  EXPECT_NE(dynamic_cast<FFmpegAudioEncoder*>(CreateAudioEncoder("x264", "MP3", writer, "a/b").get()), nullptr);
  ASSERT_TRUE(IsLameAvailable());
  EXPECT_NE(dynamic_cast<LameAudioEncoder*>(CreateAudioEncoder("lame_mp3", "AAC", writer, "a/b").get()), nullptr);
  ASSERT_FALSE(IsFdkAvailable());
  EXPECT_EQ(CreateAudioEncoder("libfdk_aac", "AAC", writer, "a/b"), nullptr);
  EXPECT_NE(log.Text().find("libfdk_aac encoder is unavailable for a/b"), std::string::npos) << log.Text();

  // A codec setting that is not the default opens that FFmpeg encoder.
  std::shared_ptr<AudioEncoder> mp2 = CreateAudioEncoder("FFmpeg", "mp2", writer, "a/b");
  ASSERT_TRUE(mp2->Write(test::SineFrame(1152, 48000, 2, 0, 0, kTimeBase)));
  EXPECT_EQ(writer->format, kAudioFormatMp2);
}

TEST(AudioEncoder, ParametersReachTheFFmpegEncoder) {
  test::LoadCodecLibraries();
  auto writer = std::make_shared<test::RecordingPacketWriter>();
  FFmpegAudioEncoder encoder(writer, "");
  encoder.SetParameters({{"b", "96k"}, {"no_such_option", "1"}});
  ASSERT_TRUE(FeedSecond(encoder, 0));
  ASSERT_NE(encoder.GetContext(), nullptr);
  EXPECT_EQ(encoder.GetContext()->bit_rate, 96000);
  EXPECT_EQ(encoder.GetContext()->sample_fmt, AV_SAMPLE_FMT_FLTP);
}
