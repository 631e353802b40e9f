#include "codecs/create_audio_encoder.h"

#include <utility>

#include "codecs/codec_libraries.h"
#include "codecs/fdk_aac_audio.h"
#include "codecs/ffmpeg_audio_encoder.h"
#include "codecs/lame_audio_encoder.h"
#include "core/base/logger.h"

std::shared_ptr<AudioEncoder> CreateAudioEncoder(const std::string& encoder, const std::string& codec,
                                                 std::shared_ptr<AudioPacketWriter> writer, const std::string& label) {
  if (encoder == "libfdk_aac") {
    if (!IsFdkAvailable()) {
      LogInfo("libfdk_aac encoder is unavailable for %s", label.c_str());
      return nullptr;
    }
    return std::make_shared<LibFDK_AudioEncoder>(std::move(writer));
  }
  if (encoder == "lame_mp3") {
    if (!IsLameAvailable()) {
      LogInfo("lame_mp3 encoder is unavailable for %s", label.c_str());
      return nullptr;
    }
    return std::make_shared<LameAudioEncoder>(std::move(writer));
  }
  if (encoder == "FFmpeg" && codec != "AAC") return std::make_shared<FFmpegAudioEncoder>(std::move(writer), codec);
  return std::make_shared<FFmpegAudioEncoder>(std::move(writer), std::string());
}
