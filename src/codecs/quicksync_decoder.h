#pragma once
// H.264, HEVC, VP8 and VP9 decoding on Intel QuickSync through the maker's
// wrapper library, delivering NV12 frames in system memory. The staging
// buffer carries the parameter sets in front of every H.264 and HEVC packet
// handed to the Media SDK.
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/codec_adapters.h"
#include "codecs/quicksync_api.h"
#include "core/base/socket_buffer.h"

class QuckSyncDecoder : public VideoDecoder {
 public:
  static constexpr size_t kSurfaceCount = 17;

  // codec: AV_CODEC_ID_H264, _HEVC, _VP8 or _VP9. Null, with the session
  // closed again, when the session or its plugin cannot be had.
  static std::shared_ptr<QuckSyncDecoder> Create(int32_t codec, mfxIMPL implementation);
  ~QuckSyncDecoder() override;
  QuckSyncDecoder(const QuckSyncDecoder&) = delete;
  QuckSyncDecoder& operator=(const QuckSyncDecoder&) = delete;

  void SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) override;
  bool WritePacket(const AVPacketWrapperPtr& packet) override;
  int64_t GetFrameDuration() override;
  bool Flush() override { return true; }
  bool HasHardwareFrames() override { return true; }

  bool IsInitialised() const { return initialised_; }
  // What the staging buffer holds between packets.
  const SocketBuffer& GetStaging() const { return staging_; }
  const mfxVideoParam& GetParams() const { return params_; }

 private:
  QuckSyncDecoder(mfxSession session, int32_t codec);
  bool InitDecoder();
  bool DeliverSurface(const mfxFrameSurface1& surface);

  mfxSession session_;
  int32_t codec_;
  std::vector<mfxFrameSurface1> surfaces_;
  std::unique_ptr<uint8_t[]> pixels_;
  std::vector<mfxExtDecodedFrameInfo> frame_infos_;
  mfxVideoParam params_{};
  mfxExtVideoSignalInfo signal_info_{};
  mfxExtBuffer* signal_list_[1] = {};
  std::vector<mfxExtBuffer*> surface_extensions_;
  SocketBuffer staging_{1024, 10485760};
  AVRational frame_duration_{1, 25};
  bool initialised_ = false;
  bool decoder_initialised_ = false;
};

// An NV12 frame of its own buffer, line sizes the width rounded up to 32;
// null when an allocation fails.
AVFrame* AllocNv12Frame(int64_t pts, int32_t width, int32_t height, bool key, AVRational sample_aspect_ratio);
