#include "live/live_stream_info.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "core/base/config.h"
#include "core/base/number_conversions.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "drm/drm_manager.h"
#include "formats/mpeg2ts_descriptor.h"
#include "core/base/url_query.h"
#include "core/live/chunk_list_observer.h"
#include "live/closed_caption_settings.h"

namespace {

// Thumbnails show a protected stream's pictures in the clear: none are
// made for an application under DRM (an interval of 0 makes none).
uint32_t ThumbnailInterval(const LiveStreamInfoParams& params, uint32_t interval) {
  if (interval == 0) return 0;
  return DrmManager::Instance().RefusesOutput(params.app, params.stream, DrmManager::kOutputThumbnail) ? 0 : interval;
}

constexpr uint32_t kChunkBufferStep = 256 * 1024;
constexpr uint32_t kSmallBufferStep = 1024;
constexpr uint32_t kSmallBufferMax = 1024 * 1024;
constexpr uint32_t kDefaultTransmuxingBuffer = 64 * 1024 * 1024;

uint32_t TransmuxingBufferFromConfig() {
  const int32_t value = GetConfig().GetLiveTransmuxingBuffer();
  return value > 0 ? static_cast<uint32_t>(value) : kDefaultTransmuxingBuffer;
}

std::string Decimal(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%" PRIu64, value);
  return text;
}

constexpr uint32_t kDrmProtocolBits = LiveProtocolFlags::kHls | LiveProtocolFlags::kHlsMpegts |
                                      LiveProtocolFlags::kHlsFmp4 | LiveProtocolFlags::kDash;

}  // namespace

LiveStreamInfo::LiveStreamInfo(const LiveStreamInfoParams& params)
    : params_(params),
      transmuxing_buffer_(TransmuxingBufferFromConfig()),
      reset_video_audio_cc_(GetConfig().GetHlsResetVideoAudioCc()),
      publish_time_(static_cast<int64_t>(time(nullptr))),
      hls_list_(params.chunk_count, params.chunk_duration, params.part_duration),
      dash_list_(params.app, params.stream, params.chunk_duration, params.chunk_count, params.dash_template),
      fmp4_list_(params.app, params.stream, params.chunk_count, params.chunk_duration, params.part_duration,
                 // fMP4 HLS is the stream's HLS only when neither MPEG-TS form is on.
                 (params.protocols & (LiveProtocolFlags::kHls | LiveProtocolFlags::kHlsMpegts)) == 0 &&
                     (params.protocols & LiveProtocolFlags::kHlsFmp4) != 0),
      dash_template_(params.dash_template),
      audio_pes_(kSmallBufferStep, kSmallBufferMax),
      hls_chunk_buf_(kChunkBufferStep, transmuxing_buffer_),
      mpegts_chunk_buf_(kChunkBufferStep, transmuxing_buffer_),
      icecast_buf_(kChunkBufferStep, transmuxing_buffer_),
      fmp4_segment_buf_(kChunkBufferStep, transmuxing_buffer_),
      chunk_duration_(params.chunk_duration),
      pending_id3_(kSmallBufferStep, kSmallBufferMax),
      video_queue_(this),
      audio_queue_(this),
      hls_part_duration_(params.part_duration),
      split_chunk_on_ad_marker_(GetConfig().GetSplitChunkOnAdMarker()),
      init_hls_sequence_by_timestamp_(GetConfig().GetInitHlsSequenceByTimestamp()),
      program_dates_(params.part_duration != 0 || GetConfig().GetHlsAddProgramDateTime() ||
                     !GetConfig().GetAdvertisingUrl().empty()),
      reset_pat_pmt_cc_(GetConfig().GetResetPatPmtCc()),
      auto_splice_in_(GetConfig().GetHlsAdAutoSpliceInEnabled()),
      splice_out_cont_(GetConfig().GetHlsAdSpliceOutContMarkerEnabled()),
      thumbnails_{ThumbnailInterval(params, params.mp4_thumbnail_interval),
                  ThumbnailInterval(params, params.jpg_thumbnail_interval), params.jpg_thumbnail_width,
                  params.jpg_thumbnail_height},
      nal_scratch_(kChunkBufferStep, transmuxing_buffer_) {
  publisher_ip_ = params_.publisher_ip;
  const int32_t icecast_seconds = GetConfig().GetIcecastChunkDurationSec();
  icecast_chunk_duration_ = icecast_seconds >= 1 && icecast_seconds <= 10 ? static_cast<uint32_t>(icecast_seconds) : 6;
  const int32_t klv = GetConfig().GetMaxForwardedKlvStreams();
  max_forwarded_klv_ = klv > 0 ? static_cast<uint32_t>(std::min(klv, 5)) : 0;
  icecast_metadata_enabled_ = params_.icecast_metadata;
  passthrough_chunk_time_ = std::chrono::steady_clock::now();
  // The registry tells the stream observers (re-publishers, senders, DVR,
  // transcoder) that the stream appeared.
  ring_ = RtmpStreamBufferRegistry::Instance().Create(params_.app, params_.stream, params_.publish_query,
                                                     params_.protocol == kLiveProtocolEncoder);

  // At most one HLS variant: the lowest bit wins.
  const uint32_t flags = params_.protocols;
  hls_enabled_ = (flags & LiveProtocolFlags::kHls) != 0;
  hls_mpegts_enabled_ = !hls_enabled_ && (flags & LiveProtocolFlags::kHlsMpegts) != 0;
  // An output the application's protection cannot cover is refused (off,
  // so its requests answer 404), never served clear; an fMP4 HLS output
  // enabled beside a refused MPEG-TS one then takes its place.
  if ((hls_enabled_ || hls_mpegts_enabled_) &&
      DrmManager::Instance().RefusesOutput(params_.app, params_.stream, DrmManager::kOutputHlsTs)) {
    hls_enabled_ = false;
    hls_mpegts_enabled_ = false;
  }
  hls_fmp4_enabled_ = !hls_enabled_ && !hls_mpegts_enabled_ && (flags & LiveProtocolFlags::kHlsFmp4) != 0;
  DrmManager& drm = DrmManager::Instance();
  const auto allowed = [&](uint32_t flag, DrmManager::ProtectedOutput output) {
    return (flags & flag) != 0 && !drm.RefusesOutput(params_.app, params_.stream, output);
  };
  mpegts_enabled_ = allowed(LiveProtocolFlags::kMpeg2ts, DrmManager::kOutputMpegts);
  icecast_enabled_ = allowed(LiveProtocolFlags::kIcecast, DrmManager::kOutputIcecast);
  dash_enabled_ = allowed(LiveProtocolFlags::kDash, DrmManager::kOutputDash);
  kwiq_enabled_ = allowed(LiveProtocolFlags::kKwiq, DrmManager::kOutputKwiq);
  // Every stream, with or without lists: a reload that protects its
  // application ends its RTMP and RTSP players too, and names it.
  DrmManager::Instance().RegisterStream(params_.app, params_.stream, flags & kDrmProtocolBits);

  const std::string name = params_.app + "/" + params_.stream;
  dash_audio_fragmenter_.SetPartner(&dash_video_fragmenter_);
  dash_video_fragmenter_.SetPartner(&dash_audio_fragmenter_);
  dash_audio_fragmenter_.SetLogName(name, Fmp4TrackFragmenter::kLogDash);
  dash_video_fragmenter_.SetLogName(name, Fmp4TrackFragmenter::kLogDash);
  hls_audio_fragmenter_.SetLogName(name, Fmp4TrackFragmenter::kLogHls);
  hls_video_fragmenter_.SetLogName(name, Fmp4TrackFragmenter::kLogHls);
  fmp4_audio_part_.fragmenter.SetLogName(name, Fmp4TrackFragmenter::kLogHls);
  fmp4_video_part_.fragmenter.SetLogName(name, Fmp4TrackFragmenter::kLogHls);
  if (GetConfig().GetDashHardResetEnabled()) {
    dash_audio_fragmenter_.EnableHardReset();
    dash_video_fragmenter_.EnableHardReset();
  }
  hls_audio_fragmenter_.EnableHardReset();
  hls_video_fragmenter_.EnableHardReset();
}

LiveStreamInfo::~LiveStreamInfo() { RtmpStreamBufferRegistry::Instance().Remove(ring_); }

void LiveStreamInfo::Stop() {
  stopped_.store(true, std::memory_order_release);
  hls_list_.Close();
  fmp4_list_.Close();
  DrmManager::Instance().UnregisterStream(params_.app, params_.stream);
}

void LiveStreamInfo::SetInterleavingSettings(const InterleavedCompensation& settings) {
  std::lock_guard<std::mutex> guard(mutex_);
  interleaving_ = settings;
}

InterleavedCompensation LiveStreamInfo::GetInterleavingSettings() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return interleaving_;
}

void LiveStreamInfo::GetStreamDescription(LiveStreamDescription& description) {
  std::lock_guard<std::mutex> guard(mutex_);
  description.app = params_.app;
  description.stream = params_.stream;
  description.audio_codec = audio_codec_;
  description.video_codec = video_codec_;
  description.resolution = resolution_;
  description.bandwidth = bandwidth_;
  description.publish_time = publish_time_;
  description.protocol = params_.protocol;
  description.publisher_ip = publisher_ip_;
  description.source_url = params_.source_url;
}

std::optional<std::chrono::system_clock::time_point> LiveStreamInfo::GetDashStartTime() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return dash_start_time_;
}

std::optional<std::chrono::system_clock::time_point> LiveStreamInfo::GetDashLastSegmentTime() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return dash_last_segment_time_;
}

void LiveStreamInfo::GetDashAudioInitSegment(std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  dash_list_.GetAudioInitSegment(out);
}

void LiveStreamInfo::GetDashVideoInitSegment(std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  dash_list_.GetVideoInitSegment(out);
}

bool LiveStreamInfo::GetFmp4AudioInitSegment(uint64_t map_id, std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  return fmp4_list_.GetAudioInitSegment(map_id, out);
}

bool LiveStreamInfo::GetFmp4VideoInitSegment(uint64_t map_id, std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  return fmp4_list_.GetVideoInitSegment(map_id, out);
}

bool LiveStreamInfo::IsHlsReady() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (hls_enabled_ || hls_mpegts_enabled_) return hls_list_.IsReady();
  if (hls_fmp4_enabled_) return fmp4_list_.IsReady();
  return false;
}

bool LiveStreamInfo::IsDashReady() {
  std::lock_guard<std::mutex> guard(mutex_);
  return dash_list_.IsReady();
}

void LiveStreamInfo::SetPublisherIp(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  publisher_ip_ = address;
}

int LiveStreamInfo::WriteHlsChunklist(std::ostream& out, uint64_t& first_sequence, bool last_only) {
  return hls_list_.WriteChunklist(out, first_sequence, last_only);
}

int LiveStreamInfo::WriteLowLatencyChunklist(std::ostream& out, std::string_view query) {
  if (!hls_enabled_ && !hls_mpegts_enabled_) return 1;
  return hls_list_.WriteLowLatencyChunklist(out, query);
}

void LiveStreamInfo::WriteMasterPlaylist(std::ostream& out, std::string_view prefix, std::string_view query) {
  if (hls_fmp4_enabled_) {
    // A master without variants is no answer.
    if (IsHlsFmp4Refused()) return;
    out << "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    {
      std::lock_guard<std::mutex> guard(mutex_);
      fmp4_list_.WriteMasterPlaylist(out, prefix, query);
    }
    out << '\n';
    return;
  }
  if (!hls_enabled_ && !hls_mpegts_enabled_) return;
  // Captions ride inside the video: without video none are announced.
  std::string caption_lines;
  if (has_video_flag_.load(std::memory_order_acquire)) {
    caption_lines = GetClosedCaptionSettings().GetHlsMediaLines(params_.app, params_.stream, "cc");
  }
  std::string attributes;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    attributes = hls_list_.GetStreamInfAttributes(nullptr, caption_lines.empty() ? std::string() : "cc");
  }
  out << "#EXTM3U\n#EXT-X-VERSION:3\n" << caption_lines << "#EXT-X-STREAM-INF:" << attributes << '\n';
  if (!prefix.empty()) out << prefix << '/';
  out << "chunks.m3u8";
  AppendQueryParams(out, query, false, false);
  out << '\n';
}

std::string LiveStreamInfo::GetVariantAttributes(uint64_t* bandwidth, const std::string& closed_captions_group) {
  std::lock_guard<std::mutex> guard(mutex_);
  return hls_list_.GetStreamInfAttributes(bandwidth, closed_captions_group);
}

std::shared_ptr<HlsSequenceTracker> LiveStreamInfo::GetHlsSequenceTracker(bool video) {
  if (hls_part_duration_ == 0) return nullptr;
  if (hls_enabled_ || hls_mpegts_enabled_) return hls_list_.GetSequenceTracker();
  if (hls_fmp4_enabled_) return fmp4_list_.GetSequenceTracker(video);
  return nullptr;
}

void MergeTrackStartTime(int64_t& time, uint32_t& timescale, uint64_t start, uint32_t track_timescale) {
  if (time == -1) {
    time = start == UINT64_MAX ? -1 : static_cast<int64_t>(start);
    timescale = track_timescale;
    return;
  }
  if (start == UINT64_MAX) return;
  if (track_timescale == timescale) {
    if (static_cast<int64_t>(start) < time) time = static_cast<int64_t>(start);
    return;
  }
  if (track_timescale == 0) return;
  const __int128 converted = static_cast<__int128>(start) * timescale / track_timescale;
  if (converted < time) {
    time = static_cast<int64_t>(start);
    timescale = track_timescale;
  }
}

void LiveStreamInfo::MergeStartTime(int64_t& time, uint32_t& timescale) const {
  MergeTrackStartTime(time, timescale, dash_video_start_, video_timescale_);
  MergeTrackStartTime(time, timescale, dash_audio_start_, audio_timescale_);
}

int LiveStreamInfo::WriteFmp4VideoChunklist(std::ostream& out, const std::string& query) {
  if (!hls_fmp4_enabled_ || IsHlsFmp4Refused()) return 1;
  return fmp4_list_.WriteVideoChunklist(out, query);
}

int LiveStreamInfo::WriteFmp4AudioChunklist(std::ostream& out, const std::string& query) {
  if (!hls_fmp4_enabled_ || IsHlsFmp4Refused()) return 1;
  return fmp4_list_.WriteAudioChunklist(out, query);
}

void LiveStreamInfo::AddHlsPartLocked(uint64_t chunk_start, uint64_t duration_s, uint64_t duration_ms,
                                      const uint8_t* data, uint32_t size, int format, uint64_t next_chunk_start,
                                      bool final_part, bool independent) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (IsStopped()) return;
  hls_list_.AddPart(params_.app, params_.stream, chunk_start, duration_s, duration_ms, data, size, format,
                    next_chunk_start, final_part, independent);
}

void LiveStreamInfo::AddHlsChunkLocked(uint64_t start, uint64_t duration_s, uint64_t duration_ms,
                                       const uint8_t* data, uint32_t size, int format, double bitrate,
                                       const std::string& key_line, uint64_t next_chunk_start, CacheItem** stored) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (IsStopped()) return;
  if (discontinuity_pending_) {
    hls_list_.MarkDiscontinuity();
    discontinuity_pending_ = false;
  }
  // A change of file format or tracks (video joining audio that started
  // alone, or leaving it) is a discontinuity (RFC 8216 4.3.2.3): players
  // set their decoders up again there.
  const int tracks = format * 2 + (has_video_ ? 1 : 0);
  if (hls_chunk_tracks_ >= 0 && tracks != hls_chunk_tracks_) hls_list_.MarkDiscontinuityAfterNewest();
  hls_chunk_tracks_ = tracks;
  const uint64_t sequence = hls_list_.GetNextSequence();
  hls_list_.AddChunk(params_.app, params_.stream, start, duration_s, duration_ms, data, size, format, bitrate,
                     key_line, hls_chunk_time_, chunk_splices_, hls_part_duration_ != 0, next_chunk_start);
  chunk_splices_.clear();
  if (stored != nullptr && hls_list_.GetNextSequence() != sequence) {
    *stored = hls_list_.GetStore().TakeChunkItem(sequence);
  }
}

void LiveStreamInfo::AddHlsPublisher(IChunkListObserver* observer) {
  if (observer == nullptr) return;
  std::lock_guard<std::mutex> guard(publishers_mutex_);
  if (std::find(hls_publishers_.begin(), hls_publishers_.end(), observer) == hls_publishers_.end()) {
    hls_publishers_.push_back(observer);
  }
}

void LiveStreamInfo::RemoveHlsPublisher(IChunkListObserver* observer) {
  std::lock_guard<std::mutex> guard(publishers_mutex_);
  hls_publishers_.erase(std::remove(hls_publishers_.begin(), hls_publishers_.end(), observer),
                        hls_publishers_.end());
}

void LiveStreamInfo::NotifyHlsPublishers() {
  const std::string name = params_.app + "/" + params_.stream;
  std::lock_guard<std::mutex> guard(publishers_mutex_);
  for (IChunkListObserver* observer : hls_publishers_) observer->OnChunkAdded(name);
}

void LiveStreamInfo::CountAudioBytes(uint32_t size, uint64_t timestamp) {
  const uint64_t window = audio_window_;
  CountBytes(audio_bytes_, audio_window_, audio_bitrate_, audio_timescale_, size, timestamp);
  if (window == audio_window_ || !icecast_enabled_ || params_.icecast_output == nullptr) return;
  // The first window closed began with the stream, part way in: it
  // measures too little. Once in 10 s, outside the stream's lock.
  if (++audio_windows_closed_ < 2) return;
  params_.icecast_output->SetMeasuredBitrate(params_.app + "/" + params_.stream, (audio_bitrate_ + 500) / 1000);
}

void LiveStreamInfo::CountVideoBytes(uint32_t size, uint64_t timestamp) {
  CountBytes(video_bytes_, video_window_, video_bitrate_, video_timescale_, size, timestamp);
}

void LiveStreamInfo::CountBytes(uint64_t& bytes, uint64_t& window, uint64_t& bitrate, uint32_t timescale,
                                uint32_t size, uint64_t timestamp) {
  bytes += size;
  const uint64_t units = timescale == 0 ? 1000 : timescale;
  const uint64_t span = units * 10;
  // Nearly every frame falls in the current window: told without the
  // division, which showed in the ingest profile.
  uint64_t start = 0;
  if (!__builtin_mul_overflow(window, span, &start) && timestamp >= start && timestamp - start < span) return;
  const uint64_t index = timestamp / span;
  if (index == window) return;
  // The frame that opens a window is counted in the one it closes.
  window = index;
  bitrate = bytes * 8 / 10;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    bandwidth_ = Decimal(video_bitrate_ + audio_bitrate_);
  }
  bytes = 0;
}

void LiveStreamInfo::SetResolutionAndBitrates(uint64_t width, uint64_t height, double video_bitrate,
                                              double audio_bitrate) {
  // Rates come from publishers' metadata: one that is no finite, positive
  // number is not known, and must not poison the running averages.
  if (!std::isfinite(video_bitrate) || video_bitrate < 0) video_bitrate = 0;
  if (!std::isfinite(audio_bitrate) || audio_bitrate < 0) audio_bitrate = 0;
  const bool sized = width != 0 && height != 0;
  if (sized) {
    has_video_ = true;
    has_video_flag_.store(true, std::memory_order_release);
    ring_->SetResolution(width, height);
  }
  const bool hls = hls_enabled_ || hls_mpegts_enabled_;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (IsStopped()) return;
    resolution_ = Decimal(width) + "x" + Decimal(height);
    if (dash_enabled_ && dash_list_.GetVideoBitrate() == 0 && dash_list_.GetAudioBitrate() == 0) {
      dash_list_.SetBitrates(Utils::ClampToUnsigned(video_bitrate), Utils::ClampToUnsigned(audio_bitrate));
    }
    if (hls && sized && (width != width_ || height != height_)) hls_list_.SetAttribute("RESOLUTION", resolution_);
    width_ = width;
    height_ = height;
    bandwidth_ = Decimal(Utils::ClampToUnsigned(video_bitrate + audio_bitrate));
    if (hls && hls_list_.GetAverageBandwidth() == 0) {
      hls_list_.SetAverageBandwidth(video_bitrate + audio_bitrate);
      hls_list_.SetAttribute("BANDWIDTH", bandwidth_);
    }
    if (hls_fmp4_enabled_) fmp4_list_.SetInitialBandwidths(video_bitrate, audio_bitrate);
  }
  // The Icecast output has its own lock; it is not taken under the stream's.
  if (icecast_enabled_ && !icecast_registered_ && !icecast_source_) {
    RegisterIcecastOutput(Utils::ClampToUnsigned(audio_bitrate) / 1000);
  }
}

void LiveStreamInfo::RegisterIcecastOutput(uint64_t audio_kbps) {
  IcecastStreamInfo info;
  const std::string kbps = audio_kbps == 0 ? std::string("56") : Decimal(audio_kbps);
  info.bitrate = kbps;
  // Until the first measure: the stream's metadata did not say.
  info.bitrate_estimated = audio_kbps == 0;
  info.audio_info = "bitrate=" + kbps;
  info.public_flag = 1;
  if (icecast_metadata_enabled_ && icecast_title_.empty()) {
    info.name = params_.stream;
    info.metadata_interval = 8192;
  }
  if (params_.icecast_output != nullptr) {
    params_.icecast_output->SetStreamInfo(params_.app, params_.stream, info, icecast_title_);
  }
  icecast_registered_ = true;
}

std::string LiveStreamInfo::GetAudioCodecText() {
  std::lock_guard<std::mutex> guard(mutex_);
  return audio_codec_;
}

std::string LiveStreamInfo::GetVideoCodecText() {
  std::lock_guard<std::mutex> guard(mutex_);
  return video_codec_;
}

std::string LiveStreamInfo::GetResolutionText() {
  std::lock_guard<std::mutex> guard(mutex_);
  return resolution_;
}

std::string LiveStreamInfo::GetBandwidthText() {
  std::lock_guard<std::mutex> guard(mutex_);
  return bandwidth_;
}

LiveStreamInfoPtr MakeLiveStreamInfo(const LiveStreamInfoParams& params) {
  return std::make_shared<LiveStreamInfo>(params);
}

std::shared_ptr<LiveStreamInfo> AsLiveStreamInfo(const LiveStreamInfoPtr& info) {
  // Every stream of the server is made by MakeLiveStreamInfo; the check
  // keeps a stream of another maker from being taken for one.
  ILiveStreamInfo* raw = info.get();
  auto* stream = raw == nullptr ? nullptr : dynamic_cast<LiveStreamInfo*>(raw);
  return stream == nullptr ? nullptr : std::shared_ptr<LiveStreamInfo>(info, stream);
}
