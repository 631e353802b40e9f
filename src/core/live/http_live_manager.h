#pragma once
// The last few chunks of every stream for the two outputs served over HTTP
// as endless streams (live MPEG-TS over HTTP, kind 5, and Icecast, kind 6),
// and the HTTP workers that wait for new chunks of a stream.
//
// Locks, outermost first: the lists lock, a stream's store lock, the
// observers lock. Observers are called under the observers lock (and, when a
// stream is unregistered, under the lists lock too): they only queue the key
// and never call back into the manager.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CacheItem;

// An HTTP worker waiting for a stream's chunks.
class IHTTPStreamsObserver {
 public:
  virtual void StreamUnregistered(int kind, const std::string& key) = 0;
  virtual void StreamChunkAdded(int kind, const std::string& key) = 0;

 protected:
  ~IHTTPStreamsObserver() = default;
};

// The ring of one stream's chunks (live packaging's HlsLiveSegmentStore):
// the chunk bytes go into the shared cache under /<app>/<stream>/<name>.
// Not thread-safe: the manager calls it under the store's lock.
class ILiveChunkRing {
 public:
  virtual ~ILiveChunkRing() = default;
  // format: 3 ".mpeg2ts", 4 and 5 ".icecast"; failures are logged.
  virtual void AddChunk(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                        uint64_t duration_ms, const uint8_t* data, uint32_t size, int format) = 0;
  // The chunk as an item another list stored already (same bytes, same
  // content type), under that item's own name: one more list hold instead
  // of a copy. False (nothing changed) when this ring cannot refer to it;
  // the caller then stores the bytes with AddChunk.
  virtual bool AddSharedChunk(const std::string& app, const std::string& stream, uint64_t start,
                              uint64_t duration_s, uint64_t duration_ms, CacheItem* item) {
    (void)app, (void)stream, (void)start, (void)duration_s, (void)duration_ms, (void)item;
    return false;
  }
  // Outputs untouched when there is no such chunk.
  virtual void GetOldestChunkName(std::string& name, uint64_t& sequence) const = 0;
  virtual void GetNewestChunkName(std::string& name, uint64_t& sequence) const = 0;
  // sequence = after; then the chunk with the smallest sequence above it.
  virtual void FindNextChunk(uint64_t after, std::string& name, uint64_t& sequence) const = 0;
};

using LiveChunkRingFactory =
    std::function<std::unique_ptr<ILiveChunkRing>(uint64_t capacity, bool fast_cleanup, uint8_t kind)>;

// Installed once at start-up by the top-level program; without it no chunk
// is kept (and an error is logged).
void SetLiveChunkRingFactory(LiveChunkRingFactory factory);

// The chunk a stream is filling, readable up to what has been written so
// far, so that listeners at the live edge get audio as it comes instead of
// a whole chunk at its end. One writer (the stream's frame thread, through
// the manager) appends into a buffer that never moves; readers on the
// workers hold it shared and read below Size(). Once closed its bytes stay
// as they are and GetSequence() names the ring chunk it became.
class LiveOpenChunk {
 public:
  // previous: sequence of the ring's newest chunk when this one began (-1:
  // none).
  LiveOpenChunk(uint64_t first_position, int format, int64_t previous, uint32_t capacity);
  LiveOpenChunk(const LiveOpenChunk&) = delete;
  LiveOpenChunk& operator=(const LiveOpenChunk&) = delete;

  const uint8_t* Data() const { return data_.get(); }
  uint32_t Size() const { return size_.load(std::memory_order_acquire); }
  uint32_t Capacity() const { return capacity_; }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // The ring sequence of the finished chunk (or of the ring's newest when
  // the store refused it); meaningful once closed.
  int64_t GetSequence() const { return sequence_; }
  int64_t GetPrevious() const { return previous_; }
  // Stream byte position of the first byte.
  uint64_t GetFirstPosition() const { return first_position_; }
  int GetFormat() const { return format_; }
  // More was written to the chunk than the buffer holds: its bytes from
  // Size() on are only in the finished ring chunk.
  bool Overflowed() const { return overflowed_.load(std::memory_order_acquire); }
  // The last metadata entry at or before position: its position and the
  // block as sent (length byte, 16 x L bytes of text). False when none.
  bool FindMetadata(uint64_t position, uint64_t& entry_position, std::string& block) const;

  // Writer side (the manager).
  void Append(const uint8_t* data, uint32_t size);
  // Entries in stream order; one at or before an entry already held is
  // dropped.
  void AddMetadata(uint64_t position, std::string block);
  size_t MetadataCount() const;
  void Close(int64_t sequence);

 private:
  const std::unique_ptr<uint8_t[]> data_;
  const uint32_t capacity_;
  const uint64_t first_position_;
  const int format_;
  const int64_t previous_;
  std::atomic<uint32_t> size_{0};
  std::atomic<bool> overflowed_{false};
  std::atomic<bool> closed_{false};
  int64_t sequence_ = -1;
  mutable std::mutex metadata_mutex_;
  std::vector<std::pair<uint64_t, std::string>> metadata_;
};

inline constexpr int kHttpLiveKindMpegts = 5;
inline constexpr int kHttpLiveKindIcecast = 6;
// Chunks kept per stream.
inline constexpr uint64_t kHttpLiveChunkCount = 4;

class BaseHTTPLiveManager {
 public:
  explicit BaseHTTPLiveManager(int kind);
  ~BaseHTTPLiveManager();
  BaseHTTPLiveManager(const BaseHTTPLiveManager&) = delete;
  BaseHTTPLiveManager& operator=(const BaseHTTPLiveManager&) = delete;

  int GetKind() const { return kind_; }

  // Stores the chunk (creating the stream's store on first use), then wakes
  // the stream's observers.
  void AddChunk(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                uint64_t duration_ms, const uint8_t* data, uint32_t size, int format);
  // The same with the bytes of an item stored already (see
  // ILiveChunkRing::AddSharedChunk); false, nobody woken, when the ring
  // does not take it.
  bool AddSharedChunk(const std::string& app, const std::string& stream, uint64_t start, uint64_t duration_s,
                      uint64_t duration_ms, CacheItem* item);
  bool HasStream(const std::string& app, const std::string& stream) const;

  // Appends bytes to the chunk the stream is filling (made on the first
  // bytes, offset 0); offset is where they go in it. Bytes that do not
  // follow on from what it holds (a chunk abandoned and begun again) start
  // a new one, or are ignored until the next chunk begins. metadata, when
  // given, replaces the entries beyond those the chunk holds (position,
  // block as sent). Waiting listeners are woken every kOpenChunkWake.
  void AppendOpenChunk(const std::string& app, const std::string& stream, const uint8_t* data, uint32_t size,
                       uint32_t offset, uint64_t first_position, int format,
                       const std::vector<std::pair<uint64_t, std::string>>* metadata);
  // The chunk being filled after the ring's newest, or null.
  std::shared_ptr<const LiveOpenChunk> GetOpenChunk(const std::string& key) const;
  static constexpr std::chrono::milliseconds kOpenChunkWake{200};

  // False when the stream has no store; otherwise true, with the outputs
  // untouched when there is no such chunk (GetNextChunk still sets sequence
  // to the given one).
  bool GetFirstChunk(const std::string& key, std::string& name, uint64_t& sequence) const;
  bool GetLastChunk(const std::string& key, std::string& name, uint64_t& sequence) const;
  // The oldest of the newest count chunks (the oldest one held when there
  // are fewer).
  bool GetRecentChunk(const std::string& key, uint64_t count, std::string& name, uint64_t& sequence) const;
  bool GetNextChunk(const std::string& key, uint64_t after, std::string& name, uint64_t& sequence) const;

  // Drops the stream's chunks and tells its observers; nothing (and nobody
  // told) when it has none.
  void UnregisterStream(const std::string& key);

  // True when the observer was not registered for the key yet.
  bool AddObserver(const std::string& key, IHTTPStreamsObserver* observer);
  void RemoveObserver(const std::string& key, IHTTPStreamsObserver* observer);
  void NotifyStreamChunkAdded(const std::string& key);
  void NotifyStreamUnregistered(const std::string& key);

 private:
  struct LiveChunkStore {
    std::mutex mutex;
    std::unique_ptr<ILiveChunkRing> ring;
    std::shared_ptr<LiveOpenChunk> open;
    // Size of the last chunk that was filled here: the next buffer holds
    // twice that.
    uint32_t last_open_size = 0;
    std::chrono::steady_clock::time_point last_wake{};
  };
  // The store of key (made on first use, null without a ring factory),
  // locked; the lists lock is released.
  LiveChunkStore* LockStore(const std::string& key, std::unique_lock<std::mutex>& store_lock, bool log_missing);
  // Closes the stream's open chunk under its store lock.
  static void CloseOpenChunk(LiveChunkStore& store);
  // Runs add on the stream's ring (made on first use) under its lock, then
  // wakes the observers when it returns true.
  template <typename Add>
  bool AddToStore(const std::string& app, const std::string& stream, Add add);
  using Reader = void (*)(const ILiveChunkRing&, uint64_t, std::string&, uint64_t&);
  bool ReadStore(const std::string& key, Reader reader, uint64_t after, std::string& name,
                 uint64_t& sequence) const;
  void Notify(const std::string& key, void (IHTTPStreamsObserver::*call)(int, const std::string&));

  const int kind_;
  mutable std::mutex lists_lock_;
  mutable std::mutex observers_lock_;
  std::map<std::string, std::set<IHTTPStreamsObserver*>> observers_;
  std::map<std::string, std::unique_ptr<LiveChunkStore>> stores_;
};

// Live MPEG-TS over HTTP (kind 5).
BaseHTTPLiveManager& GetMpegtsHttpLiveManager();
// Live Icecast over HTTP (kind 6) lives above the core; the program
// installs it before the workers start (null until then).
void SetIcecastHttpLiveManager(BaseHTTPLiveManager* manager);
BaseHTTPLiveManager* GetIcecastHttpLiveManager();
