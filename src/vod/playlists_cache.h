#pragma once
// The playlist structures already cut, per source file and per pair of
// track indexes, shared by every transmuxer thread under one mutex. A file
// is known by (modification time, size): an entry of another identity is
// out of date and goes at the next lookup. Structures go in and out as
// copies. At most `limit` files (transmuxer_playlists_cache; 0 caches
// nothing); a full cache takes no new file until expiry frees a place.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vod/vod_playlist_structure.h"

struct PlaylistsCacheEntry {
  VodPlaylistStructure default_structure;  // (0, 0)
  bool has_default = false;
  std::map<int32_t, std::map<int32_t, VodPlaylistStructure>> by_track;
  uint64_t file_time = 0;
  uint64_t file_size = 0;
  int64_t last_use = 0;
};

class PlaylistsCache {
 public:
  explicit PlaylistsCache(uint64_t limit) : limit_(limit) {}
  PlaylistsCache(const PlaylistsCache&) = delete;
  PlaylistsCache& operator=(const PlaylistsCache&) = delete;

  bool Find(const std::string& path, uint64_t file_time, uint64_t file_size, int32_t video_index, int32_t audio_index,
            int64_t now, VodPlaylistStructure& out);
  void Store(const std::string& path, uint64_t file_time, uint64_t file_size, int32_t video_index,
             int32_t audio_index, int64_t now, const VodPlaylistStructure& structure);
  // Drops entries unused for more than 60 s.
  void Expire(int64_t now);

  size_t GetEntryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  const uint64_t limit_;
  std::map<std::string, std::unique_ptr<PlaylistsCacheEntry>> entries_;
};
