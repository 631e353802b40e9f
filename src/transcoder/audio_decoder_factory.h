#pragma once
// Where the audio decoder thread gets its decoders, as the video thread
// gets its own: FFmpeg's decoders by codec id, and the fdk-aac decoder when
// its library was loaded. Tests put a recording factory behind the face.
#include <cstdint>
#include <memory>

#include "codecs/codec_adapters.h"

class AudioDecoderFactory {
 public:
  virtual ~AudioDecoderFactory() = default;

  // libfdk-aac was found and loaded at start-up.
  virtual bool IsFdkAvailable();
  // FFmpeg has a decoder for the codec.
  virtual bool HasDecoder(AVCodecID codec);
  // FFmpeg's default decoder of the codec; threads -1 leaves FFmpeg's default.
  virtual std::shared_ptr<AudioDecoder> MakeFFmpeg(AVCodecID codec, int32_t threads);
  // The fdk-aac decoder (AAC only).
  virtual std::shared_ptr<AudioDecoder> MakeFdk();
};
using AudioDecoderFactoryPtr = std::shared_ptr<AudioDecoderFactory>;

AudioDecoderFactoryPtr DefaultAudioDecoderFactory();
