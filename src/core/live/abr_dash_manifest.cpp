// The live DASH manifest of an ABR group: every registered rendition with
// DASH on puts its Representations into one video set and into the audio
// set of its language, under one presentation time offset.
#include <algorithm>
#include <map>

#include "core/base/config.h"
#include "core/base/text_templates.h"
#include "core/base/xml_escape.h"
#include "core/live/abr_settings.h"
#include "core/live/live_dash_manifest.h"

namespace {

struct DashRendition {
  LiveStreamInfoPtr live;
  std::string language;
  bool enabled = false;
};

}  // namespace

bool AbrSettings::ServesLiveStream(const std::string& key, const std::string& app, const std::string& stream,
                                   const std::string& live_name) const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  std::string name;
  if (ResolveRenditionLocked(key, app, stream, name)) return name == live_name;
  auto regular = groups_.find(key);
  if (regular != groups_.end() && !regular->second.IsWildcard()) return regular->second.streams.count(live_name) != 0;
  auto wildcard = groups_.find(app);
  if (wildcard == groups_.end() || !wildcard->second.IsWildcard()) return false;
  for (const auto& [rendition_key, rendition] : wildcard->second.streams) {
    if (rendition.ResolveLiveStreamName(stream) == live_name) return true;
  }
  return false;
}

int AbrSettings::WriteDashManifest(const std::string& key, const std::string& app, const std::string& stream,
                                   const std::string& query, const std::string& base, std::string& out) const {
  std::vector<DashRendition> renditions;
  std::string single;
  {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    const AbrGroup* group = nullptr;
    bool wildcard = false;
    auto regular = groups_.find(key);
    if (regular != groups_.end() && !regular->second.IsWildcard()) {
      group = &regular->second;
    } else if (auto variant = variants_.find(key); variant != variants_.end()) {
      single = variant->second.live_stream_key;
    } else {
      auto found = groups_.find(app);
      if (found == groups_.end() || !found->second.IsWildcard()) return 1;
      if (!MatchWildcardLocked(key, app, stream, single, nullptr, nullptr)) {
        group = &found->second;
        wildcard = true;
      }
    }
    if (group != nullptr && registry_lock_ != nullptr && live_streams_ != nullptr) {
      renditions.reserve(group->streams.size());
      std::shared_lock<std::shared_mutex> registry(*registry_lock_);
      for (const auto& [rendition_key, rendition] : group->streams) {
        auto live = live_streams_->find(wildcard ? rendition.ResolveLiveStreamName(stream) : rendition_key);
        if (live != live_streams_->end()) renditions.push_back({live->second, rendition.language, false});
      }
    }
  }

  if (!single.empty()) {
    LiveStreamInfoPtr live = FindLiveStream(single);
    if (live == nullptr) return 1;
    std::unique_lock<ILiveStreamInfo> lock(*live);
    return WriteLiveDashManifest(*live, std::move(lock), query, base, out);
  }
  // Nothing registered yet: the renditions may still come.
  if (renditions.empty()) return 2;

  // One offset for every Representation of the group.
  int64_t pto_time = -1;
  uint32_t pto_timescale = 1000;
  const bool pto = GetConfig().GetDashPtoEnabled();
  LiveDashState state;
  for (DashRendition& rendition : renditions) {
    std::lock_guard<ILiveStreamInfo> lock(*rendition.live);
    rendition.live->GetDashStateLocked(state);
    rendition.enabled = state.enabled;
    if (state.enabled && pto) rendition.live->MergeDashStartTimeLocked(pto_time, pto_timescale);
  }

  std::optional<DashManifest::TimePoint> start;
  std::optional<DashManifest::TimePoint> last_segment;
  std::string video;
  std::map<std::string, std::string> audio;  // by language
  SpliceCommandList events;
  bool any_enabled = false;
  bool has_audio = false;
  bool numbered = false;
  // What each set's ContentProtection names: the first encrypted
  // rendition's scheme; a key id shared by all of them is the default one.
  struct SetProtection {
    bool encrypted = false;
    bool cbcs = false;
    std::string kid;
    void Take(bool track_encrypted, bool track_cbcs, const std::string& track_kid) {
      if (!track_encrypted) return;
      if (!encrypted) {
        cbcs = track_cbcs;
        kid = track_kid;
      } else if (kid != track_kid) {
        kid.clear();
      }
      encrypted = true;
    }
  };
  SetProtection audio_protection;
  SetProtection video_protection;
  uint32_t segment_seconds = 0;
  uint64_t time_shift = 0;
  for (DashRendition& rendition : renditions) {
    if (!rendition.enabled) continue;
    std::lock_guard<ILiveStreamInfo> lock(*rendition.live);
    rendition.live->GetDashStateLocked(state);
    // Switched off since the first pass.
    if (!state.enabled) {
      rendition.enabled = false;
      continue;
    }
    any_enabled = true;
    if (state.start_time && (!start || *state.start_time < *start)) start = state.start_time;
    if (state.last_segment_time && (!last_segment || *state.last_segment_time < *last_segment)) {
      last_segment = state.last_segment_time;
    }
    rendition.live->WriteDashRepresentationsLocked(audio[rendition.language], video, query, pto_time, pto_timescale,
                                                   events);
    has_audio = has_audio || state.has_audio;
    numbered = numbered || state.template_kind == 0;
    // The window as the Representations just written left the ring.
    if (state.template_kind == 0) rendition.live->GetDashStateLocked(state);
    if (state.template_kind == 0 && state.start_time) {
      // The group's window starts where every rendition still holds its
      // segments: the shortest of their windows.
      const uint64_t held = DashManifest::HeldTimeShiftMs(*state.start_time, std::chrono::system_clock::now(),
                                                          state.oldest_index, state.segment_seconds);
      if (held != 0 && (time_shift == 0 || held < time_shift)) time_shift = held;
    }
    audio_protection.Take(state.audio_encrypted, state.audio_cbcs, state.audio_kid);
    video_protection.Take(state.video_encrypted, state.video_cbcs, state.video_kid);
    segment_seconds = std::max(segment_seconds, state.segment_seconds);
  }
  // Every rendition has DASH off: no manifest will ever come, so viewers
  // must not be kept waiting for one.
  if (!any_enabled) return 1;
  if (!start) return 2;
  if (!has_audio && video.empty()) return 1;

  std::string accessibility;
  if (!video.empty()) {
    for (const DashRendition& rendition : renditions) {
      if (!rendition.enabled) continue;
      accessibility = rendition.live->GetDashAccessibility();
      if (!accessibility.empty()) break;
    }
  }

  const DashManifest::TimePoint clock = DashManifest::NowMilliseconds();
  const DashManifest::TimePoint publish = numbered ? clock : last_segment.value_or(*start);
  size_t size = 1024 + video.size() + accessibility.size();
  for (const auto& [language, text] : audio) size += text.size() + language.size() + 128;
  out.reserve(out.size() + size);
  DashManifest::WriteHead(out, *start, publish, query, base, segment_seconds, time_shift);
  WriteDashEventStream(out, events);
  if (!video.empty()) {
    DashManifest::WriteVideoSet(out, accessibility, video_protection.encrypted, video_protection.cbcs,
                                video_protection.kid, video);
  }
  if (has_audio) {
    if (audio.size() == 1 && audio.begin()->first.empty()) {
      WriteDashAudioAdaptationSetHead(out);
      if (audio_protection.encrypted) {
        DashManifest::WriteContentProtection(out, audio_protection.cbcs, audio_protection.kid);
      }
      out += audio.begin()->second;
      out += "</AdaptationSet>";
    } else {
      unsigned id = 1;
      for (const auto& [language, text] : audio) {
        if (text.empty()) continue;
        out += "<AdaptationSet id=\"";
        out += std::to_string(id++);
        out += '"';
        if (!language.empty()) {
          out += " lang=\"";
          Utils::XmlEscapeAppend(out, language);
          out += '"';
        }
        out += " segmentAlignment=\"true\" startWithSAP=\"1\">";
        if (audio_protection.encrypted) {
          DashManifest::WriteContentProtection(out, audio_protection.cbcs, audio_protection.kid);
        }
        out += text;
        out += "</AdaptationSet>";
      }
    }
  }
  DashManifest::WriteTail(out, clock);
  return 0;
}
