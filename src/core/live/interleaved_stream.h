#pragma once
// Timestamp order for the audio and video of one MPEG-TS program, across
// timestamp jumps: frames after a jump go to a new period (a fresh pair of
// interleaving queues), so frames from before and after it are never
// compared. A period is written out when no track uses it any more.
//
// Not thread-safe: one per MPEG-TS live stream, on its demultiplexing thread.
#include <cstdint>
#include <memory>

#include "core/live/interleaved_message_queue.h"

// The MPEG-TS live stream that takes the ordered frames. Times are 90 kHz.
class IInterleavedFrameWriter {
 public:
  virtual bool WriteVideoFrame(const uint8_t* data, uint32_t size, uint64_t presentation_time,
                               uint64_t decode_time) = 0;
  virtual bool WriteAudioFrame(const uint8_t* data, uint32_t size, uint64_t presentation_time) = 0;

 protected:
  ~IInterleavedFrameWriter() = default;
};

// A jump of more than 15 s (in 90 kHz ticks) opens a new period.
inline constexpr int64_t kInterleavedPeriodMaxGap = 1350000;

class InterleavedStream {
 public:
  class Period : public IInterleavedMessageStream {
   public:
    explicit Period(IInterleavedFrameWriter* writer);
    // Writes every frame still queued: all video, then all audio.
    virtual ~Period();
    Period(const Period&) = delete;
    Period& operator=(const Period&) = delete;

    bool PushVideoFrame(uint8_t stream_type, const uint8_t* data, uint32_t size, uint64_t presentation_time,
                        uint64_t decode_time);
    bool PushAudioFrame(uint8_t stream_type, const uint8_t* data, uint32_t size, uint64_t presentation_time);
    // Whether t (90 kHz) does not belong in this period for the track.
    bool IsDiscontinuity(int64_t t, bool video) const;

    bool OnInterleavedMessage(int32_t kind, const InterleavedMessagePtr& message) override;

   private:
    void ConfigureQueue(InterleavedMessageQueue& queue, int32_t kind);
    // Audio frames carry their presentation time as decode time.
    bool PushFrame(bool video, uint8_t stream_type, const uint8_t* data, uint32_t size, uint64_t presentation_time,
                   uint64_t decode_time);

    IInterleavedFrameWriter* writer_;
    InterleavedMessageQueue video_queue_;
    InterleavedMessageQueue audio_queue_;
    bool video_configured_ = false;
    bool audio_configured_ = false;
    int64_t last_video_time_ = -1;
    int64_t last_audio_time_ = -1;
  };

  explicit InterleavedStream(IInterleavedFrameWriter* writer);
  // Releases the video period, the audio period and the next period, in
  // that order.
  ~InterleavedStream();
  InterleavedStream(const InterleavedStream&) = delete;
  InterleavedStream& operator=(const InterleavedStream&) = delete;

  // stream_type is the MPEG-TS stream type (27 AVC, 36 HEVC; 15 AAC, 4 MPEG
  // audio). False when the frame was refused.
  bool PushVideoFrame(uint8_t stream_type, const uint8_t* data, uint32_t size, uint64_t presentation_time,
                      uint64_t decode_time);
  bool PushAudioFrame(uint8_t stream_type, const uint8_t* data, uint32_t size, uint64_t presentation_time);

  // For tests: which periods the tracks use.
  const Period* GetVideoPeriod() const { return video_period_.get(); }
  const Period* GetAudioPeriod() const { return audio_period_.get(); }

 private:
  void SelectPeriod(int64_t t, bool video);

  IInterleavedFrameWriter* writer_;
  std::shared_ptr<Period> video_period_;
  std::shared_ptr<Period> audio_period_;
  std::shared_ptr<Period> next_period_;
};
