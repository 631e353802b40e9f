#include "core/live/rtmp_stream_buffer.h"

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "core/base/wake_list.h"
#include "core/live/monotonic_clock.h"
#include "core/base/socket_buffer.h"
#include "core/live/frame_builder.h"
#include "formats/ac3_channels.h"
#include "formats/mpeg2ts_descriptor.h"

namespace {

constexpr int64_t kSteadyAnchorUnset = std::numeric_limits<int64_t>::min();
constexpr uint8_t kHvc1[4] = {'h', 'v', 'c', '1'};
constexpr uint8_t kAv01[4] = {'a', 'v', '0', '1'};

void PutCt24(uint8_t* out, uint64_t ms) {
  out[0] = static_cast<uint8_t>(ms >> 16);
  out[1] = static_cast<uint8_t>(ms >> 8);
  out[2] = static_cast<uint8_t>(ms);
}

bool SameBytes(const uint8_t* a, uint32_t a_size, const uint8_t* b, uint32_t b_size) {
  if (a_size != b_size) return false;
  return a_size == 0 || std::memcmp(a, b, a_size) == 0;
}

}  // namespace

RtmpStreamBuffer::RtmpStreamBuffer(std::string app, std::string stream, std::string source,
                                   bool transcoder_output, uint64_t id, const LiveRingSettings& settings)
    : app_(std::move(app)),
      stream_(std::move(stream)),
      source_(std::move(source)),
      key_(std::to_string(id) + "/" + app_ + "/" + stream_),
      transcoder_output_(transcoder_output),
      settings_(settings),
      // Rings made directly (tests) may ask for any capacity; keep one slot.
      capacity_(settings.capacity == 0 ? 1 : settings.capacity),
      clock_(&SystemMonotonicClock()),
      ring_(new RtmpBufferItemPtr[capacity_]),
      steady_anchor_time_(kSteadyAnchorUnset) {}

RtmpStreamBuffer::~RtmpStreamBuffer() = default;

void RtmpStreamBuffer::SetMonotonicClock(const MonotonicClock* clock) {
  clock_ = clock != nullptr ? clock : &SystemMonotonicClock();
}

// ---- Storing ----

void RtmpStreamBuffer::StoreLocked(RtmpBufferItemPtr& item) {
  const RtmpBufferItemType type = item->GetType();
  const bool audio = IsAudioItemType(type);
  const bool video = IsVideoItemType(type);
  uint64_t counter = write_counter_.load(std::memory_order_relaxed);
  item->SetSequence(counter);
  // The slot of counter, kept beside it: two divisions a store were worth
  // saving at a few hundred items a second per stream.
  const uint32_t slot = write_slot_;
  const uint32_t next_slot = slot + 1 == capacity_ ? 0 : slot + 1;
  write_slot_ = next_slot;
  ring_[slot].swap(item);
  write_counter_.store(counter + 1, std::memory_order_release);
  // The next store releases the item a whole ring ago, long out of cache:
  // fetching its reference count and block header now hides that miss
  // behind the frame that comes in between.
  if (const RtmpBufferItem* next = ring_[next_slot].get()) {
    const char* at = reinterpret_cast<const char*>(next);
    __builtin_prefetch(at - 64, 1);
    __builtin_prefetch(at, 1);
  }
  // Players wait in their sender threads for this item. Under the lock, so
  // every store path wakes them; a write happens only for a thread that
  // took its last wake, at most once per send pass. One wake per video
  // frame, which is what a player's writes cost, not one per item: a video
  // frame of a stream with audio wakes them with the audio frame stored
  // after it, since a player that interleaves by decode time shows the
  // frame only once that audio has come; the audio between the two rides
  // along. A stream without video, or with video too sparse to carry its
  // audio, wakes them every few audio frames; a video frame still waiting
  // when the next one comes (the audio stopped) wakes them then.
  bool wake = true;
  if (audio) {
    wake = !HasVideo() || video_waiting_ || ++audio_since_wake_ >= kAudioFramesPerWake;
  } else if (video && HasAudio()) {
    wake = video_waiting_;
  }
  if (wake) {
    audio_since_wake_ = 0;
    LiveItemWakers().WakeAll();
  }
  // This frame waits for its audio in any case; a wake for anything else
  // has carried the frame that waited.
  if (video && HasAudio()) {
    video_waiting_ = true;
  } else if (wake) {
    video_waiting_ = false;
  }
}

void RtmpStreamBuffer::MarkRemoved() {
  removed_.store(true, std::memory_order_release);
  // The last video frame may be waiting for audio that will not come.
  LiveItemWakers().WakeAll();
}

void RtmpStreamBuffer::StoreSwapping(RtmpBufferItemPtr& item) {
  std::lock_guard<std::mutex> guard(lock_);
  StoreLocked(item);
}

void RtmpStreamBuffer::Store(RtmpBufferItemPtr item) {
  if (!item) return;
  StoreSwapping(item);
  // item now holds the overwritten item, released here outside the lock.
}

uint64_t RtmpStreamBuffer::ToMs(uint64_t time, bool video) const {
  uint32_t timescale = video ? GetVideoTimescale() : GetAudioTimescale();
  if (timescale == 0) return time;
  return Utils::TimescaleToMs(time, timescale);
}

void RtmpStreamBuffer::AddFrame(RtmpBufferItemType type, const uint8_t* header, uint32_t header_size,
                                const uint8_t* data, uint32_t length, uint64_t decode_time,
                                uint32_t composition_offset, bool video, bool ms_fields) {
  uint64_t ms = ms_fields ? ToMs(decode_time, video) : 0;
  RtmpBufferItemPtr item = RtmpBufferItem::Make(header, header_size, data, length, decode_time, ms,
                                                composition_offset, type, 0, RtmpBufferItem::kFrameTail);
  if (!item) return;
  item->SetSteadyTime(ComputeSteadyTime(decode_time + composition_offset, video));
  StoreSwapping(item);
  // The overwritten item goes here, outside the lock.
}

RtmpBufferItemPtr RtmpStreamBuffer::AddFrame(RtmpBufferItemType type, const uint8_t* header, uint32_t header_size,
                                             FrameBuilder& frame, uint64_t decode_time,
                                             uint32_t composition_offset) {
  RtmpBufferItemPtr item = RtmpBufferItem::MakeFromBuilder(frame, header, header_size, decode_time,
                                                           ToMs(decode_time, true), composition_offset, type, 0);
  if (!item) return nullptr;
  item->SetSteadyTime(ComputeSteadyTime(decode_time + composition_offset, true));
  RtmpBufferItemPtr stored = item;
  StoreSwapping(item);
  return stored;
}

// ---- Configuration items ----

void RtmpStreamBuffer::setMetadata(const uint8_t* bytes, uint32_t length, bool only_if_changed) {
  if (GetLogLevel() >= kLogDebug) {
    LogDebug("RtmpStreamBuffer::setMetadata for %s/%s", app_.c_str(), stream_.c_str());
  }
  RtmpBufferItemPtr item = RtmpBufferItem::MakeData(bytes, length, RtmpBufferItemType::Metadata, 0);
  if (!item) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (only_if_changed && current_metadata_ &&
        SameBytes(current_metadata_->GetData(), current_metadata_->GetSize(), item->GetData(),
                  item->GetSize())) {
      return;
    }
    current_metadata_ = item;
    StoreLocked(item);
  }
}

void RtmpStreamBuffer::AddIcyMetadata(const uint8_t* bytes, uint32_t length) {
  Store(RtmpBufferItem::MakeData(bytes, length, RtmpBufferItemType::IcyMetadata, 0));
}

void RtmpStreamBuffer::SetAvcSequenceHeader(const uint8_t* record, uint32_t length, const uint8_t* raw_config,
                                            uint32_t raw_length) {
  static constexpr uint8_t kHeader[5] = {0x17, 0x00, 0x00, 0x00, 0x00};
  if (raw_config == nullptr) raw_length = 0;
  RtmpBufferItemPtr item = RtmpBufferItem::Make(kHeader, sizeof(kHeader), record, length, 0, 0, 0,
                                                RtmpBufferItemType::AvcSequenceHeader, 0, 0, raw_config,
                                                raw_length);
  if (!item) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Encoders repeat the AVC configuration; only a change is news. Only an
    // AVC header counts, so a switch from another codec is never dropped.
    if (current_video_header_ && current_video_header_->GetType() == RtmpBufferItemType::AvcSequenceHeader &&
        SameBytes(current_video_header_->GetExtraData(), current_video_header_->GetExtraDataSize(), raw_config,
                  raw_length)) {
      return;
    }
    current_video_header_ = item;
    video_stream_type_.store(kVideoAvc, std::memory_order_relaxed);
    StoreLocked(item);
  }
}

void RtmpStreamBuffer::SetHevcSequenceHeader(std::unique_ptr<HevcParameterSets> parameter_sets,
                                             const uint8_t* record, uint32_t length, const uint8_t* extra,
                                             uint32_t extra_length) {
  static constexpr uint8_t kEnhanced[5] = {0x90, kHvc1[0], kHvc1[1], kHvc1[2], kHvc1[3]};
  static constexpr uint8_t kLegacy[5] = {0x1C, 0x00, 0x00, 0x00, 0x00};
  RtmpBufferItemPtr item =
      RtmpBufferItem::Make(settings_.enhanced_rtmp ? kEnhanced : kLegacy, 5, record, length, 0, 0, 0,
                           RtmpBufferItemType::HevcSequenceHeader, 0, 0, extra, extra_length);
  if (!item) return;
  item->SetCodecParameters(std::move(parameter_sets));
  std::lock_guard<std::mutex> guard(lock_);
  current_video_header_ = item;
  video_stream_type_.store(kVideoHevc, std::memory_order_relaxed);
  StoreLocked(item);
}

void RtmpStreamBuffer::SetAv1SequenceHeader(const uint8_t* record, uint32_t length) {
  static constexpr uint8_t kHeader[5] = {0x90, kAv01[0], kAv01[1], kAv01[2], kAv01[3]};
  RtmpBufferItemPtr item = RtmpBufferItem::Make(kHeader, sizeof(kHeader), record, length, 0, 0, 0,
                                                RtmpBufferItemType::Av1SequenceHeader, 0, 0);
  if (!item) return;
  std::lock_guard<std::mutex> guard(lock_);
  current_video_header_ = item;
  video_stream_type_.store(kVideoAv1, std::memory_order_relaxed);
  StoreLocked(item);
}

void RtmpStreamBuffer::SetAacSequenceHeader(const uint8_t* tag_header, const uint8_t* config, uint32_t length,
                                            uint8_t object_type, uint8_t sampling_index,
                                            uint8_t channel_config) {
  static constexpr uint8_t kAacHeader[2] = {0xAF, 0x00};
  if (tag_header == nullptr) tag_header = kAacHeader;
  if (config == nullptr) length = 0;
  RtmpBufferItemPtr item = RtmpBufferItem::Make(tag_header, 2, config, length, 0, 0, 0,
                                                RtmpBufferItemType::AacSequenceHeader, 0, 0);
  if (!item) return;
  item->SetAudioConfig(object_type, sampling_index, channel_config);
  std::lock_guard<std::mutex> guard(lock_);
  audio_codec_.store(kAudioAac, std::memory_order_relaxed);
  if (current_audio_header_ && current_audio_header_->GetSize() > 2 &&
      SameBytes(current_audio_header_->GetData() + 2, current_audio_header_->GetSize() - 2, config, length)) {
    return;
  }
  current_audio_header_ = item;
  StoreLocked(item);
}

void RtmpStreamBuffer::SetOpusHeader(const uint8_t* bytes, uint32_t length) {
  RtmpBufferItemPtr item = RtmpBufferItem::MakeData(bytes, length, RtmpBufferItemType::OpusHeader, 0);
  if (!item) return;
  RtmpBufferItemPtr dropped;
  std::lock_guard<std::mutex> guard(lock_);
  audio_codec_.store(kAudioOpus, std::memory_order_relaxed);
  dropped = std::move(current_audio_header_);
  current_opus_header_ = item;
  StoreLocked(item);
}

void RtmpStreamBuffer::SwitchAudioCodec(AudioCodec codec, std::optional<uint32_t> sample_rate,
                                        std::optional<uint32_t> channel_count,
                                        std::optional<uint8_t> channel_code) {
  RtmpBufferItemPtr audio_header, opus_header;  // released after the lock
  std::lock_guard<std::mutex> guard(lock_);
  audio_codec_.store(codec, std::memory_order_relaxed);
  // A later header of the old codec must be stored again.
  audio_header = std::move(current_audio_header_);
  opus_header = std::move(current_opus_header_);
  if (sample_rate) audio_sample_rate_ = *sample_rate;
  if (channel_count) audio_channel_count_ = *channel_count;
  if (channel_code) channel_code_ = *channel_code;
}

void RtmpStreamBuffer::SetAudioMp3(uint32_t sample_rate) { SwitchAudioCodec(kAudioMp3, sample_rate, {}, {}); }

void RtmpStreamBuffer::SetAudioSpeex() { SwitchAudioCodec(kAudioSpeex, {}, {}, {}); }

void RtmpStreamBuffer::SetAudioAc3(uint32_t sample_rate, uint8_t channel_code) {
  SwitchAudioCodec(kAudioAc3, sample_rate, Ac3ChannelCount(channel_code), channel_code);
}

void RtmpStreamBuffer::SetAudioEac3(uint32_t sample_rate, uint8_t channel_code) {
  SwitchAudioCodec(kAudioEac3, sample_rate, Ac3ChannelCount(channel_code), channel_code);
}

void RtmpStreamBuffer::SetAudioMulaw(uint32_t sample_rate, uint32_t channel_count) {
  SwitchAudioCodec(kAudioMulaw, sample_rate, channel_count, {});
}

void RtmpStreamBuffer::SetAudioAlaw(uint32_t sample_rate, uint32_t channel_count) {
  SwitchAudioCodec(kAudioAlaw, sample_rate, channel_count, {});
}

void RtmpStreamBuffer::SetVideoMpeg2() { video_stream_type_.store(kVideoMpeg2, std::memory_order_relaxed); }
void RtmpStreamBuffer::SetVideoVp6() { video_stream_type_.store(kVideoVp6, std::memory_order_relaxed); }
void RtmpStreamBuffer::SetVideoVp8() { video_stream_type_.store(kVideoVp8, std::memory_order_relaxed); }
void RtmpStreamBuffer::SetVideoVp9() { video_stream_type_.store(kVideoVp9, std::memory_order_relaxed); }

// ---- Frames ----

uint32_t RtmpStreamBuffer::AvcFrameHeader(uint8_t* header, uint32_t composition_offset, bool key) const {
  header[0] = key ? 0x17 : 0x27;
  header[1] = 0x01;
  PutCt24(header + 2, ToMs(composition_offset, true));
  return 5;
}

uint32_t RtmpStreamBuffer::HevcFrameHeader(uint8_t* header, uint32_t composition_offset, bool key) const {
  const uint64_t ct_ms = ToMs(composition_offset, true);
  if (settings_.enhanced_rtmp) {
    // Coded frames with a composition time (packet type 1), or without one
    // (packet type 3) when it is 0 ms.
    const uint8_t packet_type = (ct_ms & 0xFFFFFF) != 0 ? 1 : 3;
    header[0] = static_cast<uint8_t>(0x80 | (key ? 0x10 : 0x20) | packet_type);
    std::memcpy(header + 1, kHvc1, 4);
    if (packet_type != 1) return 5;
    PutCt24(header + 5, ct_ms);
    return 8;
  }
  header[0] = key ? 0x1C : 0x2C;
  header[1] = 0x01;
  PutCt24(header + 2, ct_ms);
  return 5;
}

void RtmpStreamBuffer::AddAvcFrame(const uint8_t* data, uint32_t length, uint64_t decode_time,
                                   uint32_t composition_offset, int frame_type) {
  uint8_t header[8];
  const uint32_t header_size = AvcFrameHeader(header, composition_offset, frame_type == 1);
  AddFrame(frame_type == 1 ? RtmpBufferItemType::AvcKeyFrame : RtmpBufferItemType::AvcInterFrame, header,
           header_size, data, length, decode_time, composition_offset, true, true);
}

void RtmpStreamBuffer::AddHevcFrame(const uint8_t* data, uint32_t length, uint64_t decode_time,
                                    uint32_t composition_offset, int frame_type) {
  const bool key = frame_type == 1;
  uint8_t header[8];
  const uint32_t header_size = HevcFrameHeader(header, composition_offset, key);
  AddFrame(key ? RtmpBufferItemType::HevcKeyFrame : RtmpBufferItemType::HevcInterFrame, header, header_size,
           data, length, decode_time, composition_offset, true, true);
}

RtmpBufferItemPtr RtmpStreamBuffer::AddAvcFrame(FrameBuilder& frame, uint64_t decode_time,
                                                uint32_t composition_offset, int frame_type) {
  uint8_t header[8];
  const uint32_t header_size = AvcFrameHeader(header, composition_offset, frame_type == 1);
  return AddFrame(frame_type == 1 ? RtmpBufferItemType::AvcKeyFrame : RtmpBufferItemType::AvcInterFrame, header,
                  header_size, frame, decode_time, composition_offset);
}

RtmpBufferItemPtr RtmpStreamBuffer::AddHevcFrame(FrameBuilder& frame, uint64_t decode_time,
                                                 uint32_t composition_offset, int frame_type) {
  const bool key = frame_type == 1;
  uint8_t header[8];
  const uint32_t header_size = HevcFrameHeader(header, composition_offset, key);
  return AddFrame(key ? RtmpBufferItemType::HevcKeyFrame : RtmpBufferItemType::HevcInterFrame, header, header_size,
                  frame, decode_time, composition_offset);
}

void RtmpStreamBuffer::AddMpeg2VideoFrame(const uint8_t* data, uint32_t length, uint64_t decode_time,
                                          uint32_t composition_offset, int key_flag) {
  video_stream_type_.store(kVideoMpeg2, std::memory_order_relaxed);
  AddFrame(key_flag == 1 ? RtmpBufferItemType::Mpeg2VideoKeyFrame : RtmpBufferItemType::Mpeg2VideoFrame,
           nullptr, 0, data, length, decode_time, composition_offset, true, false);
}

void RtmpStreamBuffer::AddVp6Frame(const uint8_t* data, uint32_t length, uint64_t time, int frame_type) {
  uint8_t header = frame_type == 1 ? 0x14 : 0x24;
  AddFrame(frame_type == 1 ? RtmpBufferItemType::Vp6KeyFrame : RtmpBufferItemType::Vp6InterFrame, &header, 1,
           data, length, time, 0, true, true);
}

void RtmpStreamBuffer::AddVp8Frame(const uint8_t* data, uint32_t length, uint64_t time, bool key) {
  AddFrame(key ? RtmpBufferItemType::Vp8KeyFrame : RtmpBufferItemType::Vp8InterFrame, nullptr, 0, data, length,
           time, 0, true, true);
}

void RtmpStreamBuffer::AddVp9Frame(const uint8_t* data, uint32_t length, uint64_t time, bool key) {
  AddFrame(key ? RtmpBufferItemType::Vp9KeyFrame : RtmpBufferItemType::Vp9InterFrame, nullptr, 0, data, length,
           time, 0, true, true);
}

void RtmpStreamBuffer::AddAv1Frame(const uint8_t* data, uint32_t length, uint64_t time, int frame_type) {
  // Coded frames (packet type 1); AV1 carries no composition time.
  uint8_t header[5] = {static_cast<uint8_t>(0x80 | ((frame_type & 0x07) << 4) | 0x01), kAv01[0], kAv01[1],
                       kAv01[2], kAv01[3]};
  AddFrame(frame_type == 1 ? RtmpBufferItemType::Av1KeyFrame : RtmpBufferItemType::Av1InterFrame, header,
           sizeof(header), data, length, time, 0, true, true);
}

void RtmpStreamBuffer::AddAudioFrame(const uint8_t* tag_header, uint32_t header_length, const uint8_t* data,
                                     uint32_t length, uint64_t time) {
  AddFrame(RtmpBufferItemType::AudioFrame, tag_header, header_length, data, length, time, 0, false, true);
}

void RtmpStreamBuffer::AddAc3Frame(const uint8_t* data, uint32_t length, uint64_t time, uint8_t header_byte) {
  AddFrame(RtmpBufferItemType::Ac3Frame, &header_byte, 1, data, length, time, 0, false, true);
}

void RtmpStreamBuffer::AddEac3Frame(const uint8_t* data, uint32_t length, uint64_t time, uint8_t header_byte) {
  AddFrame(RtmpBufferItemType::Eac3Frame, &header_byte, 1, data, length, time, 0, false, true);
}

void RtmpStreamBuffer::AddG711Frame(const uint8_t* data, uint32_t length, uint64_t time) {
  AddFrame(RtmpBufferItemType::G711Frame, nullptr, 0, data, length, time, 0, false, true);
}

void RtmpStreamBuffer::AddOpusFrame(const uint8_t* data, uint32_t length, uint64_t time) {
  AddFrame(RtmpBufferItemType::OpusFrame, nullptr, 0, data, length, time, 0, false, true);
}

void RtmpStreamBuffer::AddSpliceInfo(const uint8_t* section, uint32_t length) {
  RtmpBufferItemPtr item = RtmpBufferItem::MakeData(section, length, RtmpBufferItemType::SpliceInfo, 0);
  if (!item) return;
  Store(std::move(item));
  scte35_seen_.store(true, std::memory_order_relaxed);
}

void RtmpStreamBuffer::AddSubtitle(std::shared_ptr<Mpeg2tsDescriptor> descriptor, const uint8_t* data,
                                   uint32_t length, uint64_t decode_time, uint32_t composition_offset) {
  const uint8_t* header = descriptor ? descriptor->Data() : nullptr;
  uint32_t header_size = descriptor ? descriptor->Size() : 0;
  RtmpBufferItemPtr item = RtmpBufferItem::Make(header, header_size, data, length, decode_time, 0,
                                                composition_offset, RtmpBufferItemType::Subtitle, 0, 0);
  if (!item) return;
  std::shared_ptr<Mpeg2tsDescriptor> previous;
  std::lock_guard<std::mutex> guard(lock_);
  StoreLocked(item);
  previous = std::exchange(subtitle_descriptor_, std::move(descriptor));
}

void RtmpStreamBuffer::AddKlv(int stream_number, const uint8_t* data, uint32_t length, uint64_t decode_time,
                              uint32_t composition_offset) {
  uint8_t header = static_cast<uint8_t>(stream_number);
  RtmpBufferItemPtr item = RtmpBufferItem::Make(&header, 1, data, length, decode_time, 0, composition_offset,
                                                RtmpBufferItemType::Klv, 0, 0);
  if (!item) return;
  std::lock_guard<std::mutex> guard(lock_);
  StoreLocked(item);
  if (klv_streams_.insert(stream_number).second) {
    klv_stream_count_.store(klv_streams_.size(), std::memory_order_relaxed);
  }
}

// ---- Steady times ----

uint64_t RtmpStreamBuffer::ComputeSteadyTime(uint64_t time, bool video) {
  if (!settings_.steady_timestamps) return 0;
  const int64_t now = clock_->NowMicros();
  uint32_t timescale = video ? GetVideoTimescale() : GetAudioTimescale();
  // A timescale of 0 means milliseconds, as for the ms fields.
  uint64_t media = Utils::TimescaleTo90kHz(time, timescale == 0 ? 1000 : timescale);

  auto reanchor = [&]() {
    steady_anchor_time_ = now;
    steady_anchor_media_time_ = media;
    return static_cast<uint64_t>(now);
  };
  if (steady_anchor_time_ == kSteadyAnchorUnset) return reanchor();

  // 90 kHz ticks to microseconds: x 100 / 9. A distance too large to map
  // (a broken timestamp) cannot be within a second of now: re-anchor.
  constexpr uint64_t kMaxTicks = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 100;
  int64_t candidate;
  if (media < steady_anchor_media_time_) {
    uint64_t ticks = steady_anchor_media_time_ - media;
    if (ticks > kMaxTicks) return reanchor();
    int64_t back = static_cast<int64_t>(ticks * 100 / 9);
    if (steady_anchor_time_ < back) return reanchor();
    candidate = steady_anchor_time_ - back;
  } else {
    uint64_t ticks = media - steady_anchor_media_time_;
    if (ticks > kMaxTicks) return reanchor();
    int64_t forward = static_cast<int64_t>(ticks * 100 / 9);
    if (steady_anchor_time_ > std::numeric_limits<int64_t>::max() - forward) return reanchor();
    candidate = steady_anchor_time_ + forward;
  }
  // Within one whole second of the clock: keep the anchor.
  if ((candidate - now) / 1000000 == 0) return static_cast<uint64_t>(candidate);
  return reanchor();
}

// ---- State ----

void RtmpStreamBuffer::GetSequenceHeaders(RtmpBufferItemPtr& metadata, RtmpBufferItemPtr& audio_header,
                                          RtmpBufferItemPtr& video_header) const {
  std::lock_guard<std::mutex> guard(lock_);
  metadata = current_metadata_;
  audio_header = current_audio_header_;
  video_header = current_video_header_;
}

RtmpBufferItemPtr RtmpStreamBuffer::GetMetadata() const {
  std::lock_guard<std::mutex> guard(lock_);
  return current_metadata_;
}

RtmpBufferItemPtr RtmpStreamBuffer::GetAudioSequenceHeader() const {
  std::lock_guard<std::mutex> guard(lock_);
  return current_audio_header_;
}

RtmpBufferItemPtr RtmpStreamBuffer::GetVideoSequenceHeader() const {
  std::lock_guard<std::mutex> guard(lock_);
  return current_video_header_;
}

RtmpBufferItemPtr RtmpStreamBuffer::GetOpusHeader() const {
  std::lock_guard<std::mutex> guard(lock_);
  return current_opus_header_;
}

std::shared_ptr<Mpeg2tsDescriptor> RtmpStreamBuffer::GetSubtitleDescriptor() const {
  std::lock_guard<std::mutex> guard(lock_);
  return subtitle_descriptor_;
}

std::set<int> RtmpStreamBuffer::GetKlvStreams() const {
  std::lock_guard<std::mutex> guard(lock_);
  return klv_streams_;
}

void RtmpStreamBuffer::GetAudioFormat(uint32_t& sample_rate, uint32_t& channel_count) const {
  std::lock_guard<std::mutex> guard(lock_);
  sample_rate = audio_sample_rate_;
  channel_count = audio_channel_count_;
}

void RtmpStreamBuffer::GetAudioFormatWithChannelCode(uint32_t& sample_rate, uint8_t& channel_code) const {
  std::lock_guard<std::mutex> guard(lock_);
  sample_rate = audio_sample_rate_;
  channel_code = channel_code_;
}

// ---- Side channels ----

void RtmpStreamBuffer::SetResolution(uint64_t width, uint64_t height) {
  std::set<StreamResolutionObserver*> video, audio;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (width == width_ && height == height_) return;
    width_ = width;
    height_ = height;
    video = video_observers_;
    audio = audio_observers_;
  }
  for (StreamResolutionObserver* observer : audio) {
    if (video.erase(observer) != 0) {
      observer->OnResolutionChanged(StreamResolutionObserver::kBothGroups);
    } else {
      observer->OnResolutionChanged(StreamResolutionObserver::kAudioGroup);
    }
  }
  for (StreamResolutionObserver* observer : video) {
    observer->OnResolutionChanged(StreamResolutionObserver::kVideoGroup);
  }
}

void RtmpStreamBuffer::GetResolution(uint64_t& width, uint64_t& height) const {
  std::lock_guard<std::mutex> guard(lock_);
  width = width_;
  height = height_;
}

void RtmpStreamBuffer::AddResolutionObserver(StreamResolutionObserver* observer, bool video) {
  std::lock_guard<std::mutex> guard(lock_);
  (video ? video_observers_ : audio_observers_).insert(observer);
}

void RtmpStreamBuffer::RemoveResolutionObserver(StreamResolutionObserver* observer, bool video) {
  std::lock_guard<std::mutex> guard(lock_);
  (video ? video_observers_ : audio_observers_).erase(observer);
}

void RtmpStreamBuffer::SetMpeg2tsDescriptor(std::shared_ptr<Mpeg2tsDescriptor> descriptor) {
  std::lock_guard<std::mutex> guard(descriptor_lock_);
  mpeg2ts_descriptor_.swap(descriptor);
  descriptor_version_.fetch_add(1, std::memory_order_release);
}

bool RtmpStreamBuffer::GetMpeg2tsDescriptorIfChanged(std::shared_ptr<Mpeg2tsDescriptor>& descriptor,
                                                     uint64_t& version) const {
  if (!HasMpeg2tsDescriptorChanged(version)) return false;
  std::lock_guard<std::mutex> guard(descriptor_lock_);
  descriptor = mpeg2ts_descriptor_;
  version = descriptor_version_.load(std::memory_order_relaxed);
  return true;
}

void RtmpStreamBuffer::SetId3Data(const SocketBuffer& data) {
  const uint32_t size = data.Size();
  std::shared_ptr<const SocketBuffer> previous;
  {
    std::lock_guard<std::mutex> guard(id3_lock_);
    if (id3_data_ && SameBytes(id3_data_->Data(), id3_data_->Size(), data.Data(), size)) return;
  }
  // Only the writer sets it, so the comparison above still holds here.
  auto copy = std::make_shared<SocketBuffer>(size, size);
  if (size != 0 && !copy->Append(data.Data(), size)) return;
  std::lock_guard<std::mutex> guard(id3_lock_);
  previous = std::exchange(id3_data_, std::move(copy));
  id3_version_.fetch_add(1, std::memory_order_release);
}

bool RtmpStreamBuffer::GetId3DataIfChanged(std::shared_ptr<const SocketBuffer>& data, uint64_t& version) const {
  if (!HasId3DataChanged(version)) return false;
  std::lock_guard<std::mutex> guard(id3_lock_);
  data = id3_data_;
  version = id3_version_.load(std::memory_order_relaxed);
  return true;
}
