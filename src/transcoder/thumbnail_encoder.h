#pragma once
// Turns one decoded picture into one JPEG (or other single-picture) packet.
// The thumbnail threads give a decoder this as its only output: every frame
// the decoder delivers replaces the packet of the one before.
#include <cstdint>
#include <memory>

#include "codecs/codec_frames.h"

// The picture size a thumbnail gets from the requested width and height and
// the source picture's: a side of 0 follows the source's aspect ratio and is
// made even; both 0 keep the source size; given sides stay as they are.
// False when no usable size comes out (a source side of 0, a result that
// does not fit in a positive 32-bit int).
bool ThumbnailPictureSize(int32_t width, int32_t height, int32_t source_width, int32_t source_height,
                          int32_t& out_width, int32_t& out_height);

class ThumbnailEncoder final : public FrameWriter {
 public:
  ThumbnailEncoder(AVCodecID codec_id, int32_t width, int32_t height)
      : codec_id_(codec_id), width_(width), height_(height) {}
  ThumbnailEncoder(const ThumbnailEncoder&) = delete;
  ThumbnailEncoder& operator=(const ThumbnailEncoder&) = delete;

  // False (and no packet) when the picture could not be encoded.
  bool Write(const AVFrameWrapperPtr& frame) override;
  // The picture of the last successful Write; empty before and after a
  // failed one.
  std::shared_ptr<AVPacket> GetPacket() const { return packet_; }

  // Encodes source into packet (which must be empty) with a new encoder
  // context, opened and freed here. Logs nothing.
  static bool EncodeJpeg(const AVFrame* source, AVCodecID codec_id, int32_t width, int32_t height,
                         AVPacket* packet);

 private:
  AVCodecID codec_id_;
  int32_t width_;
  int32_t height_;
  std::shared_ptr<AVPacket> packet_;
};
