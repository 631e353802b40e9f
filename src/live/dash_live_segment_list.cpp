#include "live/dash_live_segment_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_utils.h"
#include "core/cache/cache_refusals.h"
#include "core/cache/data_cache.h"
#include "drm/drm_manager.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_sample_entries.h"
#include "live/fmp4_init_segments.h"
#include "live/fmp4_track_fragmenter.h"

using Dash::ISOBMFF::FourCC;

namespace {

constexpr uint32_t kSegmentGranularity = 0x100000;
// ISO/IEC 14496-3 sampling frequencies; indices 13 to 15 count as 48000.
constexpr uint32_t kAacRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                    16000, 12000, 11025, 8000,  7350,  48000, 48000, 48000};

void CancelItem(CacheItem* item) {
  try {
    item->SetCanceled(0);
  } catch (const std::exception&) {
    // Logged by the item; the reference still goes.
  }
  item->Release();
}

const SpliceInsertCommand* AsInsert(const std::shared_ptr<SpliceCommand>& command) {
  return dynamic_cast<const SpliceInsertCommand*>(command.get());
}

uint64_t SpliceTimeOf(const std::shared_ptr<SpliceCommand>& command) {
  const SpliceInsertCommand* insert = AsInsert(command);
  if (insert == nullptr) return 0;
  if (insert->GetSecondaryTime()) return insert->GetSecondaryTime()->Value();
  return insert->GetSpliceTime().Value();
}

bool SameEvent(const std::shared_ptr<SpliceCommand>& a, const std::shared_ptr<SpliceCommand>& b) {
  if (a == b) return true;
  const SpliceInsertCommand* x = AsInsert(a);
  const SpliceInsertCommand* y = AsInsert(b);
  if (x == nullptr || y == nullptr) return false;
  return x->GetEventId() == y->GetEventId() && x->GetCommandType() == y->GetCommandType();
}

}  // namespace

uint64_t NextDashStreamId() {
  // Started from the clock, ids are unlikely to repeat across restarts.
  static std::atomic<uint64_t> counter{static_cast<uint64_t>(time(nullptr))};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void WriteSegmentTimeline(std::string& out, const std::vector<std::pair<uint64_t, uint64_t>>& segments) {
  out.clear();
  size_t i = 0;
  while (i < segments.size()) {
    size_t j = i + 1;
    while (j < segments.size() && segments[j].second == segments[i].second) ++j;
    out += "<S ";
    if (i == 0) {
      out += "t=\"";
      out += std::to_string(segments[0].first);
      out += "\" ";
    }
    out += "d=\"";
    out += std::to_string(segments[i].second);
    out += '"';
    if (j - i > 1) {
      out += " r=\"";
      out += std::to_string(j - i - 1);
      out += '"';
    }
    out += "/>";
    i = j;
  }
}

void MergeSpliceEvents(SpliceCommandList& destination, const SpliceCommandList& source) {
  size_t s = 0;
  for (size_t d = 0; d < destination.size() && s < source.size(); ++d) {
    while (s < source.size()) {
      if (SameEvent(source[s], destination[d])) {
        ++s;
        break;
      }
      if (SpliceTimeOf(source[s]) > SpliceTimeOf(destination[d])) break;
      destination.insert(destination.begin() + static_cast<std::ptrdiff_t>(d), source[s]);
      ++d;
      ++s;
    }
  }
  for (; s < source.size(); ++s) {
    bool present = false;
    for (const auto& existing : destination) present = present || SameEvent(existing, source[s]);
    if (!present) destination.push_back(source[s]);
  }
}

DashLiveSegmentList::DashLiveSegmentList(const std::string& app, const std::string& stream,
                                         uint32_t chunk_duration, uint64_t chunk_count, uint32_t template_kind)
    : app_(app),
      stream_(stream),
      chunk_duration_(chunk_duration),
      chunk_count_(chunk_count == 0 ? 1 : chunk_count),
      template_kind_(template_kind),
      id_(NextDashStreamId()) {
  audio_.entries.resize(chunk_count_);
  video_.entries.resize(chunk_count_);
  const std::string suffix = template_kind_ == kTemplateTime ? "_$Time$.m4s" : "_$Number$.m4s";
  audio_template_ = "a_" + std::to_string(id_) + suffix;
  video_template_ = "v_" + std::to_string(id_) + suffix;
}

DashLiveSegmentList::~DashLiveSegmentList() { Clear(); }

void DashLiveSegmentList::DropSegment(Fmp4TrackFragmenter& fragmenter, uint64_t end_timestamp,
                                      uint32_t boundary_offset) {
  fragmenter.CloseFragment(end_timestamp, boundary_offset, nullptr, 0);
  fragmenter.Reset(end_timestamp, boundary_offset, false);
}

void DashLiveSegmentList::AddSegment(TrackRing& ring, Fmp4TrackFragmenter& fragmenter, uint64_t end_timestamp,
                                     uint32_t boundary_offset, const SpliceCommandList& events) {
  const bool video = fragmenter.IsVideo();
  const uint64_t number = template_kind_ == kTemplateTime ? fragmenter.GetFragmentStart() : ring.next_number;
  ++ring.next_number;
  std::string name = video ? "v_" : "a_";
  name += std::to_string(id_);
  name += '_';
  name += std::to_string(number);
  name += ".m4s";
  const std::string key = "/" + app_ + "/" + stream_ + "/" + name;

  DataCache* cache = DataCache::Instance();
  CacheItem* item = nullptr;
  // Names by time come back when a restarted timeline reaches a start it
  // had before: the newer segment replaces the older one of that name.
  const bool replace = template_kind_ == kTemplateTime;
  if (cache == nullptr || cache->FindOrReserve(key, &item, replace) != 2 || item == nullptr) {
    if (item != nullptr) item->Release();
    LogError("failed to reserve item key='%s'", key.c_str());
    DropSegment(fragmenter, end_timestamp, boundary_offset);
    return;
  }
  const uint32_t size = fragmenter.PrepareSegment();
  if (size == 0) {
    // The fragment cannot be written as it must be (its protection, or its
    // size): it is dropped rather than sent otherwise.
    CancelItem(item);
    DropSegment(fragmenter, end_timestamp, boundary_offset);
    LogError("failed to prepare segment key='%s'", key.c_str());
    return;
  }
  // As the HLS stores: kept past the window only as long as a client of
  // an older manifest may still ask for it. Segments cut at key frames may
  // run longer than the configured duration: the longer of it and the
  // previous segment counts.
  uint64_t segment_seconds = chunk_duration_;
  if (fragmenter.GetTimescale() != 0) {
    const uint64_t timescale = fragmenter.GetTimescale();
    segment_seconds = std::max(segment_seconds, (fragmenter.GetLastFragmentDuration() + timescale - 1) / timescale);
  }
  const int64_t timeout = LiveReleasedTimeout(segment_seconds, segment_seconds * chunk_count_);
  if (!cache->AllocateItemData(item, size, kCacheProtocolDash, CacheItemKind::Live, 0, timeout,
                               kSegmentGranularity)) {
    CancelItem(item);
    DropSegment(fragmenter, end_timestamp, boundary_offset);
    uint64_t refused = 0;
    if (CacheRefusals::Live().Note(key, Utils::SteadyNowMs(), refused)) {
      LogError("failed to allocate item key='%s' size=%d (refused %llu for this stream in the last minute)",
               key.c_str(), static_cast<int>(size), static_cast<unsigned long long>(refused));
    }
    return;
  }
  uint64_t start = 0;
  uint32_t written = 0;
  try {
    item->SetContentType(video ? "video/mp4" : "audio/mp4");
    start = fragmenter.GetFragmentStart();
    item->SetBeingDownloaded();
    written = fragmenter.CloseFragment(end_timestamp, boundary_offset, item->Data(), size);
    fragmenter.Reset(end_timestamp, boundary_offset, false);
    if (written == 0) {
      // The fragment could not be written (its protection failed): nothing
      // half-protected is ever served.
      CancelItem(item);
      LogError("failed to write segment key='%s'", key.c_str());
      return;
    }
    item->SetSize(written);
    item->SetReady();
  } catch (const std::exception& e) {
    CancelItem(item);
    LogError("failed to fill item key='%s' e='%s'", key.c_str(), e.what());
    return;
  }

  const uint64_t duration = fragmenter.GetLastFragmentDuration();
  uint64_t seconds = 0, milliseconds = 0;
  fragmenter.GetLastFragmentDurationSecMs(seconds, milliseconds);
  uint64_t& bitrate = video ? video_bitrate_ : audio_bitrate_;
  if (duration != 0) {
    const unsigned __int128 estimate =
        static_cast<unsigned __int128>(written) * 8 * fragmenter.GetTimescale() / duration;
    bitrate = static_cast<uint64_t>((bitrate + estimate) >> 1);
  }
  LogDebug("add_dash_segment key='%s' duration=%llu,%llu size=%u", key.c_str(),
           static_cast<unsigned long long>(seconds), static_cast<unsigned long long>(milliseconds), written);

  Entry& entry = ring.entries[ring.position];
  if (entry.item) entry.item.Detach()->ReleaseListHold();
  item->HoldForList();
  entry.item.Reset(item);
  entry.number = number;
  entry.start = start;
  entry.duration = duration;
  entry.events = events;
  ring.position = (ring.position + 1) % chunk_count_;
  ++ring.count;
}

bool DashLiveSegmentList::OldestWasEvicted(const TrackRing& ring) {
  const uint64_t n = ring.entries.size();
  for (uint64_t i = 0; i < n; ++i) {
    const Entry& entry = ring.entries[(ring.position + i) % n];
    if (entry.item) return entry.item->WasEvicted();
  }
  return false;
}

int64_t DashLiveSegmentList::GetOldestHeldIndex() const {
  int64_t oldest = -1;
  for (const TrackRing* ring : {&audio_, &video_}) {
    if (ring->count == 0) continue;
    const uint64_t n = ring->entries.size();
    int64_t held = -1;
    for (uint64_t i = 0; i < n && held < 0; ++i) {
      const Entry& entry = ring->entries[(ring->position + i) % n];
      if (entry.item) held = static_cast<int64_t>(entry.number - ring->start_number);
    }
    if (held < 0) return -1;
    oldest = std::max(oldest, held);
  }
  return oldest;
}

void DashLiveSegmentList::DropEvictedSegments() {
  if (OldestWasEvicted(audio_)) RebuildTrackTexts(audio_);
  if (OldestWasEvicted(video_)) RebuildTrackTexts(video_);
}

void DashLiveSegmentList::RebuildTrackTexts(TrackRing& ring) {
  const uint64_t n = chunk_count_;
  // Segments whose bytes a full cache took back for newer ones leave the
  // list, oldest first and only up to the first one still whole, so the
  // timeline keeps no hole.
  for (uint64_t i = 0; i < n; ++i) {
    Entry& entry = ring.entries[(ring.position + i) % n];
    if (!entry.item) continue;
    if (!entry.item->WasEvicted()) break;
    entry.item.Detach()->ReleaseListHold();
  }
  if (template_kind_ == kTemplateTime) {
    std::vector<std::pair<uint64_t, uint64_t>> segments;
    segments.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      const Entry& entry = ring.entries[(ring.position + i) % n];
      if (entry.item) segments.emplace_back(entry.start, entry.duration);
    }
    WriteSegmentTimeline(ring.timeline, segments);
  }
  ring.events.clear();
  for (uint64_t i = 0; i < n; ++i) {
    const Entry& entry = ring.entries[(ring.position + i) % n];
    if (entry.item) ring.events.insert(ring.events.end(), entry.events.begin(), entry.events.end());
  }
}

void DashLiveSegmentList::AddAudioSegment(Fmp4TrackFragmenter& fragmenter, uint64_t end_timestamp,
                                          const SpliceCommandList& events) {
  Touch();
  AddSegment(audio_, fragmenter, end_timestamp, 0, events);
  RebuildTrackTexts(audio_);
  audio_published_time_.store(fragmenter.GetFragmentStart(), std::memory_order_release);
  audio_published_next_.store(audio_.next_number, std::memory_order_release);
}

void DashLiveSegmentList::AddVideoSegment(Fmp4TrackFragmenter& fragmenter, uint64_t end_timestamp,
                                          uint32_t boundary_offset, const SpliceCommandList& events) {
  Touch();
  AddSegment(video_, fragmenter, end_timestamp, boundary_offset, events);
  RebuildTrackTexts(video_);
  video_published_time_.store(fragmenter.GetFragmentStart(), std::memory_order_release);
  video_published_next_.store(video_.next_number, std::memory_order_release);
}

void DashLiveSegmentList::Clear() {
  Touch();
  for (TrackRing* ring : {&audio_, &video_}) {
    for (Entry& entry : ring->entries) {
      if (entry.item) entry.item.Detach()->ReleaseListHold();
    }
    ring->position = 0;
    ring->count = 0;
    ring->start_number = ring->next_number;
  }
}

bool DashLiveSegmentList::IsReady() const {
  const int64_t ready = GetConfig().GetDashReadySegments();
  const uint64_t m = std::min<uint64_t>(chunk_count_, ready < 0 ? 0 : static_cast<uint64_t>(ready));
  if (HasAudio() && audio_.count < m) return false;
  if (HasVideo() && video_.count < m) return false;
  return audio_.count > 0 || video_.count > 0;
}

void DashLiveSegmentList::GetSpliceEvents(SpliceCommandList& out) const {
  MergeSpliceEvents(out, video_.events);
  MergeSpliceEvents(out, audio_.events);
}

// ---- Init segments ----

void DashLiveSegmentList::SetAudioValues(uint32_t timescale, uint32_t codec, const uint8_t* config, uint32_t size,
                                         uint32_t sample_rate) {
  audio_timescale_ = timescale;
  if (config == nullptr || size < 2) {
    audio_object_type_ = 34;
    audio_sample_rate_ = 48000;
    audio_channels_ = 2;
    has_audio_config_ = false;
    // The codecs say what the init segment's entry says (RFC 6381 3.3):
    // MP3 is an 'mp4a' entry whose esds names MPEG-1 or MPEG-2 audio.
    switch (codec) {
      case Dash::ISOBMFF::FourCC(".mp3"):
        audio_codecs_ = Dash::ISOBMFF::Mp3CodecsText(sample_rate != 0 ? sample_rate : audio_sample_rate_);
        break;
      case Dash::ISOBMFF::FourCC("ac-3"):
        audio_codecs_ = "ac-3";
        break;
      case Dash::ISOBMFF::FourCC("ec-3"):
        audio_codecs_ = "ec-3";
        break;
      default:
        audio_codecs_ = "mp4a.40.34";
        break;
    }
    return;
  }
  audio_object_type_ = config[0] >> 3;
  audio_codecs_ = "mp4a.40." + std::to_string(audio_object_type_);
  audio_sample_rate_ = kAacRates[((config[0] & 7) << 1) | (config[1] >> 7)];
  audio_channels_ = (config[1] >> 3) & 15;
  has_audio_config_ = true;
}

void DashLiveSegmentList::generate_audio_initialization_segment(uint32_t timescale, uint32_t codec,
                                                                const uint8_t* config, uint32_t size,
                                                                uint32_t sample_rate, uint8_t channel_code) {
  Touch();
  SetAudioValues(timescale, codec, config, size, sample_rate);
  // Without a decoder configuration (MP3) the rate is the stream's own.
  if (!has_audio_config_ && sample_rate != 0) audio_sample_rate_ = sample_rate;
  uint32_t written = 0;
  if (GetAudioInitSegmentSize(codec, size) <= kAudioInitCapacity) {
    written = BuildAudioInitSegment(audio_init_.data(), kAudioInitCapacity, timescale, codec, config, size,
                                    sample_rate, channel_code);
  }
  if (written == 0) {
    LogError("DashLiveSegmentList::generate_audio_initialization_segment failed to generate init "
             "segment.aac_codec_info_size=%d",
             static_cast<int>(size));
    written = BuildAudioInitSegment(audio_init_.data(), kAudioInitCapacity, timescale, codec, nullptr, 0,
                                    sample_rate, channel_code);
  }
  audio_init_size_ = written;
}

void DashLiveSegmentList::generate_cenc_audio_initialization_segment(uint32_t timescale, uint32_t codec,
                                                                     const uint8_t* config, uint32_t size,
                                                                     uint32_t sample_rate, uint8_t channel_code,
                                                                     const CencInitParams& params) {
  Touch();
  SetAudioValues(timescale, codec, config, size, sample_rate);
  uint32_t written = 0;
  if (GetProtectedAudioInitSegmentSize(codec, size, params) <= kAudioInitCapacity) {
    written = BuildProtectedAudioInitSegment(audio_init_.data(), kAudioInitCapacity, timescale, codec, config,
                                             size, params, sample_rate, channel_code);
  }
  if (written == 0) {
    // A protected track never falls back to a clear init segment: players
    // would take its encrypted samples for clear ones.
    LogError("DashLiveSegmentList::generate_cenc_audio_initialization_segment failed to generate init "
             "segment.aac_codec_info_size=%d",
             static_cast<int>(size));
  }
  audio_init_size_ = written;
}

void DashLiveSegmentList::BuildVideoInit(const char* name, const char* size_name, uint32_t codec4cc,
                                         uint32_t timescale, uint16_t width, uint16_t height,
                                         const std::string& codec, const uint8_t* config, uint32_t size,
                                         const CencInitParams* params) {
  video_timescale_ = timescale;
  width_ = width;
  height_ = height;
  video_codec_ = codec;
  uint32_t written = 0;
  const uint32_t needed = params != nullptr ? GetProtectedVideoInitSegmentSize(codec4cc, size, *params)
                                            : GetVideoInitSegmentSize(codec4cc, size);
  if (needed <= kVideoInitCapacity) {
    written = params != nullptr
                  ? BuildProtectedVideoInitSegment(video_init_.data(), kVideoInitCapacity, timescale, width, height,
                                                   config, size, codec4cc, *params)
                  : BuildVideoInitSegment(video_init_.data(), kVideoInitCapacity, timescale, width, height, config,
                                          size, codec4cc);
  }
  if (written == 0) {
    LogError("DashLiveSegmentList::%s failed to generate init segment.%s=%d", name, size_name,
             static_cast<int>(size));
    // Only the clear track falls back to an init segment without its
    // configuration; a protected one waits for one that fits.
    if (params == nullptr) {
      written = BuildVideoInitSegment(video_init_.data(), kVideoInitCapacity, timescale, width, height, nullptr, 0,
                                      codec4cc);
    }
  }
  video_init_size_ = written;
}

void DashLiveSegmentList::generate_h264_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                                               const std::string& codec, const uint8_t* config,
                                                               uint32_t size) {
  Touch();
  BuildVideoInit("generate_h264_initialization_segment", "avc_codec_info_size", FourCC("avc1"), timescale, width,
                 height, codec, config, size, nullptr);
}

void DashLiveSegmentList::generate_h265_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                                               const std::string& codec, const uint8_t* config,
                                                               uint32_t size) {
  Touch();
  BuildVideoInit("generate_h265_initialization_segment", "hevc_codec_info_size", FourCC("hvc1"), timescale, width,
                 height, codec, config, size, nullptr);
}

void DashLiveSegmentList::generate_av1_initialization_segment(uint32_t timescale, uint16_t width, uint16_t height,
                                                              const std::string& codec, const uint8_t* config,
                                                              uint32_t size) {
  Touch();
  BuildVideoInit("generate_av1_initialization_segment", "av1_codec_info_size", FourCC("av01"), timescale, width,
                 height, codec, config, size, nullptr);
}

void DashLiveSegmentList::generate_cenc_h264_initialization_segment(uint32_t timescale, uint16_t width,
                                                                    uint16_t height, const std::string& codec,
                                                                    const uint8_t* config, uint32_t size,
                                                                    const CencInitParams& params) {
  Touch();
  BuildVideoInit("generate_cenc_h264_initialization_segment", "avc_codec_info_size", FourCC("avc1"), timescale,
                 width, height, codec, config, size, &params);
}

void DashLiveSegmentList::generate_cenc_h265_initialization_segment(uint32_t timescale, uint16_t width,
                                                                    uint16_t height, const std::string& codec,
                                                                    const uint8_t* config, uint32_t size,
                                                                    const CencInitParams& params) {
  Touch();
  BuildVideoInit("generate_cenc_h265_initialization_segment", "hevc_codec_info_size", FourCC("hvc1"), timescale,
                 width, height, codec, config, size, &params);
}

void DashLiveSegmentList::generate_cenc_av1_initialization_segment(uint32_t timescale, uint16_t width,
                                                                   uint16_t height, const std::string& codec,
                                                                   const uint8_t* config, uint32_t size,
                                                                   const CencInitParams& params) {
  Touch();
  BuildVideoInit("generate_cenc_av1_initialization_segment", "av1_codec_info_size", FourCC("av01"), timescale,
                 width, height, codec, config, size, &params);
}

void DashLiveSegmentList::GetAudioInitSegment(std::vector<uint8_t>& out) const {
  out.assign(audio_init_.begin(), audio_init_.begin() + audio_init_size_);
}

void DashLiveSegmentList::GetVideoInitSegment(std::vector<uint8_t>& out) const {
  out.assign(video_init_.begin(), video_init_.begin() + video_init_size_);
}

void DashLiveSegmentList::SetAudioCodecInfo(uint32_t codec, const uint8_t* config, uint32_t size,
                                            uint32_t sample_rate, uint8_t channel_code) {
  Touch();
  audio_codec_ = codec;
  audio_codec_info_size_ = config == nullptr ? 0 : std::min(size, kAudioCodecInfoCapacity);
  if (audio_codec_info_size_ > 0) std::memcpy(audio_codec_info_.data(), config, audio_codec_info_size_);
  audio_codec_sample_rate_ = sample_rate;
  audio_codec_channel_code_ = channel_code;
}

bool DashLiveSegmentList::GetAudioCodecInfo(uint32_t& codec, std::vector<uint8_t>& config, uint32_t& sample_rate,
                                            uint8_t& channel_code) const {
  if (audio_codec_ == 0) return false;
  codec = audio_codec_;
  config.assign(audio_codec_info_.begin(), audio_codec_info_.begin() + audio_codec_info_size_);
  sample_rate = audio_codec_sample_rate_;
  channel_code = audio_codec_channel_code_;
  return true;
}

void DashLiveSegmentList::ClearAudioCodecInfo() {
  Touch();
  audio_codec_info_size_ = 0;
  audio_codec_ = 0;
  audio_codec_sample_rate_ = 48000;
  audio_codec_channel_code_ = 4;
}

void DashLiveSegmentList::SetVideoCodecInfo(const uint8_t* config, uint32_t size) {
  Touch();
  video_codec_info_size_ = config == nullptr ? 0 : std::min(size, kVideoCodecInfoCapacity);
  if (video_codec_info_size_ > 0) std::memcpy(video_codec_info_.data(), config, video_codec_info_size_);
  video_codec_info_set_ = true;
}

bool DashLiveSegmentList::GetVideoCodecInfo(std::vector<uint8_t>& config) const {
  if (!video_codec_info_set_) return false;
  config.assign(video_codec_info_.begin(), video_codec_info_.begin() + video_codec_info_size_);
  return true;
}
