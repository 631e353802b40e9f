#pragma once
// One object of the shared media cache (a live segment, a generated VOD
// playlist or segment, an origin object, a remote VOD file read in
// fragments) and the entries the cache keeps in its expiry and eviction
// lists. Items are created, placed and destroyed only by DataCache; every
// holder of a reference calls Release exactly once (CacheItemRef does it).
//
// The item has no lock of its own: its state and reference count are
// atomics changed by compare-and-swap, so two threads can never both move an
// item out of one state. Fields a producer fills before the item leaves
// Reserved (storage, capacity, timeout) are published by that state change;
// readers look at them only once the state says the data exists.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/mapped_file.h"

class DataCache;
class ITimeService;
class CacheItem;
class CacheItemFragment;

enum class CacheItemState : int32_t {
  Reserved = 0,         // created for a producer, no data yet
  BeingDownloaded = 1,  // storage allocated, data being written
  Fragmented = 2,       // remote file stored as independently filled fragments
  Ready = 3,            // complete; served until it expires
  Canceled = 4,         // failed or removed; never served again
};

class InvalidCacheItemStateException : public std::runtime_error {
 public:
  InvalidCacheItemStateException() : std::runtime_error("InvalidCacheItemStateException") {}
  explicit InvalidCacheItemStateException(const std::string& message) : std::runtime_error(message) {}
};

class InvalidCacheItemException : public std::runtime_error {
 public:
  InvalidCacheItemException() : std::runtime_error("InvalidCacheItemException") {}
};

// The ordered lists an entry can be in. Links live in the entries
// themselves, so moving an entry never allocates. A live item is in at most
// one of the two live queues (held by a list, or released by everyone), so
// they share one link.
enum CacheListId : int {
  kLruList = 0,
  kCachedList = 1,
  kShortLivedList = 2,
  kLiveQueueList = 3,
  kCacheListCount = 4
};

class ExpirableCacheEntity;

class CacheEntityList {
 public:
  explicit CacheEntityList(CacheListId id) : id_(id) {}
  CacheEntityList(const CacheEntityList&) = delete;
  CacheEntityList& operator=(const CacheEntityList&) = delete;

  ExpirableCacheEntity* Front() const { return head_; }
  ExpirableCacheEntity* Back() const { return tail_; }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // The entry after e, or null at the end.
  ExpirableCacheEntity* Next(const ExpirableCacheEntity* e) const;
  bool Contains(const ExpirableCacheEntity* e) const;
  // Inserts e (not listed) before position; a null position is the end.
  void InsertBefore(ExpirableCacheEntity* position, ExpirableCacheEntity* e);
  // Unlinks e; nothing when it is not listed.
  void Erase(ExpirableCacheEntity* e);

 private:
  CacheListId id_;
  ExpirableCacheEntity* head_ = nullptr;
  ExpirableCacheEntity* tail_ = nullptr;
  size_t size_ = 0;
};

// What both kinds of list entry share: where they sit in the lists and
// their times (Unix seconds). Times are atomics because producers stamp an
// item while readers may already look it up.
class ExpirableCacheEntity {
 public:
  enum class Kind : uint8_t { kItem, kFragment };

  virtual ~ExpirableCacheEntity() = default;
  ExpirableCacheEntity(const ExpirableCacheEntity&) = delete;
  ExpirableCacheEntity& operator=(const ExpirableCacheEntity&) = delete;

  Kind GetKind() const { return kind_; }
  int64_t GetCachedTime() const { return cached_time_.load(std::memory_order_relaxed); }
  int64_t GetLastAccessTime() const { return last_access_time_.load(std::memory_order_relaxed); }
  int64_t GetExpirationTime() const { return expiration_time_.load(std::memory_order_relaxed); }
  int64_t GetExpiryTimeout() const { return expiry_timeout_.load(std::memory_order_relaxed); }
  bool IsShortLived() const { return short_lived_.load(std::memory_order_relaxed); }

 protected:
  explicit ExpirableCacheEntity(Kind kind) : kind_(kind) {}

  void SetCachedTime(int64_t t) { cached_time_.store(t, std::memory_order_relaxed); }
  void SetLastAccessTime(int64_t t) { last_access_time_.store(t, std::memory_order_relaxed); }
  void SetExpirationTime(int64_t t) { expiration_time_.store(t, std::memory_order_relaxed); }

  // 0: no timeout of its own (the VOD rule applies); > 0: live-style, renewed
  // at every release. Set when storage is allocated, before publication;
  // atomic because a reader that waited on the reservation may release its
  // reference while the producer allocates.
  std::atomic<int64_t> expiry_timeout_{0};
  std::atomic<bool> short_lived_{false};

 private:
  friend class CacheEntityList;
  friend class DataCache;

  struct Link {
    ExpirableCacheEntity* prev = nullptr;
    ExpirableCacheEntity* next = nullptr;
    bool listed = false;
  };

  Link links_[kCacheListCount];
  const Kind kind_;
  std::atomic<int64_t> cached_time_{0};
  std::atomic<int64_t> last_access_time_{0};
  std::atomic<int64_t> expiration_time_{0};
};

// An open descriptor of an available fragment's file, kept for the small
// reads that ranges of a cached remote object make: one pread each instead
// of open, pread and close. Shared with the reads under way, so an eviction
// meanwhile closes it only after them. Made only by DataCache, which bounds
// how many are open.
class FragmentReader {
 public:
  explicit FragmentReader(int fd) : fd_(fd) {}
  ~FragmentReader();
  FragmentReader(const FragmentReader&) = delete;
  FragmentReader& operator=(const FragmentReader&) = delete;
  int GetDescriptor() const { return fd_; }

 private:
  int fd_;
};

// One fragment file of a fragmented item. Changed only under the cache
// mutex.
class CacheItemFragment final : public ExpirableCacheEntity {
 public:
  CacheItemFragment(CacheItem* item, uint32_t index)
      : ExpirableCacheEntity(Kind::kFragment), item_(item), index_(index) {}
  ~CacheItemFragment() override { MappedFile::Close(mapping_); }

  CacheItem* GetItem() const { return item_; }
  uint32_t GetIndex() const { return index_; }
  bool IsMapped() const { return mapping_.IsMapped(); }

 private:
  friend class CacheItem;
  friend class DataCache;

  CacheItem* item_;
  uint32_t index_;
  uint32_t map_count_ = 0;
  MappedFile mapping_;
  std::shared_ptr<const FragmentReader> reader_;
};

class CacheItem final : public ExpirableCacheEntity {
 public:
  // Reference count 1; state Reserved, or BeingDownloaded for a non-zero
  // size (the cache always passes 0).
  CacheItem(DataCache* cache, std::string key, uint64_t size, ITimeService* clock);
  ~CacheItem() override;

  // State changes; an illegal one logs, throws InvalidCacheItemStateException
  // and leaves the state as it was. Each successful one notifies the key's
  // observers.
  void SetBeingDownloaded();
  void SetFragmented();
  void SetReady();
  void SetCanceled(uint32_t reason);
  // Only for Ready items: unreferenced and past its expiration time.
  bool IsExpired(int64_t now) const;
  // Drops one reference. The item may be gone when this returns.
  void Release();
  // One more reference for a holder that already has one (so the item
  // cannot go away meanwhile); given back with Release like any other.
  void AddReference() { ref_count_.fetch_add(1); }
  // A live list keeps the caller's reference for viewers that may still ask
  // for the item: while only lists hold it, a full cache may take its data
  // back (the oldest first) to make room for newer live items. The holder
  // then finds it WasEvicted and must no longer read its data; it still
  // gives the reference back with ReleaseListHold, never with Release.
  void HoldForList();
  void ReleaseListHold();
  bool WasEvicted() const { return evicted_.load(std::memory_order_acquire); }

  CacheItemState GetState() const { return static_cast<CacheItemState>(state_.load()); }
  int32_t GetRefCount() const { return ref_count_.load() & kCountMask; }
  uint32_t GetCancelReason() const { return cancel_reason_.load(); }

  const std::string& GetKey() const { return key_; }
  // Only while Reserved.
  void SetContentType(std::string_view type);
  const std::string& GetContentType() const { return content_type_; }
  void SetLastModified(int64_t seconds) { last_modified_.store(seconds, std::memory_order_relaxed); }
  // The source's modification time when known, else the cached time.
  int64_t GetLastModified() const;

  // The bytes of a RAM or mapped disk item; null for a disk item nobody
  // holds. Throws for a fragmented item.
  uint8_t* Data() const;
  // Bytes written so far; observers are told so they can send them.
  void SetSize(uint64_t size);
  uint64_t GetSize() const { return size_.load(std::memory_order_acquire); }
  uint64_t GetCapacity() const { return capacity_; }
  // For the producer after the allocation: the RAM item's buffer held an
  // earlier item, so its pages are set up already (no need to prefault).
  bool HasRecycledData() const { return recycled_data_; }
  // A descriptor sendfile reads a ready RAM item's bytes from, or -1 (the
  // caller sends from Data()). Only items in shared memory have one (large
  // live items), and they give it from their third answer on: a buffer a
  // socket took pages of is never recycled, and fresh pages cost the
  // producer more than copying the item out twice. Valid while the caller
  // holds its reference; the item keeps it, the caller never closes it.
  int TakeSendFileDescriptor();
  bool WasSentFromFile() const { return shared_sent_.load(std::memory_order_acquire); }
  // Tells this item from any other, also a later one at the same address.
  uint64_t GetSerial() const { return serial_; }

  void SetWidth(uint32_t width) { width_ = width; }
  void SetHeight(uint32_t height) { height_ = height; }
  void SetSyncedToFmp4AudioChunks(int32_t value) { synced_to_fmp4_audio_chunks_ = value; }
  uint32_t GetWidth() const { return width_; }
  uint32_t GetHeight() const { return height_; }
  int32_t GetSyncedToFmp4AudioChunks() const { return synced_to_fmp4_audio_chunks_; }

  bool IsFragmented() const { return storage_.load(std::memory_order_acquire) == kFragmentedStorage; }
  bool IsOnDisk() const { return storage_.load(std::memory_order_acquire) == kDiskStorage; }
  bool IsLive() const { return GetExpiryTimeout() > 0; }
  bool IsRemovalPostponed() const { return removal_postponed_.load(); }

  const std::string& GetFilePath() const { return data_file_path_; }
  // Stored with forward slashes.
  void SetFilePath(std::string_view path);
  bool HasFilePath(std::string_view path) const;
  // The metadata file beside the data file (or the fragments directory).
  std::string GetMetaPath() const;

  // Fragments of a remote file: fragment i holds bytes [i x granularity,
  // min(capacity, (i + 1) x granularity)).
  void InitFragments(uint32_t granularity);
  uint32_t GetGranularity() const { return granularity_; }
  uint32_t GetFragmentsCount() const;
  uint64_t GetFragmentSize(uint32_t index) const;
  std::string GetFragmentPath(uint32_t index) const;
  uint32_t GetBitmapLength() const { return bitmap_length_; }
  // Under the cache mutex's protection of the fragment table.
  bool HasFragment(uint32_t index) const;
  bool IsFragmentAvailable(uint32_t index) const;
  // True for an index past the failure bits.
  bool IsFragmentFailed(uint32_t index) const;
  // Declares bytes [from, to) stored: exactly one fragment, or the tail from
  // the start of the last one. Anything else throws.
  void SetFragmentsAvailable(uint64_t from, uint64_t to);
  void SetFragmentAvailable(uint32_t index);
  void SetFragmentsFailed(uint64_t from, uint64_t to, bool failed);
  // Maps a fragment for reading (null when only_if_available and it is not
  // available yet); each call is paired with ReleaseFragment.
  uint8_t* MapFragment(uint32_t index, bool only_if_available);
  void ReleaseFragment(uint32_t index, bool close_at_zero);
  // Copies length bytes at offset of an available fragment to out (room for
  // length bytes) without keeping a mapping; false when it is not available
  // or its file does not hold them (the caller then maps it, which reports
  // the damage).
  bool ReadFragmentBytes(uint32_t index, uint64_t offset, uint64_t length, char* out);
  // A new descriptor (the caller closes it) of an available fragment's file,
  // for sendfile; -1 when it is not available or does not open.
  int OpenFragmentFile(uint32_t index);

 private:
  friend class DataCache;

  enum : uint8_t { kNoStorage = 0, kRamStorage = 1, kDiskStorage = 2, kFragmentedStorage = 3 };

  // A bit of ref_count_, beside the count: something happened (a mapping,
  // a fragment made or removed, a removal postponed, a cancel) that the last
  // release must see to under the cache mutex. Kept in the count's own word
  // so that a release without the lock, which swaps exactly "one holder, no
  // bit" for zero, fails if the bit came meanwhile. Cleared under the mutex
  // by a last release that left the item with nothing to do.
  static constexpr int32_t kReleaseUnderLock = 1 << 30;
  static constexpr int32_t kCountMask = kReleaseUnderLock - 1;
  void NeedReleaseUnderLock() { ref_count_.fetch_or(kReleaseUnderLock); }
  // Every fragment's bit set (a fragmented item wholly in the cache).
  bool AllFragmentsAvailable() const;

  // Cache mutex held: Ready -> Canceled, moved to the front of its lists.
  void MarkForRemoval();
  void SetTimesForPublication(bool always_stamp);
  void ThrowTransitionError(const char* operation, int32_t state) const;

  DataCache* const cache_;
  ITimeService* const clock_;
  const std::string key_;
  const uint64_t serial_;  // tells this item from a later one under the same key
  // Hash of the metadata text last queued for writing (0: none); under the
  // cache mutex. Lets a release that changed nothing skip the file write.
  size_t written_meta_hash_ = 0;
  // The clock second of the last release that saw to the metadata under the
  // mutex: within it only access times (in seconds) could change the text.
  std::atomic<int64_t> meta_checked_at_{INT64_MIN};

  uint8_t* data_ = nullptr;
  std::string content_type_;
  std::atomic<uint64_t> size_{0};
  uint64_t capacity_ = 0;
  // A RAM item's buffer: its real size (capacity_ or up to a quarter more
  // when recycled) and whether it held another item's bytes.
  uint64_t buffer_capacity_ = 0;
  bool recycled_data_ = false;
  // The buffer is shared memory (Platform::SharedMemory of buffer_capacity_
  // bytes at data_) in this descriptor; -1 for heap memory.
  int shared_fd_ = -1;
  // Answers TakeSendFileDescriptor sent to memory; whether a socket took
  // the shared pages.
  std::atomic<uint32_t> memory_answers_{0};
  std::atomic<bool> shared_sent_{false};
  std::atomic<int32_t> state_;
  std::atomic<int32_t> ref_count_{1};
  std::atomic<uint32_t> cancel_reason_{0};
  std::atomic<uint8_t> storage_{kNoStorage};
  std::atomic<bool> removal_postponed_{false};
  std::atomic<int64_t> last_modified_{0};
  // References among ref_count_ that live lists hold (HoldForList).
  std::atomic<int32_t> list_holds_{0};
  std::atomic<bool> evicted_{false};
  // Cache mutex: which live queue the item is in.
  enum : uint8_t { kNoLiveQueue = 0, kHeldQueue = 1, kReleasedQueue = 2 };
  uint8_t live_queue_ = kNoLiveQueue;
  // The protocol code it was allocated with (what status figures group by).
  uint8_t protocol_ = 0;

  std::string data_file_path_;
  std::string fragments_dir_;
  int data_file_handle_ = -1;
  MappedFile data_mapping_;

  // Fragment table and mapping counts: cache mutex. Availability and failure
  // bits: atomic bytes, set by the fetching session without the mutex and
  // cleared under it.
  std::vector<std::unique_ptr<CacheItemFragment>> fragments_;
  std::unique_ptr<std::atomic<uint8_t>[]> availability_;
  uint32_t bitmap_length_ = 0;
  uint32_t granularity_ = 0;
  std::unique_ptr<std::atomic<uint8_t>[]> failures_;
  uint32_t failure_bits_ = 0;

  bool replaces_item_ = false;
  bool record_key_ = false;
  bool pending_removal_ = false;  // cache mutex: removal deferred to the end of a walk
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int32_t synced_to_fmp4_audio_chunks_ = 0;
};

// Holds one reference and releases it when reset, reassigned or destroyed.
class CacheItemRef {
 public:
  CacheItemRef() = default;
  // Takes over a reference the caller already holds.
  explicit CacheItemRef(CacheItem* item) : item_(item) {}
  ~CacheItemRef() { Reset(); }
  CacheItemRef(const CacheItemRef&) = delete;
  CacheItemRef& operator=(const CacheItemRef&) = delete;
  CacheItemRef(CacheItemRef&& other) noexcept : item_(other.item_) { other.item_ = nullptr; }
  CacheItemRef& operator=(CacheItemRef&& other) noexcept;

  void Reset(CacheItem* item = nullptr) noexcept;
  CacheItem* Get() const { return item_; }
  CacheItem* operator->() const { return item_; }
  explicit operator bool() const { return item_ != nullptr; }
  // Gives the reference back to the caller.
  CacheItem* Detach() {
    CacheItem* item = item_;
    item_ = nullptr;
    return item;
  }

 private:
  CacheItem* item_ = nullptr;
};
