#pragma once
// The CUDA device a GPU decoder or encoder of FFmpeg runs on: one per gpu
// text, shared by every adapter through the process's NvencContextCache.
#include <string>

extern "C" {
#include <libavutil/buffer.h>
}

// A new reference (the caller's) to the CUDA device context for the gpu
// text ("0", "1", "auto" ...), or null after "failed to create shared hw
// device ctx for gpu=%s, err=%d". encoder tells what the device is for (the
// "auto" choice differs); label names the stream.
AVBufferRef* CreateSharedHwDevice(const std::string& gpu, bool encoder, const std::string& label);
