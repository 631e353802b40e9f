#include "codecs/create_video_encoder.h"

#include <utility>

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_video_encoder.h"
#include "codecs/h264_encoder.h"
#include "codecs/nvenc_encoder.h"
#include "codecs/quicksync_encoder.h"
#include "codecs/svt_hevc_encoder.h"
#include "core/base/logger.h"

std::shared_ptr<VideoEncoder> CreateVideoEncoder(const std::string& encoder, const std::string& codec,
                                                 std::shared_ptr<AvcPacketWriter> writer, const std::string& label,
                                                 const std::function<void()>& nvenc_init) {
  if (encoder == "quicksync") {
    if (!IsQuickSyncAvailable()) {
      LogError("quick sync is not available");
      return nullptr;
    }
    if (codec != "h264" && codec != "h265") {
      LogError("unsupported quick sync codec: %s", codec.c_str());
      return nullptr;
    }
    return codec == "h264" ? CreateQuickSyncH264Encoder(std::move(writer)) : CreateQuickSyncHevcEncoder(std::move(writer));
  }
  if (encoder == "nvenc") {
    if (!IsNvencAvailable()) {
      LogError("nvenc is not available");
      return nullptr;
    }
    if (nvenc_init) nvenc_init();
    if (codec != "h264" && codec != "h265") {
      LogError("unsupported nvenc codec: %s", codec.c_str());
      return nullptr;
    }
    static_cast<void>(label);
    return codec == "h264" ? CreateNvencH264Encoder(std::move(writer)) : CreateNvencHevcEncoder(std::move(writer));
  }
  if (encoder == "vaapi" || encoder == "libvpx") {
    LogError("unsupported encoder: %s", encoder.c_str());
    return nullptr;
  }
  if (encoder == "libsvthevc") {
    if (!IsSvtHevcAvailable()) {
      LogError("libsvthevc is unavailable");
      return nullptr;
    }
    return std::make_shared<SvtHevcEncoder>(std::move(writer));
  }
  if (encoder == "FFmpeg") return std::make_shared<FFmpegVideoEncoder>(codec, std::move(writer));
  return std::make_shared<H264Encoder>(std::move(writer));
}
