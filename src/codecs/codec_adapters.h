#pragma once
// The interfaces between the transcoder threads and the codec adapters:
// packets go into decoders and come out of encoders through the packet
// writers; frames go from decoders through filters into encoders through
// FrameWriter. Each adapter object belongs to one transcoder thread and
// takes no lock.
#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/audio_encoder.h"
#include "codecs/codec_frames.h"
#include "codecs/codec_parameters.h"
#include "formats/nal_unit_buffer.h"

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
};
