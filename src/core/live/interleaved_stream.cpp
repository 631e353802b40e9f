#include "core/live/interleaved_stream.h"

#include "core/base/config.h"

namespace {

constexpr uint8_t kStreamTypeAvc = 27;
constexpr uint8_t kStreamTypeHevc = 36;
constexpr uint8_t kStreamTypeAdtsAac = 15;
constexpr uint8_t kStreamTypeMpegAudio = 4;

}  // namespace

InterleavedStream::Period::Period(IInterleavedFrameWriter* writer)
    : writer_(writer), video_queue_(this), audio_queue_(this) {}

InterleavedStream::Period::~Period() {
  video_queue_.Reset();
  audio_queue_.Reset();
}

void InterleavedStream::Period::ConfigureQueue(InterleavedMessageQueue& queue, int32_t kind) {
  const Config& config = GetConfig();
  auto positive = [](int64_t value) { return value < 0 ? uint64_t{0} : static_cast<uint64_t>(value); };
  queue.Configure(positive(config.GetFmp4HlsPullMaxQueueItems()), positive(config.GetFmp4HlsPullMinDelayMs()),
                  positive(config.GetFmp4HlsPullMaxDelayMs()), kind, 90000);
}

bool InterleavedStream::Period::PushVideoFrame(uint8_t stream_type, const uint8_t* data, uint32_t size,
                                               uint64_t presentation_time, uint64_t decode_time) {
  return PushFrame(true, stream_type, data, size, presentation_time, decode_time);
}

bool InterleavedStream::Period::PushAudioFrame(uint8_t stream_type, const uint8_t* data, uint32_t size,
                                               uint64_t presentation_time) {
  return PushFrame(false, stream_type, data, size, presentation_time, presentation_time);
}

bool InterleavedStream::Period::PushFrame(bool video, uint8_t stream_type, const uint8_t* data, uint32_t size,
                                          uint64_t presentation_time, uint64_t decode_time) {
  InterleavedMessageQueue& queue = video ? video_queue_ : audio_queue_;
  InterleavedMessageQueue& other = video ? audio_queue_ : video_queue_;
  bool& configured = video ? video_configured_ : audio_configured_;
  if (!configured) {
    // The first frame of the track in this period fixes its codec; a type
    // the packager cannot take leaves the queue to a later frame.
    int32_t kind = kInterleavedNone;
    if (video) {
      kind = stream_type == kStreamTypeAvc ? kInterleavedAvc : stream_type == kStreamTypeHevc ? kInterleavedHevc : kind;
    } else {
      kind = stream_type == kStreamTypeAdtsAac ? kInterleavedAac
             : stream_type == kStreamTypeMpegAudio ? kInterleavedMp3
                                                   : kind;
    }
    if (kind == kInterleavedNone) return false;
    ConfigureQueue(queue, kind);
    configured = true;
  }
  auto message = std::make_shared<InterleavedMessage>();
  message->SetData(data, size);
  message->track = video ? kInterleavedTrackVideo : kInterleavedTrackAudio;
  message->timestamp = decode_time;
  message->decode_time = decode_time;
  message->presentation_time = presentation_time;
  if (!queue.Push(message, other)) return false;
  (video ? last_video_time_ : last_audio_time_) = static_cast<int64_t>(decode_time);
  return true;
}

bool InterleavedStream::Period::IsDiscontinuity(int64_t t, bool video) const {
  const int64_t last = video ? last_video_time_ : last_audio_time_;
  const int64_t other = video ? last_audio_time_ : last_video_time_;
  // Going back at all on its own track is a jump.
  const bool own_ok = last == -1 || (t >= last && t - last <= kInterleavedPeriodMaxGap);
  const bool other_ok = other == -1 || (t >= other ? t - other : other - t) <= kInterleavedPeriodMaxGap;
  return !(own_ok && other_ok);
}

bool InterleavedStream::Period::OnInterleavedMessage(int32_t, const InterleavedMessagePtr& message) {
  if (message->track == kInterleavedTrackVideo) {
    return writer_->WriteVideoFrame(message->GetData(), message->GetSize(), message->presentation_time,
                                    message->decode_time);
  }
  if (message->track == kInterleavedTrackAudio) {
    return writer_->WriteAudioFrame(message->GetData(), message->GetSize(), message->presentation_time);
  }
  return false;
}

InterleavedStream::InterleavedStream(IInterleavedFrameWriter* writer) : writer_(writer) {}

InterleavedStream::~InterleavedStream() {
  video_period_.reset();
  audio_period_.reset();
  next_period_.reset();
}

void InterleavedStream::SelectPeriod(int64_t t, bool video) {
  std::shared_ptr<Period>& own = video ? video_period_ : audio_period_;
  std::shared_ptr<Period>& other = video ? audio_period_ : video_period_;
  if (own && !own->IsDiscontinuity(t, video)) return;
  if (next_period_ && next_period_ != own && !next_period_->IsDiscontinuity(t, video)) {
    own = next_period_;
    return;
  }
  next_period_ = std::make_shared<Period>(writer_);
  own = next_period_;
  if (!other) other = own;
}

bool InterleavedStream::PushVideoFrame(uint8_t stream_type, const uint8_t* data, uint32_t size,
                                       uint64_t presentation_time, uint64_t decode_time) {
  SelectPeriod(static_cast<int64_t>(decode_time), true);
  if (!video_period_) return false;
  return video_period_->PushVideoFrame(stream_type, data, size, presentation_time, decode_time);
}

bool InterleavedStream::PushAudioFrame(uint8_t stream_type, const uint8_t* data, uint32_t size,
                                       uint64_t presentation_time) {
  SelectPeriod(static_cast<int64_t>(presentation_time), false);
  if (!audio_period_) return false;
  return audio_period_->PushAudioFrame(stream_type, data, size, presentation_time);
}
