#pragma once
// Audio encoding with an FFmpeg encoder chosen by name: AAC (FFmpeg's own
// encoder when the name is empty), AC-3, E-AC-3, Opus and MP2. Any other
// codec opens in FFmpeg and is then refused, since the packet writers have
// no way to carry it.
#include <memory>
#include <string>

#include "codecs/audio_encoder.h"
#include "codecs/codec_adapters.h"

class FFmpegAudioEncoder : public AudioEncoder {
 public:
  FFmpegAudioEncoder(std::shared_ptr<AudioPacketWriter> writer, std::string encoder_name);
  ~FFmpegAudioEncoder() override;

  bool Write(const AVFrameWrapperPtr& frame) override;
  bool Encode(AVFrame* frame) override;
  bool AcceptsFrame(const AVFrameWrapperPtr& frame) override;
  // Drains every packet the encoder still holds.
  bool Flush() override;

  bool IsOpen() const { return open_; }
  const AVCodecContext* GetContext() const { return context_; }

 private:
  bool Open(int32_t sample_rate, uint64_t channel_layout);

  AVCodecContext* context_ = nullptr;
  std::shared_ptr<AudioPacketWriter> writer_;
  bool open_ = false;
  std::string encoder_name_;
};
