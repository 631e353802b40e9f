#pragma once
// The thread that turns the video of one scenario input into decoded frames,
// one frame buffer per consumer. Its source is a live stream's ring (H.264,
// HEVC, MPEG-2, VP8, VP9, with the decoder chosen by the input's "decoder"
// parameter and software as the fallback), a media file paced to the wall
// clock, or an NDI source whose reader writes the frames itself. A source
// change drops the decoder unflushed; a shared DecoderContext keeps the
// output timestamps continuous across it.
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
#include "transcoder/ring_item_packet_refs.h"
#include "transcoder/video_decoder_factory.h"
#include "workers/reader_registries.h"
#include "workers/source_switch_sync.h"

class FileInputReader;
class ITimeService;

class VideoDecoderThread : public BaseTranscoderThread {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SteadyClock = std::function<SteadyTime()>;

  // source: empty for a file input ("file_name" in params) or a request
  // whose stream comes later. With replacement and a context, the context
  // is enabled (timestamps continue across source changes).
  VideoDecoderThread(Server* server, ITimeService* time_service, RtmpStreamBufferPtr source,
                     std::vector<FrameWriterPtr> outputs, uint64_t outputs_version, ParameterMap params,
                     DecoderContextPtr context, bool replacement,
                     VideoDecoderFactoryPtr factory = DefaultVideoDecoderFactory());
  ~VideoDecoderThread() override;

  // Codec options of FFmpeg's "_cuvid" and "_qsv" decoders; before Start.
  void SetExtraParams(ParameterMap params) { extra_params_ = std::move(params); }
  // The clock of file pacing; before Start (tests).
  void SetSteadyClock(SteadyClock clock) { clock_ = std::move(clock); }

  bool IsNewSource(const RtmpStreamBufferPtr& stream);
  void SetSource(RtmpStreamBufferPtr stream, bool replacement);
  void SetOutputs(std::vector<FrameWriterPtr> outputs, uint64_t version);
  // Main thread only.
  uint64_t GetOutputsVersion() const { return outputs_version_; }

  // "bob" 1, "adaptive" 2, anything else 0 (weave); exact comparison.
  static int32_t GetDeinterlaceMode(const ParameterMap& params);

  int Run() override;

 private:
  struct CodecChoice;

  // Thread body steps.
  bool AcquireSource();
  bool TakeOutputsIfChanged(std::vector<FrameWriterPtr>& outputs);
  void PushOutputsToDecoder();
  void PushOutputsToReader();
  void DetachReader();
  bool DecodeLiveRound(bool& idle);
  bool DecodeFileRound(bool& idle);
  bool EnsureFileDecoder();
  bool DecodeFilePacket();

  // Timestamps.
  void ApplyTimeBase(AVRational time_base);
  int64_t MapItemDts(const RtmpBufferItem& item);
  int64_t MapItemPts(const RtmpBufferItem& item);
  void NotifySwitchSync(const RtmpBufferItem& item);
  AVRational LiveTimeBase() const;

  // Live decoding.
  bool EnsureLiveDecoder();
  bool ProcessLiveItem(bool& idle);
  void ChooseDecoder(const CodecChoice& choice);
  bool CreateMpeg2Decoder();
  bool CreateAvcDecoder(AVRational time_base);
  bool CreateHevcDecoder(AVRational time_base);
  bool CreateVp8Decoder(AVRational time_base);
  bool CreateVp9Decoder(AVRational time_base);
  bool CreateDecoderFor(AVCodecID codec, AVRational time_base);
  void ResetDecoder(AVCodecID codec, const char* codec_name);
  bool OnAvcSequenceHeader(const RtmpBufferItemPtr& item);
  void OnHevcSequenceHeader(const RtmpBufferItemPtr& item);
  void OnVpxKeyFrame(const RtmpBufferItemPtr& item, AVCodecID codec);
  bool DecodeAvcItem(const RtmpBufferItemPtr& item);
  bool DecodeHevcItem(const RtmpBufferItemPtr& item);
  bool DecodeMpeg2Item(const RtmpBufferItemPtr& item);
  bool DecodeVpxItem(const RtmpBufferItemPtr& item);
  bool SetAvcDecoderConfig(const RtmpBufferItem& item);
  bool SetHevcParameterSets(const RtmpBufferItem& item);
  bool ReadAvcResolution(const RtmpBufferItem& item, int32_t& width, int32_t& height, AvcSpsInfo& info);
  bool ReadHevcResolution(const RtmpBufferItem& item, int32_t& width, int32_t& height);
  bool ReadVpxResolution(const RtmpBufferItem& item, AVCodecID codec, int32_t& width, int32_t& height);
  // Points the packet at bytes of the item (holding the item while FFmpeg
  // holds the packet) and sends it.
  bool SendItemPacket(const RtmpBufferItemPtr& item, const uint8_t* data, uint32_t size, int64_t dts, int64_t pts);
  void AttachItemBuffer(const RtmpBufferItemPtr& item);
  void ReleaseItemBuffer();

  // Set by the scenario set.
  std::mutex source_lock_;
  RtmpStreamBufferPtr current_source_;
  RtmpStreamBufferPtr requested_source_;
  std::mutex outputs_lock_;
  std::vector<FrameWriterPtr> outputs_;
  uint64_t outputs_version_ = 0;
  bool outputs_changed_ = true;

  // The thread's own.
  std::shared_ptr<VideoDecoder> decoder_;
  int64_t last_sequence_header_ = -1;
  int64_t ring_position_ = -1;
  bool waiting_for_key_frame_ = true;
  AVCodecID codec_ = AV_CODEC_ID_NONE;
  AVPacketWrapperPtr packet_;
  AVPacketWrapperPtr file_packet_;
  int64_t next_mpeg2_dts_ = 0;
  ParameterMap params_;
  ParameterMap extra_params_;
  std::shared_ptr<FileInputReader> file_reader_;
  std::string file_name_;
  SteadyClock clock_;
  SteadyTime now_{};
  SteadyTime file_start_time_{};
  SteadyTime last_file_round_{};
  AVRational file_time_base_{0, 0};
  DecoderContextPtr context_;
  bool forward_cea708_from_mpeg2_ = false;
  uint32_t forward_flags_ = 0;
  std::shared_ptr<VideoFramePipeReader> ndi_reader_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool forward_hevc_sei_timecodes_ = false;
  std::string display_name_;
  VideoDecoderFactoryPtr factory_;
  // Holders of the items that packets given to FFmpeg point into.
  std::unique_ptr<RingItemPacketRefs> item_refs_ = std::make_unique<RingItemPacketRefs>();
};
