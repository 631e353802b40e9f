#pragma once
// H.264 and HEVC on Intel QuickSync, through the maker's wrapper library
// (only when IsQuickSyncAvailable). Takes NV12 frames in system memory,
// feeds them through a pool of surfaces, collects coded access units in a
// ring of bitstream slots and writes them, length-prefixed, after the
// stream configuration. The ring is written out in slot order whenever its
// last slot is filled, so packets leave in groups of "async_depth".
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/codec_adapters.h"
#include "codecs/quicksync_api.h"
#include "core/base/socket_buffer.h"

class QuickSyncEncoder : public VideoEncoder {
 public:
  // codec: AV_CODEC_ID_H264 (27) or AV_CODEC_ID_HEVC (173).
  QuickSyncEncoder(int32_t codec, std::shared_ptr<AvcPacketWriter> writer);
  ~QuickSyncEncoder() override;

  void SetParameters(const ParameterMap& parameters) override;
  bool Encode(const AVFrameWrapperPtr& frame, bool force_key_frame, int64_t pts) override;
  void EnableCea708() override { cea708_ = true; }

  // Clears the encode parameters and fills them for a first frame of this
  // size, duration and colour, attaching the extension buffers that reach
  // the Media SDK (the third coding option only for hardware). False for a
  // codec the encoder does not know.
  bool BuildParams(int32_t width, int32_t height, AVRational frame_duration, const int32_t colour[3], bool hardware);

  bool IsOpen() const { return open_; }
  const mfxVideoParam& GetParams() const { return params_; }
  const mfxExtCodingOption& GetCodingOption() const { return coding_option_; }
  const mfxExtCodingOption2& GetCodingOption2() const { return coding_option2_; }
  const mfxExtCodingOption3& GetCodingOption3() const { return coding_option3_; }
  const mfxExtVideoSignalInfo& GetSignalInfo() const { return signal_info_; }
  // Whether an extension buffer of that id is attached to the parameters.
  bool HasExtension(mfxU32 id) const;
  size_t GetSlotCount() const { return slots_.size(); }
  size_t GetSurfaceCount() const { return surfaces_.size(); }
  const mfxFrameSurface1& GetSurface(size_t i) const { return surfaces_[i].surface; }

 private:
  struct SurfaceSlot {
    mfxFrameSurface1 surface;
    mfxEncodeCtrl control;
  };
  struct BitstreamSlot {
    mfxSyncPoint sync;
    mfxBitstream bitstream;
  };

  bool Open(int32_t width, int32_t height, AVRational frame_duration, const int32_t colour[3]);
  bool OpenSession(int32_t width, int32_t height, AVRational frame_duration, const int32_t colour[3]);
  void CloseSession();
  void Attach(mfxExtBuffer* buffer);
  mfxFrameSurface1* AcquireSurface(const AVFrameWrapper& frame, int64_t pts, size_t& index);
  bool AddCaptions(mfxEncodeCtrl& control, const AVFrame* frame);
  static void FreePayloads(mfxEncodeCtrl& control);
  bool DrainSlots();
  bool ConvertOutput(const uint8_t* data, uint32_t size);
  bool AppendUnit(const uint8_t* data, uint32_t size);

  std::shared_ptr<AvcPacketWriter> writer_;
  bool open_ = false;
  mfxVideoParam params_{};
  mfxExtBuffer* extensions_[6] = {};
  mfxExtCodingOption coding_option_{};
  mfxExtCodingOption2 coding_option2_{};
  mfxExtCodingOption3 coding_option3_{};
  mfxExtVideoSignalInfo signal_info_{};
  uint8_t sps_[1024] = {};
  uint8_t pps_[1024] = {};
  mfxExtCodingOptionSPSPPS sps_pps_{};
  uint8_t vps_[1024] = {};
  mfxExtCodingOptionVPS vps_option_{};
  mfxSession session_ = nullptr;
  bool encoder_initialised_ = false;
  SocketBuffer output_{1024, 1048576};
  std::vector<SurfaceSlot> surfaces_;
  std::unique_ptr<uint8_t[]> pixels_;
  uint16_t surface_width_ = 0;
  uint16_t surface_height_ = 0;
  ParameterMap parameters_;
  std::unique_ptr<uint8_t[]> packet_memory_;
  std::vector<BitstreamSlot> slots_;
  size_t cursor_ = 0;
  int32_t codec_;
  int32_t open_width_ = 0;
  int32_t open_height_ = 0;
  bool cea708_ = false;
  int32_t open_colour_[3] = {2, 2, 2};
};

// The two factory functions of the encoder thread.
std::shared_ptr<VideoEncoder> CreateQuickSyncH264Encoder(std::shared_ptr<AvcPacketWriter> writer);
std::shared_ptr<VideoEncoder> CreateQuickSyncHevcEncoder(std::shared_ptr<AvcPacketWriter> writer);

// The named-value tables of the encoder parameters ("impl", "preset",
// "rate_control", ...): the value of the exact name, else the default.
mfxIMPL GetQuickSyncImplParam(const ParameterMap& map);
// "plugin": the named HEVC encoder plugin, else the software or hardware
// one by the session's implementation.
mfxPluginUID GetQuickSyncEncoderPlugin(const ParameterMap& map, bool software);
// Whether an implementation value (its low byte) is software or hardware.
bool IsQuickSyncSoftware(mfxIMPL impl);
bool IsQuickSyncHardware(mfxIMPL impl);
