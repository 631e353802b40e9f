// The live streams behind ABR names: thumbnails of rendition paths, the
// renditions a websocket-live viewer may switch between, and the orderings
// of master playlist variants.
#include "core/live/abr_settings.h"

bool VariantOrderLess(const AbrVariantEntry& a, const AbrVariantEntry& b) { return a.first < b.first; }

bool VariantOrderGreater(const AbrVariantEntry& a, const AbrVariantEntry& b) { return b.first < a.first; }

AbrThumbnail AbrSettings::GetThumbnail(const std::string& key, const std::string& app, const std::string& stream,
                                       int kind) const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  std::string name;
  if (readings_ == nullptr || !ResolveRenditionLocked(key, app, stream, name)) return nullptr;
  LiveStreamInfoPtr live = FindLiveStream(name);
  return live == nullptr ? nullptr : readings_->GetThumbnail(*live, kind);
}

void AbrSettings::SetJpegThumbnail(const std::string& key, const std::string& app, const std::string& stream,
                                   AbrThumbnail jpeg) const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  std::string name;
  if (readings_ == nullptr || !ResolveRenditionLocked(key, app, stream, name)) return;
  LiveStreamInfoPtr live = FindLiveStream(name);
  if (live != nullptr) readings_->SetJpegThumbnail(*live, std::move(jpeg));
}

bool AbrSettings::GetKwiqStreams(const std::string& name, AbrKwiqStreamList& out) const {
  out.streams.clear();
  out.is_abr_group = false;
  AbrGroup group;
  std::string text;
  bool wildcard = false;
  IAbrStreamReadings* readings = nullptr;
  {
    std::shared_lock<std::shared_mutex> guard(mutex_);
    auto regular = groups_.find(name);
    if (regular != groups_.end() && !regular->second.IsWildcard()) {
      group = regular->second;
    } else {
      const size_t slash = name.find('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) return false;
      auto found = groups_.find(name.substr(0, slash));
      if (found == groups_.end() || !found->second.IsWildcard()) return false;
      group = found->second;
      text = name.substr(slash + 1);
      wildcard = true;
    }
    readings = readings_;
  }
  out.is_abr_group = true;
  if (readings == nullptr) return true;

  // The streams first, under the registry lock; each is read under its own.
  std::vector<std::pair<const AbrStream*, LiveStreamInfoPtr>> live;
  std::vector<std::string> names;
  if (registry_lock_ != nullptr && live_streams_ != nullptr) {
    std::shared_lock<std::shared_mutex> registry(*registry_lock_);
    for (const auto& [key, rendition] : group.streams) {
      std::string live_name = wildcard ? rendition.ResolveLiveStreamName(text) : key;
      auto found = live_streams_->find(live_name);
      if (found == live_streams_->end()) continue;
      live.emplace_back(&rendition, found->second);
      names.push_back(std::move(live_name));
    }
  }
  for (size_t i = 0; i < live.size(); ++i) {
    const AbrStream& rendition = *live[i].first;
    ILiveStreamInfo& info = *live[i].second;
    if (!readings->IsKwiqEnabled(info)) continue;
    AbrKwiqStream& entry = out.streams[names[i]];
    entry.app = rendition.app;
    entry.stream = wildcard ? AbrStream::ReplaceStreamMarker(rendition.stream, text) : rendition.stream;
    entry.rendition = rendition;
    readings->GetStreamDescription(info, entry.description);
  }
  return true;
}
