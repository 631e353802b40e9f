#pragma once
// The interfaces between the transcoder threads and the codec adapters:
// packets go into decoders and come out of encoders through the packet
// writers; frames go from decoders through filters into encoders through
// FrameWriter. Each adapter object belongs to one transcoder thread and
// takes no lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codecs/audio_encoder.h"
#include "codecs/codec_frames.h"
#include "codecs/codec_parameters.h"
#include "codecs/sei_timecode.h"
#include "codecs/side_item_queue.h"
#include "formats/avc_config.h"
#include "formats/nal_unit_buffer.h"

class SocketBuffer;
struct SwsContext;

// Encoded video. On the output side SetTimeBase, then the stream
// configuration (avcC for H.264, parameter-set lists for HEVC), then every
// length-prefixed packet; WritePacket takes the packet before it returns,
// so an encoder may hand packets that point into its own reused buffer.
class AvcPacketWriter {
 public:
  virtual ~AvcPacketWriter() = default;
  virtual void SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) = 0;
  virtual void SetDecoderConfig(const uint8_t* bytes, uint32_t length) = 0;
  virtual void SetTimeBase(AVRational time_base) = 0;
  virtual bool WritePacket(const AVPacketWrapperPtr& packet) = 0;
};

// The code with which an audio encoder announces its output.
enum AudioFormatCode : int32_t {
  kAudioFormatMp3 = 0,
  kAudioFormatAac = 1,
  kAudioFormatAc3 = 2,
  kAudioFormatEac3 = 3,
  kAudioFormatOpus = 4,
  kAudioFormatMp2 = 5,
};

// Encoded audio.
class AudioPacketWriter {
 public:
  virtual ~AudioPacketWriter() = default;
  virtual bool SetAudioConfig(const uint8_t* bytes, uint32_t length) = 0;
  virtual void SetTimeBase(AVRational time_base) = 0;
  virtual bool WritePacket(const AVPacketWrapperPtr& packet) = 0;
  virtual void SetAudioFormat(int32_t code) = 0;
  virtual void SetSampleRate(int32_t sample_rate) = 0;
  virtual void SetChannelCount(int32_t channels) = 0;
};

// The delivery side every decoder shares. The owning thread replaces the
// outputs between packets whenever its set of consumers changes.
class BaseDecoder {
 public:
  BaseDecoder() = default;
  // Pending items go into the frame (replacing its own list), then the
  // frame goes to each output in order; the first false ends the delivery,
  // so later outputs never see a frame an earlier one refused.
  virtual bool WriteFrame(const AVFrameWrapperPtr& frame);
  virtual ~BaseDecoder() = default;

  void SetOutputs(std::vector<FrameWriterPtr> outputs) { outputs_ = std::move(outputs); }
  const std::vector<FrameWriterPtr>& GetOutputs() const { return outputs_; }
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& GetName() const { return name_; }
  AVRational GetTimeBase() const { return time_base_; }
  void AddPendingItem(BaseForwardItemPtr item) { pending_items_.push_back(std::move(item)); }
  const ForwardItemList& GetPendingItems() const { return pending_items_; }

 protected:
  std::vector<FrameWriterPtr> outputs_;
  AVRational time_base_{0, 0};
  std::string name_ = "UNKNOWN";
  ForwardItemList pending_items_;
};

class AudioDecoder : public AudioPacketWriter, public BaseDecoder {
 public:
  bool SetAudioConfig(const uint8_t* bytes, uint32_t length) override;
  void SetTimeBase(AVRational time_base) override { time_base_ = time_base; }
  void SetAudioFormat(int32_t) override {}
  void SetSampleRate(int32_t sample_rate) override { sample_rate_ = sample_rate; }
  void SetChannelCount(int32_t channels) override { channel_count_ = channels; }

  const std::vector<uint8_t>& GetAudioConfig() const { return audio_config_; }
  int32_t GetSampleRate() const { return sample_rate_; }
  int32_t GetChannelCount() const { return channel_count_; }

 protected:
  std::vector<uint8_t> audio_config_;
  int32_t sample_rate_ = -1;
  int32_t channel_count_ = -1;
};

class VideoDecoder : public AvcPacketWriter, public BaseDecoder {
 public:
  // Captions, still images and timecodes (video_decoder.cpp).
  explicit VideoDecoder(bool forward_cea708 = false) : forward_cea708_(forward_cea708) {}
  void SetStillImageRepeat(bool repeat) { still_image_repeat_ = repeat; }
  bool GetStillImageRepeat() const { return still_image_repeat_; }
  void SetTimecodeMode(int32_t mode) { timecode_mode_ = mode; }
  int32_t GetTimecodeMode() const { return timecode_mode_; }
  void SetAvcSpsInfo(const AvcSpsInfo& info) { avc_sps_info_ = info; }
  const AvcSpsInfo& GetAvcSpsInfo() const { return avc_sps_info_; }
  bool IsForwardingCea708() const { return forward_cea708_; }
  bool QueueCea708(int64_t dts, int64_t pts, const std::shared_ptr<SocketBuffer>& payload);
  void QueueSeiTimecode(int64_t dts, int64_t pts, const std::shared_ptr<SeiTimecode>& timecode);
  bool WriteFrame(const AVFrameWrapperPtr& frame) override;

  void SetDecoderConfig(const uint8_t* bytes, uint32_t length) override;
  void SetTimeBase(AVRational time_base) override { time_base_ = time_base; }
  // The duration of one frame in the decoder's time base.
  virtual int64_t GetFrameDuration() = 0;
  // Drains what is still inside the decoder through the normal delivery.
  virtual bool Flush() { return true; }
  // Whether delivered frames live in GPU memory.
  virtual bool HasHardwareFrames() { return false; }

  const std::vector<uint8_t>& GetDecoderConfig() const { return decoder_config_; }

 protected:
  std::vector<uint8_t> decoder_config_;
  bool forward_cea708_ = false;
  SideItemQueue caption_queue_;
  bool still_image_repeat_ = false;
  SideItemQueue timecode_queue_;
  int32_t timecode_mode_ = 0;  // 0 none, 1 H.264 pic_timing SEI, 2 S12M frame side data
  AvcSpsInfo avc_sps_info_;
};

class VideoEncoder : public FrameWriter {
 public:
  bool Write(const AVFrameWrapperPtr& frame) override { return Encode(frame, false, AV_NOPTS_VALUE); }
  // Called once before the first frame.
  virtual void SetParameters(const ParameterMap& parameters) = 0;
  virtual bool WriteKeyFrame(const AVFrameWrapperPtr& frame, int64_t pts) { return Encode(frame, true, pts); }
  // A pts other than AV_NOPTS_VALUE replaces the frame's own, counted in
  // the frame's time base.
  virtual bool Encode(const AVFrameWrapperPtr& frame, bool force_key_frame, int64_t pts) = 0;
  virtual void EnableCea708() = 0;
  virtual void EnableSeiTimecodes() {}
  virtual bool AcceptsFrame(const AVFrameWrapperPtr&) { return true; }
  virtual bool Flush() { return true; }
  virtual int32_t GetWidth() { return -1; }
  virtual int32_t GetHeight() { return -1; }

  // The state every video encoder shares (video_encoder.cpp).
  VideoEncoder() = default;
  ~VideoEncoder() override;
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;
  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& GetName() const { return name_; }
  // Takes "keep-sar" out of the subclass's own copy of the parameters so
  // that no library ever sees it as an option; absent leaves keep-sar as is.
  void TakeKeepSar(ParameterMap& parameters);
  bool GetKeepSar() const { return keep_sar_; }
  // False (and no converter) for equal formats or when swscale refuses.
  bool CreateConverter(int32_t width, int32_t height, int32_t input_format, int32_t output_format);
  // Without a converter the input itself is the result.
  bool ConvertFrame(AVFrameWrapperPtr& result, const AVFrameWrapperPtr& input);
  bool HasConverter() const { return converter_ != nullptr; }

 protected:
  std::string name_ = "UNKNOWN";
  bool keep_sar_ = false;
  AVRational sample_aspect_ratio_{0, 1};
  int32_t input_pixel_format_ = -1;
  SwsContext* converter_ = nullptr;
  int32_t converter_output_format_ = -1;
};
