#pragma once
// Decoding on an NVIDIA GPU through the CUVID parser and decoder. Every
// packet goes to the parser, whose callbacks (on this thread, inside the
// parse call) create the decoder on the first sequence, decode each picture
// and queue it for display; each displayed picture is copied from the GPU
// into one host NV12 buffer and written to the outputs. A sequence of
// another size, chroma format or codec puts the decoder into its error state
// for good: the decoder thread then builds a new one.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "codecs/codec_adapters.h"
#include "codecs/nvidia_api.h"
#include "core/base/socket_buffer.h"

// cudaVideoCodec numbers the decoder thread uses.
inline constexpr int32_t kCudaVideoCodecMpeg2 = 1;
inline constexpr int32_t kCudaVideoCodecH264 = 4;
inline constexpr int32_t kCudaVideoCodecHevc = 8;
inline constexpr int32_t kCudaVideoCodecVp8 = 9;
inline constexpr int32_t kCudaVideoCodecVp9 = 10;

class NvencDecoder final : public VideoDecoder {
 public:
  // deinterlace: 0 weave, 1 bob, 2 adaptive; gpu: the input's "gpu".
  NvencDecoder(int32_t codec, std::string gpu, int32_t deinterlace, bool forward_cea708);
  ~NvencDecoder() override;

  void SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) override;
  bool WritePacket(const AVPacketWrapperPtr& packet) override;
  int64_t GetFrameDuration() override;
  bool Flush() override;
  // The frames are in host memory, but they went through the GPU: the
  // decoder thread treats the decoder as a hardware one.
  bool HasHardwareFrames() override { return true; }

  static constexpr unsigned kDecodeSurfaces = 20;
  static constexpr unsigned kDisplayDelay = 4;

 private:
  struct DisplayItem {
    CuvidDisplayInfo info;
    int32_t key;
  };

  static int OnSequenceCallback(void* self, CuvidVideoFormat* format);
  static int OnDecodeCallback(void* self, CuvidPictureParams* picture);
  static int OnDisplayCallback(void* self, CuvidDisplayInfo* info);
  int OnSequence(const CuvidVideoFormat& format);
  int OnDecodePicture(CuvidPictureParams& picture);
  int OnDisplayPicture(const CuvidDisplayInfo& info);

  bool CreateParser();
  bool CreateDecoder(const CuvidVideoFormat& format);
  bool DeliverFrames();
  AVFrame* AllocateHostFrame(int64_t pts, int32_t key);
  bool CopyToHost(AVFrame* frame, unsigned long long device, unsigned pitch, unsigned coded_height);

  const std::string gpu_;
  const int32_t deinterlace_;
  CUcontext context_ = nullptr;
  CUvideoctxlock lock_ = nullptr;
  CUvideoparser parser_ = nullptr;
  CUvideodecoder decoder_ = nullptr;
  bool parser_created_ = false;
  const int32_t codec_;
  int32_t chroma_format_ = 0;
  int32_t display_width_ = 0;
  int32_t display_height_ = 0;
  uint32_t coded_width_ = 0;
  uint32_t coded_height_ = 0;
  AVRational frame_duration_{0, 0};
  int32_t key_flags_[kDecodeSurfaces] = {};
  std::deque<DisplayItem> displayed_;
  SocketBuffer buffer_;
  bool error_ = false;
  const bool scan_from_sequence_header_;
  int32_t progressive_sequence_ = 0;
  AVRational sample_aspect_ratio_{0, 1};
  int32_t colour_primaries_ = 2;
  int32_t transfer_characteristics_ = 2;
  int32_t matrix_coefficients_ = 2;
};
