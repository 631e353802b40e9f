#pragma once
// The one process-wide store of everything produced or fetched for HTTP
// delivery: live segments and playlists, transmuxed VOD output, DVR and
// advertisement objects, origin objects and remote VOD fragments. Items are
// reserved once per key, given RAM or a memory-mapped file under the cache
// path within two limits, shared by reference count, observed for changes,
// expired and evicted.
//
// Locks, in this order: a caller's own lock, the cache mutex, the observer
// mutex, an observer's queue lock. Observers only queue the key; they never
// call back into the cache. File work other than creating and first mapping
// a file (metadata writes, deletions) is queued under the cache mutex and
// carried out, in order, right after it is released, by the thread that
// queued it. The per-request reads that change only atomic fields (finding
// an on-demand item with nothing to map, reading or opening a fragment
// already mapped or opened) hold the cache mutex shared and queue nothing;
// a reference dropped while others remain takes no lock at all.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cache/cache_disk_state.h"
#include "core/cache/cache_item.h"
#include "core/cache/ram_buffer_pool.h"

class ITimeService;

// Placement rule of an allocation.
enum class CacheItemKind : int {
  Other = 0,  // RAM first, no timeout of its own
  Vod = 1,    // disk first
  Live = 2,   // RAM first, expiry timeout given or 45 s
};

// Bits of an allocation.
enum CacheAllocationFlags : uint32_t {
  kCacheGenerated = 1,   // transmuxer output: RAM first, "generated_" directory, timeout given or 45 s
  kCacheFragmented = 2,  // remote VOD file stored as fragments
  kCacheShortLived = 4,  // 1-second timeout, kept in the short-lived list
  // RAM or nothing (a refusal then is not recorded as one): for a producer
  // that writes into the item before it knows the exact size and then fits
  // the item with ResizeItemData; without room it stores the usual way.
  kCacheRamOnly = 8,
  // Sent whole to many viewers as live items are (an edge's objects from
  // its origin, VOD or live): in RAM, kept in shared memory as they are.
  kCacheSendShared = 16,
};

// Protocol codes of an allocation; they name the disk directory.
enum CacheProtocol : int {
  kCacheProtocolHls = 1,
  kCacheProtocolPd = 2,
  kCacheProtocolSmooth = 3,
  kCacheProtocolHds = 4,
  kCacheProtocolMpeg2ts = 5,
  kCacheProtocolIcecast = 6,
  kCacheProtocolDash = 7,
  kCacheProtocolAds = 12,
};

inline constexpr uint32_t kDefaultCacheGranularity = 1048576;
inline constexpr int64_t kDefaultLiveCacheTimeout = 45;
// The timeout a live segment or part needs once it left its list: RFC 8216
// 6.2.2 keeps it for its own duration plus that of the longest list that
// named it, here with two seconds for the expiry pass and the clock's
// whole seconds; never above the kind's default. 0 (the default) while the
// durations are not known yet.
inline int64_t LiveReleasedTimeout(uint64_t segment_seconds, uint64_t list_seconds) {
  if (segment_seconds == 0 || list_seconds == 0) return 0;
  const uint64_t keep = segment_seconds + list_seconds + 2;
  return keep < static_cast<uint64_t>(kDefaultLiveCacheTimeout) ? static_cast<int64_t>(keep) : kDefaultLiveCacheTimeout;
}
// Live RAM items (and kCacheSendShared ones) from this size on (the size
// from which buffers are recycled) are kept in shared memory, which plain
// sockets send from with sendfile: below it the copy costs less than the
// descriptor.
inline constexpr uint64_t kSharedMemoryMinSize = 128 * 1024;

struct DataCacheStats {
  uint64_t ram_limit = 0;
  uint64_t disk_limit = 0;
  uint64_t ram_used = 0;
  uint64_t disk_used = 0;
  bool evicted = false;
  bool refused = false;
  // Since start: allocations refused for want of room, and live items
  // taken back while a list still named them (viewers then get 404).
  uint64_t refused_items = 0;
  uint64_t evicted_live_items = 0;
  CacheDiskState::State disk_state = CacheDiskState::kWritable;
};

// Live items' bytes by format and by where they stand: named by a list
// (held), out of every list but still read by someone (in use), or out of
// every list and read by nobody, waiting for expiry or eviction (released).
struct LiveCacheBreakdown {
  enum Format { kTs = 0, kFmp4 = 1, kDash = 2, kOther = 3, kFormats = 4 };
  static const char* FormatName(int format);
  // Of a live item: DASH by its protocol, then by the name's extension
  // ".ts" MPEG-TS HLS (segments and parts), ".fmp4" (".m4s", ".mp4") fMP4 HLS.
  static Format FormatOf(std::string_view key, int protocol);
  uint64_t held[kFormats] = {};
  uint64_t in_use[kFormats] = {};
  uint64_t released[kFormats] = {};
  uint64_t held_items = 0, in_use_items = 0, released_items = 0;
};

class ICacheObserver {
 public:
  virtual ~ICacheObserver() = default;
  virtual void OnCacheItemUpdated(const std::string& key) = 0;
};

// The file name of a key below its protocol directory: "%<>:\"|?*" become
// "%XX" (upper-case hex); everything else, "/" included, stays.
std::string EscapeCacheKey(std::string_view key);
// Whether a key may name a file under the cache path: no "." or ".." or
// empty segment after the leading "/", no backslash, NUL or control byte.
bool IsCacheKeySafeForDisk(std::string_view key);

class DataCache {
 public:
  DataCache(uint64_t ram_limit, ITimeService* clock);
  virtual ~DataCache();
  DataCache(const DataCache&) = delete;
  DataCache& operator=(const DataCache&) = delete;

  static void SetInstance(DataCache* cache);
  static DataCache* Instance();
  // How many live items lists held were taken back, in every cache of the
  // process: a list whose rendering is kept renders again when it grows,
  // so that it never names a segment that answers 404.
  static uint64_t ListHeldEvictions();
  // Frees a RAM item's shared memory (the item's destructor and the cache).
  static void FreeSharedRam(CacheItem* item);

  // Stored without one trailing "/"; refused (std::runtime_error) once
  // anything is on disk.
  void SetCachePath(std::string_view path);
  std::string GetCachePath() const;
  // New limits apply to later allocations only.
  void SetRamLimit(uint64_t bytes);
  void SetDiskLimit(uint64_t bytes);
  uint64_t GetRamLimit() const { return Read(ram_limit_); }
  uint64_t GetDiskLimit() const { return Read(disk_limit_); }
  uint64_t GetRamSize() const { return Read(ram_used_); }
  uint64_t GetDiskSize() const { return Read(disk_used_); }
  bool IsLoaded() const { return Read(loaded_); }
  // Limits, usage and the evicted/refused flags, which it then clears.
  void GetStats(DataCacheStats* stats);
  // The four figures of GetStats under one lock, leaving the flags alone:
  // a status query must not hide an eviction from the next panel report.
  void GetSizes(DataCacheStats* stats) const;
  // A walk of every item (a status query, not a hot path).
  void GetLiveBreakdown(LiveCacheBreakdown* breakdown) const;
  size_t GetItemCount() const {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    return index_.size();
  }
  size_t GetPostponedCount() const {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    return postponed_items_.size();
  }
  // The published hint for the utility thread: 0 nothing, 1 at once,
  // otherwise when the first short-lived item expires.
  int64_t GetShortLivedExpiration() const { return short_lived_expiration_.load(); }

  // With one reference taken, or null (unknown or canceled key).
  CacheItem* Find(std::string_view key);
  // 2 reserved (item carries the caller's reference), 1 exists (nothing
  // taken), 0 failure.
  int FindOrReserve(std::string_view key, CacheItem** item, bool replace);
  // 1 found (with a reference), 2 reserved, 0 failure or unusable.
  int GetOrReserve(std::string_view key, CacheItem** item, bool replace);

  // Gives a Reserved item its storage. timeout in seconds (0: the default of
  // the kind); granularity only for fragmented items.
  bool AllocateItemData(CacheItem* item, uint64_t size, int protocol, CacheItemKind kind,
                        uint32_t flags = 0, int64_t timeout = 0,
                        uint32_t granularity = kDefaultCacheGranularity);
  bool AllocateFragment(CacheItem* item, uint32_t index);
  // Sets the capacity of a Reserved RAM item (its producer's, not yet shown
  // to anyone) to size, keeping its first GetSize() bytes: a smaller size
  // keeps the buffer, whose unused end counts against the RAM limit until
  // the item goes; a larger one needs room under the limit. False when the
  // item is not such an item or there is no room (the item is unchanged).
  bool ResizeItemData(CacheItem* item, uint64_t size);

  bool AddObserver(std::string_view key, ICacheObserver* observer);
  void RemoveObserver(std::string_view key, ICacheObserver* observer);
  void NotifyObservers(const CacheItem* item);

  // One bounded expiry pass; true when it stopped at its limits and should
  // run again at once.
  bool Invalidate();
  // Expires the released live items that are due, and the short-lived
  // items when the published time has passed.
  void CheckShortLived();
  void ExpireShortLived(int64_t now);
  // Removes the expired live items nobody holds (from CheckShortLived).
  void ExpireReleasedLive(int64_t now);
  // At start-up, before the load: a cache path of another layout version
  // is cleaned.
  void CheckVersion();
  // One bounded step of the start-up load of the disk cache; called again
  // until IsLoaded.
  void LoadFromDisk();

 private:
  friend class CacheItem;
  friend class DataCacheInspector;  // tests read the list order through it

  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using Index = std::unordered_map<std::string, CacheItem*, KeyHash, std::equal_to<>>;

  // A file-system change decided under the cache mutex and carried out
  // after it, in decision order.
  struct FileWork {
    enum Kind { kDeleteObject, kDeleteFile, kWriteMeta } kind;
    std::string path;       // data file or fragments directory; the file for kDeleteFile
    std::string meta_path;  // kDeleteObject: may be empty; kWriteMeta: the file written
    std::string text;       // kWriteMeta
    std::string key;        // kWriteMeta: to find the item again when the write fails
    uint64_t serial = 0;
    std::string root;       // the cache path when the work was queued: pruning stops there
  };
  struct FailedMetaWrite {
    std::string key;
    uint64_t serial;
  };

  // Holds the cache mutex; once it is released, carries out the file work
  // queued meanwhile (and whatever other threads queued before it), so
  // threads that queued nothing never wait for files.
  class Locked {
   public:
    explicit Locked(DataCache& cache) : cache_(cache), lock_(cache.mutex_) {}
    ~Locked() {
      const bool queued = cache_.work_queued_;
      cache_.work_queued_ = false;
      lock_.unlock();
      if (queued) cache_.RunFileWork();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    DataCache& cache_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  // Called back by items.
  void ReleaseItem(CacheItem* item);
  void HoldForList(CacheItem* item);
  void EndListHold(CacheItem* item);
  void OnItemUsed(CacheItem* item);
  void OnItemCanceled(CacheItem* item);
  void RemovePostponed(CacheItem* item);
  // Sets fragment index available and stamps its record: kFragmentMarked,
  // kFragmentWasAvailable, or kFragmentNotAllocated (no record; bit left clear).
  enum FragmentMark { kFragmentMarked, kFragmentWasAvailable, kFragmentNotAllocated };
  FragmentMark MarkFragmentAvailable(CacheItem* item, uint32_t index);
  uint8_t* MapFragment(CacheItem* item, uint32_t index, bool only_if_available);
  void ReleaseFragment(CacheItem* item, uint32_t index, bool close_at_zero);
  bool ReadFragmentBytes(CacheItem* item, uint32_t index, uint64_t offset, uint64_t length, char* out);
  int OpenFragmentFile(CacheItem* item, uint32_t index);
  // The fragment record, or null when only_if_available and it is not;
  // throws (logged) for an index past the table or a missing record.
  CacheItemFragment* CheckedFragment(CacheItem* item, uint32_t index, bool only_if_available);
  // Under the lock: the fragment's kept descriptor, opened on first use
  // while the bound on open ones allows; null otherwise.
  static std::shared_ptr<const FragmentReader> SharedReader(CacheItemFragment& fragment, const std::string& path);
  static uint64_t NextSerial();
  template <typename T>
  T Read(const T& field) const {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    return field;
  }

  // Cache mutex held by the caller from here on.
  CacheItem* FindAndMap(std::string_view key, bool load_if_missing, int64_t now);
  int Reserve(std::string_view key, CacheItem** item, bool replace);
  void OnLastRelease(CacheItem* item);
  // A RAM item's buffer leaves it, for the recycling pool or freed; after
  // its capacity left ram_used_.
  void ReleaseRamData(CacheItem* item);
  // What the pool may keep: never more than the limit leaves beside the
  // items' buffers (fresh allocations trim it first), but for the room a
  // live allocation is making (live_room_for_).
  uint64_t RamPoolBudget() const;
  // A buffer of at least size bytes for a RAM item, recycled when one fits
  // beside what the items hold (held bytes), else fresh after trimming the
  // pool; null when the heap has none. With shared_fd, shared memory (its
  // descriptor there), null when none can be made.
  uint8_t* TakeRamBuffer(uint64_t size, uint64_t held, uint64_t* capacity, bool* recycled,
                         int* shared_fd = nullptr);
  void UnmapItem(CacheItem* item);
  // Gives the item a RAM buffer of size bytes (the caller found room).
  bool AllocateInRam(CacheItem* item, uint64_t size, bool shared);
  // False when the directory or the file could not be made (the reason
  // noted in disk_state_) or the object's name is taken.
  bool AllocateOnDisk(CacheItem* item, uint64_t size, int protocol, bool generated, bool fragmented,
                      uint32_t granularity);
  static void CountListHeldEviction();
  // Counts and reports a refused allocation.
  void NoteRefused(const CacheItem* item, uint64_t size);
  bool CreateFragment(CacheItem* item, uint32_t index, uint64_t size);

  // Expiry and eviction.
  bool FreeSpace(uint64_t needed);
  // Room for a live item of size bytes in RAM or on disk, taken from what
  // nobody can still ask for, then from least recently used VOD items in
  // RAM, then from the oldest items only live lists hold.
  bool MakeLiveRoom(uint64_t size, bool disk_usable);
  bool LiveFits(uint64_t size, bool disk_usable) const;
  void EvictListHeld(CacheItem* item);
  void SetLiveQueue(CacheItem* item, uint8_t queue);
  void RemoveItem(Index::iterator entry, bool postpone);
  void RemoveItemByKey(CacheItem* item);
  void RemoveFragment(CacheItemFragment* fragment);
  void DestroyPostponed(CacheItem* item);
  void PurgePostponed();
  void AppendFragment(CacheItemFragment* fragment);
  // Removals of items whose last fragment went while a walk is running wait
  // until the walk is done.
  void BeginDeferredRemovals();
  void EndDeferredRemovals();
  void PushBackLru(ExpirableCacheEntity* e);
  void PushFrontLru(ExpirableCacheEntity* e);
  void RemoveFromLru(ExpirableCacheEntity* e);
  void PushBackCached(ExpirableCacheEntity* e);
  void PushFrontCached(ExpirableCacheEntity* e);
  void RemoveFromCached(ExpirableCacheEntity* e);
  void PushBackShortLived(CacheItem* item);
  void PushFrontShortLived(CacheItem* item);
  void RemoveFromShortLived(CacheItem* item);
  void UpdateShortLivedExpiration(CacheItem* item);
  void OnItemUsedLocked(CacheItem* item);
  void OnItemCanceledLocked(CacheItem* item);
  void DumpList(const CacheEntityList& list, const char* name, const ExpirableCacheEntity* live_end) const;

  // Disk cache.
  struct LoadState;
  struct LoadStateDeleter {
    void operator()(LoadState* state) const;
  };
  void LoadItemMetaForKey(std::string_view key);
  // Indexes the object of one metadata file, or deletes its files when they
  // are invalid, expired or a duplicate of an indexed key.
  void LoadItemMeta(std::string_view key, const std::string& data_path, const std::string& meta_path);
  // The step's visit of one walked entry; false when the step must stop
  // before stepping past it.
  // How many objects the entry loaded (a pair completes when its second
  // file is listed, or when the listing moves on).
  size_t LoadEntry(const std::filesystem::directory_entry& entry);
  size_t LoadPair(LoadState& state, std::string_view base_name, const std::string& data);
  size_t SettleListing(LoadState& state, std::string_view directory);
  void FinishLoad();
  bool DuplicateOf(std::string_view key, const std::string& data_path, const std::string& meta_path);
  std::string BuildItemMeta(const CacheItem* item) const;
  void QueueWriteMeta(CacheItem* item);
  void FillSizesLocked(DataCacheStats& stats) const;
  bool WriteItemMeta(const FileWork& work);
  void HandleFailedMetaWrite(const FailedMetaWrite& failure);
  // Deletes an object's files (a fragments directory with its contents)
  // and then the directories that became empty, up to root.
  void DeleteFileAndMeta(const std::string& data_path, const std::string& meta_path, const std::string& root);
  void QueueDeleteObject(const std::string& path, const std::string& meta_path);
  void QueueDeleteFile(const std::string& path);
  // Carries out, now, the queued work on paths that begin with prefix; the
  // returned lock keeps other file work out while the caller creates files.
  std::unique_lock<std::mutex> SettleFileWork(const std::string& prefix);
  void RunFileWork();
  bool ExecuteFileWork(const FileWork& work);
  std::string ObjectPath(int protocol, bool generated, std::string_view key) const;

  mutable std::shared_mutex mutex_;
  Index index_;
  std::unordered_set<CacheItem*> postponed_items_;
  CacheEntityList lru_list_{kLruList};
  ExpirableCacheEntity* lru_live_end_ = nullptr;  // first VOD entry; null: the end
  CacheEntityList cached_items_list_{kCachedList};
  ExpirableCacheEntity* cached_live_end_ = nullptr;
  ExpirableCacheEntity* invalidation_position_ = nullptr;  // null: the last pass finished
  CacheEntityList short_lived_list_{kShortLivedList};
  // Live items in the order lists took them and in the order their last
  // reference went: where room for new live items comes from.
  CacheEntityList held_live_{kLiveQueueList};
  CacheEntityList released_live_{kLiveQueueList};
  std::atomic<int64_t> short_lived_expiration_{0};
  uint64_t ram_used_ = 0;
  // Bytes of RAM items' buffers beyond their capacity (recycled buffers are
  // up to a quarter larger, shrunk items keep their buffer) and the kept
  // buffers: with ram_used_, all the memory the RAM cache holds. Neither is
  // reported; both count against the limit.
  uint64_t ram_slack_ = 0;
  RamBufferPool ram_pool_;
  // During an allocation that made room for a live item: its size, which
  // the pool may keep beyond its budget meanwhile (RamPoolBudget).
  uint64_t live_room_for_ = 0;
  uint64_t ram_limit_;
  uint64_t disk_used_ = 0;
  uint64_t disk_limit_ = 0;
  std::string cache_path_;
  ITimeService* const clock_;
  bool evicted_ = false;
  bool refused_ = false;
  uint64_t refused_items_ = 0;
  uint64_t evicted_live_items_ = 0;
  CacheDiskState disk_state_;
  bool loaded_ = false;
  std::unique_ptr<LoadState, LoadStateDeleter> load_state_;  // between steps of the load
  const bool vod_to_ram_first_;
  int deferral_depth_ = 0;
  std::vector<CacheItem*> deferred_removals_;

  std::mutex observer_mutex_;
  std::map<std::string, std::set<ICacheObserver*>, std::less<>> observers_;

  // File work: file_mutex_ is held while work runs or files are created, so
  // the two never interleave; work_mutex_ guards the queue only.
  std::mutex file_mutex_;
  std::mutex work_mutex_;
  std::deque<FileWork> file_work_;
  std::vector<FailedMetaWrite> failed_meta_writes_;
  bool work_queued_ = false;  // cache mutex: this lock holder queued file work
};
