#include "transcoder/audio_decoder_factory.h"

#include "codecs/codec_libraries.h"
#include "codecs/fdk_aac_audio.h"
#include "codecs/ffmpeg_audio_decoder.h"

bool AudioDecoderFactory::IsFdkAvailable() { return ::IsFdkAvailable(); }

bool AudioDecoderFactory::HasDecoder(AVCodecID codec) {
  const AvCodecFunctions& api = AvCodecApi();
  return api.avcodec_find_decoder != nullptr && api.avcodec_find_decoder(codec) != nullptr;
}

std::shared_ptr<AudioDecoder> AudioDecoderFactory::MakeFFmpeg(AVCodecID codec, int32_t threads) {
  return std::make_shared<FFmpegAudioDecoder>(static_cast<int32_t>(codec), threads, std::string());
}

std::shared_ptr<AudioDecoder> AudioDecoderFactory::MakeFdk() { return std::make_shared<LibFDK_AudioDecoder>(); }

AudioDecoderFactoryPtr DefaultAudioDecoderFactory() {
  static const AudioDecoderFactoryPtr factory = std::make_shared<AudioDecoderFactory>();
  return factory;
}
