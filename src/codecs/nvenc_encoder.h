#pragma once
// H.264 and HEVC on an NVIDIA GPU through NVENC (only when
// IsNvencAvailable). Opens itself on the first frame on a CUDA context of
// the GPU context cache, copies every frame into a system-memory input
// buffer, submits it synchronously and writes every picture NVENC has
// finished, length-prefixed, after the stream configuration. Frames that
// change size, format, aspect ratio or colour after the first are refused.
// Included only where the encoder is made: it carries NVIDIA's API header.
#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "codecs/codec_adapters.h"
#include "codecs/nvidia_api.h"
#include "core/base/socket_buffer.h"

struct NvencNamedValue {
  const char* name;
  int32_t value;
};

class NvencEncoder : public VideoEncoder {
 public:
  // codec: AV_CODEC_ID_H264 (27) or AV_CODEC_ID_HEVC (173).
  NvencEncoder(int32_t codec, std::shared_ptr<AvcPacketWriter> writer);
  ~NvencEncoder() override;

  void SetParameters(const ParameterMap& parameters) override;
  bool Encode(const AVFrameWrapperPtr& frame, bool force_key_frame, int64_t pts) override;
  void EnableCea708() override { cea708_ = true; }
  void EnableSeiTimecodes() override { sei_timecodes_ = true; }

  // The answer of nvEncGetEncodeCaps for the codec (0 = unsupported).
  bool QueryCap(NV_ENC_CAPS capability, int32_t& result);
  bool GetEncodeGuid(GUID& guid) const;
  bool ApplyH264Config(const int32_t colour[3]);
  bool ApplyHevcConfig(const int32_t colour[3]);

  bool IsOpen() const { return opened_; }
  const NV_ENC_INITIALIZE_PARAMS& GetInitializeParams() const { return initialize_; }
  const NV_ENC_CONFIG& GetConfig() const { return config_; }
  NV_ENC_BUFFER_FORMAT GetBufferFormat() const { return buffer_format_; }
  AVRational GetTimeBase() const { return time_base_; }
  size_t GetSlotCount() const { return slots_.size(); }
  size_t GetBusySlotCount() const;
  size_t GetCreatedSlotCount() const;

 private:
  struct Slot {
    bool created = false;
    uint32_t width = 0;
    uint32_t height = 0;
    NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
    NV_ENC_INPUT_PTR input = nullptr;
    bool busy = false;
    uint32_t bitstream_size = 0;
    NV_ENC_OUTPUT_PTR bitstream = nullptr;
    int64_t input_timestamp = 0;
  };
  // One picture's SEI messages: the array NVENC reads and the bytes it
  // points into.
  struct SeiPayloads {
    std::vector<NV_ENC_SEI_PAYLOAD> entries;
    std::vector<std::unique_ptr<uint8_t[]>> bytes;
  };

  bool Open(int32_t width, int32_t height, AVRational frame_duration, int32_t pixel_format, const int32_t colour[3]);
  bool Configure(int32_t width, int32_t height, AVRational frame_duration, const GUID& codec_guid);
  // A capability-guarded named key: value becomes the table's entry when the
  // key is present and the GPU supports it. False only when the query failed.
  bool ApplyGuarded(const char* key, NV_ENC_CAPS capability, const NvencNamedValue* table, size_t count,
                    const char* unsupported, int32_t& value);
  bool ChooseBufferFormat(int32_t pixel_format, int32_t width, int32_t height, const GUID& codec_guid);
  bool SendH264Config(const uint8_t* bytes, uint32_t length);
  bool SendHevcConfig(const uint8_t* bytes, uint32_t length);
  // Gives back what a failed open obtained: the session and the context.
  void CloseSession();
  bool CreateSlotBuffers(Slot& slot, int32_t width, int32_t height);
  bool CopyIntoBuffer(const AVFrame* frame, uint8_t* data, uint32_t pitch, uint32_t buffer_height);
  bool AddSei(SeiPayloads& sei, const AVFrameWrapper& frame);
  bool ReadBack();
  // A failed picture: its input unlocked (when it was) and its slot free.
  void AbandonSlot(Slot& slot, bool input_locked);

  bool opened_ = false;
  std::shared_ptr<AvcPacketWriter> writer_;
  SocketBuffer output_{0x20000, 0x400000};
  void* session_ = nullptr;
  ParameterMap parameters_;
  std::vector<Slot> slots_;
  std::deque<Slot*> pending_;
  NV_ENC_CONFIG config_{};
  NV_ENC_INITIALIZE_PARAMS initialize_{};
  AVRational time_base_{1, 90000};
  CUcontext context_ = nullptr;
  NV_ENC_BUFFER_FORMAT buffer_format_ = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  int32_t codec_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t colour_[3] = {2, 2, 2};
  bool cea708_ = false;
  bool sei_timecodes_ = false;
  AvcSpsInfo sps_info_;
};

// The two factory functions of the encoder thread.
std::shared_ptr<VideoEncoder> CreateNvencH264Encoder(std::shared_ptr<AvcPacketWriter> writer);
std::shared_ptr<VideoEncoder> CreateNvencHevcEncoder(std::shared_ptr<AvcPacketWriter> writer);
