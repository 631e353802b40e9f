#include "transcoder/encoder_thread.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

#include "codecs/codec_libraries.h"
#include "codecs/create_audio_encoder.h"
#include "codecs/create_video_encoder.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "live/live_stream_info.h"
#include "transcoder/encoder_proxies.h"

namespace {

constexpr auto kIdleSleep = std::chrono::milliseconds(40);
constexpr int kStepPasses = 10;
constexpr const char* kExecutionModeKey = "tarvex-execution-mode";
constexpr const char* kIcecastSourceKey = "icecast_metadata_source";

const char* StateName(int32_t state) {
  switch (state) {
    case EncoderThreadStateInitial:
      return "EncoderThreadStateInitial";
    case EncoderThreadStateVideoOnly:
      return "EncoderThreadStateVideoOnly";
    case EncoderThreadStateAudioOnly:
      return "EncoderThreadStateAudioOnly";
    case EncoderThreadState_WaitVideo:
      return "EncoderThreadState_WaitVideo";
    case EncoderThreadState_WaitAudio:
      return "EncoderThreadState_WaitAudio";
    default:
      return "EncoderThreadState";
  }
}

// What applying a track does in one (sync mode, state) cell.
enum class Log { kAdded, kChanged, kRemoved, kRemoveError, kSyncAdded, kBad };
enum class End { kContinue, kDone, kFail };
struct Action {
  Log log;
  bool drop;
  int32_t next_state;  // -1 keeps the state
  End end;
};
struct TransitionRow {
  int32_t mode;
  uint32_t states;  // bit per state
  Action present;
  Action removed;
};

constexpr uint32_t S(int32_t a) { return 1u << a; }
constexpr uint32_t S(int32_t a, int32_t b) { return (1u << a) | (1u << b); }

constexpr Action kBad{Log::kBad, false, -1, End::kFail};
constexpr Action kRemoveError{Log::kRemoveError, false, -1, End::kFail};
constexpr Action kRemovedFail{Log::kRemoved, false, -1, End::kFail};
constexpr Action kChangedDrop{Log::kChanged, true, -1, End::kContinue};
constexpr Action Added(int32_t state) { return {Log::kAdded, false, state, End::kContinue}; }
constexpr Action RemovedTo(int32_t state) { return {Log::kRemoved, true, state, End::kDone}; }

// clang-format off
constexpr TransitionRow kVideoTable[] = {
    {kSyncNone, S(0), Added(1), kRemovedFail},
    {kSyncNone, S(1), kChangedDrop, kRemovedFail},
    {kSyncNone, S(2), Added(4), Added(4)},
    {kSyncNone, S(3, 4), kChangedDrop, RemovedTo(2)},
    {kSyncVideoToAudio, S(0), Added(6), kRemoveError},
    {kSyncVideoToAudio, S(2), Added(7), kRemoveError},
    {kSyncVideoToAudio, S(4, 8), kChangedDrop, RemovedTo(2)},
    {kSyncVideoToAudio, S(6), kChangedDrop, kRemovedFail},
    {kSyncVideoToAudio, S(7), kChangedDrop, RemovedTo(2)},
    {kSyncAudioToVideo, S(0), Added(1), kRemoveError},
    {kSyncAudioToVideo, S(1), kChangedDrop, kRemovedFail},
    {kSyncAudioToVideo, S(3, 4), kChangedDrop, RemovedTo(5)},
    {kSyncAudioToVideo, S(5), {Log::kSyncAdded, false, 4, End::kContinue}, kRemoveError},
};
constexpr TransitionRow kAudioTable[] = {
    {kSyncNone, S(0), Added(2), Added(2)},
    {kSyncNone, S(1), Added(4), Added(4)},
    {kSyncNone, S(2), kChangedDrop, kRemovedFail},
    {kSyncNone, S(3, 4), kChangedDrop, RemovedTo(1)},
    {kSyncVideoToAudio, S(0), Added(2), kRemoveError},
    {kSyncVideoToAudio, S(2), kChangedDrop, kRemovedFail},
    {kSyncVideoToAudio, S(4, 8), {Log::kChanged, true, 7, End::kContinue}, RemovedTo(6)},
    {kSyncVideoToAudio, S(6), {Log::kSyncAdded, false, 7, End::kContinue}, kRemoveError},
    {kSyncVideoToAudio, S(7), kChangedDrop, RemovedTo(6)},
    {kSyncAudioToVideo, S(0), Added(5), kRemoveError},
    {kSyncAudioToVideo, S(1), Added(4), kRemoveError},
    {kSyncAudioToVideo, S(3, 4), kChangedDrop, RemovedTo(1)},
    {kSyncAudioToVideo, S(5), kChangedDrop, kRemovedFail},
};
// clang-format on

}  // namespace

std::shared_ptr<VideoEncoder> EncoderMaker::MakeVideo(const std::string& encoder, const std::string& codec,
                                                      std::shared_ptr<AvcPacketWriter> writer,
                                                      const std::string& label) {
  return ::CreateVideoEncoder(encoder, codec, std::move(writer), label);
}

std::shared_ptr<AudioEncoder> EncoderMaker::MakeAudio(const std::string& encoder, const std::string& codec,
                                                      std::shared_ptr<AudioPacketWriter> writer,
                                                      const std::string& label) {
  return ::CreateAudioEncoder(encoder, codec, std::move(writer), label);
}

std::shared_ptr<VideoEncoder> EncoderMaker::MakeVideoProxy(const std::string& encoder, const std::string& codec,
                                                           std::shared_ptr<AvcPacketWriter> writer) {
  return std::make_shared<VideoEncoderProxy>(
      encoder, codec, std::move(writer), worker_program_.empty() ? DefaultEncoderWorkerProgram() : worker_program_);
}

std::shared_ptr<AudioEncoder> EncoderMaker::MakeAudioProxy(const std::string& encoder, const std::string& codec,
                                                           std::shared_ptr<AudioPacketWriter> writer) {
  return std::make_shared<AudioEncoderProxy>(
      encoder, codec, std::move(writer), worker_program_.empty() ? DefaultEncoderWorkerProgram() : worker_program_);
}

// The faces hold the thread: an encoder keeps it alive while it may still
// call back. The thread drops its encoders when its body ends, which breaks
// the cycle.
class EncoderThread::VideoFace : public AvcPacketWriter {
 public:
  explicit VideoFace(std::shared_ptr<EncoderThread> thread) : thread_(std::move(thread)) {}
  void SetParameterSets(const NalUnitList& vps, const NalUnitList& sps, const NalUnitList& pps) override {
    thread_->SetVideoParameterSets(vps, sps, pps);
  }
  void SetDecoderConfig(const uint8_t* bytes, uint32_t length) override {
    thread_->SetVideoDecoderConfig(bytes, length);
  }
  void SetTimeBase(AVRational time_base) override { thread_->SetVideoTimeBase(time_base); }
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    const AVPacket* p = packet->Get();
    return thread_->WriteVideoPacket(p->data, static_cast<uint32_t>(p->size), p->dts,
                                     static_cast<uint32_t>(p->pts - p->dts), (p->flags & AV_PKT_FLAG_KEY) ? 1 : 2);
  }

 private:
  std::shared_ptr<EncoderThread> thread_;
};

class EncoderThread::AudioFace : public AudioPacketWriter {
 public:
  explicit AudioFace(std::shared_ptr<EncoderThread> thread) : thread_(std::move(thread)) {}
  bool SetAudioConfig(const uint8_t* bytes, uint32_t length) override {
    thread_->SetAudioConfig(bytes, length);
    return true;
  }
  void SetTimeBase(AVRational time_base) override { thread_->SetAudioTimeBase(time_base); }
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    const AVPacket* p = packet->Get();
    return thread_->WriteAudioPacket(p->data, static_cast<uint32_t>(p->size), p->pts, 0);
  }
  void SetAudioFormat(int32_t code) override { thread_->SetAudioFormat(code); }
  void SetSampleRate(int32_t rate) override { thread_->SetSampleRate(rate); }
  void SetChannelCount(int32_t count) override { thread_->SetChannelCount(count); }

 private:
  std::shared_ptr<EncoderThread> thread_;
};

EncoderThread::EncoderThread(Server* server, ITimeService* time_service, std::string app, std::string stream,
                             std::shared_ptr<LiveStreamInfo> output, BaseFramePipeWriterPtr frame_pipe_writer,
                             EncoderMakerPtr maker)
    : BaseTranscoderThread(server, std::string()),
      time_service_(time_service),
      app_(std::move(app)),
      stream_(std::move(stream)),
      label_(app_ + "/" + stream_),
      output_(std::move(output)),
      frame_pipe_writer_(std::move(frame_pipe_writer)),
      maker_(maker ? std::move(maker) : std::make_shared<EncoderMaker>()) {
  const Config& config = GetConfig();
  buffer_items_ = static_cast<uint64_t>(std::max(config.GetTranscoderBufferItems(), 0));
  drop_limit_ = static_cast<uint64_t>(std::max(config.GetTranscoderDropLimit(), 0));
  change_params_on_the_fly_ = config.GetTranscoderChangeParamsOnTheFlyEnabled();
  debug_traces_ = config.GetEncoderThreadDebugEnabled();
}

EncoderThread::~EncoderThread() = default;

void EncoderThread::SetVideoOutput(const EncoderTrackConfig& config) {
  std::lock_guard<std::mutex> guard(video_lock_);
  video_changed_ = true;
  pending_video_ = config;
}

void EncoderThread::SetAudioOutput(const EncoderTrackConfig& config) {
  std::lock_guard<std::mutex> guard(audio_lock_);
  audio_changed_ = true;
  pending_audio_ = config;
}

int EncoderThread::Run() {
  SetLogThreadName("encoder");
  LogDebug("EncoderThread(%s) started", label_.c_str());
  int64_t last_second = 0;
  while (!IsStopRequested()) {
    const int64_t now = time_service_->Now();
    if (now != last_second) {
      if (!ApplyVideoOutput() || !ApplyAudioOutput()) break;
      last_second = now;
    }
    bool idle = true;
    if (!EncodeStep(idle)) break;
    if (idle) std::this_thread::sleep_for(kIdleSleep);
  }
  ReleaseEncoders();
  if (frame_pipe_writer_) {
    frame_pipe_writer_->Stop();
    frame_pipe_writer_.reset();
  }
  LogDebug("EncoderThread(%s) stopped", label_.c_str());
  return 0;
}

void EncoderThread::ReleaseEncoders() {
  video_encoder_.reset();
  audio_encoder_.reset();
  held_frame_.reset();
}

uint64_t EncoderThread::SheddingDivisor(uint64_t backlog, uint64_t items, uint64_t drop_limit) {
  const uint64_t threshold = items * drop_limit / 100;
  if (backlog <= threshold) return 1;
  // A buffer longer than transcoder_buffer_items (a GPU limit above it) can
  // pass a threshold of 100 %: nothing is left to scale by, so shed all.
  if (items <= threshold) return 0;
  const uint64_t k = (backlog - threshold) * 5 / (items - threshold) + 2;
  return k > 5 ? 0 : k;
}

int EncoderThread::ApplyTransition(bool video, bool present) {
  const TransitionRow* rows = video ? kVideoTable : kAudioTable;
  const size_t count = video ? std::size(kVideoTable) : std::size(kAudioTable);
  const char* kind = video ? "video" : "audio";
  Action action = kBad;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].mode == sync_mode_ && (rows[i].states & S(state_)) != 0) {
      action = present ? rows[i].present : rows[i].removed;
      break;
    }
  }
  switch (action.log) {
    case Log::kAdded:
      LogDebug("%s encoder added for %s/%s", kind, app_.c_str(), stream_.c_str());
      break;
    case Log::kChanged:
      LogDebug("%s encoder changed for %s/%s", kind, app_.c_str(), stream_.c_str());
      break;
    case Log::kRemoved:
      LogDebug("%s encoder removed for %s/%s", kind, app_.c_str(), stream_.c_str());
      break;
    case Log::kRemoveError:
      LogError("%s, failed to remove %s encoder for %s/%s", StateName(state_), kind, app_.c_str(), stream_.c_str());
      break;
    case Log::kSyncAdded:
      if (video) {
        LogDebug("video encoder added, sync audio to video for %s/%s", app_.c_str(), stream_.c_str());
        if (audio_track_.frame_buffer) audio_read_position_ = audio_track_.frame_buffer->GetWriteCount();
      } else {
        LogDebug("audio encoder added, sync video to audio for %s/%s", app_.c_str(), stream_.c_str());
        if (video_track_.frame_buffer) video_read_position_ = video_track_.frame_buffer->GetWriteCount();
      }
      break;
    case Log::kBad:
      LogError("failed to update %s encoder, sync_stream=%d state=%d for %s/%s", kind, static_cast<int>(sync_mode_),
               static_cast<int>(state_), app_.c_str(), stream_.c_str());
      break;
  }
  if (action.drop) {
    if (video) {
      DropVideoEncoder();
    } else {
      DropAudioEncoder();
    }
  }
  if (action.next_state >= 0) state_ = static_cast<EncoderThreadState>(action.next_state);
  return static_cast<int>(action.end);
}

void EncoderThread::DropVideoEncoder() {
  video_encoder_.reset();
  video_output_codec_ = 0;
}

void EncoderThread::DropAudioEncoder() {
  audio_encoder_.reset();
  audio_output_codec_ = 0;
}

bool EncoderThread::ApplyVideoOutput() {
  {
    std::lock_guard<std::mutex> guard(video_lock_);
    if (!video_changed_) return true;
  }
  // What is already queued is encoded with the old settings.
  bool idle = false;
  while (!idle && EncodeStep(idle)) {
  }
  {
    std::lock_guard<std::mutex> guard(video_lock_);
    video_track_ = pending_video_;
    video_changed_ = false;
  }
  const bool present = video_track_.present;
  if (present) {
    sync_mode_ = static_cast<SyncStreamMode>(video_track_.output.sync_stream);
  } else if (frame_pipe_writer_ && !frame_pipe_writer_->SetSeiTimecodeMode(false)) {
    return false;
  }
  const int end = ApplyTransition(true, present);
  if (end == static_cast<int>(End::kFail)) return false;
  if (end == static_cast<int>(End::kDone)) return true;

  frame_count_counter_ = 0;
  held_frame_.reset();
  if (video_track_.frame_buffer) {
    video_read_position_ = 0;
    if (frame_pipe_writer_) {
      DropVideoEncoder();
      offsets_established_ = false;
      video_offset_ = 0;
      const bool mode = video_track_.output.ndi_sei_timecode_delay != 0;
      if (mode && !GetConfig().GetMpeg2tsTimestampOverrunProcessingEnabled()) {
        LogInfo(
            "add mpeg2ts_timestamp_overrun_processing_enabled=true into tarvex.conf to avoid audio frames missing on "
            "ndi sending if mpeg2ts timestamp overrun happens");
      }
      return frame_pipe_writer_->SetSeiTimecodeMode(mode);
    }
    ScenarioParams& params = video_track_.output.params;
    video_out_of_process_ = video_track_.output.encoder == "libsvthevc";
    auto mode = params.find(kExecutionModeKey);
    if (mode != params.end()) {
      video_out_of_process_ = mode->second == "out-of-process";
      params.erase(mode);
    }
    if (!CreateVideoEncoder()) return false;
  } else if (video_track_.passthrough_source) {
    video_track_.passthrough_source->EnableMpeg2VideoItems();
    wait_for_key_frame_ = false;
    last_video_sequence_header_ = -1;
    video_ring_position_ = -1;
    video_output_codec_ = 0;
  } else {
    LogError("failed to get video source");
    return false;
  }
  offsets_established_ = false;
  video_offset_ = 0;
  return true;
}

bool EncoderThread::ApplyAudioOutput() {
  {
    std::lock_guard<std::mutex> guard(audio_lock_);
    if (!audio_changed_) return true;
  }
  bool idle = false;
  while (!idle && EncodeStep(idle)) {
  }
  {
    std::lock_guard<std::mutex> guard(audio_lock_);
    audio_track_ = pending_audio_;
    audio_changed_ = false;
  }
  if (GetConfig().GetScte35ForwardingEnabled()) audio_track_.output.forward_flags |= ForwardFlags::kScte35;
  const bool present = audio_track_.present;
  if (present) sync_mode_ = static_cast<SyncStreamMode>(audio_track_.output.sync_stream);
  const int end = ApplyTransition(false, present);
  if (end == static_cast<int>(End::kFail)) return false;
  if (end == static_cast<int>(End::kDone)) return true;

  if (audio_track_.frame_buffer) {
    audio_read_position_ = 0;
    if (frame_pipe_writer_) {
      DropAudioEncoder();
      offsets_established_ = false;
      audio_offset_ = 0;
      frame_pipe_writer_->SetParameters(audio_track_.output.params);
      return true;
    }
    ScenarioParams& params = audio_track_.output.params;
    audio_out_of_process_ = false;
    auto mode = params.find(kExecutionModeKey);
    if (mode != params.end()) {
      audio_out_of_process_ = mode->second == "out-of-process";
      params.erase(mode);
    }
    icecast_metadata_source_.clear();
    auto source = params.find(kIcecastSourceKey);
    if (source != params.end()) {
      icecast_metadata_source_ = source->second;
      params.erase(source);
    }
    if (!CreateAudioEncoder()) return false;
  } else if (audio_track_.passthrough_source) {
    last_audio_sequence_header_ = -1;
    audio_ring_position_ = -1;
    audio_output_codec_ = 0;
    descriptor_version_ = 0;
  } else {
    LogError("failed to get audio source");
    return false;
  }
  offsets_established_ = false;
  audio_offset_ = 0;
  return true;
}

bool EncoderThread::CreateVideoEncoder() {
  const ScenarioOutputInfo& output = video_track_.output;
  // The old encoder goes first: a proxy's pipes are named by this thread,
  // and a predecessor still holding them would collide at the first frame.
  video_encoder_.reset();
  auto face = std::make_shared<VideoFace>(shared_from_this());
  video_encoder_ = video_out_of_process_ ? maker_->MakeVideoProxy(output.encoder, output.codec, std::move(face))
                                         : maker_->MakeVideo(output.encoder, output.codec, std::move(face), label_);
  if (!video_encoder_) {
    if (video_out_of_process_) LogError("failed to create encoder process for [%s]", label_.c_str());
    return false;
  }
  video_encoder_->SetParameters(output.params);
  if (output.forward_cea708) video_encoder_->EnableCea708();
  if ((output.forward_flags & ForwardFlags::kSeiTimecodes) != 0) video_encoder_->EnableSeiTimecodes();
  video_encoder_->SetName(label_);
  video_output_codec_ = 0;
  return true;
}

bool EncoderThread::CreateAudioEncoder() {
  const ScenarioOutputInfo& output = audio_track_.output;
  audio_encoder_.reset();
  auto face = std::make_shared<AudioFace>(shared_from_this());
  audio_encoder_ = audio_out_of_process_ ? maker_->MakeAudioProxy(output.encoder, output.codec, std::move(face))
                                         : maker_->MakeAudio(output.encoder, output.codec, std::move(face), label_);
  if (!audio_encoder_) {
    if (audio_out_of_process_) LogError("failed to create encoder process for [%s]", label_.c_str());
    return false;
  }
  audio_encoder_->SetName(label_);
  audio_encoder_->SetParameters(output.params);
  audio_output_codec_ = 0;
  return true;
}

bool EncoderThread::EncodeStep(bool& idle) {
  for (int pass = 0; pass < kStepPasses; ++pass) {
    idle = true;
    if (IsStopRequested()) return false;
    if (state_ == EncoderThreadStateVideoOnly || state_ == EncoderThreadState_AudioBehind ||
        state_ == EncoderThreadStateVideoAudio) {
      if (video_track_.frame_buffer) {
        if (!EncodeVideoStep(idle)) return false;
      } else {
        if (!video_track_.passthrough_source || !ReadPassthroughVideoConfig()) return false;
        if (video_output_codec_ == 0) return true;
        if (!ReadPassthroughVideo(idle)) return false;
      }
    }
    const EncoderThreadState state = state_;
    if (state == EncoderThreadStateAudioOnly || state == EncoderThreadState_AudioBehind ||
        state == EncoderThreadState_AudioStart || state == EncoderThreadState_AudioCatchUp) {
      if (!EncodeAudioPart(idle)) return false;
    }
    if (idle) break;
  }
  return true;
}

bool EncoderThread::EncodeAudioPart(bool& idle) {
  if (audio_track_.frame_buffer) return EncodeAudioStep(idle);
  if (!audio_track_.passthrough_source || !ReadPassthroughAudioConfig()) return false;
  if (audio_output_codec_ == 0) return true;
  return ReadPassthroughAudio(idle);
}

void EncoderThread::ReportDrops(bool video) {
  DropCounters& drops = video ? video_drops_ : audio_drops_;
  if ((drops.first_report || drops.counted >= 500) && drops.dropped > 0) {
    LogError("encoder too slow, dropped %llu/%llu %s frames for [%s/%s]",
             static_cast<unsigned long long>(drops.dropped), static_cast<unsigned long long>(drops.counted),
             video ? "video" : "audio", app_.c_str(), stream_.c_str());
    drops.first_report = false;
    drops.counted = 0;
    drops.dropped = 0;
  }
  ++drops.counted;
}

bool EncoderThread::EncodeVideoStep(bool& idle) {
  AVFrameWrapperPtr frame;
  uint64_t backlog = 0;
  uint64_t lost = 0;
  const int result = video_track_.frame_buffer->Read(video_read_position_, frame, backlog, &lost);
  if (result == kFrameNothingNew) {
    if (debug_traces_ && ++read_wait_trace_ > 1000) {
      LogError("debugReadVideoFrameWaitForNewItems for [%s/%s]", app_.c_str(), stream_.c_str());
      read_wait_trace_ = 0;
    }
    return true;
  }
  read_wait_trace_ = 0;
  if (result == kFrameReadAfterSkip) {
    video_drops_.counted += lost;
    video_drops_.dropped += lost;
    if (sync_mode_ == kSyncVideoToAudio) {
      video_drops_.counted += backlog;
      video_drops_.dropped += backlog;
      video_read_position_ = video_track_.frame_buffer->GetWriteCount();
    }
  } else if (result != kFrameRead) {
    return false;
  }
  idle = false;
  ReportDrops(true);
  if (!frame || frame->frame == nullptr) return true;

  ForwardSideItems(frame, video_track_.output.forward_flags & ~audio_track_.output.forward_flags);

  bool handled = false;
  if (!AlignKeyFrame(frame, handled)) return false;
  if (handled) return true;

  const uint64_t k = SheddingDivisor(backlog, buffer_items_, drop_limit_);
  if (k == 0) {
    ++video_drops_.dropped;
    return true;
  }
  shedding_divisor_ = k;
  ++shedding_counter_;
  if (shedding_counter_ % k != 0) {
    ++video_drops_.dropped;
    return true;
  }
  if (EncodeVideoFrame(frame)) return true;
  LogError("failed to encode video frame for [%s/%s]", app_.c_str(), stream_.c_str());
  return false;
}

bool EncoderThread::AlignKeyFrame(const AVFrameWrapperPtr& frame, bool& handled) {
  const ScenarioOutputInfo& output = video_track_.output;
  const uint32_t value = static_cast<uint32_t>(output.key_frame_alignment_value);
  bool key = false;
  switch (output.key_frame_alignment) {
    case kAlignSource:
      key = frame->frame->key_frame != 0;
      break;
    case kAlignFps: {
      if (value == 0) {
        LogError("invalid key frame boundary for frame count interval alignment [%s/%s]", app_.c_str(),
                 stream_.c_str());
        return false;
      }
      key = frame_count_counter_ % value == 0;
      ++frame_count_counter_;
      break;
    }
    case kAlignInterval: {
      const int64_t interval =
          AvUtilApi().av_rescale_q(static_cast<int64_t>(value), AVRational{1, 1000}, frame->time_base);
      if (interval <= 0) {
        LogError("invalid timebase=%d/%d, failed to encode video frame for [%s/%s]", frame->time_base.num,
                 frame->time_base.den, app_.c_str(), stream_.c_str());
        handled = true;
        return true;
      }
      const int64_t pts = frame->frame->pts;
      // A frame without a time cannot say which interval it belongs to.
      if (pts == AV_NOPTS_VALUE) return true;
      const int64_t slot = pts / interval;
      AVFrameWrapperPtr candidate;
      bool consumed = false;
      if (!held_frame_) {
        last_slot_ = slot;
        candidate = frame;
        consumed = true;
      } else if (slot != last_slot_) {
        last_slot_ = slot;
        if (pts % interval == 0) {
          candidate = frame;
          consumed = true;
        } else {
          AVFrame* clone = AvUtilApi().av_frame_clone(held_frame_->frame);
          if (clone == nullptr) {
            LogError("failed to make time aligned key frame for [%s/%s]", app_.c_str(), stream_.c_str());
            return false;
          }
          AvUtilApi().av_frame_remove_side_data(clone, AV_FRAME_DATA_A53_CC);
          candidate = std::make_shared<AVFrameWrapper>(clone, held_frame_->time_base, held_frame_->frame_duration,
                                                       nullptr);
        }
      }
      held_frame_ = frame;
      if (candidate) {
        if (!EncodeVideoKeyFrame(candidate, slot * interval)) {
          LogError("failed to encode video frame for [%s/%s]", app_.c_str(), stream_.c_str());
          return false;
        }
      }
      handled = consumed;
      return true;
    }
    default:
      return true;
  }
  if (!key) return true;
  handled = true;
  if (EncodeVideoKeyFrame(frame, AV_NOPTS_VALUE)) return true;
  LogError("failed to encode video frame for [%s/%s]", app_.c_str(), stream_.c_str());
  return false;
}

bool EncoderThread::ReplaceVideoEncoderIfNeeded(const AVFrameWrapperPtr& frame) {
  if (!change_params_on_the_fly_ || !video_encoder_ || video_encoder_->AcceptsFrame(frame)) return true;
  LogDebug("video encoder frame params changed from %dx%d/%d to %dx%d/%d for [%s/%s]", video_encoder_->GetWidth(),
           video_encoder_->GetHeight(), -1, frame->frame->width, frame->frame->height, frame->frame->format,
           app_.c_str(), stream_.c_str());
  video_encoder_->Flush();
  video_encoder_.reset();
  return CreateVideoEncoder();
}

bool EncoderThread::EncodeVideoFrame(const AVFrameWrapperPtr& frame) {
  if (debug_traces_ && ++frame_trace_ > 1500) {
    LogError("debugWriteVideoFrame for [%s/%s]", app_.c_str(), stream_.c_str());
    frame_trace_ = 0;
  }
  if (frame_pipe_writer_) return WriteVideoFrameToPipe(frame, frame->frame->pts);
  if (!ReplaceVideoEncoderIfNeeded(frame)) return false;
  if (!video_encoder_) return false;
  return video_encoder_->Write(frame);
}

bool EncoderThread::EncodeVideoKeyFrame(const AVFrameWrapperPtr& frame, int64_t time) {
  if (debug_traces_ && ++key_frame_trace_ > 25) {
    LogError("debugWriteVideoKeyFrame for [%s/%s]", app_.c_str(), stream_.c_str());
    key_frame_trace_ = 0;
  }
  if (frame_pipe_writer_) return WriteVideoFrameToPipe(frame, time);
  if (!ReplaceVideoEncoderIfNeeded(frame)) return false;
  if (!video_encoder_) return false;
  return video_encoder_->WriteKeyFrame(frame, time);
}

bool EncoderThread::EncodeAudioStep(bool& idle) {
  AVFrameWrapperPtr frame;
  uint64_t backlog = 0;
  uint64_t lost = 0;
  const int result = audio_track_.frame_buffer->Read(audio_read_position_, frame, backlog, &lost);
  if (result == kFrameNothingNew) return true;
  if (result == kFrameReadAfterSkip) {
    audio_drops_.counted += lost;
    audio_drops_.dropped += lost;
    if (sync_mode_ == kSyncAudioToVideo) {
      audio_drops_.counted += backlog;
      audio_drops_.dropped += backlog;
      audio_read_position_ = audio_track_.frame_buffer->GetWriteCount();
    }
  } else if (result != kFrameRead) {
    return false;
  }
  idle = false;
  ReportDrops(false);
  if (!frame || frame->frame == nullptr) return true;
  if (frame_pipe_writer_) return WriteAudioFrameToPipe(frame);
  ForwardSideItems(frame, audio_track_.output.forward_flags);
  if (change_params_on_the_fly_ && audio_encoder_ && !audio_encoder_->AcceptsFrame(frame)) {
    LogDebug("audio encoder frame params changed for [%s/%s]", app_.c_str(), stream_.c_str());
    audio_encoder_->Flush();
    audio_encoder_.reset();
    if (!CreateAudioEncoder()) return false;
  }
  if (audio_encoder_ && audio_encoder_->Write(frame)) return true;
  LogError("failed to encode audio frame for [%s/%s]", app_.c_str(), stream_.c_str());
  return false;
}
