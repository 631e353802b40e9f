#pragma once
// The jobs that cut one advertisement chunk out of a loaded content into a
// cache item that an HTTP session reserved: an MPEG-TS or packed-audio
// chunk, an fMP4 media segment, an fMP4 init segment. Media chunks of an
// application protected with HLS AES-128 are stored encrypted (the IV being
// the chunk index); init segments stay clear. Every way out that did not
// make the item ready cancels it when the job goes away: reason 1 when the
// cache had no room, else 2.
#include <cstdint>
#include <memory>

#include "ads/advertising_playlist.h"
#include "core/cache/cache_item.h"

class AdvertisingContent;

// What the three jobs share: the target item and its cancel reason.
class AdvertisingChunkTarget {
 public:
  explicit AdvertisingChunkTarget(CacheItemRef target) : target_(std::move(target)) {}
  ~AdvertisingChunkTarget();
  AdvertisingChunkTarget(const AdvertisingChunkTarget&) = delete;
  AdvertisingChunkTarget& operator=(const AdvertisingChunkTarget&) = delete;

  CacheItem* Get() const { return target_.Get(); }
  uint32_t GetCancelReason() const { return cancel_reason_; }
  // Stores size bytes of data, encrypted with AES-128 for the target's
  // application when encrypt is set and that application is protected with
  // HLS AES-128 (sequence picks the IV); the cipher text is written
  // straight into the item. False (logged) when the item could not be
  // filled.
  bool Store(DataCache& cache, const uint8_t* data, uint32_t size, bool encrypt, uint64_t sequence,
             const char* content_type);

 private:
  CacheItemRef target_;
  uint32_t cancel_reason_ = 2;
};

// An MPEG-TS chunk, or packed audio when the target's key ends in ".aac"
// or ".mp3".
class AdvertisingChunkRequest final : public AdvertisingTransmuxerRequest {
 public:
  AdvertisingChunkRequest(std::shared_ptr<AdvertisingContent> content, AdvertisingPlaylistPtr playlist,
                          uint32_t chunk_index, CacheItemRef target);
  void Process(DataCache& cache, AdvertisingPlaylistCache* playlists, ITimeService* clock, uint8_t* work_buffer,
               uint32_t work_buffer_size) override;

 private:
  std::shared_ptr<AdvertisingContent> content_;
  AdvertisingPlaylistPtr playlist_;
  uint32_t chunk_index_;
  AdvertisingChunkTarget target_;
};

class AdvertisingFmp4ChunkRequest final : public AdvertisingTransmuxerRequest {
 public:
  AdvertisingFmp4ChunkRequest(std::shared_ptr<AdvertisingContent> content, AdvertisingPlaylistPtr playlist,
                              bool video, uint32_t chunk_index, CacheItemRef target);
  void Process(DataCache& cache, AdvertisingPlaylistCache* playlists, ITimeService* clock, uint8_t* work_buffer,
               uint32_t work_buffer_size) override;

 private:
  std::shared_ptr<AdvertisingContent> content_;
  AdvertisingPlaylistPtr playlist_;
  bool video_;
  uint32_t chunk_index_;
  AdvertisingChunkTarget target_;
};

class AdvertisingFmp4InitChunkRequest final : public AdvertisingTransmuxerRequest {
 public:
  AdvertisingFmp4InitChunkRequest(std::shared_ptr<AdvertisingContent> content, bool video, CacheItemRef target);
  void Process(DataCache& cache, AdvertisingPlaylistCache* playlists, ITimeService* clock, uint8_t* work_buffer,
               uint32_t work_buffer_size) override;

 private:
  std::shared_ptr<AdvertisingContent> content_;
  bool video_;
  AdvertisingChunkTarget target_;
};
