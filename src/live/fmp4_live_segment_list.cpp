#include "live/fmp4_live_segment_list.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/number_conversions.h"
#include "core/base/url_query.h"
#include "drm/drm_manager.h"
#include "formats/duration_tracker.h"
#include "formats/isobmff_box.h"
#include "live/fmp4_init_segments.h"

using Dash::ISOBMFF::FourCC;

namespace {

using InitBytes = std::shared_ptr<const std::vector<uint8_t>>;

InitBytes MakeInit(const std::vector<uint8_t>& storage, uint32_t written) {
  return std::make_shared<const std::vector<uint8_t>>(storage.begin(), storage.begin() + written);
}

void WriteUri(std::ostream& out, std::string_view prefix, const char* name, std::string_view query) {
  if (!prefix.empty()) out << prefix << '/';
  out << name;
  AppendQueryParams(out, query, false, false);
}

}  // namespace

Fmp4LiveSegmentList::Fmp4LiveSegmentList(const std::string& app, const std::string& stream, uint64_t chunk_count,
                                         uint32_t chunk_duration, uint32_t part_duration, bool enabled)
    : chunk_count_(chunk_count), app_(app), stream_(stream), low_latency_(part_duration != 0) {
  if (enabled) {
    const bool fast_cleanup = GetConfig().GetLiveChunksFastCleanupEnabled();
    video_store_ = std::make_unique<HlsLiveSegmentStore>(chunk_count, fast_cleanup, 1);
    audio_store_ = std::make_unique<HlsLiveSegmentStore>(chunk_count, fast_cleanup, 0);
  }
  audio_.tracker = std::make_shared<HlsSequenceTracker>(chunk_duration, part_duration);
  video_.tracker = std::make_shared<HlsSequenceTracker>(chunk_duration, part_duration);
}

void Fmp4LiveSegmentList::generate_audio_initialization_segment(const std::string& audio_codec, uint32_t timescale,
                                                                uint32_t codec, const uint8_t* config,
                                                                uint32_t size, uint32_t sample_rate,
                                                                uint8_t ac3_parameter) {
  audio_codec_ = audio_codec;
  audio_timescale_ = timescale;
  std::vector<uint8_t> storage(kAudioInitCapacity);
  uint32_t written = 0;
  if (GetAudioInitSegmentSize(codec, size) <= kAudioInitCapacity) {
    written = BuildAudioInitSegment(storage.data(), kAudioInitCapacity, timescale, codec, config, size, sample_rate,
                                    ac3_parameter);
  }
  if (written == 0) {
    LogError("Fmp4LiveSegmentList::generate_audio_initialization_segment failed to generate init segment for "
             "[%s/%s] aac_codec_info_size=%d",
             app_.c_str(), stream_.c_str(), static_cast<int>(size));
    written = BuildAudioInitSegment(storage.data(), kAudioInitCapacity, timescale, codec, nullptr, 0, sample_rate,
                                    ac3_parameter);
  }
  if (audio_store_) audio_store_->SetInitSegment(MakeInit(storage, written));
}

void Fmp4LiveSegmentList::generate_cenc_audio_initialization_segment(const std::string& audio_codec,
                                                                     uint32_t timescale, uint32_t codec,
                                                                     const uint8_t* config, uint32_t size,
                                                                     uint32_t sample_rate, uint8_t ac3_parameter,
                                                                     const CencInitParams& params) {
  audio_codec_ = audio_codec;
  audio_timescale_ = timescale;
  std::vector<uint8_t> storage(kAudioInitCapacity);
  uint32_t written = 0;
  if (GetProtectedAudioInitSegmentSize(codec, size, params) <= kAudioInitCapacity) {
    written = BuildProtectedAudioInitSegment(storage.data(), kAudioInitCapacity, timescale, codec, config, size,
                                             params, sample_rate, ac3_parameter);
  }
  if (written == 0) {
    // An encrypted track never gets a clear init segment: players would
    // take its samples for clear ones. Its map id answers nothing until an
    // init segment fits.
    LogError("Fmp4LiveSegmentList::generate_audio_initialization_segment failed to generate init segment for "
             "[%s/%s] aac_codec_info_size=%d",
             app_.c_str(), stream_.c_str(), static_cast<int>(size));
  }
  if (audio_store_) audio_store_->SetInitSegment(MakeInit(storage, written));
}

void Fmp4LiveSegmentList::SetVideoValues(uint32_t timescale, uint16_t width, uint16_t height,
                                         const std::string& codec) {
  video_timescale_ = timescale;
  width_ = width;
  height_ = height;
  video_codec_ = codec;
}

void Fmp4LiveSegmentList::BuildVideoInit(const char* name, const char* size_name, uint32_t codec4cc,
                                         uint32_t timescale, uint16_t width, uint16_t height,
                                         const uint8_t* config, uint32_t size, const CencInitParams* params) {
  std::vector<uint8_t> storage(kVideoInitCapacity);
  uint32_t written = 0;
  const uint32_t needed = params != nullptr ? GetProtectedVideoInitSegmentSize(codec4cc, size, *params)
                                            : GetVideoInitSegmentSize(codec4cc, size);
  if (needed <= kVideoInitCapacity) {
    written = params != nullptr ? BuildProtectedVideoInitSegment(storage.data(), kVideoInitCapacity, timescale,
                                                                 width, height, config, size, codec4cc, *params)
                                : BuildVideoInitSegment(storage.data(), kVideoInitCapacity, timescale, width, height,
                                                        config, size, codec4cc);
  }
  if (written == 0) {
    LogError("Fmp4LiveSegmentList::%s failed to generate init segment for [%s/%s] %s=%d", name, app_.c_str(),
             stream_.c_str(), size_name, static_cast<int>(size));
    // Only a clear track falls back to an init segment without its
    // configuration; an encrypted one waits for one that fits.
    if (params == nullptr) {
      written = BuildVideoInitSegment(storage.data(), kVideoInitCapacity, timescale, width, height, nullptr, 0,
                                      codec4cc);
    }
  }
  if (video_store_) video_store_->SetInitSegment(MakeInit(storage, written));
}

void Fmp4LiveSegmentList::generate_h264_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                                               const std::string& video_codec,
                                                               const uint8_t* config, uint32_t size) {
  SetVideoValues(timescale, width, height, video_codec);
  BuildVideoInit("generate_h264_initialization_segment", "avc_codec_info_size", FourCC("avc1"), timescale, width,
                 height, config, size, nullptr);
}

void Fmp4LiveSegmentList::generate_h265_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                                               const std::string& video_codec,
                                                               const uint8_t* config, uint32_t size) {
  SetVideoValues(timescale, width, height, video_codec);
  BuildVideoInit("generate_h265_initialization_segment", "hevc_codec_info_size", FourCC("hvc1"), timescale, width,
                 height, config, size, nullptr);
}

std::shared_ptr<const AvcSyntaxParser> Fmp4LiveSegmentList::generate_cenc_h264_initialization_segment(
    uint32_t timescale, uint16_t width, uint16_t height, const std::string& video_codec, const uint8_t* config,
    uint32_t size, const CencInitParams& params) {
  SetVideoValues(timescale, width, height, video_codec);
  auto sets = BuildAvcSyntaxParser(config, size);
  BuildVideoInit("get_cenc_video_initialization_segment_size", "avc_codec_info_size", FourCC("avc1"), timescale,
                 width, height, config, size, &params);
  return sets;
}

std::shared_ptr<const HevcSyntaxParser> Fmp4LiveSegmentList::generate_cenc_h265_initialization_segment(
    uint32_t timescale, uint16_t width, uint16_t height, const std::string& video_codec, const uint8_t* config,
    uint32_t size, const CencInitParams& params) {
  SetVideoValues(timescale, width, height, video_codec);
  auto sets = BuildHevcSyntaxParser(config, size);
  BuildVideoInit("get_cenc_video_initialization_segment_size", "hevc_codec_info_size", FourCC("hvc1"), timescale,
                 width, height, config, size, &params);
  return sets;
}

void Fmp4LiveSegmentList::SetAudioCodecInfo(uint32_t codec, const uint8_t* config, uint32_t size,
                                            uint32_t sample_rate, uint8_t ac3_parameter) {
  audio_config_size_ = config == nullptr ? 0 : std::min(size, kAudioConfigMax);
  if (audio_config_size_ > 0) std::memcpy(audio_config_.data(), config, audio_config_size_);
  audio_codec4cc_ = codec;
  audio_sample_rate_ = sample_rate;
  ac3_parameter_ = ac3_parameter;
}

bool Fmp4LiveSegmentList::GetAudioCodecInfo(uint32_t& codec, std::vector<uint8_t>& config, uint32_t& sample_rate,
                                            uint8_t& ac3_parameter) const {
  if (audio_codec4cc_ == 0) return false;
  codec = audio_codec4cc_;
  config.assign(audio_config_.begin(), audio_config_.begin() + audio_config_size_);
  sample_rate = audio_sample_rate_;
  ac3_parameter = ac3_parameter_;
  return true;
}

void Fmp4LiveSegmentList::ClearAudioCodecInfo() {
  audio_config_size_ = 0;
  audio_codec4cc_ = 0;
  audio_sample_rate_ = 48000;
  ac3_parameter_ = 4;
}

std::shared_ptr<const AvcSyntaxParser> Fmp4LiveSegmentList::SetAvcVideoCodecInfo(const uint8_t* config,
                                                                                  uint32_t size) {
  video_config_size_ = config == nullptr ? 0 : std::min(size, kVideoConfigMax);
  if (video_config_size_ > 0) std::memcpy(video_config_.data(), config, video_config_size_);
  return BuildAvcSyntaxParser(config, size);
}

std::shared_ptr<const HevcSyntaxParser> Fmp4LiveSegmentList::SetHevcVideoCodecInfo(const uint8_t* config,
                                                                                          uint32_t size) {
  video_config_size_ = config == nullptr ? 0 : std::min(size, kVideoConfigMax);
  if (video_config_size_ > 0) std::memcpy(video_config_.data(), config, video_config_size_);
  return BuildHevcSyntaxParser(config, size);
}

bool Fmp4LiveSegmentList::GetVideoCodecInfo(std::vector<uint8_t>& config) const {
  if (video_config_size_ == 0) return false;
  config.assign(video_config_.begin(), video_config_.begin() + video_config_size_);
  return true;
}

bool Fmp4LiveSegmentList::DatesNeeded() const { return low_latency_ || GetConfig().GetHlsAddProgramDateTime(); }

void Fmp4LiveSegmentList::AddAudioSegment(SocketBuffer& clear, SocketBuffer& encrypted,
                                          Fmp4TrackFragmenter& fragmenter, DurationTracker& tracker, TimePoint now) {
  AddSegment(false, clear, encrypted, fragmenter, tracker, now);
}

void Fmp4LiveSegmentList::AddVideoSegment(SocketBuffer& clear, SocketBuffer& encrypted,
                                          Fmp4TrackFragmenter& fragmenter, DurationTracker& tracker, TimePoint now) {
  AddSegment(true, clear, encrypted, fragmenter, tracker, now);
}

void Fmp4LiveSegmentList::AddSegment(bool video, SocketBuffer& clear, SocketBuffer& encrypted,
                                     Fmp4TrackFragmenter& fragmenter, DurationTracker& tracker, TimePoint now) {
  if (!video_store_) return;
  Track& track = video ? video_ : audio_;
  HlsLiveSegmentStore& store = video ? *video_store_ : *audio_store_;
  HlsLiveSegmentStore& partner = video ? *audio_store_ : *video_store_;
  const uint64_t t = tracker.GetLastDecodeTime();
  const uint64_t p = video ? tracker.GetLastPresentationTime() : t;

  ProgramDateTime date;
  bool discontinuous = false;
  if (DatesNeeded()) {
    date = track.date;
    bool re_anchored = false;
    track.date = MapDate(video, now, video ? p : t, re_anchored);
    discontinuous = re_anchored;
  }
  // After a resync request the video segment is marked first, then the
  // audio one.
  if (video && resync_state_ == 1) {
    resync_state_ = 2;
    discontinuous = true;
  } else if (!video && !discontinuous && resync_state_ == 2) {
    resync_state_ = 0;
    discontinuous = true;
  }

  double bitrate = -1;
  const bool stored =
      store.AddFmp4Segment(clear, encrypted, app_, stream_, tracker, fragmenter, &bitrate, date, discontinuous, partner);

  const uint32_t offset = p > t ? static_cast<uint32_t>(std::min<uint64_t>(p - t, UINT32_MAX)) : 0;
  tracker.Reset(t, video ? p : t);
  fragmenter.Reset(t, offset, true);
  fragmenter.SetBaseTime(t, offset, video ? video_timescale_ : audio_timescale_);

  track.part_index = -1;
  // The parts announced a segment that never comes (a full cache refused
  // it): they go, or the next segment, which takes its sequence, would
  // list them as its own and keep their cache items.
  if (!stored) store.DropNewestParts();
  // Sequences are the store's: a refused add does not consume one.
  if (low_latency_ && stored) {
    const int64_t sequence = static_cast<int64_t>(store.GetNextSequence()) - 1;
    track.tracker->Publish(sequence, -1);
    const HlsPartName hint = store.SetFmp4PreloadHint(fragmenter.GetFragmentStart(), 0, video, false);
    if (!hint.empty) track.tracker->PublishNext(sequence + 1, 0, hint);
  }
  track.sequence = store.GetNextSequence();

  if (bitrate >= 0) {
    uint64_t& bandwidth = video ? video_bandwidth_ : audio_bandwidth_;
    const uint64_t measured = static_cast<uint64_t>(bitrate);
    bandwidth = bandwidth == 0 ? measured : (measured + bandwidth) / 2;
  }
}

void Fmp4LiveSegmentList::AddPart(SocketBuffer& clear, SocketBuffer& encrypted, Fmp4TrackFragmenter& part,
                                  uint64_t part_start, DurationTracker& part_tracker, bool independent,
                                  bool final_part, uint64_t seconds, uint64_t milliseconds, uint64_t timestamp,
                                  uint32_t offset) {
  const bool video = part.IsVideo();
  if (!video_store_) return;
  Track& track = video ? video_ : audio_;
  HlsLiveSegmentStore& store = video ? *video_store_ : *audio_store_;
  const uint64_t index = static_cast<uint64_t>(track.part_index + 1);
  const bool stored = store.AddFmp4Part(clear, encrypted, app_, stream_, part, part_start, part_tracker, index,
                                        independent, seconds, milliseconds);
  const uint32_t restart_offset = video ? offset : 0;
  part_tracker.Reset(timestamp, timestamp);
  part.Reset(timestamp, restart_offset, true);
  part.SetBaseTime(timestamp, restart_offset, video ? video_timescale_ : audio_timescale_);
  // A part the store did not take keeps its index for the next one: the
  // list never shows a hole in a segment's parts.
  if (!stored) return;
  track.part_index = static_cast<int64_t>(index);
  const int64_t sequence = static_cast<int64_t>(store.GetNextSequence());
  track.tracker->Publish(sequence, static_cast<int64_t>(index));
  if (final_part) {
    const HlsPartName hint = store.SetFmp4PreloadHint(part.GetFragmentStart(), 0, video, true);
    if (!hint.empty) track.tracker->PublishNext(sequence + 1, 0, hint);
  } else {
    const HlsPartName hint = store.SetFmp4PreloadHint(part_start, index + 1, video, false);
    if (!hint.empty) track.tracker->PublishNext(sequence, static_cast<int64_t>(index + 1), hint);
  }
}

ProgramDateTime Fmp4LiveSegmentList::MapDate(bool video, TimePoint now, uint64_t timestamp, bool& re_anchored) {
  const WallTime wall = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  const WallClockResult mapped = video ? clock_.MapVideo(wall, timestamp) : clock_.MapAudio(wall, timestamp);
  re_anchored = mapped.changed;
  // Whole milliseconds, as the lists write them.
  return std::chrono::time_point_cast<TimePoint::duration>(
      std::chrono::time_point_cast<std::chrono::milliseconds>(mapped.wall_time));
}

void Fmp4LiveSegmentList::StartAudioProgramDateTime(uint64_t timestamp, uint32_t timescale, TimePoint now) {
  clock_.SetAudioTimescale(timescale == 0 ? 1000 : timescale);
  if (!DatesNeeded()) return;
  bool re_anchored = false;
  audio_.date = MapDate(false, now, timestamp, re_anchored);
}

void Fmp4LiveSegmentList::StartVideoProgramDateTime(uint64_t timestamp, uint32_t timescale, TimePoint now) {
  clock_.SetVideoTimescale(timescale == 0 ? 1000 : timescale);
  if (!DatesNeeded()) return;
  bool re_anchored = false;
  video_.date = MapDate(true, now, timestamp, re_anchored);
}

void Fmp4LiveSegmentList::SetInitialBandwidths(double video, double audio) {
  if (video_bandwidth_ != 0 || audio_bandwidth_ != 0) return;
  video_bandwidth_ = Utils::ClampToUnsigned(video);
  audio_bandwidth_ = Utils::ClampToUnsigned(audio);
}

void Fmp4LiveSegmentList::GetPlaylistInfo(Fmp4PlaylistInfo& info) const {
  info.video_codecs = video_codec_;
  info.audio_codecs = audio_codec_;
  info.video_bandwidth = video_bandwidth_;
  info.audio_bandwidth = audio_bandwidth_;
  info.resolution = std::to_string(width_) + "x" + std::to_string(height_);
}

void Fmp4LiveSegmentList::WriteMasterPlaylist(std::ostream& out, std::string_view prefix,
                                              std::string_view query) const {
  const bool audio = !audio_codec_.empty();
  const bool video = !video_codec_.empty();
  if (audio && video) {
    out << "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",AUTOSELECT=YES,URI=\"";
    WriteUri(out, prefix, "audio.m3u8", query);
    out << "\"\n#EXT-X-STREAM-INF:BANDWIDTH=" << video_bandwidth_ + audio_bandwidth_ << ",CODECS=\"" << video_codec_
        << ',' << audio_codec_ << "\",RESOLUTION=" << width_ << 'x' << height_ << ",AUDIO=\"audio\"\n";
    WriteUri(out, prefix, "video.m3u8", query);
  } else if (audio) {
    out << "#EXT-X-STREAM-INF:BANDWIDTH=" << audio_bandwidth_ << ",CODECS=\"" << audio_codec_ << "\"\n";
    WriteUri(out, prefix, "audio.m3u8", query);
  } else if (video) {
    out << "#EXT-X-STREAM-INF:BANDWIDTH=" << video_bandwidth_ << ",CODECS=\"" << video_codec_
        << "\",RESOLUTION=" << width_ << 'x' << height_ << '\n';
    WriteUri(out, prefix, "video.m3u8", query);
  }
}

int Fmp4LiveSegmentList::WriteVideoChunklist(std::ostream& out, const std::string& query) {
  if (!video_store_ || !video_store_->HasHadChunk()) return 2;
  video_store_->WriteLowLatencyChunklist(out, query);
  return 0;
}

int Fmp4LiveSegmentList::WriteAudioChunklist(std::ostream& out, const std::string& query) {
  if (!audio_store_ || !audio_store_->HasHadChunk()) return 2;
  audio_store_->WriteLowLatencyChunklist(out, query);
  return 0;
}

bool Fmp4LiveSegmentList::GetVideoInitSegment(uint64_t map_id, std::vector<uint8_t>& out) const {
  InitBytes init;
  if (!video_store_ || !video_store_->GetInitSegment(map_id, init) || init->empty()) return false;
  out.assign(init->begin(), init->end());
  return true;
}

bool Fmp4LiveSegmentList::GetAudioInitSegment(uint64_t map_id, std::vector<uint8_t>& out) const {
  InitBytes init;
  if (!audio_store_ || !audio_store_->GetInitSegment(map_id, init) || init->empty()) return false;
  out.assign(init->begin(), init->end());
  return true;
}

std::string Fmp4LiveSegmentList::GetChunkOrPartName(bool video, uint64_t sequence, uint64_t part_index) const {
  const HlsLiveSegmentStore* store = GetStore(video);
  return store == nullptr ? std::string() : store->GetChunkOrPartName(sequence, part_index);
}

const std::shared_ptr<HlsSequenceTracker>& Fmp4LiveSegmentList::GetSequenceTracker(bool video) const {
  return video ? video_.tracker : audio_.tracker;
}

bool Fmp4LiveSegmentList::IsReady() const {
  return (video_store_ && video_store_->HasHadChunk()) || (audio_store_ && audio_store_->HasHadChunk()) ||
         video_bandwidth_ != 0 ||
         audio_bandwidth_ != 0;
}

void Fmp4LiveSegmentList::Close() {
  closed_.store(true, std::memory_order_release);
  audio_.tracker->Close();
  video_.tracker->Close();
}
