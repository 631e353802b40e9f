#pragma once
// Where the video decoder thread gets its decoders. The default makes
// FFmpeg's decoders, the NVIDIA one and the QuickSync one (on machines
// without the hardware availability is false and the choice falls through
// to software). Tests
// put a decoder of their own behind the same face.
#include <cstdint>
#include <memory>
#include <string>

#include "codecs/codec_adapters.h"
#include "codecs/codec_parameters.h"

class VideoDecoderFactory {
 public:
  virtual ~VideoDecoderFactory() = default;

  // NVDEC through the NVIDIA driver libraries.
  virtual bool IsNvidiaAvailable();
  // Intel QuickSync through its media library.
  virtual bool IsQuickSyncAvailable();
  // FFmpeg knows a decoder of that name.
  virtual bool HasNamedDecoder(const std::string& name);

  // The software decoder of the codec; threads -1 leaves FFmpeg's default.
  virtual std::shared_ptr<VideoDecoder> MakeSoftware(AVCodecID codec, int32_t threads);
  // An FFmpeg decoder by name ("h264_cuvid", ...).
  virtual std::shared_ptr<VideoDecoder> MakeNamed(const std::string& name, const ParameterMap& params,
                                                  const ParameterMap& codec_options);
  // NVDEC: codec is the cudaVideoCodec number.
  virtual std::shared_ptr<VideoDecoder> MakeNvidia(int32_t codec, const std::string& gpu, int32_t deinterlace,
                                                   bool forward_cea708);
  // QuickSync (implementation MFX_IMPL_AUTO_ANY); empty when no session or plugin can be had.
  virtual std::shared_ptr<VideoDecoder> MakeQuickSync(AVCodecID codec);
};
using VideoDecoderFactoryPtr = std::shared_ptr<VideoDecoderFactory>;

VideoDecoderFactoryPtr DefaultVideoDecoderFactory();
