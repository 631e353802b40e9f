#include "ads/advertising_playlist_cache.h"

#include "ads/advertising_playlist.h"

bool AdvertisingPlaylistCache::GetPlaylist(const std::string& key, int64_t now, bool existing_only,
                                           std::shared_ptr<AdvertisingPlaylist>& playlist) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.access_time = now;
    playlist = it->second.playlist;
    return true;
  }
  if (existing_only) return false;
  playlist = std::make_shared<AdvertisingPlaylist>(key);
  if (entries_.size() < capacity_) entries_.emplace(key, Entry{now, playlist});
  return false;
}

void AdvertisingPlaylistCache::RemoveExpired(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const int64_t idle = now - it->second.access_time;
    if (idle < 0 || idle > kIdleSeconds || it->second.playlist->GetState() == AdvertisingPlaylist::kFailed) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t AdvertisingPlaylistCache::GetSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
