#pragma once
// The one choice of video encoder by an output's encoder and codec
// settings, shared by the encoder thread and the encoder worker so the two
// never pick differently.
#include <functional>
#include <memory>
#include <string>

#include "codecs/codec_adapters.h"

// "quicksync" and "nvenc" (library availability first, then the codec,
// "h264" or "h265"), "libsvthevc", "vaapi" and "libvpx" (refused), "FFmpeg"
// (the codec text is the FFmpeg encoder name), anything else x264. Null,
// after an error line, when no encoder can be made. nvenc_init runs between
// the NVENC availability test and the codec test: the encoder worker
// prepares its NVENC context cache there.
std::shared_ptr<VideoEncoder> CreateVideoEncoder(const std::string& encoder, const std::string& codec,
                                                 std::shared_ptr<AvcPacketWriter> writer, const std::string& label,
                                                 const std::function<void()>& nvenc_init = nullptr);
