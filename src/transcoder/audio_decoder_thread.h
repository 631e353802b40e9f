#pragma once
// The thread that turns the audio of one scenario input into decoded
// frames, one frame buffer per consumer. Its source is a live stream's ring
// (AAC, MP3, Speex, G.711, AC-3, E-AC-3, Opus), an AAC or MP3 file paced to
// the wall clock, or an NDI or Dante source whose reader writes the frames
// itself. The ring's side items (SCTE-35, subtitles, stream titles, ICY
// metadata, the MPEG-TS descriptor) travel to the encoders on the next
// decoded frame. A shared DecoderContext keeps the output timestamps
// continuous when the source is replaced.
//
// The scenario set calls the setters on the transcoder main thread; the
// body adopts what they set at most once a second.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/codec_adapters.h"
#include "codecs/codec_parameters.h"
#include "core/live/rtmp_stream_buffer.h"
#include "core/server/base_transcoder_thread.h"
#include "transcoder/audio_decoder_factory.h"
#include "transcoder/ring_item_packet_refs.h"
#include "workers/reader_registries.h"
#include "workers/source_switch_sync.h"

class FileInputReader;
class ITimeService;
class Mpeg2tsDescriptor;

// Kind 1: the input's MPEG-TS descriptor, attached once per new version.
struct DescriptorForwardItem : BaseForwardItem {
  explicit DescriptorForwardItem(std::shared_ptr<Mpeg2tsDescriptor> value)
      : BaseForwardItem(kForwardItemScte35), descriptor(std::move(value)) {}
  std::shared_ptr<Mpeg2tsDescriptor> descriptor;
};

class AudioDecoderThread : public BaseTranscoderThread {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SteadyClock = std::function<SteadyTime()>;

  // source: empty for a file input ("file_name" in params) or a request
  // whose stream comes later. With replacement and a context, the context
  // is enabled.
  AudioDecoderThread(Server* server, ITimeService* time_service, RtmpStreamBufferPtr source,
                     std::vector<FrameWriterPtr> outputs, uint64_t outputs_version, ParameterMap params,
                     DecoderContextPtr context, bool replacement,
                     AudioDecoderFactoryPtr factory = DefaultAudioDecoderFactory());
  ~AudioDecoderThread() override;

  // The clock of file pacing; before Start (tests).
  void SetSteadyClock(SteadyClock clock) { clock_ = std::move(clock); }

  bool IsNewSource(const RtmpStreamBufferPtr& stream);
  void SetSource(RtmpStreamBufferPtr stream, bool replacement);
  void SetOutputs(std::vector<FrameWriterPtr> outputs, uint64_t version);
  uint64_t GetOutputsVersion();

  int Run() override;

 private:
  // Thread body steps.
  bool AcquireSource();
  bool TakeOutputsIfChanged(std::vector<FrameWriterPtr>& outputs);
  void MarkOutputsChanged();
  void PushOutputsToDecoder();
  void PushOutputsToReader();
  void DetachReader();
  bool DecodeLiveRound(bool& idle);
  bool DecodeFileRound(bool& idle);
  bool EnsureFileDecoder();
  bool DecodeFilePacket();

  // Live decoding.
  bool EnsureLiveDecoder();
  bool EnsureAacDecoder();
  bool EnsureOpusDecoder();
  bool EnsureEac3Decoder();
  void CreateDecoder(AVCodecID codec, AVRational time_base, const std::string& name);
  void CreateAacDecoder(AVRational time_base, const std::string& name);
  void FinishDecoder(AVCodecID codec, AVRational time_base, const std::string& name);
  void ComputeForwardFlags();
  bool ProcessLiveItem(bool& idle);
  bool ProcessFlvAudio(const RtmpBufferItemPtr& item);
  // skip: header bytes before the codec's payload; minimum: the smallest
  // item accepted.
  bool DecodePacket(const RtmpBufferItemPtr& item, uint32_t skip, uint32_t minimum, const char* size_message,
                    const char* failure_message);
  void AttachItem(const RtmpBufferItemPtr& item);
  void ForwardDescriptorIfChanged();

  // Timestamps.
  AVRational LiveTimeBase() const;
  void ApplyTimeBase(AVRational time_base);
  int64_t MapItemTimestamp(const RtmpBufferItem& item);
  void NotifySwitchSync(const RtmpBufferItem& item);

  // Set by the scenario set.
  std::mutex outputs_lock_;
  std::mutex source_lock_;
  RtmpStreamBufferPtr current_source_;
  RtmpStreamBufferPtr requested_source_;
  bool outputs_changed_ = true;
  std::vector<FrameWriterPtr> outputs_;
  uint64_t outputs_version_ = 0;

  // The thread's own.
  std::shared_ptr<AudioDecoder> decoder_;
  uint64_t last_aac_header_ = UINT64_MAX;
  int64_t ring_position_ = -1;
  uint64_t last_opus_header_ = UINT64_MAX;
  AVCodecID codec_ = AV_CODEC_ID_NONE;
  AVPacketWrapperPtr packet_;
  AVPacketWrapperPtr file_packet_;
  ParameterMap params_;
  std::shared_ptr<FileInputReader> file_reader_;
  std::string file_name_;
  SteadyClock clock_;
  SteadyTime now_{};
  SteadyTime file_start_time_{};
  SteadyTime last_file_round_{};
  AVRational file_time_base_{0, 0};
  DecoderContextPtr context_;
  uint32_t forward_flags_ = 0;
  int eac3_state_ = 0;  // 0 not asked, 1 FFmpeg has the decoder, 2 it has none
  uint64_t descriptor_version_ = 0;
  std::shared_ptr<AudioFramePipeReader> reader_;
  std::string display_name_;
  AudioDecoderFactoryPtr factory_;
  RingItemPacketRefs item_refs_;
};
