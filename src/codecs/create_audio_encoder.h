#pragma once
// The one choice of audio encoder by an output's encoder and codec
// settings, shared by the encoder thread and the encoder worker so the two
// never pick differently.
#include <memory>
#include <string>

#include "codecs/audio_encoder.h"
#include "codecs/codec_adapters.h"

// "libfdk_aac" (only with fdk-aac loaded), "lame_mp3" (only with LAME
// loaded), "FFmpeg" with a codec other than "AAC" (the codec text is the
// FFmpeg encoder name), anything else FFmpeg's own AAC encoder. Null, after
// an info line naming label, when the chosen library is missing.
std::shared_ptr<AudioEncoder> CreateAudioEncoder(const std::string& encoder, const std::string& codec,
                                                 std::shared_ptr<AudioPacketWriter> writer, const std::string& label);
