#pragma once
// The NDI worker's VideoFrame payload (UYVY422 or BGRA, one plane) read
// into a frame whose picture stays inside the received message: the only
// copies are the subscribers' clones, which share the plane's buffer.
#include <memory>

#include "codecs/codec_frames.h"
#include "workers/pipe_messages.h"

// body: positioned after the type byte. owner: what holds the message
// bytes; the frame's plane buffer keeps a reference to it, so clones of the
// frame keep it alive (null: plane 0 points into the body without a buffer,
// for callers that only look at the frame). False, with an error line for
// refused geometry or pixel format, when the payload is short or
// inconsistent; the caller frees the frame.
bool ParseVideoFrameMessage(PipeFieldReader& body, AVFrame* frame, AVRational& time_base,
                            AVRational& frame_duration, const std::shared_ptr<void>& owner = nullptr);
