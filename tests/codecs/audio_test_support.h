#pragma once
// What the audio transcoding tests share: Debian's FFmpeg and LAME loaded
// the way the server loads them, fixtures made by ffmpeg and read back
// through the loaded libavformat, synthesised sine frames, and a packet
// writer that records every call the way the encoder thread would see it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_adapters.h"
#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "support/test_support.h"

namespace test {

// The system's codec libraries, once per process (each test case runs in
// a process of its own).
inline void LoadCodecLibraries() {
  static const bool loaded = [] {
    unsetenv("TARVEX_TRANSCODER_PATH");
    return InitTranscoding();
  }();
  ASSERT_TRUE(loaded);
}

// Runs ffmpeg with the given arguments after "-hide_banner -loglevel error
// -y"; the last argument is the output, whose extension names the
// container. Made once for every case (and both suites) that asks for the
// same arguments, then copied there: each case is a process of its own.
inline void MakeFixture(const std::vector<std::string>& arguments) {
  ASSERT_FALSE(arguments.empty());
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error"};
  all.insert(all.end(), arguments.begin(), arguments.end() - 1);
  const std::string& output = arguments.back();
  std::string error;
  ASSERT_TRUE(FfmpegFixtureAt(all, output, &error))
      << "ffmpeg failed for " << output << ": " << error;
}

struct StreamPackets {
  AVRational time_base{0, 0};
  int32_t codec_id = 0;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  std::vector<uint8_t> config;
  std::vector<AVPacketWrapperPtr> packets;
};

// The packets of the first stream of a file, each copied into a packet of
// its own (data and time stamps only).
inline StreamPackets ReadStream(const std::string& path) {
  StreamPackets out;
  AVFormatContext* format = nullptr;
  if (AvFormatApi().avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  const AVStream* stream = format->streams[0];
  out.time_base = stream->time_base;
  out.codec_id = stream->codecpar->codec_id;
  out.sample_rate = stream->codecpar->sample_rate;
  out.channels = stream->codecpar->ch_layout.nb_channels;
  if (stream->codecpar->extradata_size > 0) {
    out.config.assign(stream->codecpar->extradata, stream->codecpar->extradata + stream->codecpar->extradata_size);
  }
  AVPacket packet{};
  // A fixture of a few seconds: the bound only guards against a loop.
  for (int i = 0; i < 100000 && AvFormatApi().av_read_frame(format, &packet) == 0; ++i) {
    if (packet.stream_index == 0) {
      auto copy = std::make_shared<AVPacketWrapper>();
      InitPacket(copy->Get(), packet.size);
      std::memcpy(copy->Get()->data, packet.data, static_cast<size_t>(packet.size));
      copy->Get()->pts = packet.pts;
      copy->Get()->dts = packet.dts;
      out.packets.push_back(copy);
    }
    UnrefPacket(&packet);
  }
  AvFormatApi().avformat_close_input(&format);
  return out;
}

// A planar float (or, for other formats, converted by FFmpeg's own rules)
// sine of 1 kHz at amplitude 0.5, continuing from sample `start`.
inline AVFrameWrapperPtr SineFrame(int32_t samples, int32_t rate, int32_t channels, int64_t pts, int64_t start,
                                   AVRational time_base, double amplitude = 0.5) {
  const uint64_t mask = channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO;
  AVFrame* frame = AllocAudioFrame(samples, AV_SAMPLE_FMT_FLTP, mask, rate);
  EXPECT_NE(frame, nullptr);
  if (frame == nullptr) return nullptr;
  for (int32_t c = 0; c < channels; ++c) {
    auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
    for (int32_t i = 0; i < samples; ++i) {
      plane[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(start + i) / rate));
    }
  }
  frame->pts = pts;
  return std::make_shared<AVFrameWrapper>(frame, time_base);
}

class RecordingFrameWriter : public FrameWriter {
 public:
  bool Write(const AVFrameWrapperPtr& frame) override {
    frames.push_back(frame);
    return answer;
  }
  std::vector<AVFrameWrapperPtr> frames;
  bool answer = true;
};

struct RecordedPacket {
  std::vector<uint8_t> data;
  int64_t pts = AV_NOPTS_VALUE;
  int64_t dts = AV_NOPTS_VALUE;
};

// Every call, in order, with the packets copied as the encoder thread must
// (LAME's point into the encoder's buffer).
class RecordingPacketWriter : public AudioPacketWriter {
 public:
  bool SetAudioConfig(const uint8_t* bytes, uint32_t length) override {
    calls.push_back("config");
    config.assign(bytes, bytes + (bytes != nullptr ? length : 0));
    return accept_config;
  }
  void SetTimeBase(AVRational base) override {
    calls.push_back("time_base");
    time_base = base;
  }
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    const AVPacket* raw = packet->Get();
    RecordedPacket copy;
    copy.data.assign(raw->data, raw->data + raw->size);
    copy.pts = raw->pts;
    copy.dts = raw->dts;
    packets.push_back(std::move(copy));
    return true;
  }
  void SetAudioFormat(int32_t code) override {
    calls.push_back("format");
    format = code;
  }
  void SetSampleRate(int32_t rate) override {
    calls.push_back("sample_rate");
    sample_rate = rate;
  }
  void SetChannelCount(int32_t count) override {
    calls.push_back("channels");
    channels = count;
  }

  std::vector<std::string> calls;
  std::vector<uint8_t> config;
  AVRational time_base{0, 0};
  int32_t format = -1;
  int32_t sample_rate = -1;
  int32_t channels = -1;
  bool accept_config = true;
  std::vector<RecordedPacket> packets;
};

inline std::string Probe(const std::string& path) {
  const RunResult result = Run("/usr/bin/ffprobe", {"-v", "error", "-show_streams", "-show_packets", path},
                               std::chrono::seconds(30));
  EXPECT_EQ(result.exit_code, 0) << path;
  return result.output;
}

}  // namespace test
