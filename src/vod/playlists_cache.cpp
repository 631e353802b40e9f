#include "vod/playlists_cache.h"

#include "core/base/logger.h"

bool PlaylistsCache::Find(const std::string& path, uint64_t file_time, uint64_t file_size, int32_t video_index,
                          int32_t audio_index, int64_t now, VodPlaylistStructure& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(path);
  if (found == entries_.end()) return false;
  PlaylistsCacheEntry& entry = *found->second;
  if (entry.file_time != file_time || entry.file_size != file_size) {
    // The file changed: its structures no longer describe it.
    entries_.erase(found);
    return false;
  }
  if (video_index == 0 && audio_index == 0) {
    if (!entry.has_default) return false;
    out = entry.default_structure;
    entry.last_use = now;
    return true;
  }
  auto video = entry.by_track.find(video_index);
  if (video == entry.by_track.end()) return false;
  auto audio = video->second.find(audio_index);
  if (audio == video->second.end()) return false;
  out = audio->second;
  entry.last_use = now;
  return true;
}

void PlaylistsCache::Store(const std::string& path, uint64_t file_time, uint64_t file_size, int32_t video_index,
                           int32_t audio_index, int64_t now, const VodPlaylistStructure& structure) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(path);
  if (found == entries_.end()) {
    if (entries_.size() >= limit_) return;
    auto entry = std::make_unique<PlaylistsCacheEntry>();
    entry->file_time = file_time;
    entry->file_size = file_size;
    found = entries_.emplace(path, std::move(entry)).first;
  } else if (found->second->file_time != file_time || found->second->file_size != file_size) {
    auto entry = std::make_unique<PlaylistsCacheEntry>();
    entry->file_time = file_time;
    entry->file_size = file_size;
    found->second = std::move(entry);
  }
  PlaylistsCacheEntry& entry = *found->second;
  entry.last_use = now;
  if (video_index == 0 && audio_index == 0) {
    entry.default_structure = structure;
    entry.has_default = true;
  } else {
    entry.by_track[video_index].emplace(audio_index, structure);
  }
}

void PlaylistsCache::Expire(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second->last_use > 60) {
      LogDebug("removing cached playlist structure for file='%s'", it->first.c_str());
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}
