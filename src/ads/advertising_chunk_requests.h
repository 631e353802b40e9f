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

struct VodChunk;
struct VodTrackSpan;

// At least the bytes the MP4 loader's makers write for a chunk: MPEG-TS
// (packed audio when packed and the chunk has no video), or an fMP4 media
// segment of one track. A few percent above the real size at HD bit rates,
// up to a quarter at low ones (the room is given back, but the buffer stays
// the item's); a chunk whose parameter sets or NAL length fields make it
// larger still comes out right, only made the slower way. parameter_sets:
// what the loader adds before an fMP4 video segment's key frame.
uint64_t MpegtsChunkSizeBound(const VodChunk& chunk, bool packed);
uint64_t Fmp4ChunkSizeBound(const VodTrackSpan& span, uint32_t parameter_sets);

// What the three jobs share: the target item and its cancel reason.
//
// A chunk stored clear is made straight into the item when its size has a
// bound (Prepare, then Finish): the first viewer does not wait for a copy
// of the whole chunk. Otherwise, or when that fails, it is made in the
// thread's work buffer and stored from there (Store).
class AdvertisingChunkTarget {
 public:
  explicit AdvertisingChunkTarget(CacheItemRef target) : target_(std::move(target)) {}
  ~AdvertisingChunkTarget();
  AdvertisingChunkTarget(const AdvertisingChunkTarget&) = delete;
  AdvertisingChunkTarget& operator=(const AdvertisingChunkTarget&) = delete;

  CacheItem* Get() const { return target_.Get(); }
  uint32_t GetCancelReason() const { return cancel_reason_; }
  // The item's memory of bound bytes (in RAM) to make the chunk in, when
  // bound is not 0, the chunk is stored clear (encrypt unset or the
  // application not protected with HLS AES-128) and the cache has the
  // room; null otherwise.
  uint8_t* Prepare(DataCache& cache, uint64_t bound, bool encrypt, const char* content_type);
  // The prepared item holds size bytes: fitted to them and made ready.
  // False (logged) when that failed.
  bool Finish(DataCache& cache, uint32_t size);
  // Stores size bytes of data, encrypted with AES-128 for the target's
  // application when encrypt is set and that application is protected with
  // HLS AES-128 (sequence picks the IV); the cipher text is written
  // straight into the item. After Prepare the item's memory is resized
  // instead of allocated. False (logged) when the item could not be
  // filled.
  bool Store(DataCache& cache, const uint8_t* data, uint32_t size, bool encrypt, uint64_t sequence,
             const char* content_type);

 private:
  CacheItemRef target_;
  uint32_t cancel_reason_ = 2;
  bool prepared_ = false;
};

// An MPEG-TS chunk, or packed audio when the target's key ends in ".aac"
// or ".mp3".
class AdvertisingChunkRequest final : public AdvertisingTransmuxerRequest {
 public:
  // live_ms: where an MPEG-TS chunk goes on the live timeline (-1: the
  // ad's own timestamps).
  AdvertisingChunkRequest(std::shared_ptr<AdvertisingContent> content, AdvertisingPlaylistPtr playlist,
                          uint32_t chunk_index, CacheItemRef target, int64_t live_ms = -1);
  void Process(DataCache& cache, AdvertisingPlaylistCache* playlists, ITimeService* clock, uint8_t* work_buffer,
               uint32_t work_buffer_size) override;

 private:
  std::shared_ptr<AdvertisingContent> content_;
  AdvertisingPlaylistPtr playlist_;
  uint32_t chunk_index_;
  AdvertisingChunkTarget target_;
  int64_t live_ms_;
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
