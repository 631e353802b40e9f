#pragma once
// A ring of the most recent chunks of one live output. Each chunk's bytes
// live in the shared cache under /<app>/<stream>/<name>; the ring holds one
// reference per chunk, numbers the chunks and answers lookups by sequence.
// It serves the chunk lists of the HTTP live outputs (live MPEG-TS over
// HTTP, Icecast); the HLS chunk lists build on it.
//
// Not thread-safe: the owner's lock guards every call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/live/http_live_manager.h"

class CacheItem;

// The process-wide number of the next store (the first store gets 1).
uint32_t NextStoreIndex();

class HlsLiveSegmentStore final : public ILiveChunkRing {
 public:
  HlsLiveSegmentStore(uint64_t capacity, bool fast_cleanup, uint8_t kind);
  // Releases every chunk's cache item.
  ~HlsLiveSegmentStore() override;
  HlsLiveSegmentStore(const HlsLiveSegmentStore&) = delete;
  HlsLiveSegmentStore& operator=(const HlsLiveSegmentStore&) = delete;

  // Stores one chunk as the newest entry (replacing the oldest when the
  // ring is full). A chunk the cache refuses is logged and leaves the store
  // as it was.
  void AddChunk(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                uint64_t duration_ms, const uint8_t* data, uint32_t size, int format) override;
  void GetOldestChunkName(std::string& name, uint64_t& sequence) const override;
  void GetNewestChunkName(std::string& name, uint64_t& sequence) const override;
  void FindNextChunk(uint64_t after, std::string& name, uint64_t& sequence) const override;

  void SetInitialSequence(uint64_t sequence);
  uint64_t GetChunkCount() const { return chunk_count_; }
  uint64_t GetMediaSequence() const { return media_sequence_; }
  uint64_t GetNextSequence() const { return next_sequence_; }
  uint32_t GetStoreIndex() const { return store_index_; }
  uint8_t GetKind() const { return kind_; }

 private:
  struct Entry {
    CacheItem* item = nullptr;
    uint64_t sequence = 0;
    uint64_t duration_s = 0;
    uint64_t duration_ms = 0;
    uint64_t start = 0;
    std::string name;
  };

  const uint64_t capacity_;
  std::vector<Entry> entries_;
  uint32_t write_index_ = 0;
  uint64_t next_sequence_ = 0;
  const uint32_t store_index_;
  uint64_t media_sequence_ = 0;
  uint64_t chunk_count_ = 0;
  const uint8_t cache_flags_;
  const uint8_t kind_;
};

// The chunk ring of an HTTP live output's stream (the factory the top-level
// program installs with SetLiveChunkRingFactory).
std::unique_ptr<ILiveChunkRing> MakeLiveChunkRing(uint64_t capacity, bool fast_cleanup, uint8_t kind);
