#pragma once
// The CUDA device a GPU decoder or encoder runs on. Every adapter asks here,
// so that the device can later be shared per GPU; for now each call makes a
// device of its own.
#include <string>

extern "C" {
#include <libavutil/buffer.h>
}

// A new reference to a CUDA device context for the gpu text ("0", "1", ...),
// or null after "failed to create shared hw device ctx for gpu=%s, err=%d".
// encoder tells what the device is for; label names the stream.
AVBufferRef* CreateSharedHwDevice(const std::string& gpu, bool encoder, const std::string& label);
