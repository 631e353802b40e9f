#pragma once
// The general audio decoder of the transcoder (AAC, MP3, Speex, G.711,
// AC-3, E-AC-3, Opus) on libavcodec, and the audio-frame helpers the audio
// encoders share with it.
#include <cstdint>
#include <string>

#include "codecs/codec_adapters.h"

// A frame of nb_samples with its own sample buffers (FFmpeg's default
// alignment); null, after an error line, when either allocation fails.
AVFrame* AllocAudioFrame(int32_t nb_samples, int32_t sample_format, uint64_t channel_layout, int32_t sample_rate);

// The channel count of a frame, from its AVChannelLayout (the 5.1 field)
// when set, else from the old count.
int32_t GetFrameChannels(const AVFrame* frame);
// The frame's layout as a mask. A layout FFmpeg left without a mask (some
// PCM decoders give only a count) becomes the default layout of that count,
// so encoders and filters always see a real layout.
uint64_t GetFrameChannelMask(const AVFrame* frame);
// Sets both the AVChannelLayout and the old mask fields of a frame or
// context from one mask, so FFmpeg 5.1 never sees the two disagree.
void SetFrameChannelMask(AVFrame* frame, uint64_t mask);
void SetContextChannelMask(AVCodecContext* context, uint64_t mask);
// av_strerror text of an FFmpeg result.
std::string FFmpegErrorText(int result);

class FFmpegAudioDecoder : public AudioDecoder {
 public:
  // A negative thread count leaves FFmpeg's default; a non-empty decoder
  // name chooses the decoder by name and the codec id is not used.
  FFmpegAudioDecoder(int32_t codec_id, int32_t thread_count, std::string decoder_name);
  ~FFmpegAudioDecoder() override;
  FFmpegAudioDecoder(const FFmpegAudioDecoder&) = delete;
  FFmpegAudioDecoder& operator=(const FFmpegAudioDecoder&) = delete;

  bool WritePacket(const AVPacketWrapperPtr& packet) override;

  bool IsOpen() const { return open_; }
  // The opened context, for checks of what the decoder was opened with.
  const AVCodecContext* GetContext() const { return context_; }

 private:
  bool Open();
  bool Decode(AVPacket* packet);
  bool DeliverFrame();

  int32_t codec_id_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool open_ = false;
  int32_t thread_count_;
  std::string decoder_name_;
  int64_t base_pts_ = AV_NOPTS_VALUE;
  int64_t samples_since_base_ = 0;
};
