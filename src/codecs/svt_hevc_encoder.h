#pragma once
// HEVC with SVT-HEVC, reached through the run-time loaded LibSvtHevcEnc
// table (only when IsSvtHevcAvailable). Normally runs inside the encoder
// worker program, one encoder per process. Opens on the first frame, writes
// the time base and the VPS/SPS/PPS lists, then one packet of 4-byte
// length-prefixed units per picture the library gives back.
#include <cstdint>
#include <deque>
#include <memory>

#include "codecs/codec_adapters.h"
#include "codecs/svt_hevc_api.h"
#include "core/base/socket_buffer.h"

class SvtHevcEncoder : public VideoEncoder {
 public:
  explicit SvtHevcEncoder(std::shared_ptr<AvcPacketWriter> writer);
  ~SvtHevcEncoder() override;

  void SetParameters(const ParameterMap& parameters) override { parameters_ = parameters; }
  // The pts argument is not used: the library always gets the frame's own.
  bool Encode(const AVFrameWrapperPtr& frame, bool force_key_frame, int64_t pts) override;
  void EnableCea708() override {}

  bool IsOpen() const { return open_; }
  // The configuration the last opening gave the library.
  const EB_H265_ENC_CONFIGURATION& GetConfiguration() const { return *config_; }
  // The configuration an opening gives the library for these parameters,
  // starting from the library's defaults in config.
  static void ApplyParameters(const ParameterMap& parameters, AVRational frame_duration,
                              EB_H265_ENC_CONFIGURATION& config);

 private:
  bool Open(int32_t width, int32_t height, AVRational time_base, AVRational frame_duration);
  bool WriteReadyPackets();
  void ReleaseHandle(bool deinit_encoder);

  bool open_ = false;
  ParameterMap parameters_;
  std::shared_ptr<AvcPacketWriter> writer_;
  EB_COMPONENTTYPE* handle_ = nullptr;
  bool encoder_initialised_ = false;
  SocketBuffer output_{0x20000, 0x400000};
  int32_t open_width_ = 0;
  int32_t open_height_ = 0;
  int32_t seed_count_ = 1;
  std::deque<int64_t> pending_;
  // Large (it holds room for longer library records): kept off the stack.
  std::unique_ptr<EB_H265_ENC_CONFIGURATION> config_;
};
