#pragma once
// Where an RTP receive session hands codec set-ups and frames: the live
// stream of the publish or pull. A seam of its own so that the
// depacketisers can be checked frame by frame; the server and the pull
// client use LiveStreamSink over the owner's stream handle.
#include <cstdint>
#include <memory>

#include "core/live/frame_builder.h"
#include "formats/nal_unit_buffer.h"

class LiveStreamInfo;

class RtpMediaSink {
 public:
  virtual ~RtpMediaSink() = default;
  // False once the owner's handle is empty (the stream was unregistered).
  virtual bool HasStream() const = 0;
  virtual bool SetVideoAvc(const uint8_t* record, uint32_t size, uint32_t timescale) = 0;
  virtual bool SetVideoHevc(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps,
                            uint32_t timescale) = 0;
  virtual bool SetVideoVp8(uint32_t timescale) = 0;
  virtual bool SetVideoVp9(uint32_t timescale) = 0;
  virtual bool SetAudioAac(const uint8_t* config, uint32_t size, uint32_t timescale) = 0;
  virtual void SetAudioMp3(uint32_t sample_rate, uint32_t timescale) = 0;
  virtual void SetAudioAc3(uint32_t sample_rate, uint8_t channel_code, uint32_t timescale) = 0;
  virtual void SetAudioEac3(uint32_t sample_rate, uint8_t channel_code, uint32_t timescale) = 0;
  virtual void SetAudioMulaw(uint32_t sample_rate, uint32_t channels, uint32_t timescale) = 0;
  virtual void SetAudioAlaw(uint32_t sample_rate, uint32_t channels, uint32_t timescale) = 0;
  virtual bool PushVideoAvc(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t offset,
                            uint8_t key) = 0;
  virtual bool PushVideoHevc(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t offset,
                             uint8_t key) = 0;
  // An access unit assembled in a FrameBuilder, which a sink storing it in
  // a ring may turn into the item in place (the builder is empty then). By
  // default the bytes go through the forms above and the builder keeps
  // them. Names of their own, so that a sink overriding the forms above
  // hides nothing.
  virtual bool PushBuiltVideoAvc(FrameBuilder& frame, uint64_t decode_time, uint32_t offset, uint8_t key) {
    return PushVideoAvc(frame.Data(), frame.Size(), decode_time, offset, key);
  }
  virtual bool PushBuiltVideoHevc(FrameBuilder& frame, uint64_t decode_time, uint32_t offset, uint8_t key) {
    return PushVideoHevc(frame.Data(), frame.Size(), decode_time, offset, key);
  }
  virtual bool PushVideoVp8(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key) = 0;
  virtual bool PushVideoVp9(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key) = 0;
  virtual bool PushAudio(const uint8_t* frame, uint32_t size, uint64_t timestamp) = 0;
  virtual bool PushAudioAc3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t count) = 0;
  virtual bool PushAudioEac3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t count) = 0;
  virtual bool PushAudioG711(const uint8_t* frame, uint32_t size, uint64_t timestamp) = 0;
};

// The sink of a live stream behind the owner's handle, which the owner may
// empty while the session lives.
class LiveStreamSink final : public RtpMediaSink {
 public:
  explicit LiveStreamSink(const std::shared_ptr<LiveStreamInfo>& stream) : stream_(stream) {}
  bool HasStream() const override { return stream_ != nullptr; }
  bool SetVideoAvc(const uint8_t* record, uint32_t size, uint32_t timescale) override;
  bool SetVideoHevc(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps,
                    uint32_t timescale) override;
  bool SetVideoVp8(uint32_t timescale) override;
  bool SetVideoVp9(uint32_t timescale) override;
  bool SetAudioAac(const uint8_t* config, uint32_t size, uint32_t timescale) override;
  void SetAudioMp3(uint32_t sample_rate, uint32_t timescale) override;
  void SetAudioAc3(uint32_t sample_rate, uint8_t channel_code, uint32_t timescale) override;
  void SetAudioEac3(uint32_t sample_rate, uint8_t channel_code, uint32_t timescale) override;
  void SetAudioMulaw(uint32_t sample_rate, uint32_t channels, uint32_t timescale) override;
  void SetAudioAlaw(uint32_t sample_rate, uint32_t channels, uint32_t timescale) override;
  bool PushVideoAvc(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t offset,
                    uint8_t key) override;
  bool PushVideoHevc(const uint8_t* frame, uint32_t size, uint64_t decode_time, uint32_t offset,
                     uint8_t key) override;
  bool PushBuiltVideoAvc(FrameBuilder& frame, uint64_t decode_time, uint32_t offset, uint8_t key) override;
  bool PushBuiltVideoHevc(FrameBuilder& frame, uint64_t decode_time, uint32_t offset, uint8_t key) override;
  bool PushVideoVp8(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key) override;
  bool PushVideoVp9(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t key) override;
  bool PushAudio(const uint8_t* frame, uint32_t size, uint64_t timestamp) override;
  bool PushAudioAc3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t count) override;
  bool PushAudioEac3(const uint8_t* frame, uint32_t size, uint64_t timestamp, uint8_t count) override;
  bool PushAudioG711(const uint8_t* frame, uint32_t size, uint64_t timestamp) override;

 private:
  const std::shared_ptr<LiveStreamInfo>& stream_;
};
