#pragma once
// What the audio decoder and filter thread tests share: live rings filled
// the way ingest fills them from files Debian's ffmpeg makes, a decoder
// factory that counts what it makes, and decoded-looking audio frames.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codecs/file_input_reader.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "core/live/rtmp_stream_buffer.h"
#include "formats/media_fixtures.h"
#include "support/flv_reader.h"
#include "support/test_support.h"
#include "transcoder/audio_decoder_factory.h"
#include "transcoder/video_decoder_fixture.h"

namespace test {

// The FLV audio tag bodies of an ffmpeg-made FLV, header bytes included.
struct FlvAudio {
  struct Tag {
    std::vector<uint8_t> body;
    uint32_t time = 0;
  };
  std::vector<Tag> tags;
};

inline FlvAudio MakeFlvAudio(const TempDir& dir, const std::string& arguments, const std::string& name) {
  FlvAudio audio;
  const std::vector<uint8_t> bytes = MakeFixtureWithFfmpeg(dir, arguments + " -vn -f flv", name);
  FlvReader reader;
  EXPECT_TRUE(reader.OpenBuffer(std::string(bytes.begin(), bytes.end())));
  std::vector<FlvTag> tags;
  EXPECT_TRUE(reader.ReadAll(tags)) << reader.error();
  for (const FlvTag& tag : tags) {
    if (tag.type == kFlvTagAudio && tag.body.size() >= 2) audio.tags.push_back({tag.body, tag.timestamp});
  }
  return audio;
}

// AAC: the first tag with packet type 0 becomes the sequence header.
inline void WriteAacTags(RtmpStreamBuffer& ring, const FlvAudio& audio, size_t from, size_t to,
                         uint32_t time_shift = 0) {
  for (size_t i = from; i < to && i < audio.tags.size(); ++i) {
    const std::vector<uint8_t>& body = audio.tags[i].body;
    if (body[1] == 0) {
      ring.SetAacSequenceHeader(body.data(), body.data() + 2, static_cast<uint32_t>(body.size() - 2), 2, 3, 2);
    } else {
      ring.AddAudioFrame(body.data(), 2, body.data() + 2, static_cast<uint32_t>(body.size() - 2),
                         audio.tags[i].time + time_shift);
    }
  }
}

// MP3 and Speex: one header byte.
inline void WriteOneByteTags(RtmpStreamBuffer& ring, const FlvAudio& audio, size_t from, size_t to,
                             uint32_t time_shift = 0) {
  for (size_t i = from; i < to && i < audio.tags.size(); ++i) {
    const std::vector<uint8_t>& body = audio.tags[i].body;
    ring.AddAudioFrame(body.data(), 1, body.data() + 1, static_cast<uint32_t>(body.size() - 1),
                       audio.tags[i].time + time_shift);
  }
}

// The packets of one audio stream of a file, as FFmpeg's demuxer cuts them.
struct FilePackets {
  std::vector<uint8_t> extradata;
  std::vector<std::vector<uint8_t>> packets;
};

inline FilePackets ReadFilePackets(const std::string& path, size_t count) {
  FilePackets read;
  FileInputReader reader(path, AVMEDIA_TYPE_AUDIO, 0, -1);
  EXPECT_TRUE(reader.Open());
  reader.GetExtradata(read.extradata);
  AVPacketWrapperPtr packet;
  for (size_t i = 0; i < count && reader.ReadPacket(packet); ++i) {
    const AVPacket* raw = packet->Get();
    read.packets.emplace_back(raw->data, raw->data + raw->size);
  }
  return read;
}

// FFmpeg's decoders, counted, with the configuration each was given.
class CountingAudioFactory : public AudioDecoderFactory {
 public:
  class Decoder : public FFmpegAudioDecoder {
   public:
    explicit Decoder(AVCodecID codec) : FFmpegAudioDecoder(codec, -1, std::string()), codec_(codec) {}
    bool SetAudioConfig(const uint8_t* bytes, uint32_t length) override {
      {
        std::lock_guard<std::mutex> guard(lock_);
        config_.assign(bytes, bytes + length);
      }
      return FFmpegAudioDecoder::SetAudioConfig(bytes, length);
    }
    std::vector<uint8_t> Config() const {
      std::lock_guard<std::mutex> guard(lock_);
      return config_;
    }
    AVCodecID codec() const { return codec_; }

   private:
    mutable std::mutex lock_;
    AVCodecID codec_;
    std::vector<uint8_t> config_;
  };

  explicit CountingAudioFactory(bool has_eac3 = true) : has_eac3_(has_eac3) {}
  bool HasDecoder(AVCodecID codec) override {
    return (codec != AV_CODEC_ID_EAC3 || has_eac3_) && AudioDecoderFactory::HasDecoder(codec);
  }
  std::shared_ptr<AudioDecoder> MakeFFmpeg(AVCodecID codec, int32_t) override {
    auto decoder = std::make_shared<Decoder>(codec);
    std::lock_guard<std::mutex> guard(lock_);
    made_.push_back(decoder);
    return decoder;
  }
  std::vector<std::shared_ptr<Decoder>> Made() const {
    std::lock_guard<std::mutex> guard(lock_);
    return made_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return made_.size();
  }

 private:
  mutable std::mutex lock_;
  bool has_eac3_;
  std::vector<std::shared_ptr<Decoder>> made_;
};

// A planar-float frame of a sine at the given level, pts in 1/rate.
inline AVFrameWrapperPtr MakeSineFrame(int32_t sample_rate, int32_t samples, int64_t pts, double level) {
  AVFrame* frame = AllocAudioFrame(samples, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, sample_rate);
  if (frame == nullptr) return nullptr;
  for (int channel = 0; channel < 2; ++channel) {
    auto* plane = reinterpret_cast<float*>(frame->data[channel]);
    for (int i = 0; i < samples; ++i) {
      plane[i] = static_cast<float>(level * std::sin(2 * M_PI * 440.0 * static_cast<double>(pts + i) / sample_rate));
    }
  }
  frame->pts = pts;
  return std::make_shared<AVFrameWrapper>(frame, AVRational{1, sample_rate});
}

inline double Rms(const std::vector<AVFrameWrapperPtr>& frames) {
  double sum = 0;
  int64_t count = 0;
  for (const AVFrameWrapperPtr& wrapper : frames) {
    const AVFrame* frame = wrapper->frame;
    if (frame->format != AV_SAMPLE_FMT_FLTP) continue;
    for (int channel = 0; channel < 2; ++channel) {
      const auto* plane = reinterpret_cast<const float*>(frame->data[channel]);
      for (int i = 0; i < frame->nb_samples; ++i) sum += static_cast<double>(plane[i]) * plane[i];
      count += frame->nb_samples;
    }
  }
  return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

}  // namespace test
