// Index, reservation, placement in RAM or on disk, observers and the
// item callbacks of the shared cache. Expiry and eviction are in
// cache_expiry.cpp, files in disk_cache.cpp.
#include "core/cache/data_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/base/time_utils.h"
#include "core/base/url_utils.h"
#include "platform/mapped_memory.h"
#include "platform/process_info.h"

namespace fs = std::filesystem;

namespace {

std::atomic<DataCache*> g_instance{nullptr};

unsigned long long U(uint64_t value) { return static_cast<unsigned long long>(value); }

// used + size <= limit, without wrapping on sizes taken from the wire.
bool Fits(uint64_t used, uint64_t size, uint64_t limit) { return size <= limit && used <= limit - size; }

}  // namespace

DataCache::DataCache(uint64_t ram_limit, ITimeService* clock)
    : ram_limit_(ram_limit), clock_(clock), vod_to_ram_first_(GetConfig().GetVodToRamCacheFirst()) {}

DataCache::~DataCache() {
  DataCache* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  RunFileWork();
  std::lock_guard<std::shared_mutex> lock(mutex_);
  // Items go with their buffers and mappings; their files stay for the next
  // start.
  for (auto& entry : index_) delete entry.second;
  index_.clear();
  for (CacheItem* item : postponed_items_) delete item;
  postponed_items_.clear();
}

void DataCache::SetInstance(DataCache* cache) { g_instance.store(cache); }

DataCache* DataCache::Instance() { return g_instance.load(); }

namespace {
std::atomic<uint64_t> g_list_held_evictions{0};
}  // namespace

uint64_t DataCache::ListHeldEvictions() { return g_list_held_evictions.load(std::memory_order_acquire); }
void DataCache::CountListHeldEviction() { g_list_held_evictions.fetch_add(1, std::memory_order_acq_rel); }

uint64_t DataCache::NextSerial() {
  static std::atomic<uint64_t> serial{0};
  return serial.fetch_add(1) + 1;
}

// Settings and usage ---------------------------------------------------------

void DataCache::SetCachePath(std::string_view path) {
  Locked lock(*this);
  if (disk_used_ != 0) throw std::runtime_error("unable to change disk cache path");
  if (!path.empty() && path.back() == '/' && path.size() > 1) path.remove_suffix(1);
  cache_path_.assign(path);
}

std::string DataCache::GetCachePath() const {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  return cache_path_;
}

void DataCache::SetRamLimit(uint64_t bytes) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  ram_limit_ = bytes;
  ram_pool_.Trim(RamPoolBudget());
}

uint64_t DataCache::RamPoolBudget() const {
  const uint64_t held = ram_used_ + ram_slack_;
  return (held < ram_limit_ ? ram_limit_ - held : 0) + live_room_for_;
}

void DataCache::ReleaseRamData(CacheItem* item) {
  if (item->storage_.load() != CacheItem::kRamStorage || item->data_ == nullptr) return;
  const uint64_t slack = item->buffer_capacity_ > item->capacity_ ? item->buffer_capacity_ - item->capacity_ : 0;
  ram_slack_ = ram_slack_ > slack ? ram_slack_ - slack : 0;
  if (item->shared_fd_ >= 0 && item->WasSentFromFile()) {
    // Sockets may still hold its pages: they must never carry other bytes.
    FreeSharedRam(item);
  } else {
    ram_pool_.Give(item->data_, item->buffer_capacity_, RamPoolBudget(), clock_->Now(), item->shared_fd_);
    item->shared_fd_ = -1;
  }
  item->data_ = nullptr;
  item->buffer_capacity_ = 0;
}

void DataCache::SetDiskLimit(uint64_t bytes) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  disk_limit_ = bytes;
}

void DataCache::GetStats(DataCacheStats* stats) {
  if (stats == nullptr) return;
  std::lock_guard<std::shared_mutex> lock(mutex_);
  FillSizesLocked(*stats);
  stats->evicted = evicted_;
  stats->refused = refused_;
  evicted_ = false;
  refused_ = false;
}

void DataCache::GetSizes(DataCacheStats* stats) const {
  if (stats == nullptr) return;
  std::lock_guard<std::shared_mutex> lock(mutex_);
  FillSizesLocked(*stats);
}

void DataCache::FillSizesLocked(DataCacheStats& stats) const {
  stats.ram_limit = ram_limit_;
  stats.disk_limit = disk_limit_;
  stats.ram_used = ram_used_;
  stats.disk_used = disk_used_;
  stats.refused_items = refused_items_;
  stats.evicted_live_items = evicted_live_items_;
  stats.disk_state = disk_state_.Get();
}

const char* LiveCacheBreakdown::FormatName(int format) {
  static const char* const kNames[kFormats] = {"ts", "fmp4", "dash", "other"};
  return format >= 0 && format < kFormats ? kNames[format] : "other";
}

LiveCacheBreakdown::Format LiveCacheBreakdown::FormatOf(std::string_view key, int protocol) {
  if (protocol == kCacheProtocolDash) return kDash;
  const size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto ends = [&name](std::string_view tail) {
    return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
  };
  if (ends(".ts")) return kTs;
  if (ends(".fmp4") || ends(".m4s") || ends(".mp4")) return kFmp4;
  return kOther;
}

void DataCache::GetLiveBreakdown(LiveCacheBreakdown* breakdown) const {
  if (breakdown == nullptr) return;
  *breakdown = LiveCacheBreakdown();
  std::lock_guard<std::shared_mutex> lock(mutex_);
  for (const auto& [key, item] : index_) {
    if (item->expiry_timeout_ <= 0 || item->IsShortLived()) continue;
    const int format = LiveCacheBreakdown::FormatOf(key, item->protocol_);
    const uint64_t bytes = item->buffer_capacity_ > item->capacity_ ? item->buffer_capacity_ : item->capacity_;
    if (item->live_queue_ == CacheItem::kHeldQueue || item->list_holds_.load(std::memory_order_relaxed) > 0) {
      breakdown->held[format] += bytes;
      ++breakdown->held_items;
    } else if (item->GetRefCount() > 0) {
      breakdown->in_use[format] += bytes;
      ++breakdown->in_use_items;
    } else {
      breakdown->released[format] += bytes;
      ++breakdown->released_items;
    }
  }
}

// Lookup and reservation -----------------------------------------------------

CacheItem* DataCache::Find(std::string_view key) {
  const int64_t now = clock_->Now();  // outside the lock: every segment request comes here
  {
    // Every request of an on-demand object (a range, a chunk) and of a live
    // segment looks it up: an item with nothing to map and no list to move
    // in only gains a reference and an access time, both atomic, so the
    // workers share the lock for it. Everything else takes the lock alone
    // below.
    //
    // A live item moves to the back of its LRU section when its access time
    // (seconds) changes, not at every lookup: the section stays ordered by
    // access time, which is all its order means (the load sorts it by that
    // time, eviction never walks it), and the viewers of a stream's newest
    // segment, on every worker, no longer queue on the lock one by one.
    std::shared_lock<std::shared_mutex> shared(mutex_);
    auto entry = index_.find(key);
    if (entry != index_.end()) {
      CacheItem* item = entry->second;
      const bool stays_in_place = !item->IsLive() || (lru_list_.Contains(item) && item->GetLastAccessTime() == now &&
                                                      item->live_queue_ != CacheItem::kReleasedQueue);
      if (item->GetState() != CacheItemState::Canceled && stays_in_place &&
          (!item->IsOnDisk() || item->data_mapping_.IsMapped())) {
        const int32_t count = (item->ref_count_.fetch_add(1) & CacheItem::kCountMask) + 1;
        LogVerbose("found key='%s' st=%u sz=%llu ref=%u", item->key_.c_str(), static_cast<unsigned>(item->GetState()),
                   U(item->GetSize()), static_cast<unsigned>(count));
        item->SetLastAccessTime(now);
        return item;
      }
    }
  }
  Locked lock(*this);
  return FindAndMap(key, !loaded_, now);
}

int DataCache::FindOrReserve(std::string_view key, CacheItem** item, bool replace) {
  if (item == nullptr) return 0;
  Locked lock(*this);
  return Reserve(key, item, replace);
}

int DataCache::GetOrReserve(std::string_view key, CacheItem** item, bool replace) {
  if (item == nullptr) return 0;
  const int64_t now = clock_->Now();
  Locked lock(*this);
  if (CacheItem* found = FindAndMap(key, !loaded_, now)) {
    *item = found;
    return 1;
  }
  const int result = Reserve(key, item, replace);
  return result == 1 ? 0 : result;
}

CacheItem* DataCache::FindAndMap(std::string_view key, bool load_if_missing, int64_t now) {
  auto entry = index_.find(key);
  if (entry == index_.end() && load_if_missing) {
    LoadItemMetaForKey(key);
    entry = index_.find(key);
  }
  if (entry == index_.end() || entry->second->GetState() == CacheItemState::Canceled) {
    LogDebug("not found key='%.*s'", static_cast<int>(key.size()), key.data());
    return nullptr;
  }
  CacheItem* item = entry->second;
  const int32_t count = (item->ref_count_.fetch_add(1) & CacheItem::kCountMask) + 1;
  LogVerbose("found key='%s' st=%u sz=%llu ref=%u", item->key_.c_str(), static_cast<unsigned>(item->GetState()),
             U(item->GetSize()), static_cast<unsigned>(count));
  if (item->IsOnDisk() && count == 1 && !item->data_mapping_.IsMapped()) {
    // A data file of another length than the item's would map, and reading
    // past its end would then kill the process: such a file is as unusable
    // as a missing one.
    MappedFile mapping;
    bool mapped = MappedFile::Open(item->data_file_path_, false, mapping);
    if (mapped && mapping.size != item->capacity_) mapped = false;
    if (!mapped) {
      MappedFile::Close(mapping);
      LogError("failed to open and map file='%s'", item->data_file_path_.c_str());
      item->ref_count_.fetch_sub(1);
      RemoveItem(entry, false);
      return nullptr;
    }
    item->data_mapping_ = mapping;
    item->data_ = mapping.view;
    item->data_file_handle_ = mapping.file;
    item->NeedReleaseUnderLock();
  }
  item->SetLastAccessTime(now);
  if (item->IsLive()) PushBackLru(item);
  if (item->live_queue_ == CacheItem::kReleasedQueue) SetLiveQueue(item, CacheItem::kNoLiveQueue);
  return item;
}

int DataCache::Reserve(std::string_view key, CacheItem** out, bool replace) {
  auto entry = index_.find(key);
  if (entry == index_.end() && !loaded_) {
    LoadItemMetaForKey(key);
    entry = index_.find(key);
  }
  bool replaces = false;
  if (entry != index_.end()) {
    CacheItem* existing = entry->second;
    const CacheItemState state = existing->GetState();
    const bool referenced = existing->GetRefCount() != 0;
    if (state != CacheItemState::Canceled || referenced) {
      if (!replace || state != CacheItemState::Ready || existing->IsFragmented()) {
        LogDebug("key='%s' sz=%llu st=%u already exists", existing->key_.c_str(), U(existing->GetSize()),
                 static_cast<unsigned>(state));
        return 1;
      }
      RemoveItem(entry, referenced);
      replaces = true;
    } else if (!existing->IsFragmented()) {
      RemoveItem(entry, false);
    } else {
      if (existing->fragments_.empty() || !existing->fragments_[0]) {
        LogError("unable to remove fragmented item key='%s' fragments=%llu", existing->key_.c_str(),
                 U(existing->fragments_.size()));
        return 1;
      }
      RemoveFragment(existing->fragments_[0].get());
      if (index_.find(key) != index_.end()) {
        LogError("cache item key='%.*s' remained in cache after removing the last fragment",
                 static_cast<int>(key.size()), key.data());
        return 1;
      }
    }
  }
  CacheItem* item = nullptr;
  try {
    item = new CacheItem(this, std::string(key), 0, clock_);
    item->record_key_ = !key.empty() && key.front() == '/';
    item->replaces_item_ = replaces;
    index_.emplace(item->key_, item);
  } catch (const std::bad_alloc&) {
    delete item;
    LogError("failed to allocate cache item (key='%.*s')", static_cast<int>(key.size()), key.data());
    return 0;
  }
  LogDebug("reserved key='%s' sz=%llu", item->key_.c_str(), U(ram_used_ + disk_used_));
  *out = item;
  return 2;
}

// Storage --------------------------------------------------------------------

bool DataCache::AllocateItemData(CacheItem* item, uint64_t size, int protocol, CacheItemKind kind, uint32_t flags,
                                 int64_t timeout, uint32_t granularity) {
  if (item == nullptr || size == 0) return false;
  Locked lock(*this);
  item->protocol_ = static_cast<uint8_t>(protocol);
  // Whatever room a live item made for itself is the pool's only until
  // the item took its buffer: then the pool is back within its budget.
  struct EndLiveRoom {
    DataCache& cache;
    ~EndLiveRoom() {
      if (cache.live_room_for_ == 0) return;
      cache.live_room_for_ = 0;
      cache.ram_pool_.Trim(cache.RamPoolBudget());
    }
  } end_live_room{*this};
  const std::string& key = item->key_;
  auto entry = index_.find(key);
  if (entry == index_.end()) {
    LogError("DataCache::AllocateItemData item key='%s' is not in the cache", key.c_str());
    return false;
  }
  if (entry->second != item) {
    LogError("DataCache::AllocateItemData invalid item key='%s' cache p=%p item p=%p", key.c_str(),
             static_cast<void*>(entry->second), static_cast<void*>(item));
    throw InvalidCacheItemException();
  }
  // A second allocation would leak the first buffer or file and count it
  // twice.
  if (item->storage_.load() != CacheItem::kNoStorage) {
    LogError("DataCache::AllocateItemData item key='%s' already has its storage", key.c_str());
    return false;
  }
  const bool generated = (flags & kCacheGenerated) != 0;
  const bool fragmented = (flags & kCacheFragmented) != 0;
  const bool ram_only = (flags & kCacheRamOnly) != 0;
  if (ram_only && fragmented) return false;
  if (fragmented) {
    if (granularity == 0) {
      LogError("DataCache::AllocateItemData invalid granularity=0 for item key='%s'", key.c_str());
      return false;
    }
    // The fragment table takes a pointer per fragment: a length from the
    // wire must not make it unbounded.
    constexpr uint64_t kMaxFragments = uint64_t{1} << 22;
    if (size / granularity >= kMaxFragments) {
      LogError("DataCache::AllocateItemData too many fragments for item key='%s' size=%llu granularity=%u",
               key.c_str(), U(size), granularity);
      return false;
    }
  }

  double share = GetConfig().GetRamCacheForVodThreshold();
  if (share > 1) share = 1;
  if (share < 0) share = 0;
  const uint64_t threshold = static_cast<uint64_t>(static_cast<double>(ram_limit_) * share);
  const uint64_t place = fragmented ? std::min<uint64_t>(granularity, size) : size;

  // A key that cannot name a file under the cache path never goes to disk;
  // it is checked (and logged) only when the disk is in question.
  int key_on_disk = cache_path_.empty() ? 0 : -1;  // -1 not checked yet
  auto disk_usable = [&] {
    if (key_on_disk < 0) {
      key_on_disk = IsCacheKeySafeForDisk(key) ? 1 : 0;
      if (key_on_disk == 0) {
        LogError("DataCache: key='%s' cannot name a cache file, not stored on disk",
                 Utils::PrintableName(key).c_str());
      }
    }
    return key_on_disk == 1;
  };
  auto disk_fits = [&] { return Fits(disk_used_, place, disk_limit_) && disk_usable(); };
  auto ram_fits = [&](uint64_t limit) { return !fragmented && Fits(ram_used_, place, limit); };

  const bool disk_first =
      fragmented || (!generated && kind == CacheItemKind::Vod && (!vod_to_ram_first_ || !Fits(ram_used_, size, threshold)));
  enum { kRefuse, kRam, kDisk } where = kRefuse;
  if (ram_only) {
    // Without free room the producer stores the usual way next, where the
    // disk comes before evicting anything.
    if (!ram_fits(ram_limit_)) return false;
    where = kRam;
  } else if (disk_first) {
    if (disk_fits()) {
      where = kDisk;
    } else if (ram_fits(threshold)) {
      where = kRam;
    } else if (place <= disk_limit_ && disk_usable() && FreeSpace(disk_used_ - (disk_limit_ - place))) {
      where = kDisk;
    } else if (ram_fits(threshold)) {
      where = kRam;
    }
  } else if (ram_fits(ram_limit_)) {
    where = kRam;
  } else if (disk_fits()) {
    where = kDisk;
  } else if (kind == CacheItemKind::Live && !fragmented && MakeLiveRoom(size, disk_usable())) {
    // A full cache must not stop live output: the newest items matter most.
    where = ram_fits(ram_limit_) ? kRam : kDisk;
  }
  if (where == kRefuse) {
    NoteRefused(item, size);
    return false;
  }

  if ((flags & kCacheShortLived) != 0) {
    item->expiry_timeout_ = 1;
    item->short_lived_ = true;
  } else if (kind == CacheItemKind::Live || generated) {
    item->expiry_timeout_ = timeout > 0 ? timeout : kDefaultLiveCacheTimeout;
  } else {
    item->expiry_timeout_ = 0;
  }

  if (where == kDisk) {
    if (AllocateOnDisk(item, size, protocol, generated, fragmented, granularity)) return true;
    // The directory refused the file (full, read-only, gone: noted once in
    // disk_state_): RAM takes the item when it has room, live items making
    // it as they would for a full cache; otherwise this one item is refused
    // and its producer goes on with the next.
    if (fragmented || !(ram_fits(ram_limit_) || (kind == CacheItemKind::Live && MakeLiveRoom(size, false)))) {
      NoteRefused(item, size);
      return false;
    }
  }
  return AllocateInRam(item, size, kind == CacheItemKind::Live || (flags & kCacheSendShared) != 0);
}

void DataCache::NoteRefused(const CacheItem* item, uint64_t size) {
  LogVerbose(
      "DataCache: not enough space for item key='%s' size=%llu ram_cache_size=%llu ram_cache_size_limit=%llu "
      "disk_cache_size=%llu disk_cache_size_limit=%llu",
      item->key_.c_str(), U(size), U(ram_used_), U(ram_limit_), U(disk_used_), U(disk_limit_));
  refused_ = true;
  ++refused_items_;
}

bool DataCache::AllocateInRam(CacheItem* item, uint64_t size, bool shared) {
  const std::string& key = item->key_;
  // A reused buffer may be larger than the item: the items' buffers
  // together stay within the limit.
  uint64_t buffer_capacity = size;
  bool recycled = false;
  // A large live item is sent whole to many viewers: in shared memory a
  // plain-socket answer goes out with sendfile instead of a copy into the
  // socket. A buffer a socket took pages of is never recycled, so only
  // the items read most (live ones, an edge's objects) get one; heap memory
  // when none can be made.
  int shared_fd = -1;
  uint8_t* buffer = nullptr;
  if (shared && size >= kSharedMemoryMinSize) {
    buffer = TakeRamBuffer(size, ram_used_ + ram_slack_, &buffer_capacity, &recycled, &shared_fd);
  }
  if (buffer == nullptr) buffer = TakeRamBuffer(size, ram_used_ + ram_slack_, &buffer_capacity, &recycled);
  if (buffer == nullptr) {
    LogDebug("failed to allocate cache item data key='%s' size=%llu cache_size=%llu", key.c_str(), U(size),
             U(ram_used_));
    return false;
  }
  item->data_ = buffer;
  item->shared_fd_ = shared_fd;
  item->buffer_capacity_ = buffer_capacity;
  item->recycled_data_ = recycled;
  item->size_.store(0);
  item->capacity_ = size;
  item->storage_.store(CacheItem::kRamStorage);
  ram_used_ += size;
  ram_slack_ += buffer_capacity - size;
  LogDebug("allocated key='%s' sz=%llu ram=%llu%s", key.c_str(), U(size), U(ram_used_),
           shared_fd >= 0 ? " (shared)" : "");
  return true;
}

void DataCache::FreeSharedRam(CacheItem* item) {
  RamBufferPool::FreeShared(item->data_, item->buffer_capacity_, item->shared_fd_);
  item->shared_fd_ = -1;
}

uint8_t* DataCache::TakeRamBuffer(uint64_t size, uint64_t held, uint64_t* capacity, bool* recycled,
                                  int* shared_fd) {
  // A reused buffer may be larger than the item: the items' buffers
  // together stay within the limit.
  // Shared buffers are fitted to the item, so they hold no slack: a fresh
  // one of size bytes would be made in any case, and a full cache (which
  // counts only the items' sizes when it makes live room) would otherwise
  // keep growing past its limit by the slack of recycled ones.
  const uint64_t room = held < ram_limit_ ? ram_limit_ - held : 0;
  uint8_t* buffer = ram_pool_.Take(size, shared_fd != nullptr ? std::max(room, size + size / 4) : room, capacity,
                                   shared_fd);
  if (buffer != nullptr && shared_fd != nullptr && !RamBufferPool::FitShared(&buffer, capacity, size, *shared_fd)) {
    LogDebug("kept shared memory of size=%llu could not be fitted to size=%llu errno=%d", U(*capacity), U(size),
             errno);
    RamBufferPool::FreeShared(buffer, *capacity, *shared_fd);
    *shared_fd = -1;
    buffer = nullptr;
  }
  *recycled = buffer != nullptr;
  if (buffer != nullptr) return buffer;
  // Fresh memory and the kept buffers together stay within the limit.
  const uint64_t after = held + size;
  ram_pool_.Trim(after < ram_limit_ ? ram_limit_ - after : 0);
  *capacity = size;
  if (shared_fd == nullptr) return new (std::nothrow) uint8_t[size];
  if (!RamBufferPool::CreateShared(size, &buffer, shared_fd)) {
    LogDebug("no shared memory of size=%llu errno=%d", U(size), errno);
    return nullptr;
  }
  return buffer;
}

bool DataCache::ResizeItemData(CacheItem* item, uint64_t size) {
  if (item == nullptr || size == 0) return false;
  Locked lock(*this);
  auto entry = index_.find(item->key_);
  if (entry == index_.end() || entry->second != item || item->GetState() != CacheItemState::Reserved ||
      item->storage_.load() != CacheItem::kRamStorage || item->data_ == nullptr) {
    LogError("DataCache::ResizeItemData item key='%s' is no reserved RAM item", item->key_.c_str());
    return false;
  }
  const uint64_t capacity = item->capacity_;
  const uint64_t kept = std::min(item->GetSize(), capacity);
  if (size < kept) return false;
  if (size <= capacity) {
    ram_used_ -= capacity - size;
    ram_slack_ += capacity - size;
  } else {
    if (!Fits(ram_used_, size - capacity, ram_limit_)) return false;
    if (size <= item->buffer_capacity_) {
      ram_slack_ -= size - capacity;
    } else if (item->shared_fd_ >= 0) {
      // Shared memory grows in place of its file: nothing to copy.
      Platform::SharedMemory memory{item->data_, item->buffer_capacity_, item->shared_fd_};
      if (!Platform::ResizeSharedMemory(&memory, size)) return false;
      ram_slack_ -= item->buffer_capacity_ - capacity;
      item->data_ = memory.data;
      item->buffer_capacity_ = size;
    } else {
      // The old buffer still counts while the bytes move over.
      uint64_t buffer_capacity = size;
      bool recycled = false;
      uint8_t* buffer = TakeRamBuffer(size, ram_used_ + ram_slack_, &buffer_capacity, &recycled);
      if (buffer == nullptr) return false;
      if (kept > 0) std::memcpy(buffer, item->data_, kept);
      uint8_t* old = item->data_;
      const uint64_t old_capacity = item->buffer_capacity_;
      ram_slack_ -= old_capacity - capacity;
      ram_slack_ += buffer_capacity - size;
      item->data_ = buffer;
      item->buffer_capacity_ = buffer_capacity;
      item->recycled_data_ = recycled;
      ram_used_ += size - capacity;
      ram_pool_.Give(old, old_capacity, RamPoolBudget(), clock_->Now());
      item->capacity_ = size;
      return true;
    }
    ram_used_ += size - capacity;
  }
  item->capacity_ = size;
  return true;
}

bool DataCache::AllocateOnDisk(CacheItem* item, uint64_t size, int protocol, bool generated, bool fragmented,
                               uint32_t granularity) {
  const std::string& key = item->key_;
  std::string path = ObjectPath(protocol, generated, key);
  if (path.empty()) {
    LogError("DataCache::AllocateItemData invalid protocol=%d", protocol);
    return false;
  }
  // Work still queued for this object (the files of a removed one) is done
  // first, and no other file work runs while the files are made.
  std::unique_lock<std::mutex> file_lock = SettleFileWork(path);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    LogVerbose("file='%s' already exists", path.c_str());
    if (!item->replaces_item_) return false;
    std::string free_name;
    for (char digit = '0'; digit <= '9' && free_name.empty(); ++digit) {
      std::string candidate = path + ".tarvex-key-dup." + digit;
      if (!fs::exists(fs::symlink_status(candidate, ec))) free_name = std::move(candidate);
    }
    if (free_name.empty()) return false;
    path = std::move(free_name);
    item->record_key_ = true;
  }

  if (fragmented) {
    const std::string dir = path + ".tarvex-fragments";
    if (fs::is_directory(dir, ec)) {
      LogVerbose("dir='%s' already exists", dir.c_str());
    } else if (fs::create_directories(dir, ec)) {
      LogDebug("created segments dir='%s'", dir.c_str());
    } else {
      LogDebug("create_directories is failed to create dir='%s' (error=%d)", dir.c_str(), ec.value());
      disk_state_.NoteFailure(dir, ec.value(), Utils::SteadyNowMs());
      return false;
    }
    item->fragments_dir_ = dir;
    item->capacity_ = size;
    item->InitFragments(granularity);
    item->fragments_.resize(item->GetFragmentsCount());
    const uint64_t first = item->GetFragmentSize(0);
    if (!CreateFragment(item, 0, first)) {
      // Back to an item without storage, so that its removal counts nothing.
      item->fragments_.clear();
      item->fragments_dir_.clear();
      item->capacity_ = 0;
      return false;
    }
    item->storage_.store(CacheItem::kFragmentedStorage);
    LogDebug("allocated key='%s' fr=%llu sz=%llu disk=%llu", key.c_str(), 0ULL, U(first), U(disk_used_));
    return true;
  }

  const fs::path parent = fs::path(path).parent_path();
  if (fs::is_directory(parent, ec)) {
    LogVerbose("file='%s' already exists", parent.c_str());
  } else if (fs::create_directories(parent, ec)) {
    LogDebug("create_directories created dir='%s'", parent.c_str());
  } else {
    LogDebug("create_directories is failed to create dir='%s' (error=%d)", parent.c_str(), ec.value());
    disk_state_.NoteFailure(parent.native(), ec.value(), Utils::SteadyNowMs());
    return false;
  }
  MappedFile mapping;
  if (!CreateMappedFile(path, size, mapping)) {
    const int error = errno;
    const bool created = mapping.file >= 0;
    MappedFile::Close(mapping);
    if (created) fs::remove(path, ec);  // a half-made file would block the next allocation
    LogDebug("failed to create and map file='%s' (errno=%d)", path.c_str(), error);
    disk_state_.NoteFailure(path, error, Utils::SteadyNowMs());
    return false;
  }
  disk_state_.NoteSuccess(cache_path_, Utils::SteadyNowMs());
  item->data_mapping_ = mapping;
  item->data_ = mapping.view;
  item->NeedReleaseUnderLock();
  item->size_.store(0);
  item->capacity_ = size;
  item->data_file_handle_ = mapping.file;
  item->SetFilePath(path);
  item->storage_.store(CacheItem::kDiskStorage);
  disk_used_ += size;
  return true;
}

bool DataCache::CreateFragment(CacheItem* item, uint32_t index, uint64_t size) {
  auto fragment = std::make_unique<CacheItemFragment>(item, index);
  const std::string path = item->GetFragmentPath(index);
  if (!CreateMappedFile(path, size, fragment->mapping_)) {
    const int error = errno;
    const bool created = fragment->mapping_.file >= 0;
    MappedFile::Close(fragment->mapping_);
    std::error_code ec;
    if (created) fs::remove(path, ec);
    LogDebug("failed to create and map fragment file='%s' (errno=%d)", path.c_str(), error);
    disk_state_.NoteFailure(path, error, Utils::SteadyNowMs());
    return false;
  }
  disk_state_.NoteSuccess(cache_path_, Utils::SteadyNowMs());
  fragment->SetCachedTime(clock_->Now());
  item->NeedReleaseUnderLock();
  AppendFragment(fragment.get());
  item->size_.fetch_add(size);
  item->fragments_[index] = std::move(fragment);
  disk_used_ += size;
  return true;
}

bool DataCache::AllocateFragment(CacheItem* item, uint32_t index) {
  if (item == nullptr) return false;
  Locked lock(*this);
  if (!item->IsFragmented()) {
    const std::string message = "cache item key='" + item->key_ + "' is not fragmented";
    LogError("%s", message.c_str());
    throw InvalidCacheItemStateException(message);
  }
  if (index >= item->GetFragmentsCount()) {
    LogError("invalid fragment index=%llu for item key='%s' fragments_count=%lu", U(index), item->key_.c_str(),
             static_cast<unsigned long>(item->GetFragmentsCount()));
    return false;
  }
  if (item->IsFragmentAvailable(index) || item->HasFragment(index)) {
    LogError("fragment=%llu is already allocated for item key='%s'", U(index), item->key_.c_str());
    return false;
  }
  const uint64_t size = item->GetFragmentSize(index);
  if (!Fits(disk_used_, size, disk_limit_) && !FreeSpace(size)) return false;
  std::unique_lock<std::mutex> file_lock = SettleFileWork(item->GetFragmentPath(index));
  if (!CreateFragment(item, index, size)) return false;
  LogDebug("allocated key='%s' fr=%llu sz=%u disk=%llu", item->key_.c_str(), U(index), static_cast<unsigned>(size),
           U(disk_used_));
  return true;
}

DataCache::FragmentMark DataCache::MarkFragmentAvailable(CacheItem* item, uint32_t index) {
  Locked lock(*this);
  if (!item->HasFragment(index)) return kFragmentNotAllocated;
  const uint8_t bit = static_cast<uint8_t>(1u << (index & 7));
  if ((item->availability_[index / 8].fetch_or(bit, std::memory_order_acq_rel) & bit) != 0) {
    return kFragmentWasAvailable;
  }
  CacheItemFragment* fragment = item->fragments_[index].get();
  const int64_t now = clock_->Now();
  fragment->SetCachedTime(now);
  fragment->SetLastAccessTime(now);
  return kFragmentMarked;
}

CacheItemFragment* DataCache::CheckedFragment(CacheItem* item, uint32_t index, bool only_if_available) {
  if (index >= item->fragments_.size()) {
    const std::string message = "Invalid fragment index=" + std::to_string(index) + " key='" + item->key_ + "'" +
                                " fragments count=" + std::to_string(item->fragments_.size());
    LogError("%s", message.c_str());
    throw InvalidCacheItemStateException(message);
  }
  if (only_if_available && !item->IsFragmentAvailable(index)) return nullptr;
  CacheItemFragment* fragment = item->fragments_[index].get();
  if (fragment == nullptr) {
    const std::string message = "Fragment is not allocated for key='" + item->key_ + "'" + " index=" +
                                std::to_string(index) + " ref_count=" + std::to_string(item->GetRefCount());
    LogError("%s", message.c_str());
    throw InvalidCacheItemStateException(message);
  }
  return fragment;
}

uint8_t* DataCache::MapFragment(CacheItem* item, uint32_t index, bool only_if_available) {
  Locked lock(*this);
  CacheItemFragment* fragment = CheckedFragment(item, index, only_if_available);
  if (fragment == nullptr) return nullptr;
  if (!fragment->mapping_.IsMapped()) {
    MappedFile::Close(fragment->mapping_);
    const std::string path = item->GetFragmentPath(index);
    std::error_code ec;
    if (!fs::exists(path, ec)) throw InvalidCacheItemStateException();
    const uint64_t expected = item->GetFragmentSize(index);
    item->NeedReleaseUnderLock();
    bool mapped = MappedFile::Open(path, false, fragment->mapping_);
    if (mapped && fragment->mapping_.size != expected) mapped = false;  // reading past a short file kills
    if (!mapped) {
      LogError("failed to map fragment file='%s'", path.c_str());
      // The record goes; the reader holds the item, so the item stays even
      // when this was its last fragment.
      MappedFile::Close(fragment->mapping_);
      QueueDeleteFile(path);
      item->availability_[index / 8].fetch_and(static_cast<uint8_t>(~(1u << (index & 7))));
      const uint64_t item_size = item->GetSize();
      item->size_.store(item_size > expected ? item_size - expected : 0);
      disk_used_ = disk_used_ > expected ? disk_used_ - expected : 0;
      RemoveFromLru(fragment);
      RemoveFromCached(fragment);
      item->fragments_[index].reset();
      throw InvalidCacheItemStateException();
    }
  }
  fragment->SetLastAccessTime(clock_->Now());
  ++fragment->map_count_;
  return fragment->mapping_.view;
}

namespace {

// Fragment readers open in the process, against a bound that leaves most
// descriptors to sockets: past it a read opens and closes the file itself.
Platform::OpenFileBudget g_fragment_readers(8, 1024);

}  // namespace

FragmentReader::~FragmentReader() {
  ::close(fd_);
  g_fragment_readers.Give();
}

// Small ranges are read rather than mapped: mapping a fragment for one answer
// and unmapping it at its end costs more than the read, since every unmap
// flushes the TLBs of all CPUs the process runs on.
bool DataCache::ReadFragmentBytes(CacheItem* item, uint32_t index, uint64_t offset, uint64_t length, char* out) {
  std::string path;
  std::shared_ptr<const FragmentReader> reader;
  // Under the lock, held either way: the available fragment that holds the
  // whole range, or null.
  auto covering = [&]() -> CacheItemFragment* {
    CacheItemFragment* fragment = CheckedFragment(item, index, true);
    if (fragment == nullptr || offset > item->GetFragmentSize(index) ||
        length > item->GetFragmentSize(index) - offset) {
      return nullptr;
    }
    fragment->SetLastAccessTime(clock_->Now());
    return fragment;
  };
  // A mapped fragment (another answer holds it) is copied while the lock
  // keeps it mapped.
  auto copy_mapped = [&](const CacheItemFragment& fragment) {
    std::memcpy(out, reinterpret_cast<const char*>(fragment.mapping_.view) + offset, length);
  };
  {
    // A fragment that is mapped or has its descriptor already is read with
    // the lock shared: unmapping and closing take it alone.
    std::shared_lock<std::shared_mutex> shared(mutex_);
    const CacheItemFragment* fragment = covering();
    if (fragment == nullptr) return false;
    if (fragment->mapping_.IsMapped()) {
      copy_mapped(*fragment);
      return true;
    }
    reader = fragment->reader_;
  }
  if (!reader) {
    Locked lock(*this);
    CacheItemFragment* fragment = covering();
    if (fragment == nullptr) return false;
    if (fragment->mapping_.IsMapped()) {
      copy_mapped(*fragment);
      return true;
    }
    path = item->GetFragmentPath(index);
    reader = SharedReader(*fragment, path);
  }
  // An eviction meanwhile unlinks the file; an open descriptor still reads it.
  const int fd = reader ? reader->GetDescriptor() : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  if (!reader) ::close(fd);
  return done == length;
}

std::shared_ptr<const FragmentReader> DataCache::SharedReader(CacheItemFragment& fragment, const std::string& path) {
  // Opened under the lock, once per fragment: the file is the fragment's
  // own while the lock holds it available, and it no longer changes.
  if (!fragment.reader_ && g_fragment_readers.Take()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      fragment.reader_ = std::make_shared<const FragmentReader>(fd);
    } else {
      g_fragment_readers.Give();
    }
  }
  return fragment.reader_;
}

int DataCache::OpenFragmentFile(CacheItem* item, uint32_t index) {
  std::string path;
  std::shared_ptr<const FragmentReader> reader;
  {
    // The kept descriptor, once there, is copied with the lock shared.
    std::shared_lock<std::shared_mutex> shared(mutex_);
    CacheItemFragment* fragment = CheckedFragment(item, index, true);
    if (fragment == nullptr) return -1;
    reader = fragment->reader_;
    if (reader) fragment->SetLastAccessTime(clock_->Now());
  }
  if (!reader) {
    Locked lock(*this);
    CacheItemFragment* fragment = CheckedFragment(item, index, true);
    if (fragment == nullptr) return -1;
    fragment->SetLastAccessTime(clock_->Now());
    path = item->GetFragmentPath(index);
    reader = SharedReader(*fragment, path);
  }
  // A copy of the kept descriptor needs no path lookup, and an eviction
  // meanwhile (it unlinks the file) leaves it readable. sendfile is given
  // its offset, so the shared file position does not matter.
  if (reader) return ::fcntl(reader->GetDescriptor(), F_DUPFD_CLOEXEC, 0);
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

void DataCache::ReleaseFragment(CacheItem* item, uint32_t index, bool close_at_zero) {
  Locked lock(*this);
  CacheItemFragment* fragment = CheckedFragment(item, index, false);
  if (fragment->map_count_ == 0) {
    LogError("releasing fragment=%u with ref_count_=0 key='%s'", index, item->key_.c_str());
    return;
  }
  if (--fragment->map_count_ == 0 && close_at_zero) {
    LogDebug("close fr=%u key='%s'", index, item->key_.c_str());
    MappedFile::Close(fragment->mapping_);
  }
}

// Release --------------------------------------------------------------------

void DataCache::ReleaseItem(CacheItem* item) {
  // What decides the path is read before the count drops: afterwards the
  // item may already be gone.
  const bool ready = item->state_.load(std::memory_order_acquire) == static_cast<int32_t>(CacheItemState::Ready);
  const bool renew = ready && item->expiry_timeout_ > 0 && !item->short_lived_;
  const uint8_t storage = item->storage_.load(std::memory_order_acquire);
  const bool file_backed = storage == CacheItem::kDiskStorage || storage == CacheItem::kFragmentedStorage;
  const bool postponed = item->removal_postponed_.load();
  auto drop_reference = [item] {
    int32_t count = item->ref_count_.load();
    do {
      if ((count & CacheItem::kCountMask) <= 0) {
        LogError("CacheItem::Release failed for item key='%s' state=%d ref_count=%d", item->key_.c_str(),
                 static_cast<int>(item->GetState()), count & CacheItem::kCountMask);
        throw InvalidCacheItemStateException();
      }
    } while (!item->ref_count_.compare_exchange_weak(count, count - 1));
    return count & CacheItem::kCountMask;
  };
  // A live item stays for its timeout after its last reader. The new time
  // is stored while the reference is still held, so an expiry pass that
  // sees the count at 0 sees the new time too. The lists are not re-ordered
  // here: the expiry pass visits every live entry whatever its place, and
  // eviction never looks at the live sections, so a release takes no lock.
  if (renew && item->GetRefCount() > 0) item->SetExpirationTime(clock_->Now() + item->expiry_timeout_);
  const bool live = item->expiry_timeout_ > 0;
  if (!file_backed && !live) {
    if (drop_reference() == 1 && postponed) RemovePostponed(item);
    return;
  }
  {
    // While others still hold the item its release takes no lock: only the
    // last one has work (a live item's queue, a file-backed one's unmapping).
    int32_t count = item->ref_count_.load();
    while ((count & CacheItem::kCountMask) > 1) {
      if (item->ref_count_.compare_exchange_weak(count, count - 1)) return;
    }
  }
  // A fragmented object wholly in the cache, with nothing mapped and its
  // metadata seen to this second, leaves its last release nothing to do: the
  // reference goes without the lock, which every range request of a player
  // would otherwise take alone. Anything that would give the release work
  // sets the bit beside the count, and the swap below then fails.
  if (file_backed && !live && !postponed && storage == CacheItem::kFragmentedStorage &&
      item->meta_checked_at_.load(std::memory_order_relaxed) == clock_->Now() && item->AllFragmentsAvailable()) {
    const CacheItemState state = item->GetState();
    int32_t alone = 1;
    if ((state == CacheItemState::Fragmented || state == CacheItemState::Ready) &&
        item->ref_count_.compare_exchange_strong(alone, 0)) {
      return;
    }
  }
  // The last release runs under the mutex: the count cannot rise meanwhile,
  // since lookups take it too.
  Locked lock(*this);
  if (drop_reference() != 1) return;
  if (item->removal_postponed_.load()) {
    if (postponed_items_.count(item) != 0) DestroyPostponed(item);
    return;
  }
  if (live) {
    auto entry = index_.find(item->key_);
    if (entry != index_.end() && entry->second == item) SetLiveQueue(item, CacheItem::kReleasedQueue);
  }
  if (file_backed) OnLastRelease(item);
}

void DataCache::HoldForList(CacheItem* item) {
  Locked lock(*this);
  item->list_holds_.fetch_add(1);
  // Only a ready, indexed live item can give its room back.
  if (!item->IsLive() || item->removal_postponed_.load() || item->GetState() != CacheItemState::Ready) return;
  auto entry = index_.find(item->key_);
  if (entry == index_.end() || entry->second != item) return;
  if (item->live_queue_ == CacheItem::kNoLiveQueue) SetLiveQueue(item, CacheItem::kHeldQueue);
}

void DataCache::EndListHold(CacheItem* item) {
  Locked lock(*this);
  int32_t holds = item->list_holds_.load();
  if (holds <= 0) return;
  item->list_holds_.store(--holds);
  if (holds == 0 && item->live_queue_ == CacheItem::kHeldQueue) SetLiveQueue(item, CacheItem::kNoLiveQueue);
}

void DataCache::OnLastRelease(CacheItem* item) {
  auto entry = index_.find(item->key_);
  if (entry == index_.end() || entry->second != item || item->GetRefCount() != 0) return;
  BeginDeferredRemovals();
  UnmapItem(item);
  const bool going = item->pending_removal_;
  EndDeferredRemovals();
  if (going) return;  // its last fragment went with the unmapping
  // Nothing is mapped now and no half-made fragment is left; the next holder
  // that changes that sets the bit again.
  item->ref_count_.fetch_and(CacheItem::kCountMask);
  if (item->GetState() != CacheItemState::Fragmented && item->GetSize() < item->capacity_) {
    // Unfinished: a disk item's files go now, the item at expiry; a canceled
    // fragmented one is left to the expiry of its fragments.
    if (item->IsOnDisk()) QueueDeleteObject(item->data_file_path_, item->GetMetaPath());
    return;
  }
  QueueWriteMeta(item);
  item->meta_checked_at_.store(clock_->Now(), std::memory_order_relaxed);
}

void DataCache::UnmapItem(CacheItem* item) {
  if (item->IsOnDisk() && item->data_mapping_.IsMapped()) {
    MappedFile::Close(item->data_mapping_);
    item->data_ = nullptr;
    item->data_file_handle_ = -1;
  }
  const CacheItemState state = item->GetState();
  for (uint32_t i = 0; i < item->fragments_.size(); ++i) {
    CacheItemFragment* fragment = item->fragments_[i].get();
    if (fragment == nullptr) continue;
    MappedFile::Close(fragment->mapping_);
    if (fragment->map_count_ != 0) {
      LogError("unmapped item key='%s' fragment=%u ref_count=%u", item->key_.c_str(), i, fragment->map_count_);
      fragment->map_count_ = 0;
    }
    if (state != CacheItemState::Reserved && state != CacheItemState::Canceled && !item->IsFragmentAvailable(i)) {
      RemoveFragment(fragment);
    }
  }
}

void DataCache::OnItemUsed(CacheItem* item) {
  Locked lock(*this);
  OnItemUsedLocked(item);
}

void DataCache::OnItemCanceled(CacheItem* item) {
  Locked lock(*this);
  OnItemCanceledLocked(item);
}

void DataCache::RemovePostponed(CacheItem* item) {
  Locked lock(*this);
  // Only the address is compared until it is known to be ours.
  if (postponed_items_.count(item) == 0 || item->GetRefCount() != 0) return;
  DestroyPostponed(item);
}

// Observers --------------------------------------------------------------------

bool DataCache::AddObserver(std::string_view key, ICacheObserver* observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  auto entry = observers_.find(key);
  if (entry == observers_.end()) entry = observers_.emplace(std::string(key), std::set<ICacheObserver*>()).first;
  return entry->second.insert(observer).second;
}

void DataCache::RemoveObserver(std::string_view key, ICacheObserver* observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  auto entry = observers_.find(key);
  if (entry == observers_.end()) return;
  entry->second.erase(observer);
  if (entry->second.empty()) observers_.erase(entry);
}

void DataCache::NotifyObservers(const CacheItem* item) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  auto entry = observers_.find(item->key_);
  if (entry == observers_.end()) return;
  for (ICacheObserver* observer : entry->second) observer->OnCacheItemUpdated(item->key_);
}
