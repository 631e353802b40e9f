#include "transcoder/video_decoder_factory.h"

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_video_decoder.h"
#include "codecs/nvenc_decoder.h"
#include "codecs/quicksync_decoder.h"

bool VideoDecoderFactory::IsNvidiaAvailable() { return IsCuvidAvailable(); }

bool VideoDecoderFactory::IsQuickSyncAvailable() { return ::IsQuickSyncAvailable(); }

bool VideoDecoderFactory::HasNamedDecoder(const std::string& name) {
  const AvCodecFunctions& codec = AvCodecApi();
  return codec.avcodec_find_decoder_by_name != nullptr && codec.avcodec_find_decoder_by_name(name.c_str()) != nullptr;
}

std::shared_ptr<VideoDecoder> VideoDecoderFactory::MakeSoftware(AVCodecID codec, int32_t threads) {
  return std::make_shared<FFmpegVideoDecoder>(codec, threads);
}

std::shared_ptr<VideoDecoder> VideoDecoderFactory::MakeNamed(const std::string& name, const ParameterMap& params,
                                                             const ParameterMap& codec_options) {
  return std::make_shared<FFmpegVideoDecoder>(name, params, codec_options);
}

std::shared_ptr<VideoDecoder> VideoDecoderFactory::MakeNvidia(int32_t codec, const std::string& gpu,
                                                              int32_t deinterlace, bool forward_cea708) {
  return std::make_shared<NvencDecoder>(codec, gpu, deinterlace, forward_cea708);
}

std::shared_ptr<VideoDecoder> VideoDecoderFactory::MakeQuickSync(AVCodecID codec) {
  return QuckSyncDecoder::Create(codec, MFX_IMPL_AUTO_ANY);
}

VideoDecoderFactoryPtr DefaultVideoDecoderFactory() {
  static const VideoDecoderFactoryPtr factory = std::make_shared<VideoDecoderFactory>();
  return factory;
}
