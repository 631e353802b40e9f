#pragma once
// The thread that makes one transcoder output stream. It holds up to one
// video and one audio track, each read from a frame buffer filled by a
// decoder or filter thread, encodes them (x264, FFmpeg encoders by name,
// FFmpeg audio encoders, LAME: the shared choice of src/codecs), places key
// frames, sheds video load when the encoder falls behind, keeps the tracks
// in step by the output's sync_stream mode and pushes every packet into the
// registered output live stream. An NDI or Dante output gets raw frames
// through a frame pipe writer instead.
//
// The scenario sets hand tracks over at any time (SetVideoOutput,
// SetAudioOutput); the body applies them at most once a second.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/audio_encoder.h"
#include "codecs/codec_adapters.h"
#include "core/live/rtmp_stream_buffer.h"
#include "core/server/base_transcoder_thread.h"
#include "transcoder/settings/scenario_model.h"
#include "transcoder/transcoder_frame_buffer.h"
#include "workers/base_frame_pipe_writer.h"

class ITimeService;
class LiveStreamInfo;
class Mpeg2tsDescriptor;

// The settings of one track as the scenario sets hand them over. A removal
// is a record with present false and both pointers empty.
struct EncoderTrackConfig {
  bool present = true;
  ScenarioOutputInfo output;
  TranscoderFrameBufferPtr frame_buffer;
  RtmpStreamBufferPtr passthrough_source;
};

enum EncoderThreadState : int32_t {
  EncoderThreadStateInitial = 0,
  EncoderThreadStateVideoOnly = 1,
  EncoderThreadStateAudioOnly = 2,
  EncoderThreadState_AudioBehind = 3,
  EncoderThreadStateVideoAudio = 4,
  EncoderThreadState_WaitVideo = 5,
  EncoderThreadState_WaitAudio = 6,
  EncoderThreadState_AudioStart = 7,
  EncoderThreadState_AudioCatchUp = 8,
};

// Where the thread gets its encoders; tests put recording encoders in.
class EncoderMaker {
 public:
  // worker_program: the encoder worker of out-of-process outputs; empty is
  // tarvex_encoder beside the server.
  explicit EncoderMaker(std::string worker_program = {}) : worker_program_(std::move(worker_program)) {}
  virtual ~EncoderMaker() = default;
  // Default: the shared choice of src/codecs.
  virtual std::shared_ptr<VideoEncoder> MakeVideo(const std::string& encoder, const std::string& codec,
                                                  std::shared_ptr<AvcPacketWriter> writer, const std::string& label);
  virtual std::shared_ptr<AudioEncoder> MakeAudio(const std::string& encoder, const std::string& codec,
                                                  std::shared_ptr<AudioPacketWriter> writer, const std::string& label);
  // Out-of-process outputs ("tarvex-execution-mode" "out-of-process"):
  // proxies of a worker process.
  virtual std::shared_ptr<VideoEncoder> MakeVideoProxy(const std::string& encoder, const std::string& codec,
                                                       std::shared_ptr<AvcPacketWriter> writer);
  virtual std::shared_ptr<AudioEncoder> MakeAudioProxy(const std::string& encoder, const std::string& codec,
                                                       std::shared_ptr<AudioPacketWriter> writer);

 private:
  std::string worker_program_;
};
using EncoderMakerPtr = std::shared_ptr<EncoderMaker>;

class EncoderThread : public BaseTranscoderThread, public std::enable_shared_from_this<EncoderThread> {
 public:
  EncoderThread(Server* server, ITimeService* time_service, std::string app, std::string stream,
                std::shared_ptr<LiveStreamInfo> output, BaseFramePipeWriterPtr frame_pipe_writer,
                EncoderMakerPtr maker = std::make_shared<EncoderMaker>());
  ~EncoderThread() override;

  // Any thread; a second hand-over before the body applied the first
  // replaces it.
  void SetVideoOutput(const EncoderTrackConfig& config);
  void SetAudioOutput(const EncoderTrackConfig& config);

  int Run() override;

  // Video load shedding: every k-th frame is encoded; 1 encodes all, 0
  // drops the frame. items: transcoder_buffer_items, drop_limit:
  // transcoder_drop_limit (percent).
  static uint64_t SheddingDivisor(uint64_t backlog, uint64_t items, uint64_t drop_limit);

  // The body's steps, on the thread that runs the body (tests drive them
  // directly). False ends the thread.
  bool ApplyVideoOutput();
  bool ApplyAudioOutput();
  bool EncodeStep(bool& idle);
  EncoderThreadState GetState() const { return state_; }
  // The encoders hold the thread through its faces: the body drops them at
  // its end; a caller that drove the steps itself drops them here.
  void ReleaseEncoders();
  const std::string& GetLabel() const { return label_; }
  // Shedding limits, read from the configuration at construction.
  void SetSheddingLimits(uint64_t items, uint64_t drop_limit) {
    buffer_items_ = items;
    drop_limit_ = drop_limit;
  }
  int64_t GetVideoOffset() const { return video_offset_; }
  int64_t GetAudioOffset() const { return audio_offset_; }

  // What the packet-writer faces do (called from inside the thread's own
  // encoder calls).
  bool WriteVideoPacket(const uint8_t* data, uint32_t size, int64_t decode_time, uint32_t composition_offset,
                        uint8_t frame_type);
  bool WriteAudioPacket(const uint8_t* data, uint32_t size, int64_t time, uint8_t extra);
  void SetVideoParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps);
  void SetVideoDecoderConfig(const uint8_t* bytes, uint32_t length);
  void SetVideoTimeBase(AVRational time_base) { video_time_base_ = time_base; }
  void SetAudioConfig(const uint8_t* bytes, uint32_t length) { audio_config_.assign(bytes, bytes + length); }
  void SetAudioTimeBase(AVRational time_base) { audio_time_base_ = time_base; }
  void SetAudioFormat(int32_t code) { audio_format_ = code; }
  void SetSampleRate(int32_t rate) { sample_rate_ = rate; }
  void SetChannelCount(int32_t count) { channel_count_ = count; }

 private:
  class VideoFace;
  class AudioFace;

  // 0 go on, 1 the apply is done, 2 it failed.
  int ApplyTransition(bool video, bool present);
  void DropVideoEncoder();
  void DropAudioEncoder();
  bool CreateVideoEncoder();
  bool CreateAudioEncoder();
  bool EncodeVideoStep(bool& idle);
  bool EncodeAudioStep(bool& idle);
  bool EncodeAudioPart(bool& idle);
  bool ReadPassthroughVideoConfig();
  bool ReadPassthroughVideo(bool& idle);
  bool ReadPassthroughAudioConfig();
  bool ReadPassthroughAudio(bool& idle);
  bool PassAvcItem(const RtmpBufferItem& item);
  bool PassHevcItem(const RtmpBufferItem& item);
  bool PassMpeg2Item(const RtmpBufferItem& item);
  bool AlignKeyFrame(const AVFrameWrapperPtr& frame, bool& handled);
  bool EncodeVideoFrame(const AVFrameWrapperPtr& frame);
  bool EncodeVideoKeyFrame(const AVFrameWrapperPtr& frame, int64_t time);
  bool ReplaceVideoEncoderIfNeeded(const AVFrameWrapperPtr& frame);
  void ReportDrops(bool video);

  // Output side.
  bool SetupVideoOutput();
  bool SetupAvcOutput();
  bool SetupHevcOutput();
  bool SetupAacOutput();
  void ApplyIcecastMetadataSettings();
  bool AdjustVideoTimestamp(int64_t decode_time, uint32_t composition_offset, int64_t& output_time);
  bool AdjustAudioTimestamp(int64_t time, int64_t& output_time);
  template <typename Predicate>
  bool RunAudio(Predicate keep_going);
  bool WaitForAudio(int64_t presentation);
  bool WriteVideoFrameToPipe(const AVFrameWrapperPtr& frame, int64_t time);
  bool WriteAudioFrameToPipe(const AVFrameWrapperPtr& frame);
  void ForwardSideItems(const AVFrameWrapperPtr& frame, uint8_t flags);
  void ForwardMetadataItem(const RtmpBufferItem& item);
  void ForwardIcyMetadataItem(const RtmpBufferItem& item);

  ITimeService* time_service_;
  const std::string app_;
  const std::string stream_;
  const std::string label_;  // "app/stream"
  std::shared_ptr<LiveStreamInfo> output_;
  BaseFramePipeWriterPtr frame_pipe_writer_;
  EncoderMakerPtr maker_;

  std::mutex video_lock_;
  bool video_changed_ = false;
  EncoderTrackConfig pending_video_;
  std::mutex audio_lock_;
  bool audio_changed_ = false;
  EncoderTrackConfig pending_audio_;

  EncoderTrackConfig video_track_;
  EncoderTrackConfig audio_track_;
  std::shared_ptr<VideoEncoder> video_encoder_;
  std::shared_ptr<AudioEncoder> audio_encoder_;
  std::vector<uint8_t> video_decoder_config_;
  AVRational video_time_base_{0, 0};
  uint8_t video_output_codec_ = 0;
  // Output clock and the factor times are multiplied by (a time base such
  // as 1001/30000 has no whole-number clock).
  uint32_t video_clock_ = 0;
  int64_t video_time_factor_ = 1;
  std::vector<uint8_t> audio_config_;
  AVRational audio_time_base_{0, 0};
  uint8_t audio_output_codec_ = 0;
  uint32_t audio_clock_ = 0;
  int64_t audio_time_factor_ = 1;
  uint64_t video_read_position_ = 0;
  uint64_t audio_read_position_ = 0;
  EncoderThreadState state_ = EncoderThreadStateInitial;
  uint64_t shedding_counter_ = 0;
  uint64_t shedding_divisor_ = 1;
  int64_t last_video_time_ = 0;
  AVFrameWrapperPtr held_frame_;
  uint64_t frame_count_counter_ = 0;
  int64_t last_slot_ = 0;
  struct DropCounters {
    uint64_t counted = 0;
    uint64_t dropped = 0;
    bool first_report = true;
  };
  int64_t audio_ring_position_ = -1;
  int64_t video_ring_position_ = -1;
  bool wait_for_key_frame_ = true;
  int64_t last_video_sequence_header_ = -1;
  int64_t last_audio_sequence_header_ = -1;
  DropCounters video_drops_;
  DropCounters audio_drops_;
  SyncStreamMode sync_mode_ = kSyncNone;
  bool offsets_established_ = false;
  int64_t video_offset_ = 0;
  int64_t audio_offset_ = 0;
  int64_t last_audio_time_ = 0;
  int32_t audio_format_ = kAudioFormatAac;
  NalUnitList vps_;
  NalUnitList sps_;
  NalUnitList pps_;
  uint32_t read_wait_trace_ = 0;
  uint32_t key_frame_trace_ = 0;
  uint32_t frame_trace_ = 0;
  uint32_t packet_trace_ = 0;
  bool debug_traces_ = false;
  std::string icecast_metadata_source_;
  int32_t sample_rate_ = -1;
  int32_t channel_count_ = -1;
  std::shared_ptr<Mpeg2tsDescriptor> last_descriptor_;
  uint64_t descriptor_version_ = 0;
  bool video_out_of_process_ = false;
  bool audio_out_of_process_ = false;
  uint64_t buffer_items_ = 1024;
  uint64_t drop_limit_ = 50;
  bool change_params_on_the_fly_ = false;
};
using EncoderThreadPtr = std::shared_ptr<EncoderThread>;
