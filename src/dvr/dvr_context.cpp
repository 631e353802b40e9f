#include "dvr/dvr_context.h"

#include <chrono>
#include <new>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "core/server/server.h"
#include "formats/ac3_channels.h"
#include "formats/avc_config.h"
#include "formats/hevc_config.h"
#include "formats/isobmff_box.h"
#include "formats/mpeg2ts_descriptor.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/video_headers.h"
#include "live/fmp4_init_segments.h"
#include "dvr/dvr_segment_db.h"
#include "dvr/dvr_writer_thread.h"

namespace {

using ull = unsigned long long;

constexpr uint32_t kAacInitCapacity = 1026;
constexpr uint32_t kAc3InitCapacity = 1024;
constexpr uint32_t kAvcInitMargin = 1024;

// The MPEG-4 audio sampling frequencies; 13 and 14 are reserved and read as
// 48000.
uint32_t AacSampleRate(uint32_t index) {
  static constexpr uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
  return index < 13 ? kRates[index] : 48000;
}

const SpliceCommandList* MarkersOrNull(const SpliceCommandList& markers) {
  return markers.empty() ? nullptr : &markers;
}

}  // namespace

DvrContext::DvrContext(RtmpStreamBufferPtr stream_buffer, const DvrStreamSettings& settings,
                       std::shared_ptr<DvrArchive> archive, Clock clock, uint32_t subtitle_limit)
    : archive_(std::move(archive)),
      stream_buffer_(std::move(stream_buffer)),
      settings_(settings),
      priority_(settings.priority),
      clock_(std::move(clock)),
      thumbnail_results_(std::make_shared<ThumbnailResultsQueue>(kThumbnailResultsCapacity)),
      subtitle_blob_(kSubtitleBlobStep,
                     subtitle_limit != 0 ? subtitle_limit
                                         : static_cast<uint32_t>(GetConfig().GetLiveTransmuxingBuffer())),
      subtitle_table_(kSubtitleTableStep,
                      subtitle_limit != 0 ? subtitle_limit
                                          : static_cast<uint32_t>(GetConfig().GetLiveTransmuxingBuffer())) {
  Reset(0, true, nullptr);
  name_ = stream_buffer_->GetApp() + "/" + stream_buffer_->GetStream();
  LogDebug("creating dvr context for stream='%s' path='%s' video_timescale=%u audio_timescale=%u", name_.c_str(),
           archive_->GetPath().c_str(), stream_buffer_->GetVideoTimescale(), stream_buffer_->GetAudioTimescale());
  video_fragmenter_.SetPartner(&audio_fragmenter_);
  audio_fragmenter_.SetPartner(&video_fragmenter_);
  video_fragmenter_.SetLogName(name_, Fmp4TrackFragmenter::kLogDvr);
  audio_fragmenter_.SetLogName(name_, Fmp4TrackFragmenter::kLogDvr);
  stream_buffer_->EnableMpeg2VideoItems();
}

DvrContext::~DvrContext() {
  LogDebug("deleting dvr context for stream='%s' path='%s'", name_.c_str(), archive_->GetPath().c_str());
  if (Process() == 2) return;
  static const SpliceCommandList kNoMarkers;
  if (video_slot_ != kNone) {
    video_segment_time_ = CaptureDate(video_start_ms_, video_last_date_);
    StoreVideoSegment(last_video_ts_, last_video_cts_, video_segment_time_, video_proto_start_, video_cc_at_start_,
                      markers_ride_with_audio_ ? kNoMarkers : segment_markers_);
  }
  if (audio_slot_ != kNone) {
    audio_segment_time_ = CaptureDate(audio_start_ms_, audio_last_date_);
    StoreAudioSegment(last_audio_ts_, audio_segment_time_, audio_proto_start_, audio_cc_at_start_,
                      markers_ride_with_audio_ ? segment_markers_ : kNoMarkers);
  }
}

// ---------------------------------------------------------------------------
// Accessors

DvrStreamSettings DvrContext::GetSettings() const {
  std::lock_guard<std::mutex> lock(settings_lock_);
  DvrStreamSettings copy = settings_;
  copy.priority = priority_.load(std::memory_order_relaxed);
  return copy;
}

void DvrContext::SetPriority(int32_t priority) { priority_.store(priority, std::memory_order_relaxed); }

void DvrContext::UpdateSettings(const DvrStreamSettings& settings) {
  std::lock_guard<std::mutex> lock(settings_lock_);
  settings_.segment_duration = settings.segment_duration;
  settings_.drop_invalid_segments = settings.drop_invalid_segments;
  settings_.keep_proto_timestamps = settings.keep_proto_timestamps;
  settings_.id3_info = settings.id3_info;
}

std::shared_ptr<DvrWriterThread> DvrContext::GetWriterThread() const {
  std::lock_guard<std::mutex> lock(writer_lock_);
  return writer_thread_;
}

void DvrContext::SetWriterThread(std::shared_ptr<DvrWriterThread> writer) {
  std::lock_guard<std::mutex> lock(writer_lock_);
  writer_thread_ = std::move(writer);
}

void DvrContext::SetNextWriterThread(std::shared_ptr<DvrWriterThread> writer) {
  std::lock_guard<std::mutex> lock(writer_lock_);
  next_writer_thread_ = std::move(writer);
}

void DvrContext::SwitchToNextWriterThread() {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(writer_lock_);
    writer_thread_ = std::move(next_writer_thread_);
    next_writer_thread_.reset();
    if (writer_thread_) key = writer_thread_->GetKey();
  }
  std::lock_guard<std::mutex> lock(settings_lock_);
  settings_.thread_name = key;
}

// ---------------------------------------------------------------------------
// Small helpers

uint64_t DvrContext::Now() const {
  if (clock_) return clock_();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

uint64_t DvrContext::NextSegmentTime(uint64_t previous) const {
  const uint64_t now = Now();
  return now > previous ? now : previous + 1;
}

void DvrContext::NoteArrival(uint64_t media, const RtmpBufferItemPtr& item) {
  // Read in a burst behind the ring's newest item, it came in that much
  // earlier (untimed items carry 0 ms: taken as they come).
  const uint64_t stamp = item->GetTimestampMs64();
  const uint64_t behind = stamp != 0 && pass_newest_ms_ > stamp ? pass_newest_ms_ - stamp : 0;
  const int64_t seen = static_cast<int64_t>(Now()) - static_cast<int64_t>(behind) - static_cast<int64_t>(media);
  // A frame is captured no later than it comes in: the smallest distance
  // seen is the best one. A media clock that jumps starts over.
  if (!capture_offset_set_ || seen < capture_offset_ - kCaptureDriftMs || seen > capture_offset_ + kCaptureDriftMs) {
    capture_offset_ = seen;
    capture_offset_set_ = true;
  } else if (seen < capture_offset_) {
    capture_offset_ = seen;
  }
}

uint64_t DvrContext::CaptureDate(uint64_t media_ms, uint64_t previous) const {
  const int64_t date = static_cast<int64_t>(media_ms) + capture_offset_;
  uint64_t ms = date > 0 ? static_cast<uint64_t>(date) : 0;
  // A backlog beyond the drift limit: its oldest segments sit at the first
  // init's date, before which the archive takes nothing.
  if (ms < init_floor_) ms = init_floor_;
  return ms > previous ? ms : previous + 1;
}

uint64_t DvrContext::InitTime() {
  // Segments are dated back to their capture, up to the drift limit before
  // now (a writer that starts behind the live edge): their init comes first.
  const uint64_t now = Now();
  const uint64_t time = now > static_cast<uint64_t>(kCaptureDriftMs) ? now - kCaptureDriftMs : now;
  if (init_floor_ == 0) init_floor_ = time;
  return time;
}

uint64_t DvrContext::MediaMs(uint64_t timestamp, uint32_t timescale) {
  return timescale == 0 ? timestamp : Utils::TimescaleToMs(timestamp, timescale);
}

uint64_t DvrContext::SlotOf(uint64_t timestamp, uint32_t timescale) const {
  const uint64_t seconds = settings_.segment_duration == 0 ? 1 : settings_.segment_duration;
  const uint64_t length = seconds * timescale;
  if (length == 0) return 0;
  return (timestamp / length) & 0xFFFFFFFFull;
}

// ---------------------------------------------------------------------------
// One pass

int DvrContext::Process() {
  if (!archive_->IsReady()) return 1;
  {
    // Items of this pass came in no later than the newest one: one look at
    // the ring per pass dates them.
    int64_t position = 0;
    RtmpBufferItemPtr newest;
    pass_newest_ms_ = stream_buffer_->GetLast(position, newest) == kRingItem && newest ? newest->GetTimestampMs64() : 0;
  }
  uint64_t reset_time = 0;
  bool format_changed = false;
  {
    std::lock_guard<std::mutex> lock(archive_->GetMutex());
    reset_time = archive_->GetTimelineResetTime();
    format_changed = archive_->IsStorageFormatChanged();
  }
  if (reset_time != reset_time_seen_ || format_changed) {
    // The new period starts after the last item this context handled: the
    // ring still holds what it recorded before, and reading that again
    // would bring back content a deletion has just removed (or store it
    // twice after a format change). A context that never read starts the
    // usual distance behind the newest item.
    const int64_t resume = has_cursor_ ? cursor_ : -1;
    Reset(reset_time, true, nullptr);
    cursor_ = resume;
    archive_->ResetPeriod();
  }
  archive_->AddThumbnail(*thumbnail_results_);

  RtmpBufferItemPtr metadata, audio_header, video_header;
  stream_buffer_->GetSequenceHeaders(metadata, audio_header, video_header);
  if (audio_header && audio_header->GetType() == RtmpBufferItemType::AacSequenceHeader &&
      audio_header->GetSequence() != audio_header_sequence_) {
    if (!ProcessAudioMessage(audio_header)) return 2;
    audio_header_sequence_ = audio_header->GetSequence();
  }
  if (video_header && (stream_buffer_->IsVideoAvc() || stream_buffer_->IsVideoHevc()) &&
      video_header->GetSequence() != video_header_sequence_) {
    bool ok = true;
    if (video_header->GetType() == RtmpBufferItemType::AvcSequenceHeader) {
      ok = ProcessAvcMessage(video_header);
    } else if (video_header->GetType() == RtmpBufferItemType::HevcSequenceHeader) {
      ok = ProcessHevcSequenceHeader(video_header);
    }
    if (!ok) return 2;
    video_header_sequence_ = video_header->GetSequence();
  }

  RtmpBufferItemPtr item;
  if (pending_item_) {
    item = std::move(pending_item_);
    pending_item_.reset();
  } else {
    if (has_cursor_) {
      const int result = stream_buffer_->NextChecked(cursor_, item);
      if (result == kRingOverrun) {
        has_cursor_ = false;
        cursor_ = -1;
        LogError("dvr archive reader for stream='%s' is too slow", name_.c_str());
      } else if (result != kRingItem) {
        return 1;
      }
    }
    if (!has_cursor_) {
      if (stream_buffer_->NextForDvr(cursor_, item) != kRingItem) return 1;
      has_cursor_ = true;
    }
  }

  // A publisher that writes as fast as the pass reads would keep it going
  // for ever: one ring's worth per pass, the rest in the next.
  const uint64_t limit = static_cast<uint64_t>(stream_buffer_->GetCapacity()) + 1;
  for (uint64_t handled = 0; item; ++handled) {
    if (!Dispatch(item)) return 2;
    item.reset();
    if (handled + 1 >= limit) return 0;
    int result;
    if (has_cursor_) {
      result = stream_buffer_->NextChecked(cursor_, item);
    } else {
      result = stream_buffer_->NextForDvr(cursor_, item);
      has_cursor_ = result == kRingItem;
    }
    if (result != kRingItem) return 0;
  }
  return 0;
}

bool DvrContext::Dispatch(const RtmpBufferItemPtr& item) {
  switch (item->GetType()) {
    case RtmpBufferItemType::AacSequenceHeader:
    case RtmpBufferItemType::AudioFrame:
    case RtmpBufferItemType::Ac3Frame:
    case RtmpBufferItemType::Eac3Frame:
      return ProcessAudioMessage(item);
    case RtmpBufferItemType::AvcSequenceHeader:
      return ProcessAvcMessage(item);
    case RtmpBufferItemType::AvcKeyFrame:
      waiting_for_key_frame_ = false;
      return ProcessAvcMessage(item);
    case RtmpBufferItemType::AvcInterFrame:
      return waiting_for_key_frame_ || ProcessAvcMessage(item);
    case RtmpBufferItemType::HevcSequenceHeader:
      return ProcessHevcSequenceHeader(item);
    case RtmpBufferItemType::HevcInterFrame:
      return waiting_for_key_frame_ || ProcessHevcFrame(item, false);
    case RtmpBufferItemType::HevcKeyFrame:
      waiting_for_key_frame_ = false;
      return ProcessHevcFrame(item, true);
    case RtmpBufferItemType::Mpeg2VideoKeyFrame:
      waiting_for_key_frame_ = false;
      return ProcessMpeg2VideoFrame(item, true);
    case RtmpBufferItemType::Mpeg2VideoFrame:
      return waiting_for_key_frame_ || ProcessMpeg2VideoFrame(item, false);
    case RtmpBufferItemType::SpliceInfo:
      ProcessScte35(item);
      return true;
    case RtmpBufferItemType::Subtitle:
      return ProcessDvbSubtitle(item);
    default:
      return true;
  }
}

void DvrContext::Reset(uint64_t reset_time, bool drop_cursor, RtmpBufferItemPtr item) {
  video_header_sequence_ = kNone;
  audio_header_sequence_ = kNone;
  if (drop_cursor) {
    has_cursor_ = false;
    cursor_ = -1;
  }
  waiting_for_key_frame_ = true;
  avc_header_seen_ = aac_header_seen_ = false;
  mp3_init_stored_ = ac3_init_stored_ = eac3_init_stored_ = mpeg2_init_stored_ = false;
  reset_time_seen_ = reset_time;
  video_slot_ = audio_slot_ = subtitle_slot_ = kNone;
  video_segment_time_ = audio_segment_time_ = subtitle_segment_time_ = 0;
  // A new period may bring a new timeline: its dates anchor anew.
  capture_offset_set_ = false;
  init_floor_ = 0;
  video_start_ms_ = audio_start_ms_ = 0;
  video_last_date_ = audio_last_date_ = 0;
  video_proto_start_ = audio_proto_start_ = 0;
  last_video_ts_ = last_audio_ts_ = 0;
  last_video_cts_ = 0;
  key_frame_extra_bytes_ = 0;
  audio_cc_at_start_ = video_cc_at_start_ = audio_cc_ = video_cc_ = subtitle_cc_ = 0;
  video_fragmenter_.Reset(0, 0, false);
  audio_fragmenter_.Reset(0, 0, false);
  pending_item_ = std::move(item);
  segment_markers_.clear();
  pending_markers_.clear();
  not_in_break_ = 1;
  last_cue_out_time_ = Pts33(0);
  id3_version_ = 0;
  subtitle_packets_.clear();
  subtitle_blob_.Clear();
  subtitle_table_.Clear();
}

void DvrContext::StartNewPeriod(RtmpBufferItemPtr item) {
  uint64_t reset_time = 0;
  {
    std::lock_guard<std::mutex> lock(archive_->GetMutex());
    reset_time = archive_->GetTimelineResetTime();
  }
  Reset(reset_time, false, std::move(item));
  archive_->ResetPeriod();
}

bool DvrContext::RestartOnOverrun(const char* format, uint64_t previous, uint64_t start,
                                  const RtmpBufferItemPtr& item) {
  LogError(format, name_.c_str(), static_cast<ull>(previous), static_cast<ull>(start));
  StartNewPeriod(item);
  return false;
}

// ---------------------------------------------------------------------------
// Storing finished segments

bool DvrContext::StoreVideoSegment(uint64_t ts, uint32_t cts, uint64_t segment_time, uint64_t proto_start,
                                   uint8_t cc, const SpliceCommandList& markers) {
  const uint32_t size = video_fragmenter_.PrepareSegment();
  // One buffer of the exact size per segment; the only allocation a
  // segment costs here.
  std::unique_ptr<uint8_t[]> buffer(size > 0 ? new (std::nothrow) uint8_t[size] : nullptr);
  const uint32_t written = video_fragmenter_.CloseFragment(ts, cts, buffer.get(), buffer ? size : 0);
  // Nothing written (empty or unwritable fragment): the timeline moved on,
  // there is nothing to keep.
  if (written == 0) return true;
  const uint32_t timescale = stream_buffer_->GetVideoTimescale();
  const uint64_t duration = video_fragmenter_.GetLastFragmentDuration();
  const uint64_t start = video_fragmenter_.GetFragmentStart();
  if (timescale == 0 || static_cast<double>(duration) / timescale < 0.9) return true;
  if (settings_.drop_invalid_segments && duration / timescale > 300) {
    LogError("dropped invalid v_segment stream='%s' time=%llu start_time=%llu duration=%llu", name_.c_str(),
             static_cast<ull>(segment_time), static_cast<ull>(start), static_cast<ull>(duration / timescale));
    StartNewPeriod(nullptr);
    return false;
  }
  std::shared_ptr<ThumbnailRequest> request;
  archive_->AddSegment(kDvrVideoSegment, buffer.get(), written, segment_time, start, duration, nullptr,
                       proto_start, cc, MarkersOrNull(markers), &request);
  if (request) {
    request->dvr_results = thumbnail_results_;
    const std::shared_ptr<DvrWriterThread> writer = GetWriterThread();
    Server* server = writer ? writer->GetServer() : nullptr;
    if (server == nullptr || !server->PushThumbnailRequest(std::move(request))) {
      // At a stop the thumbnail threads go first: the last segments of every
      // recording find the queue closed, which is no fault.
      if (server != nullptr && server->IsRunning()) {
        LogError("failed to request jpg thumbnail generation for stream='%s'", name_.c_str());
      } else {
        LogDebug("no jpg thumbnail for stream='%s': the server is stopping", name_.c_str());
      }
    }
  }
  return !ResetPeriodForProtoStart("v", segment_time, start, proto_start);
}

// With keep_proto_timestamps a segment whose publisher time drifted from
// our own starts a new period, so playback keeps the publisher's clock.
bool DvrContext::ResetPeriodForProtoStart(const char* kind, uint64_t segment_time, uint64_t start,
                                          uint64_t proto_start) {
  if (!settings_.keep_proto_timestamps || proto_start == start) return false;
  uint32_t period = 0;
  {
    std::lock_guard<std::mutex> lock(archive_->GetMutex());
    period = archive_->GetCurrentPeriod();
  }
  LogInfo("reset period=%u to keep proto start time stream='%s' %s_segment time=%llu start_time=%llu "
          "proto_start_time=%llu",
          period, name_.c_str(), kind, static_cast<ull>(segment_time), static_cast<ull>(start),
          static_cast<ull>(proto_start));
  StartNewPeriod(nullptr);
  return true;
}

void DvrContext::HandOverId3() {
  if (!settings_.id3_info) return;
  std::shared_ptr<const SocketBuffer> data;
  if (!stream_buffer_->GetId3DataIfChanged(data, id3_version_) || !data) return;
  archive_->SetId3Info(
      std::make_shared<const std::vector<uint8_t>>(data->Data(), data->Data() + data->Size()));
}

bool DvrContext::StoreAudioSegment(uint64_t ts, uint64_t segment_time, uint64_t proto_start, uint8_t cc,
                                   const SpliceCommandList& markers) {
  const uint32_t size = audio_fragmenter_.PrepareSegment();
  std::unique_ptr<uint8_t[]> buffer(size > 0 ? new (std::nothrow) uint8_t[size] : nullptr);
  const uint32_t written = audio_fragmenter_.CloseFragment(ts, 0, buffer.get(), buffer ? size : 0);
  if (written == 0) return true;
  const uint32_t timescale = stream_buffer_->GetAudioTimescale();
  const uint64_t duration = audio_fragmenter_.GetLastFragmentDuration();
  const uint64_t start = audio_fragmenter_.GetFragmentStart();
  if (timescale == 0 || static_cast<double>(duration) / timescale < 0.9) return true;
  if (settings_.drop_invalid_segments && duration / timescale > 300) {
    LogError("dropped invalid a_segment stream='%s' time=%llu start_time=%llu duration=%llu", name_.c_str(),
             static_cast<ull>(segment_time), static_cast<ull>(start), static_cast<ull>(duration / timescale));
    StartNewPeriod(nullptr);
    return false;
  }
  HandOverId3();
  archive_->AddSegment(kDvrAudioSegment, buffer.get(), written, segment_time, start, duration, nullptr,
                       proto_start, cc, MarkersOrNull(markers), nullptr);
  return !ResetPeriodForProtoStart("a", segment_time, start, proto_start);
}

// ---------------------------------------------------------------------------
// Video

bool DvrContext::HandleVideoFrame(VideoCodec codec, const RtmpBufferItemPtr& item, const uint8_t* payload,
                                  uint32_t size, bool key_frame) {
  const uint32_t timescale = stream_buffer_->GetVideoTimescale();
  const uint64_t ts = item->GetTimestamp();
  const uint32_t cts = item->GetCompositionOffset();
  NoteArrival(MediaMs(ts, timescale), item);
  if (key_frame) {
    const uint64_t slot = SlotOf(ts, timescale);
    if (video_slot_ == kNone) {
      video_slot_ = slot;
      video_start_ms_ = MediaMs(ts + cts, timescale);
      video_segment_time_ = CaptureDate(video_start_ms_, video_last_date_);
      video_proto_start_ = ts + cts;
      video_fragmenter_.SetBaseTime(ts, cts, timescale);
    }
    SpliceCommandList due;
    CollectDueMarkers(due, ts, timescale);
    if (slot != video_slot_ || !due.empty()) {
      video_segment_time_ = video_last_date_ = CaptureDate(video_start_ms_, video_last_date_);
      if (codec == VideoCodec::kMpeg2 && !mpeg2_init_stored_) {
        StoreMpeg2Init(payload, size);
        mpeg2_init_stored_ = true;
      }
      if (!StoreVideoSegment(ts, cts, video_segment_time_, video_proto_start_, video_cc_at_start_,
                             segment_markers_)) {
        return false;
      }
      video_cc_at_start_ = video_cc_;
      segment_markers_ = std::move(due);
      video_proto_start_ = ts + cts;
      video_slot_ = slot;
      video_start_ms_ = MediaMs(ts + cts, timescale);
      video_segment_time_ = CaptureDate(video_start_ms_, video_last_date_);
      const uint64_t previous = video_fragmenter_.GetFragmentStart();
      video_fragmenter_.Reset(ts, cts, false);
      if (settings_.drop_invalid_segments && video_fragmenter_.GetFragmentStart() < previous) {
        const char* format =
            codec == VideoCodec::kAvc
                ? "start new period on avc video segment overrun stream='%s' prev_start_time=%llu start_time=%llu"
            : codec == VideoCodec::kHevc
                ? "start new period on hevc video segment overrun, stream='%s' prev_start_time=%llu "
                  "start_time=%llu"
                : "start new period on mpeg2video segment overrun, stream='%s' prev_start_time=%llu "
                  "start_time=%llu";
        return RestartOnOverrun(format, previous, video_fragmenter_.GetFragmentStart(), item);
      }
    }
  } else if (video_slot_ == kNone) {
    // No key frame opened a segment in this period yet.
    return true;
  }

  video_fragmenter_.AddVideoSample(payload, size, ts, cts);
  last_video_ts_ = ts;
  last_video_cts_ = cts;
  switch (codec) {
    case VideoCodec::kAvc:
      try {
        Mpeg2tsMux::AdvanceVideoContinuity(payload, size, video_cc_, key_frame, cts != 0, key_frame_extra_bytes_);
      } catch (const BaseMPEG2TSException&) {
        LogError("[VM] wrong sample");
        return false;
      }
      break;
    case VideoCodec::kHevc:
      // What WriteHevcPes writes: the parameter sets before a key frame, a
      // start code before any other, each further unit's length turned into
      // a start code.
      if (size > 0) Mpeg2tsMux::AdvanceContinuity(size, video_cc_, key_frame, cts != 0, key_frame_extra_bytes_);
      break;
    case VideoCodec::kMpeg2:
      Mpeg2tsMux::AdvanceMpeg2VideoContinuity(size, video_cc_, ts + cts, cts != 0);
      break;
  }
  return true;
}

bool DvrContext::ProcessAvcMessage(const RtmpBufferItemPtr& item) {
  const uint8_t* data = item->GetData();
  const uint32_t size = item->GetSize();
  auto size_failure = [size] {
    LogError("[VM] wrong message size %d", static_cast<int>(size));
    return false;
  };
  if (size == 0) return size_failure();
  const uint32_t codec = data[0] & 0x0F;
  if (codec != 7) {
    LogError("[VM] wrong codec %d. only AVC codec supported", static_cast<int>(codec));
    return false;
  }
  const uint32_t frame_type = data[0] >> 4;
  if (frame_type == 5) return true;
  if (size < 2) return size_failure();
  const uint32_t packet_type = data[1];
  if (packet_type > 2) {
    LogError("[VM] avc packet type not supported %d", static_cast<int>(packet_type));
    return false;
  }
  if (size < 5) return size_failure();
  if (!avc_header_seen_ && packet_type != 0) {
    LogError("[VM] AVC SEQUENCE header is required first for '%s'", name_.c_str());
    return true;
  }
  if (packet_type == 2) return true;
  if (packet_type == 1) return HandleVideoFrame(VideoCodec::kAvc, item, data + 5, size - 5, frame_type == 1);

  // The sequence header.
  avc_header_seen_ = true;
  AttachMarkersToVideo();
  if (size < 7) return size_failure();
  if (data[5] != 1) {
    LogError("[VM] not supported AVC configuration %d", static_cast<int>(data[5]));
    return false;
  }
  if (size < 11) return size_failure();
  const uint32_t nal_length_size = (data[9] & 3) + 1;
  if (nal_length_size == 3) {
    LogError("[VM] NALU unit size not supported %d", static_cast<int>(nal_length_size));
    return false;
  }
  uint32_t extra = 10;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t position = 11;
  const uint32_t sps_count = data[10] & 0x1F;
  for (uint32_t i = 0; i < sps_count; ++i) {
    if (size - position < 2) return size_failure();
    const uint32_t length = (uint32_t{data[position]} << 8) | data[position + 1];
    position += 2;
    if (size - position < length) return size_failure();
    AvcSpsInfo info;
    if (ParseAvcSps(data + position, length, info)) {
      width = std::max(width, info.width);
      height = std::max(height, info.height);
    }
    extra += length + 4;
    position += length;
  }
  if (size - position < 4) return size_failure();
  const uint32_t pps_count = data[position++];
  for (uint32_t i = 0; i < pps_count; ++i) {
    if (size - position < 2) return size_failure();
    const uint32_t length = (uint32_t{data[position]} << 8) | data[position + 1];
    position += 2;
    if (size - position < length) return size_failure();
    extra += length + 4;
    position += length;
  }
  key_frame_extra_bytes_ = extra;

  const uint32_t record_size = size - 5;
  const uint32_t capacity = record_size + kAvcInitMargin;
  std::unique_ptr<uint8_t[]> init(new (std::nothrow) uint8_t[capacity]);
  if (!init) return false;
  const uint32_t init_size =
      BuildVideoInitSegment(init.get(), capacity, stream_buffer_->GetVideoTimescale(), static_cast<uint16_t>(width),
                            static_cast<uint16_t>(height), data + 5, record_size, Dash::ISOBMFF::FourCC("avc1"));
  if (init_size == 0) return false;
  auto props = std::make_shared<DvrStreamProperties>();
  props->object_type = 1;
  props->timescale = stream_buffer_->GetVideoTimescale();
  props->width = static_cast<uint16_t>(width);
  props->height = static_cast<uint16_t>(height);
  props->avc_profile_indication = data[6];
  props->avc_profile_compatibility = data[7];
  props->avc_level_indication = data[8];
  UpdateSubtitleDescriptor();
  return archive_->AddSegment(kDvrVideoInit, init.get(), init_size, InitTime(), 0, 0, props, 0, 0, nullptr, nullptr);
}

bool DvrContext::ProcessHevcFrame(const RtmpBufferItemPtr& item, bool key_frame) {
  if (item->GetSize() < item->GetHeaderSize()) {
    LogError("[VM] wrong message size %d", static_cast<int>(item->GetSize()));
    return false;
  }
  // Frames of a period whose sequence header was not handled yet (a period
  // begun in the middle of a pass) wait for it: without it neither the init
  // segment nor the key frames' MPEG-TS lead is known.
  if (key_frame_extra_bytes_ == 0) return true;
  return HandleVideoFrame(VideoCodec::kHevc, item, item->GetPayload(), item->GetPayloadSize(), key_frame);
}

bool DvrContext::ProcessHevcSequenceHeader(const RtmpBufferItemPtr& item) {
  const HevcParameterSets* sets = item->GetCodecParameters();
  if (sets == nullptr || sets->sps.empty()) return false;
  HevcSpsInfo info;
  if (!ParseHevcSps(sets->sps.front().Data(), sets->sps.front().Size(), info)) {
    LogError("[VM] get_h265_sps_info call failed for [%s]", name_.c_str());
    return false;
  }
  AttachMarkersToVideo();
  SocketBuffer record(2048, 4096);
  if (!info.WriteHvcC(record, sets->vps, sets->sps, sets->pps)) {
    LogError("[VM] buildHEVCDecoderConfigurationRecord failed for [%s]", name_.c_str());
    return false;
  }
  if (GetVideoInitSegmentSize(Dash::ISOBMFF::FourCC("hvc1"), record.Size()) > kHevcInitCapacity) {
    LogError(
        "DashLiveSegmentList::generate_h265_initialization_segment failed to generate init segment. "
        "hevc_codec_info_size=%d",
        static_cast<int>(record.Size()));
    return false;
  }
  std::unique_ptr<uint8_t[]> init(new (std::nothrow) uint8_t[kHevcInitCapacity]);
  if (!init) return false;
  const uint32_t init_size = BuildVideoInitSegment(
      init.get(), kHevcInitCapacity, stream_buffer_->GetVideoTimescale(), static_cast<uint16_t>(info.width),
      static_cast<uint16_t>(info.height), record.Data(), record.Size(), Dash::ISOBMFF::FourCC("hvc1"));
  if (init_size == 0) return false;
  // The lead WriteHevcPes puts before a key frame: a start code, then each
  // parameter set followed by a start code.
  uint32_t extra = 4;
  for (const NalUnitList* list : {&sets->vps, &sets->sps, &sets->pps}) {
    for (const NalUnitBuffer& unit : *list) extra += unit.Size() + 4;
  }
  key_frame_extra_bytes_ = extra;
  auto props = std::make_shared<DvrStreamProperties>();
  props->object_type = 2;
  props->timescale = stream_buffer_->GetVideoTimescale();
  props->width = static_cast<uint16_t>(info.width);
  props->height = static_cast<uint16_t>(info.height);
  props->codec = info.codec_string;
  UpdateSubtitleDescriptor();
  return archive_->AddSegment(kDvrVideoInit, init.get(), init_size, InitTime(), 0, 0, props, 0, 0, nullptr, nullptr);
}

bool DvrContext::ProcessMpeg2VideoFrame(const RtmpBufferItemPtr& item, bool key_frame) {
  return HandleVideoFrame(VideoCodec::kMpeg2, item, item->GetData(), item->GetSize(), key_frame);
}

bool DvrContext::StoreMpeg2Init(const uint8_t* key_frame, uint32_t size) {
  static constexpr char kPlaceholder[] = "MPEG2VIDEO";
  Mpeg2VideoSize picture;
  if (!ParseMpeg2VideoSequenceHeader(key_frame, size, picture)) picture = Mpeg2VideoSize{};
  auto props = std::make_shared<DvrStreamProperties>();
  props->object_type = 3;
  props->timescale = stream_buffer_->GetVideoTimescale();
  props->width = static_cast<uint16_t>(picture.width);
  props->height = static_cast<uint16_t>(picture.height);
  props->codec = "mpeg2video";
  UpdateSubtitleDescriptor();
  return archive_->AddSegment(kDvrVideoInit, reinterpret_cast<const uint8_t*>(kPlaceholder), 10, video_segment_time_,
                              0, 0, props, 0, 0, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Audio

void DvrContext::StoreGeneratedAudioInit() {
  auto audio_props = [this](uint8_t object_type) {
    auto props = std::make_shared<DvrStreamProperties>();
    props->object_type = object_type;
    props->timescale = stream_buffer_->GetAudioTimescale();
    return props;
  };
  const bool ac3 = stream_buffer_->IsAudioAc3() && !ac3_init_stored_;
  const bool eac3 = !ac3 && stream_buffer_->IsAudioEac3() && !eac3_init_stored_;
  if (ac3 || eac3) {
    uint32_t sample_rate = 0;
    uint8_t channel_code = 0;
    stream_buffer_->GetAudioFormatWithChannelCode(sample_rate, channel_code);
    uint8_t init[kAc3InitCapacity];
    const uint32_t init_size =
        BuildAudioInitSegment(init, sizeof(init), stream_buffer_->GetAudioTimescale(),
                              (ac3 ? Dash::ISOBMFF::FourCC("ac-3") : Dash::ISOBMFF::FourCC("ec-3")), nullptr, 0, sample_rate, channel_code);
    auto props = audio_props(ac3 ? 3 : 4);
    props->sampling_rate = sample_rate;
    props->channels = static_cast<uint16_t>(Ac3ChannelCount(channel_code));
    if (init_size > 0) {
      archive_->AddSegment(kDvrAudioInit, init, init_size, audio_segment_time_, 0, 0, props, 0, 0, nullptr,
                           nullptr);
    }
    (ac3 ? ac3_init_stored_ : eac3_init_stored_) = true;
  } else if (stream_buffer_->IsAudioMp3() && !mp3_init_stored_) {
    static constexpr char kPlaceholder[] = "MP3";
    auto props = audio_props(2);
    props->sampling_rate = 48000;
    props->channels = 2;
    props->aac_object_type = 34;
    archive_->AddSegment(kDvrAudioInit, reinterpret_cast<const uint8_t*>(kPlaceholder), 3, audio_segment_time_, 0, 0,
                         props, 0, 0, nullptr, nullptr);
    mp3_init_stored_ = true;
  }
}

bool DvrContext::HandleAudioFrame(const RtmpBufferItemPtr& item, const uint8_t* payload, uint32_t size) {
  const uint32_t timescale = stream_buffer_->GetAudioTimescale();
  const uint64_t ts = item->GetTimestamp();
  NoteArrival(MediaMs(ts, timescale), item);
  const uint64_t slot = SlotOf(ts, timescale);
  if (audio_slot_ == kNone) {
    audio_slot_ = slot;
    audio_start_ms_ = MediaMs(ts, timescale);
    audio_segment_time_ = CaptureDate(audio_start_ms_, audio_last_date_);
    audio_proto_start_ = ts;
    audio_fragmenter_.SetBaseTime(ts, 0, timescale);
    // Decided once per period: chunks of a stream without video carry the
    // PCR in their audio packets.
    audio_only_chunks_ = !stream_buffer_->HasVideo();
  }
  SpliceCommandList due;
  if (markers_ride_with_audio_) CollectDueMarkers(due, ts, timescale);
  if (slot != audio_slot_ || !due.empty()) {
    audio_segment_time_ = audio_last_date_ = CaptureDate(audio_start_ms_, audio_last_date_);
    StoreGeneratedAudioInit();
    static const SpliceCommandList kNoMarkers;
    if (!StoreAudioSegment(ts, audio_segment_time_, audio_proto_start_, audio_cc_at_start_,
                           markers_ride_with_audio_ ? segment_markers_ : kNoMarkers)) {
      return false;
    }
    audio_cc_at_start_ = audio_cc_;
    if (markers_ride_with_audio_) segment_markers_ = std::move(due);
    audio_proto_start_ = ts;
    audio_slot_ = slot;
    audio_start_ms_ = MediaMs(ts, timescale);
    audio_segment_time_ = CaptureDate(audio_start_ms_, audio_last_date_);
    const uint64_t previous = audio_fragmenter_.GetFragmentStart();
    audio_fragmenter_.Reset(ts, 0, false);
    if (settings_.drop_invalid_segments && audio_fragmenter_.GetFragmentStart() < previous) {
      return RestartOnOverrun(
          "start new period on audio segment overrun stream='%s' prev_start_time=%llu start_time=%llu", previous,
          audio_fragmenter_.GetFragmentStart(), item);
    }
  }
  audio_fragmenter_.AddAudioSample(payload, size, ts);
  last_audio_ts_ = ts;
  Mpeg2tsMux::AdvanceAudioContinuity(size, audio_cc_, audio_only_chunks_, false, stream_buffer_->IsAudioAac());
  return true;
}

bool DvrContext::ProcessAudioMessage(const RtmpBufferItemPtr& item) {
  const uint8_t* data = item->GetData();
  const uint32_t size = item->GetSize();
  if (size == 0) {
    LogError("[AM] wrong message size %d", static_cast<int>(size));
    return false;
  }
  const bool aac = stream_buffer_->IsAudioAac();
  if (!aac && !stream_buffer_->IsAudioMp3() && !stream_buffer_->IsAudioAc3() && !stream_buffer_->IsAudioEac3()) {
    LogError("[AM] format is not supported");
    return false;
  }
  if (!aac) return HandleAudioFrame(item, data + 1, size - 1);
  if (size < 2) {
    LogError("[AM] wrong message size %d", static_cast<int>(size));
    return false;
  }
  const uint8_t packet_type = data[1];
  if (!aac_header_seen_ && packet_type != 0) {
    LogError("[AM] aac data MUST follow aac sequence header");
    return false;
  }
  if (packet_type == 1) return HandleAudioFrame(item, data + 2, size - 2);
  if (packet_type != 0) return true;

  aac_header_seen_ = true;
  if (size < 4) {
    LogError("[AM] wrong message size %d", static_cast<int>(size));
    return false;
  }
  const uint32_t object_type = data[2] >> 3;
  const uint32_t frequency_index = ((data[2] & 7u) << 1) | (data[3] >> 7);
  if (frequency_index == 15) {
    LogError("[AM] wrong samplingFrequencyIndex %d", static_cast<int>(frequency_index));
    return false;
  }
  auto props = std::make_shared<DvrStreamProperties>();
  props->object_type = 1;
  props->timescale = stream_buffer_->GetAudioTimescale();
  props->sampling_rate = AacSampleRate(frequency_index);
  props->channels = static_cast<uint16_t>((data[3] >> 3) & 0x0F);
  props->aac_object_type = static_cast<uint8_t>(object_type);
  // Only the first two bytes of the AudioSpecificConfig go into the
  // decoder configuration (explicit SBR signalling behind them is dropped).
  uint8_t init[kAacInitCapacity];
  const uint32_t init_size = BuildAudioInitSegment(init, sizeof(init), stream_buffer_->GetAudioTimescale(),
                                                   Dash::ISOBMFF::FourCC("mp4a"), data + 2, 2, 48000, 2);
  if (init_size == 0) return false;
  return archive_->AddSegment(kDvrAudioInit, init, init_size, InitTime(), 0, 0, props, 0, 0, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// SCTE-35 markers

bool DvrContext::ProcessScte35(const RtmpBufferItemPtr& item) {
  if (!settings_.scte35_markers) return true;
  uint32_t section_size = 0;
  return ParseSpliceInfoSection(pending_markers_, section_size, item->GetData(), item->GetSize(),
                                stream_buffer_->GetApp(), stream_buffer_->GetStream(), 0);
}

void DvrContext::CollectDueMarkers(SpliceCommandList& out, uint64_t timestamp, uint32_t timescale) {
  if (pending_markers_.empty()) return;
  const Pts33 now(Mpeg2tsMux::ToTicks90k(timestamp, timescale));
  for (auto it = pending_markers_.begin(); it != pending_markers_.end();) {
    auto* insert = dynamic_cast<SpliceInsertCommand*>(it->get());
    const bool immediate = insert == nullptr || insert->IsSpliceImmediate();
    if (!immediate && !now.IsGreaterOrEqual(insert->GetSpliceTime())) {
      ++it;
      continue;
    }
    const Pts33 time = immediate ? now : insert->GetSpliceTime();
    const uint32_t kind = (*it)->GetCommandType();
    if (kind == kSpliceCueOut) {
      not_in_break_ = 0;
      last_cue_out_time_ = time;
    } else if (kind == kSpliceCueIn) {
      if (not_in_break_ == 0 && time.IsGreater(last_cue_out_time_) && insert != nullptr) {
        insert->SetBreakDuration(static_cast<uint64_t>(time.Difference(last_cue_out_time_)));
      }
      not_in_break_ = 1;
      last_cue_out_time_ = Pts33(0);
    }
    out.push_back(std::move(*it));
    it = pending_markers_.erase(it);
  }
}

void DvrContext::AttachMarkersToVideo() {
  if (!markers_ride_with_audio_) return;
  markers_ride_with_audio_ = false;
  segment_markers_.clear();
}

// ---------------------------------------------------------------------------
// DVB subtitles

void DvrContext::UpdateSubtitleDescriptor() {
  if (!settings_.dvb_subtitles || !stream_buffer_ || !archive_) return;
  archive_->SetDvbDescriptor(stream_buffer_->GetSubtitleDescriptor());
}

bool DvrContext::ProcessDvbSubtitle(const RtmpBufferItemPtr& item) {
  if (!settings_.dvb_subtitles) return true;
  constexpr uint32_t kTimescale = 90000;
  const uint64_t slot = SlotOf(item->GetTimestamp(), kTimescale);
  if (subtitle_slot_ == kNone) {
    subtitle_slot_ = slot;
    subtitle_segment_time_ = Now();
    subtitle_packets_.clear();
  }
  if (slot != subtitle_slot_) {
    if (!BuildDvbSubtitlesSegment(subtitle_packets_, subtitle_segment_time_, subtitle_cc_)) return false;
    subtitle_slot_ = slot;
    subtitle_segment_time_ = NextSegmentTime(subtitle_segment_time_);
    if (!subtitle_packets_.empty() && settings_.drop_invalid_segments) {
      const RtmpBufferItemPtr& last = subtitle_packets_.back();
      const uint64_t last_time = last->GetTimestamp() + last->GetCompositionOffset();
      const uint64_t time = item->GetTimestamp() + item->GetCompositionOffset();
      if (time < last_time) {
        return RestartOnOverrun(
            "start new period on dvb subtitles segment overrun stream='%s' prev_start_time=%llu start_time=%llu",
            last_time, time, item);
      }
    }
    subtitle_packets_.clear();
  }
  subtitle_packets_.push_back(item);
  return true;
}

bool DvrContext::BuildDvbSubtitlesSegment(std::vector<RtmpBufferItemPtr>& packets, uint64_t time, uint8_t& cc) {
  if (packets.empty()) return false;
  subtitle_blob_.Clear();
  subtitle_table_.Clear();
  if (!subtitle_blob_.AppendUInt32BE(0)) return false;
  uint64_t first_time = 0;
  uint64_t largest_time = 0;
  bool first = true;
  for (auto it = packets.begin(); it != packets.end();) {
    const RtmpBufferItem& packet = **it;
    const std::shared_ptr<Mpeg2tsDescriptor> descriptor = packet.GetDvbSubtitlingDescriptor();
    if (!descriptor || descriptor->Size() > packet.GetSize()) {
      it = packets.erase(it);
      continue;
    }
    if (first && !subtitle_blob_.Append(descriptor->Data(), descriptor->Size())) return false;
    const uint64_t pts = packet.GetTimestamp() + packet.GetCompositionOffset();
    if (first) first_time = largest_time = pts;
    largest_time = std::max(largest_time, pts);
    first = false;
    if (!subtitle_table_.AppendUInt64BE(pts) || !subtitle_table_.AppendUInt32BE(subtitle_blob_.Size())) return false;
    const uint8_t* payload = packet.GetData() + descriptor->Size();
    const uint32_t length = packet.GetSize() - descriptor->Size();
    // Twice the payload, and room for the headers of a short one.
    const uint64_t room = uint64_t{subtitle_blob_.Size()} + 2ull * length + 2 * Mpeg2tsMux::kPacketSize;
    if (!subtitle_blob_.Reserve(room)) return false;
    uint32_t position = subtitle_blob_.Size();
    try {
      Mpeg2tsMux::WriteSubtitlePes(subtitle_blob_.Data(), subtitle_blob_.Capacity(), position, payload, length, cc,
                                   Mpeg2tsMux::kSubtitlePid, pts, packet.GetTimestamp());
    } catch (const BaseMPEG2TSException&) {
      return false;
    }
    const uint32_t written = position - subtitle_blob_.Size();
    if (!subtitle_table_.AppendUInt32BE(written)) return false;
    subtitle_blob_.SetSize(position);
    ++it;
  }
  if (packets.empty()) return true;
  const uint32_t length = subtitle_blob_.Size() - 4;
  uint8_t* head = subtitle_blob_.Data();
  head[0] = static_cast<uint8_t>(length >> 24);
  head[1] = static_cast<uint8_t>(length >> 16);
  head[2] = static_cast<uint8_t>(length >> 8);
  head[3] = static_cast<uint8_t>(length);
  if (!subtitle_blob_.AppendUInt32BE(static_cast<uint32_t>(packets.size())) ||
      !subtitle_blob_.AppendBuffer(subtitle_table_)) {
    return false;
  }
  archive_->AddSegment(kDvrSubtitles, subtitle_blob_.Data(), subtitle_blob_.Size(), time, first_time,
                       largest_time - first_time, nullptr, 0, 0, nullptr, nullptr);
  return true;
}
