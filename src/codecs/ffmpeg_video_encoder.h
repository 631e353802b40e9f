#pragma once
// H.264 or HEVC with any libavcodec encoder chosen by name ("libx264",
// "libx265", "h264_nvenc", ...). Opens on the first frame with that frame's
// size, format, aspect ratio, colours and rate, refuses later frames that
// differ, and always hands out 4-byte length-prefixed packets after the time
// base and the stream configuration (avcC, or the HEVC parameter-set lists).
#include <cstdint>
#include <memory>
#include <string>

#include "codecs/codec_adapters.h"
#include "core/base/socket_buffer.h"

class FFmpegVideoEncoder : public VideoEncoder {
 public:
  FFmpegVideoEncoder(std::string encoder_name, std::shared_ptr<AvcPacketWriter> writer);
  ~FFmpegVideoEncoder() override;

  void SetParameters(const ParameterMap& parameters) override;
  bool Encode(const AVFrameWrapperPtr& frame, bool force_key_frame, int64_t pts) override;
  // Captions are written by the x264 encoder only.
  void EnableCea708() override {}
  bool AcceptsFrame(const AVFrameWrapperPtr& frame) override;
  bool Flush() override;
  int32_t GetWidth() override { return context_ != nullptr ? context_->width : -1; }
  int32_t GetHeight() override { return context_ != nullptr ? context_->height : -1; }

  bool Open(int32_t width, int32_t height, AVRational frame_time_base, AVRational frame_duration,
            int32_t pixel_format, AVRational sample_aspect_ratio, const int32_t colour[3], AVBufferRef* hw_frames);
  bool SendConfig();
  bool WriteEncodedPacket(const AVPacketWrapperPtr& packet);

  bool IsOpen() const { return opened_; }
  AVRational GetTimeBase() const { return time_base_; }
  const AVCodecContext* GetContext() const { return context_; }
  const ParameterMap& GetParameters() const { return parameters_; }

 private:
  bool ReceivePackets(const AVFrame* resend_frame, bool resend);

  std::string encoder_name_;
  std::shared_ptr<AvcPacketWriter> writer_;
  AVCodecContext* context_ = nullptr;
  bool opened_ = false;
  ParameterMap parameters_;
  // The length-prefixed form of the last packet that came out as Annex B.
  SocketBuffer converted_{131072, 4194304};
  AVRational time_base_{1, 90000};
  bool config_sent_ = false;
};

// Whether the bytes are a walk of 4-byte big-endian lengths that ends
// exactly at their end (an empty buffer is).
bool IsLengthPrefixed(const uint8_t* bytes, uint32_t size);
