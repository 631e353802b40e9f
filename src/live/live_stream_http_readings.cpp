// What HTTP delivery reads of a stream through the registry.
#include <sstream>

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
    default:
      return false;
  }
}

bool LiveStreamInfo::HasHlsChunk() { return IsHlsReady(); }

bool LiveStreamInfo::WriteMasterPlaylist(std::string& out, std::string_view prefix, std::string_view query) {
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

bool LiveStreamInfo::GetFmp4Segment(bool video, uint64_t number, std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  const HlsLiveSegmentStore* store = hls_fmp4_enabled_ ? fmp4_list_.GetStore(video) : nullptr;
  if (store == nullptr || !store->CopyChunk(number, out)) {
    out.clear();
    return false;
  }
  return true;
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
}

void LiveStreamInfo::MergeDashStartTimeLocked(int64_t& time, uint32_t& timescale) const {
  MergeStartTime(time, timescale);
}

void LiveStreamInfo::WriteDashRepresentationsLocked(std::string& audio, std::string& video, std::string_view query,
                                                    int64_t pto_time, uint32_t pto_timescale,
                                                    SpliceCommandList& splices) {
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
