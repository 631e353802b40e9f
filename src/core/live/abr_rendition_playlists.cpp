// Media playlists and segments of ABR renditions, served from the
// rendition's live stream, with the low-latency reports of its siblings.
#include <algorithm>
#include <charconv>

#include "core/base/logger.h"
#include "core/base/url_query.h"
#include "core/live/abr_settings.h"
#include "core/live/hls_sequence_tracker.h"

namespace {

size_t LevelsOf(const std::string& name) { return static_cast<size_t>(std::count(name.begin(), name.end(), '/')) + 1; }

void AppendSigned(std::string& out, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, result.ptr);
}

}  // namespace

int AbrSettings::WriteVariantChunkList(const std::string& key, const std::string& app, const std::string& stream,
                                       const std::string& query, std::string& out, int kind) const {
  // Resolve under the shared lock, then render without it: the settings
  // lock is never held while a stream writes its list.
  std::string name;
  AbrVariant variant;
  bool wildcard = false;
  AbrStream record;
  std::string text;
  {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    auto found = variants_.find(key);
    if (found != variants_.end()) {
      variant = found->second;
      name = variant.live_stream_key;
    } else if (MatchWildcardLocked(key, app, stream, name, &record, &text)) {
      wildcard = true;
    } else {
      return 1;
    }
  }
  if (registry_lock_ == nullptr || live_streams_ == nullptr) return 1;
  LiveStreamInfoPtr live;
  {
    std::shared_lock<std::shared_mutex> registry(*registry_lock_);
    auto found = live_streams_->find(name);
    if (found == live_streams_->end()) return 1;
    live = found->second;
  }
  // The shared pointer keeps the stream while its published list is read.
  const int result = live->WriteMediaPlaylist(out, kind, query);
  if (result != 0) return result;

  std::shared_ptr<HlsSequenceTracker> target = live->GetPartTarget(kind == LiveMediaPlaylistKind::kFmp4Video);
  if (target == nullptr || target->GetSequence().last_part == -1) return 0;
  if (wildcard) {
    if (!record.siblings.empty()) {
      WriteWildcardRenditionReports(record, text, query, kind, out, LevelsOf(name));
    }
  } else if (!variant.siblings.empty()) {
    WriteRenditionReports(std::move(variant.siblings), variant.audio_only, query, kind, out, LevelsOf(name));
  }
  return 0;
}

void AbrSettings::WriteWildcardRenditionReports(const AbrStream& rendition, const std::string& text,
                                                const std::string& query, int kind, std::string& out,
                                                size_t levels) const {
  std::vector<std::string> siblings;
  siblings.reserve(rendition.siblings.size());
  for (const std::string& sibling : rendition.siblings) {
    siblings.push_back(AbrStream::ReplaceStreamMarker(sibling, text));
  }
  WriteRenditionReports(std::move(siblings), rendition.audio_only, query, kind, out, levels);
}

void AbrSettings::WriteRenditionReports(std::vector<std::string> siblings, bool audio_only, const std::string& query,
                                        int kind, std::string& out, size_t levels) const {
  if (audio_only && kind == LiveMediaPlaylistKind::kFmp4Video) return;
  if (registry_lock_ == nullptr || live_streams_ == nullptr) return;
  std::sort(siblings.begin(), siblings.end());
  siblings.erase(std::unique(siblings.begin(), siblings.end()), siblings.end());
  std::vector<std::pair<const std::string*, std::shared_ptr<HlsSequenceTracker>>> targets;
  targets.reserve(siblings.size());
  {
    std::shared_lock<std::shared_mutex> registry(*registry_lock_);
    for (const std::string& sibling : siblings) {
      auto found = live_streams_->find(sibling);
      if (found == live_streams_->end()) continue;
      ILiveStreamInfo& live = *found->second;
      std::shared_ptr<HlsSequenceTracker> target;
      if (audio_only) {
        target = live.GetPartTarget(false);
      } else {
        const bool fmp4 = readings_ != nullptr && readings_->IsHlsFmp4(live);
        if (kind == LiveMediaPlaylistKind::kMpegts) {
          if (!fmp4 && live.IsOutputEnabled(LiveOutputKind::kHls)) target = live.GetPartTarget(false);
        } else if (fmp4) {
          target = live.GetPartTarget(kind == LiveMediaPlaylistKind::kFmp4Video);
        }
      }
      if (target != nullptr) targets.emplace_back(&sibling, std::move(target));
    }
  }
  const char* file = kind == LiveMediaPlaylistKind::kFmp4Video   ? "video.m3u8"
                     : kind == LiveMediaPlaylistKind::kFmp4Audio ? "audio.m3u8"
                                                                 : "chunks.m3u8";
  for (const auto& [sibling, target] : targets) {
    const HlsSequenceTracker::Sequence sequence = target->GetSequence();
    if (sequence.last_part == -1) continue;
    out += "#EXT-X-RENDITION-REPORT:URI=\"";
    for (size_t i = 0; i < levels; ++i) out += "../";
    out += *sibling;
    out += '/';
    out += file;
    AppendQueryParams(out, query, false, false);
    out += "\",LAST-MSN=";
    AppendSigned(out, sequence.media_sequence);
    out += ",LAST-PART=";
    AppendSigned(out, sequence.last_part);
    out += '\n';
  }
}

bool AbrSettings::GetVariantFmp4Segment(const std::string& key, const std::string& app, const std::string& stream,
                                        int track, uint64_t number, std::vector<uint8_t>& out) const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  std::string name;
  if (!ResolveRenditionLocked(key, app, stream, name)) return false;
  if (registry_lock_ == nullptr || live_streams_ == nullptr) return false;
  LiveStreamInfoPtr live;
  {
    std::shared_lock<std::shared_mutex> registry(*registry_lock_);
    auto found = live_streams_->find(name);
    if (found == live_streams_->end()) return false;
    live = found->second;
  }
  if (track != 0 && track != 1) {
    LogError("unsupported fmp4 segment type: %d", track);
    return false;
  }
  live->GetFmp4Segment(track == 0, number, out);
  return true;
}
