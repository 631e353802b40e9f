#pragma once
// The server's one cache of advertisement playlists, made at start-up and
// handed through every HTTP worker to its sessions. It holds at most its
// capacity (advertising_playlist_cache) of playlists; the playlists and
// their look-up come with server-side ad insertion.
#include <cstdint>

class AdvertisingPlaylistCache {
 public:
  explicit AdvertisingPlaylistCache(int32_t capacity) : capacity_(capacity) {}
  AdvertisingPlaylistCache(const AdvertisingPlaylistCache&) = delete;
  AdvertisingPlaylistCache& operator=(const AdvertisingPlaylistCache&) = delete;

  int32_t GetCapacity() const { return capacity_; }

 private:
  const int32_t capacity_;
};
