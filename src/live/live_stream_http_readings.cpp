// What HTTP delivery reads of a stream through the registry.
#include <algorithm>
#include <chrono>
#include <sstream>

#include "core/base/config.h"
#include "core/base/url_query.h"
#include "core/base/xml_escape.h"
#include "core/cache/data_cache.h"
#include "live/closed_caption_settings.h"
#include "live/live_stream_info.h"

bool LiveStreamInfo::IsOutputEnabled(int kind) const {
  switch (kind) {
    case LiveOutputKind::kHls:
      return IsHlsEnabled();
    case LiveOutputKind::kDash:
      return IsDashEnabled();
    case LiveOutputKind::kKwiq:
      return IsKwiqEnabled();
    case LiveOutputKind::kIcecast:
      return IsIcecastEnabled();
    default:
      return false;
  }
}

int64_t LiveStreamInfo::GetDashNextNumber(bool video) const {
  if (IsStopped() || !IsDashEnabled() || dash_template_ == DashLiveSegmentList::kTemplateTime) return -1;
  return static_cast<int64_t>(dash_list_.GetPublishedNextNumber(video) & INT64_MAX);
}

int64_t LiveStreamInfo::GetDashCuttingTime(bool video) const {
  if (IsStopped() || !IsDashEnabled() || dash_template_ != DashLiveSegmentList::kTemplateTime) return -1;
  const uint64_t time = dash_list_.GetPublishedCuttingTime(video);
  return time > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(time);
}

// A refused output has its answer (a refusal) at once.
bool LiveStreamInfo::HasHlsChunk() { return IsHlsReady() || IsHlsFmp4Refused(); }

bool LiveStreamInfo::WriteMasterPlaylist(std::string& out, std::string_view prefix, std::string_view query) {
  if (!hls_fmp4_enabled_) {
    // The MPEG-TS master, appended straight into the answer (the same
    // text as the stream writer gives).
    if (!hls_enabled_ && !hls_mpegts_enabled_) return false;
    std::string caption_lines;
    if (has_video_flag_.load(std::memory_order_acquire)) {
      caption_lines = GetClosedCaptionSettings().GetHlsMediaLines(params_.app, params_.stream, "cc");
    }
    out += "#EXTM3U\n#EXT-X-VERSION:3\n";
    out += caption_lines;
    out += "#EXT-X-STREAM-INF:";
    {
      std::lock_guard<std::mutex> guard(mutex_);
      out += hls_list_.GetStreamInfAttributes(nullptr, caption_lines.empty() ? std::string() : "cc");
    }
    out += '\n';
    if (!prefix.empty()) {
      out += prefix;
      out += '/';
    }
    out += "chunks.m3u8";
    AppendQueryParams(out, query, false, false);
    out += '\n';
    return true;
  }
  std::ostringstream text;
  WriteMasterPlaylist(text, prefix, query);
  std::string written = std::move(text).str();
  if (written.empty()) return false;
  out += written;
  return true;
}

int LiveStreamInfo::WriteMediaPlaylistLocked(std::string& out, int kind, std::string_view query) {
  std::ostringstream text;
  int result = 1;
  if (kind == LiveMediaPlaylistKind::kMpegts) {
    result = WriteLowLatencyChunklist(text, query);
  } else if (kind == LiveMediaPlaylistKind::kFmp4Video) {
    result = WriteFmp4VideoChunklist(text, std::string(query));
  } else if (kind == LiveMediaPlaylistKind::kFmp4Audio) {
    result = WriteFmp4AudioChunklist(text, std::string(query));
  }
  if (result == 0) out += std::move(text).str();
  return result;
}

std::shared_ptr<const PlaylistTemplate> LiveStreamInfo::GetPublishedList(int kind, int& result) {
  result = 1;
  if (kind < 0 || kind > 2) return nullptr;
  const bool mpegts = kind == LiveMediaPlaylistKind::kMpegts;
  // The output flags are fixed when the stream is made.
  if (mpegts ? !hls_enabled_ && !hls_mpegts_enabled_ : !hls_fmp4_enabled_ || IsHlsFmp4Refused()) return nullptr;
  // The stores live as long as the stream; each change bumps its number
  // before it touches the list. Both fMP4 tracks count, as a segment of one
  // may change the other's.
  const HlsLiveSegmentStore* first = mpegts ? &hls_list_.GetStore() : fmp4_list_.GetStore(true);
  const HlsLiveSegmentStore* second = mpegts ? nullptr : fmp4_list_.GetStore(false);
  // A segment the cache took back leaves the list at its next rendering.
  auto version_now = [first, second] {
    return (first != nullptr ? first->GetListVersion() : 0) + (second != nullptr ? second->GetListVersion() : 0) +
           DataCache::ListHeldEvictions();
  };
  // Settings the text depends on besides the list.
  const uint32_t settings = GetConfig().GetScte35ProcessingEnabled() ? 1 : 0;
  std::shared_ptr<const PlaylistTemplate> list;
  {
    std::lock_guard<std::mutex> guard(published_mutex_);
    list = published_lists_[kind];
  }
  if (list == nullptr || list->Version() != version_now() || list->Settings() != settings) {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t version = version_now();
    {
      std::lock_guard<std::mutex> published(published_mutex_);
      list = published_lists_[kind];
    }
    if (list == nullptr || list->Version() != version || list->Settings() != settings) {
      std::string rendered;
      const int rendered_result = WriteMediaPlaylistLocked(rendered, kind, PlaylistTemplate::kQueryMark);
      list = PlaylistTemplate::Make(version, settings, rendered_result, rendered, LiveMediaPlaylistHead(kind));
      if (list == nullptr) {
        result = -1;
        return nullptr;
      }
      std::lock_guard<std::mutex> published(published_mutex_);
      published_lists_[kind] = list;
    }
  }
  result = list->Result();
  return list;
}

int LiveStreamInfo::WriteMediaPlaylist(std::string& out, int kind, std::string_view query) {
  int result = 1;
  const std::shared_ptr<const PlaylistTemplate> list = GetPublishedList(kind, result);
  if (result == -1) {
    // Not splittable: this request gets its own rendering.
    std::lock_guard<std::mutex> guard(mutex_);
    return WriteMediaPlaylistLocked(out, kind, query);
  }
  if (list == nullptr || result != 0) return result;
  list->AppendTo(out, query);
  return 0;
}

std::shared_ptr<const std::string> LiveStreamInfo::ShareMediaPlaylist(int kind, int& result) {
  std::shared_ptr<const PlaylistTemplate> list = GetPublishedList(kind, result);
  if (list == nullptr || result != 0) return nullptr;
  // Held through the template: no allocation of its own.
  const std::string& answer = list->QueryFreeAnswer();
  return std::shared_ptr<const std::string>(std::move(list), &answer);
}

int LiveStreamInfo::WriteSessionChunklist(std::string& out, std::string_view query,
                                          SessionChunklistRequest& request) {
  if (!hls_enabled_ && !hls_mpegts_enabled_) return 1;
  std::lock_guard<std::mutex> guard(mutex_);
  SessionStreamFacts facts;
  facts.app = params_.app;
  facts.stream = params_.stream;
  facts.media_kind = has_video_ || hls_mpegts_enabled_ ? 1 : 0;
  facts.chunk_duration = static_cast<int32_t>(chunk_duration_);
  facts.width = static_cast<int32_t>(width_);
  facts.height = static_cast<int32_t>(height_);
  facts.audio_type = facts.media_kind == 0 ? audio_type_ : 0;
  return hls_list_.WriteSessionChunklist(out, query, facts, request);
}

bool LiveStreamInfo::GetFmp4Segment(bool video, uint64_t number, std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  const HlsLiveSegmentStore* store = hls_fmp4_enabled_ ? fmp4_list_.GetStore(video) : nullptr;
  if (store == nullptr || !store->CopyChunk(number, out)) {
    out.clear();
    return false;
  }
  return true;
}

bool LiveStreamInfo::GetFmp4SegmentKey(bool video, uint64_t number, std::string& key) {
  std::lock_guard<std::mutex> guard(mutex_);
  const HlsLiveSegmentStore* store = hls_fmp4_enabled_ ? fmp4_list_.GetStore(video) : nullptr;
  return store != nullptr && store->GetChunkKey(number, key);
}

int LiveStreamInfo::WriteHlsPushChunklistLocked(std::string& out, uint64_t& cursor, bool newest_only) {
  if (!hls_enabled_ && !hls_mpegts_enabled_) return 1;
  std::ostringstream text;
  const int result = WriteHlsChunklist(text, cursor, newest_only);
  if (result == 0) out += std::move(text).str();
  return result;
}

void LiveStreamInfo::GetDashStateLocked(LiveDashState& state) const {
  state.enabled = dash_enabled_;
  state.ready = dash_list_.IsReady();
  state.start_time = dash_start_time_;
  state.last_segment_time = dash_last_segment_time_;
  state.template_kind = dash_template_ == DashLiveSegmentList::kTemplateTime ? 1 : 0;
  state.has_audio = dash_list_.HasAudio();
  state.audio_encrypted = dash_audio_encrypted_;
  state.video_encrypted = dash_video_encrypted_;
  state.audio_cbcs = dash_audio_cbcs_;
  state.video_cbcs = dash_video_cbcs_;
  state.audio_kid = dash_audio_kid_;
  state.segment_seconds = chunk_duration_;
  state.video_kid = dash_video_kid_;
  if (state.template_kind == 0) {
    state.oldest_index = dash_list_.GetOldestHeldIndex();
    // A numbered segment is announced from AST + (n + 1) x d, but it closes
    // only with the frame after it, which reaches the server with the
    // encoder's and the network's jitter: announced a quarter segment (at
    // most 0.5 s) later, it exists when a player asks for it on time.
    if (state.start_time) {
      *state.start_time += std::chrono::milliseconds(std::min<uint64_t>(500, chunk_duration_ * 250ull));
    }
  }
}

void LiveStreamInfo::MergeDashStartTimeLocked(int64_t& time, uint32_t& timescale) const {
  MergeStartTime(time, timescale);
}

void LiveStreamInfo::WriteDashRepresentationsLocked(std::string& audio, std::string& video, std::string_view query,
                                                    int64_t pto_time, uint32_t pto_timescale,
                                                    SpliceCommandList& splices) {
  // Segments a full cache took back since the last one was added leave the
  // timeline (and a numbered window) now, for ABR groups as for the
  // stream's own manifest.
  dash_list_.DropEvictedSegments();
  std::ostringstream audio_text;
  std::ostringstream video_text;
  // The stream's own events, merged across its tracks; a group lists each
  // rendition's events in turn.
  SpliceCommandList own;
  WriteDashRepresentations(audio_text, video_text, std::string(query),
                           pto_time > 0 ? static_cast<uint64_t>(pto_time) : 0, pto_timescale, own);
  audio += std::move(audio_text).str();
  video += std::move(video_text).str();
  splices.insert(splices.end(), own.begin(), own.end());
}

bool LiveStreamInfo::GetDashParts(std::string_view query, LiveDashParts& out) {
  const Config& config = GetConfig();
  // Settings the text depends on besides the stream.
  const uint32_t settings =
      (config.GetDashPtoEnabled() ? 1u : 0u) | (static_cast<uint32_t>(config.GetDashAdMarkerFormat()) << 1);
  auto version_now = [this] {
    return dash_list_.Version() + dash_start_version_.load(std::memory_order_acquire) +
           DataCache::ListHeldEvictions();
  };
  std::shared_ptr<const DashSnapshot> snapshot;
  {
    std::lock_guard<std::mutex> guard(published_mutex_);
    snapshot = published_dash_;
  }
  if (snapshot == nullptr || snapshot->version != version_now() || snapshot->settings != settings) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Segments a full cache took back since the last one was added leave
    // the timeline now.
    dash_list_.DropEvictedSegments();
    const uint64_t version = version_now();
    {
      std::lock_guard<std::mutex> published(published_mutex_);
      snapshot = published_dash_;
    }
    if (snapshot == nullptr || snapshot->version != version || snapshot->settings != settings) {
      auto made = std::make_shared<DashSnapshot>();
      made->version = version;
      made->settings = settings;
      GetDashStateLocked(made->state);
      if (made->state.enabled && made->state.start_time) {
        int64_t pto_time = -1;
        uint32_t pto_timescale = 1000;
        if ((settings & 1) != 0) MergeDashStartTimeLocked(pto_time, pto_timescale);
        std::string audio;
        std::string video;
        WriteDashRepresentationsLocked(audio, video, PlaylistTemplate::kQueryMark, pto_time, pto_timescale,
                                       made->events);
        made->audio = PlaylistTemplate::Make(version, settings, 0, audio);
        made->video = PlaylistTemplate::Make(version, settings, 0, video);
        if (made->audio == nullptr || made->video == nullptr) {
          // Not splittable: this request gets its own rendering.
          out.state = made->state;
          WriteDashRepresentationsLocked(out.audio, out.video, query, pto_time, pto_timescale, out.events);
          return true;
        }
      }
      std::lock_guard<std::mutex> published(published_mutex_);
      published_dash_ = made;
      snapshot = std::move(made);
    }
  }
  out.state = snapshot->state;
  out.events.insert(out.events.end(), snapshot->events.begin(), snapshot->events.end());
  if (snapshot->audio == nullptr) return true;
  // The writer escapes the query for the XML it is in.
  const std::string escaped = Utils::XmlEscape(query);
  snapshot->audio->AppendTo(out.audio, escaped);
  snapshot->video->AppendTo(out.video, escaped);
  return true;
}

std::string LiveStreamInfo::GetDashAccessibility() const {
  return GetClosedCaptionSettings().GetDashAccessibility(params_.app, params_.stream);
}

void LiveStreamInfo::GetDashInitSegment(bool video, std::vector<uint8_t>& out) {
  if (video) {
    GetDashVideoInitSegment(out);
  } else {
    GetDashAudioInitSegment(out);
  }
}

bool LiveStreamInfo::GetFmp4InitSegment(bool video, uint64_t map_id, std::vector<uint8_t>& out) {
  return video ? GetFmp4VideoInitSegment(map_id, out) : GetFmp4AudioInitSegment(map_id, out);
}
