#pragma once
// The base of every audio encoder that runs in the server or the encoder
// worker: it takes decoded or filtered frames and cuts them into frames of
// exactly the codec's size, in the codec's sample format, with time stamps
// that advance by exactly one codec frame as long as the input keeps time.
#include <cstdint>
#include <string>

#include "codecs/codec_frames.h"
#include "codecs/codec_parameters.h"

struct SwrContext;

class AudioEncoder : public FrameWriter {
 public:
  AudioEncoder() = default;
  ~AudioEncoder() override;
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;

  void SetName(std::string name) { name_ = std::move(name); }
  const std::string& GetName() const { return name_; }
  // Before the first Write.
  virtual void SetParameters(const ParameterMap& parameters) { parameters_ = parameters; }
  // Opens the codec on the first frame, then FeedFrame.
  bool Write(const AVFrameWrapperPtr& frame) override = 0;
  // One frame of exactly the codec's size; null drains.
  virtual bool Encode(AVFrame* frame) = 0;
  virtual bool AcceptsFrame(const AVFrameWrapperPtr&) { return true; }
  virtual bool Flush() { return true; }

 protected:
  // The shared cutting work for the subclasses' Write, with the codec's
  // frame size, sample format and time base.
  bool FeedFrame(const AVFrameWrapperPtr& frame, int32_t frame_size, int32_t sample_format, AVRational time_base);
  const AVFrame* GetEncoderFrame() const { return encoder_frame_; }

  std::string name_ = "UNKNOWN";
  ParameterMap parameters_;

 private:
  // Into converted_frame_, with the converter made on first use.
  bool Convert(const AVFrame* frame, AVChannelLayout& layout, int32_t sample_format);

  int32_t filled_samples_ = 0;
  int64_t next_pts_ = AV_NOPTS_VALUE;
  SwrContext* converter_ = nullptr;
  AVFrame* converted_frame_ = nullptr;
  AVFrame* encoder_frame_ = nullptr;
};
