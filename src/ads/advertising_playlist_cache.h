#pragma once
// The server's one cache of advertisement playlists, made at start-up and
// handed to every HTTP worker and advertising transmuxer thread. A playlist
// is looked up by its key (MakeAdContentKey); the first viewer to miss it
// gets a fresh playlist to build. Entries idle for a minute, failed ones and
// ones touched "in the future" (the clock stepped back) are dropped by the
// transmuxer threads' clean-up.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class AdvertisingPlaylist;

class AdvertisingPlaylistCache {
 public:
  // Seconds an entry stays without being asked for.
  static constexpr int64_t kIdleSeconds = 60;

  explicit AdvertisingPlaylistCache(int32_t capacity) : capacity_(capacity < 0 ? 0 : capacity) {}
  AdvertisingPlaylistCache(const AdvertisingPlaylistCache&) = delete;
  AdvertisingPlaylistCache& operator=(const AdvertisingPlaylistCache&) = delete;

  int32_t GetCapacity() const { return static_cast<int32_t>(capacity_); }

  // True with the cached playlist (its access time now). Otherwise false:
  // with existing_only, playlist is left alone; else playlist is a new one
  // in the building state, remembered while the cache holds fewer than its
  // capacity (a full cache still hands it out). The caller then builds it.
  bool GetPlaylist(const std::string& key, int64_t now, bool existing_only,
                   std::shared_ptr<AdvertisingPlaylist>& playlist);
  void RemoveExpired(int64_t now);
  size_t GetSize() const;

 private:
  struct Entry {
    int64_t access_time = 0;
    std::shared_ptr<AdvertisingPlaylist> playlist;
  };

  const uint64_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};
