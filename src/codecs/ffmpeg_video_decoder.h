#pragma once
// The libavcodec video decoder: by codec id (the software decoder of a
// codec) or by name ("h264_cuvid" and "mpeg2_cuvid" decode on an NVIDIA
// GPU). Packets come from a live stream or a FileInputReader; frames leave
// synchronously through VideoDecoder::WriteFrame. Still images get a key
// frame per second of timeline, NV12 pictures and, once decoded, endless
// repetition of the stored picture without decoding again.
#include <cstdint>
#include <string>

#include "codecs/codec_adapters.h"

class FFmpegVideoDecoder : public VideoDecoder {
 public:
  FFmpegVideoDecoder(AVCodecID codec_id, int32_t thread_count);
  FFmpegVideoDecoder(std::string decoder_name, ParameterMap parameters, ParameterMap codec_options);
  ~FFmpegVideoDecoder() override;

  bool Open();
  bool WritePacket(const AVPacketWrapperPtr& packet) override;
  // No packet drains the decoder.
  bool Decode(const AVPacketWrapperPtr& packet);
  bool DeliverFrame();
  void SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) override;
  // 0 before the decoder knows its frame rate.
  int64_t GetFrameDuration() override;
  bool Flush() override;
  bool HasHardwareFrames() override { return hardware_frames_; }

  AVCodecID GetCodecId() const { return codec_id_; }
  bool IsOpen() const { return opened_; }

 private:
  void CloseContext();
  bool SetContextExtradata();

  AVCodecID codec_id_;
  std::string decoder_name_;
  ParameterMap parameters_;
  ParameterMap codec_options_;
  AVCodecContext* context_ = nullptr;
  AVFrame* work_frame_ = nullptr;
  bool opened_ = false;
  int32_t thread_count_ = -1;
  SwsContext* still_converter_ = nullptr;
  bool first_still_frame_ = true;
  int64_t last_still_second_ = 0;
  AVFrame* stored_still_frame_ = nullptr;
  bool hardware_frames_ = false;
};
