#pragma once
// The encoder worker's side of its pipe pair. A wrapper reads one
// frame-pipe message at a time, creates its encoder at the first frame and
// feeds it; being the encoder's packet writer, it turns each output of the
// encoder into a pkt-pipe message, and answers each accepted frame
// with a Ready marker, which is the server's signal to send the next one.
// The messages of one frame are held and leave with its Ready (or, when the
// encoder fails, without one) in one send.
#include <cstdint>
#include <memory>
#include <string>

#include "codecs/audio_encoder.h"
#include "codecs/codec_adapters.h"
#include "codecs/codec_parameters.h"
#include "workers/named_pipe_reader.h"
#include "workers/named_pipe_writer.h"

// What ProcessMessage reports.
enum EncoderWorkerStatus : int {
  kWorkerMessageHandled = 0,
  kWorkerFrameReadFailed = 1,  // the frame pipe closed, broke or carried a malformed message
  kWorkerPktWriteFailed = 2,
  kWorkerEncoderUnavailable = 3,
  kWorkerFrameRefused = 4,
  kWorkerUnknownMessage = 5,
};

class BaseEncoderWrapper {
 public:
  BaseEncoderWrapper(int32_t id, bool video, std::string stream, std::string encoder, std::string codec);
  virtual ~BaseEncoderWrapper();
  BaseEncoderWrapper(const BaseEncoderWrapper&) = delete;
  BaseEncoderWrapper& operator=(const BaseEncoderWrapper&) = delete;

  // Creates the frame pipe, opens the pkt pipe, sends Ready and waits up to
  // a second for the server to connect to the frame pipe. False after
  // logging the step that failed.
  bool Connect();
  // Reads and handles exactly one message (its length field decides how
  // many bytes that is); one of EncoderWorkerStatus.
  int ProcessMessage();
  // Releases the encoder without draining what it still holds.
  virtual void Flush() = 0;

  const ParameterMap& parameters() const { return parameters_; }

 protected:
  // The messages only one kind of wrapper knows; kWorkerUnknownMessage for
  // the rest.
  virtual int HandleMessage(uint8_t type) = 0;
  // A fresh frame for the reader; null (logged) when none can be had.
  AVFrame* AllocateFrame();
  // ok, remembering a failed pkt-pipe write in failure_status_.
  bool Written(bool ok);

  int32_t id_;
  std::string stream_;
  std::string encoder_name_;
  std::string codec_;
  NamedPipeReader frame_reader_;
  NamedPipeWriter pkt_writer_;
  ParameterMap parameters_;
  bool forward_cea708_ = false;
  // 2 once a write to the pkt pipe failed; never reset.
  int failure_status_ = kWorkerFrameRefused;
};

class VideoEncoderWrapper final : public BaseEncoderWrapper,
                                  public AvcPacketWriter,
                                  public std::enable_shared_from_this<VideoEncoderWrapper> {
 public:
  VideoEncoderWrapper(int32_t id, std::string stream, std::string encoder, std::string codec);
  ~VideoEncoderWrapper() override;

  bool CreateEncoder();
  void Flush() override;

  void SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) override;
  void SetDecoderConfig(const uint8_t* bytes, uint32_t length) override;
  void SetTimeBase(AVRational time_base) override;
  bool WritePacket(const AVPacketWrapperPtr& packet) override;

 private:
  int HandleMessage(uint8_t type) override;
  int EncodeFrame();

  std::shared_ptr<VideoEncoder> encoder_;
};

class AudioEncoderWrapper final : public BaseEncoderWrapper,
                                  public AudioPacketWriter,
                                  public std::enable_shared_from_this<AudioEncoderWrapper> {
 public:
  AudioEncoderWrapper(int32_t id, std::string stream, std::string encoder, std::string codec);
  ~AudioEncoderWrapper() override;

  bool CreateEncoder();
  void Flush() override;

  bool SetAudioConfig(const uint8_t* bytes, uint32_t length) override;
  void SetTimeBase(AVRational time_base) override;
  bool WritePacket(const AVPacketWrapperPtr& packet) override;
  void SetAudioFormat(int32_t code) override;
  void SetSampleRate(int32_t sample_rate) override;
  void SetChannelCount(int32_t channels) override;

 private:
  int HandleMessage(uint8_t type) override;
  int EncodeFrame();

  std::shared_ptr<AudioEncoder> encoder_;
};
