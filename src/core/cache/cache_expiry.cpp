// The ordered lists of the shared cache, the bounded expiry pass, the
// short-lived expiry, eviction for disk room and the removal of items and
// fragments. Everything here runs under the cache mutex.
//
// lru_list_ and cached_items_list_ each hold a live section (entries with an
// expiry timeout of their own) followed by a VOD section that starts at the
// list's live section end (null: the list has no VOD entry).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/base/time_utils.h"
#include "core/cache/cache_refusals.h"
#include "core/cache/data_cache.h"

namespace {

unsigned long long U(uint64_t value) { return static_cast<unsigned long long>(value); }
long long L(int64_t value) { return static_cast<long long>(value); }

uint64_t SubtractClamped(uint64_t from, uint64_t amount) { return from > amount ? from - amount : 0; }

bool IsLiveEntry(const ExpirableCacheEntity* e) {
  return e->GetKind() == ExpirableCacheEntity::Kind::kItem && e->GetExpiryTimeout() > 0;
}

// Unlinks e; a live section end designating it moves to the next entry, and
// so does (from the front) a resume position of the expiry pass.
void RemoveFromSection(CacheEntityList& list, ExpirableCacheEntity*& live_end, ExpirableCacheEntity* e,
                       ExpirableCacheEntity** resume = nullptr) {
  if (!list.Contains(e)) return;
  if (live_end == e) live_end = list.Next(e);
  if (resume != nullptr && *resume == e) *resume = list.Front() == e ? list.Next(e) : list.Front();
  list.Erase(e);
}

// Live entries go to the end of the live section, VOD entries to the end of
// the list.
void PushBackSection(CacheEntityList& list, ExpirableCacheEntity*& live_end, ExpirableCacheEntity* e,
                     ExpirableCacheEntity** resume = nullptr) {
  RemoveFromSection(list, live_end, e, resume);
  if (IsLiveEntry(e)) {
    list.InsertBefore(live_end, e);
  } else {
    list.InsertBefore(nullptr, e);
    if (live_end == nullptr) live_end = e;
  }
}

// Live entries go to the very front, VOD entries to the front of the VOD
// section.
void PushFrontSection(CacheEntityList& list, ExpirableCacheEntity*& live_end, ExpirableCacheEntity* e,
                      ExpirableCacheEntity** resume = nullptr) {
  RemoveFromSection(list, live_end, e, resume);
  if (IsLiveEntry(e)) {
    list.InsertBefore(list.Front(), e);
  } else {
    list.InsertBefore(live_end, e);
    live_end = e;
  }
}

CacheItem* AsItem(ExpirableCacheEntity* e) {
  return e->GetKind() == ExpirableCacheEntity::Kind::kItem ? static_cast<CacheItem*>(e) : nullptr;
}

CacheItemFragment* AsFragment(ExpirableCacheEntity* e) {
  return e->GetKind() == ExpirableCacheEntity::Kind::kFragment ? static_cast<CacheItemFragment*>(e) : nullptr;
}

}  // namespace

// List moves -----------------------------------------------------------------

void DataCache::PushBackLru(ExpirableCacheEntity* e) { PushBackSection(lru_list_, lru_live_end_, e); }

void DataCache::PushFrontLru(ExpirableCacheEntity* e) { PushFrontSection(lru_list_, lru_live_end_, e); }

void DataCache::RemoveFromLru(ExpirableCacheEntity* e) { RemoveFromSection(lru_list_, lru_live_end_, e); }

void DataCache::PushBackCached(ExpirableCacheEntity* e) {
  PushBackSection(cached_items_list_, cached_live_end_, e, &invalidation_position_);
}

void DataCache::PushFrontCached(ExpirableCacheEntity* e) {
  PushFrontSection(cached_items_list_, cached_live_end_, e, &invalidation_position_);
}

void DataCache::RemoveFromCached(ExpirableCacheEntity* e) {
  RemoveFromSection(cached_items_list_, cached_live_end_, e, &invalidation_position_);
}

void DataCache::AppendFragment(CacheItemFragment* fragment) {
  // A fragment has no timeout of its own: it belongs to the VOD sections,
  // where eviction looks for it, even when no VOD item is listed yet.
  PushBackCached(fragment);
  PushBackLru(fragment);
}

void DataCache::PushBackShortLived(CacheItem* item) {
  LogVerbose("set last short lived item='%s'", item->key_.c_str());
  short_lived_list_.Erase(item);
  short_lived_list_.InsertBefore(nullptr, item);
  UpdateShortLivedExpiration(static_cast<CacheItem*>(short_lived_list_.Front()));
}

void DataCache::PushFrontShortLived(CacheItem* item) {
  LogVerbose("set first short lived item='%s'", item->key_.c_str());
  short_lived_list_.Erase(item);
  short_lived_list_.InsertBefore(short_lived_list_.Front(), item);
  UpdateShortLivedExpiration(item);
}

void DataCache::RemoveFromShortLived(CacheItem* item) { short_lived_list_.Erase(item); }

void DataCache::UpdateShortLivedExpiration(CacheItem* item) {
  int64_t value = 0;
  if (item != nullptr) {
    const CacheItemState state = item->GetState();
    if (state == CacheItemState::Canceled) {
      value = 1;
    } else if (state == CacheItemState::Ready && !short_lived_list_.Empty()) {
      value = short_lived_list_.Front()->GetExpirationTime();
    }
  }
  LogVerbose("set short lived cache expiration_time=%lld from '%s'", L(value),
             item != nullptr ? item->key_.c_str() : "none");
  short_lived_expiration_.store(value);
}

void DataCache::OnItemUsedLocked(CacheItem* item) {
  if (item->removal_postponed_.load()) return;
  PushBackLru(item);
  if (item->short_lived_) {
    PushBackShortLived(item);
  } else {
    PushBackCached(item);
  }
}

void DataCache::OnItemCanceledLocked(CacheItem* item) {
  if (item->removal_postponed_.load()) return;
  PushFrontLru(item);
  if (item->short_lived_) {
    PushFrontShortLived(item);
  } else {
    PushFrontCached(item);
  }
}

// Expiry ---------------------------------------------------------------------

bool DataCache::Invalidate() {
  Locked lock(*this);
  const int64_t timeout = GetConfig().GetVodCacheTimeout();
  const int64_t now = clock_->Now();
  LogVerbose("start invalidating cache ram=%llu disk=%llu items=%llu postponed=%llu time=%lld", U(ram_used_),
             U(disk_used_), U(index_.size()), U(postponed_items_.size()), L(now));
  if (invalidation_position_ == nullptr) PurgePostponed();
  ram_pool_.TrimIdle(now);
  if (GetLogLevel() >= kLogDebug) DumpList(cached_items_list_, "cached_items_list_", cached_live_end_);

  ExpirableCacheEntity* e = invalidation_position_ != nullptr ? invalidation_position_ : cached_items_list_.Front();
  int visited = 0;
  int deleted = 0;
  bool cut_short = false;
  BeginDeferredRemovals();
  while (e != nullptr) {
    if (visited >= 10000 || deleted >= 100) {
      cut_short = true;
      break;
    }
    ExpirableCacheEntity* next = cached_items_list_.Next(e);
    if (CacheItem* item = AsItem(e)) {
      const CacheItemState state = item->GetState();
      const bool expired = state == CacheItemState::Ready && item->IsExpired(now);
      const bool valid = state == CacheItemState::BeingDownloaded || state == CacheItemState::Reserved ||
                         (state == CacheItemState::Ready && !expired);
      if (valid) {
        if (item->IsLive()) {
          LogVerbose("f i=%d key='%s' st=%d ref=%u l=%d f=%d et=%lld to=%lld", visited, item->key_.c_str(),
                     static_cast<int>(state), static_cast<unsigned>(item->GetRefCount()), 1,
                     item->IsOnDisk() ? 1 : 0, L(item->GetExpirationTime()), L(item->GetExpiryTimeout()));
        } else {
          LogVerbose("s i=%d key='%s' st=%d ref=%u l=%d f=%d", visited, item->key_.c_str(), static_cast<int>(state),
                     static_cast<unsigned>(item->GetRefCount()), 0, item->IsOnDisk() ? 1 : 0);
          break;
        }
      }
      ++visited;
      if (item->GetRefCount() == 0 && (state == CacheItemState::Canceled || expired)) {
        RemoveItemByKey(item);
        ++deleted;
      }
    } else if (CacheItemFragment* fragment = AsFragment(e)) {
      CacheItem* owner = fragment->item_;
      ++visited;
      if (owner->GetRefCount() == 0 && (owner->GetState() == CacheItemState::Canceled ||
                                        fragment->GetCachedTime() + timeout < now)) {
        RemoveFragment(fragment);
        ++deleted;
      }
    } else {
      LogError("unknown cache_entity=%p", static_cast<void*>(e));
      ++visited;
    }
    e = next;
  }
  // Set before the deferred removals, which keep it valid.
  invalidation_position_ = cut_short ? e : nullptr;
  EndDeferredRemovals();
  LogVerbose("finished invalidating cache ram=%llu disk=%llu items=%llu iterated=%d deleted=%d", U(ram_used_),
             U(disk_used_), U(index_.size()), visited, deleted);
  return cut_short;
}

void DataCache::CheckShortLived() {
  ExpireReleasedLive(clock_->Now());
  const int64_t expiration = short_lived_expiration_.load();
  if (expiration < 1) return;
  const int64_t now = clock_->Now();
  if (expiration >= now) return;
  LogVerbose("invalidating short lived cache cur_time=%lld expiration_time=%lld", L(now), L(expiration));
  ExpireShortLived(now);
}

void DataCache::ExpireReleasedLive(int64_t now) {
  // Live items nobody holds any more are due within seconds of leaving
  // their lists: waiting for the 30-s pass kept each format of a stream
  // 15 s of media longer on average.
  Locked lock(*this);
  constexpr int kMaxVisits = 2000;
  int visits = 0;
  BeginDeferredRemovals();
  for (ExpirableCacheEntity* e = released_live_.Front(); e != nullptr && visits < kMaxVisits; ++visits) {
    ExpirableCacheEntity* next = released_live_.Next(e);
    CacheItem* item = static_cast<CacheItem*>(e);
    const CacheItemState state = item->GetState();
    if (item->GetRefCount() == 0 &&
        (state == CacheItemState::Canceled || (state == CacheItemState::Ready && item->IsExpired(now)))) {
      RemoveItemByKey(item);
    }
    e = next;
  }
  EndDeferredRemovals();
}

void DataCache::ExpireShortLived(int64_t now) {
  Locked lock(*this);
  ExpirableCacheEntity* e = short_lived_list_.Front();
  while (e != nullptr) {
    ExpirableCacheEntity* next = short_lived_list_.Next(e);
    CacheItem* item = AsItem(e);
    if (item == nullptr) {
      short_lived_list_.Erase(e);
      e = next;
      continue;
    }
    const CacheItemState state = item->GetState();
    const bool done = state == CacheItemState::Canceled ||
                      (state == CacheItemState::Ready && item->GetExpirationTime() < now);
    if (!done) break;
    if (item->GetRefCount() == 0) RemoveItemByKey(item);
    e = next;
  }
  UpdateShortLivedExpiration(static_cast<CacheItem*>(short_lived_list_.Front()));
}

// Eviction -------------------------------------------------------------------

bool DataCache::FreeSpace(uint64_t needed) {
  if (lru_list_.Empty()) return false;
  const int64_t now = clock_->Now();
  const int64_t min_age = GetConfig().GetVodCacheMinStorageTime();
  std::vector<ExpirableCacheEntity*> victims;
  uint64_t total = 0;
  for (ExpirableCacheEntity* e = lru_live_end_; e != nullptr; e = lru_list_.Next(e)) {
    if (now - e->GetCachedTime() < min_age) break;
    // Only what is on disk frees disk room: RAM items are left alone.
    if (CacheItem* item = AsItem(e)) {
      if (!item->IsOnDisk() || item->GetRefCount() != 0) continue;
      total += item->capacity_;
    } else if (CacheItemFragment* fragment = AsFragment(e)) {
      if (fragment->item_->GetRefCount() != 0) continue;
      total += fragment->item_->GetFragmentSize(fragment->index_);
    } else {
      continue;
    }
    victims.push_back(e);
    if (total < needed) continue;
    BeginDeferredRemovals();
    for (ExpirableCacheEntity* victim : victims) {
      if (CacheItem* item = AsItem(victim)) {
        RemoveItemByKey(item);
      } else if (CacheItemFragment* fragment = AsFragment(victim)) {
        RemoveFragment(fragment);
      } else {
        LogError("unknown entity to remove p=%p", static_cast<void*>(victim));
      }
    }
    EndDeferredRemovals();
    evicted_ = true;
    return true;
  }
  return false;
}

// Room for live items ---------------------------------------------------------

void DataCache::SetLiveQueue(CacheItem* item, uint8_t queue) {
  if (item->live_queue_ == CacheItem::kHeldQueue) held_live_.Erase(item);
  if (item->live_queue_ == CacheItem::kReleasedQueue) released_live_.Erase(item);
  item->live_queue_ = queue;
  if (queue == CacheItem::kHeldQueue) held_live_.InsertBefore(nullptr, item);
  if (queue == CacheItem::kReleasedQueue) released_live_.InsertBefore(nullptr, item);
}

bool DataCache::LiveFits(uint64_t size, bool disk_usable) const {
  auto fits = [size](uint64_t used, uint64_t limit) { return size <= limit && used <= limit - size; };
  return fits(ram_used_, ram_limit_) || (disk_usable && fits(disk_used_, disk_limit_));
}

bool DataCache::MakeLiveRoom(uint64_t size, bool disk_usable) {
  // An item no store could hold even when empty costs nobody anything.
  const bool ram_possible = size <= ram_limit_;
  if (!ram_possible && !(disk_usable && size <= disk_limit_)) return false;
  // Each walk skips only what is being read right now; the bound keeps the
  // mutex short when nearly everything is.
  constexpr int kMaxVisits = 1000;
  bool freed = false;
  // The buffers evicted here wait in the pool for this item (beyond the
  // pool's budget, until it took one): a full cache then hands the oldest
  // live item's memory straight to the newest instead of freeing it and
  // making fresh shared memory, which costs the ingest thread milliseconds
  // a chunk.
  live_room_for_ = size + size / 4;

  // What nobody holds: live items that left their lists, expired or
  // canceled ones, the oldest release first.
  while (!LiveFits(size, disk_usable) && !released_live_.Empty()) {
    CacheItem* item = static_cast<CacheItem*>(released_live_.Front());
    SetLiveQueue(item, CacheItem::kNoLiveQueue);
    if (item->GetRefCount() != 0) continue;
    auto entry = index_.find(item->key_);
    if (entry == index_.end() || entry->second != item) continue;
    LogVerbose("evicted released live key='%s' cap=%llu", item->key_.c_str(), U(item->capacity_));
    RemoveItem(entry, false);
    freed = true;
  }

  // VOD items give way in RAM only, where live items belong; the disk keeps
  // its own eviction for them.
  int visits = 0;
  for (ExpirableCacheEntity* e = lru_live_end_; ram_possible && e != nullptr && !LiveFits(size, disk_usable) &&
                                               visits < kMaxVisits;
       ++visits) {
    ExpirableCacheEntity* next = lru_list_.Next(e);
    CacheItem* item = AsItem(e);
    if (item != nullptr && !item->IsLive() && item->storage_.load() == CacheItem::kRamStorage &&
        item->GetRefCount() == 0) {
      LogVerbose("evicted vod key='%s' cap=%llu for live", item->key_.c_str(), U(item->capacity_));
      RemoveItemByKey(item);
      freed = true;
    }
    e = next;
  }

  // Still full: the oldest items that only live lists hold give their data
  // back, across all streams, so that every stream's newest items go in.
  visits = 0;
  for (ExpirableCacheEntity* e = held_live_.Front(); e != nullptr && !LiveFits(size, disk_usable) &&
                                                    visits < kMaxVisits;
       ++visits) {
    ExpirableCacheEntity* next = held_live_.Next(e);
    EvictListHeld(static_cast<CacheItem*>(e));
    freed = freed || static_cast<CacheItem*>(e)->WasEvicted();
    e = next;
  }
  if (freed) evicted_ = true;
  return LiveFits(size, disk_usable);
}

void DataCache::EvictListHeld(CacheItem* item) {
  // A reader's reference means its bytes are being sent.
  if (item->GetRefCount() != item->list_holds_.load() || item->removal_postponed_.load()) return;
  auto entry = index_.find(item->key_);
  if (entry == index_.end() || entry->second != item) return;
  int32_t expected = static_cast<int32_t>(CacheItemState::Ready);
  if (!item->state_.compare_exchange_strong(expected, static_cast<int32_t>(CacheItemState::Canceled))) return;
  const uint64_t capacity = item->capacity_;
  if (item->IsOnDisk()) {
    MappedFile::Close(item->data_mapping_);
    item->data_file_handle_ = -1;
    QueueDeleteObject(item->data_file_path_, item->GetMetaPath());
    disk_used_ = SubtractClamped(disk_used_, capacity);
  } else {
    ram_used_ = SubtractClamped(ram_used_, capacity);
    ReleaseRamData(item);
  }
  // The holders keep an item without storage until they let it go.
  item->data_ = nullptr;
  item->storage_.store(CacheItem::kNoStorage);
  item->capacity_ = 0;
  item->size_.store(0);
  item->evicted_.store(true, std::memory_order_release);
  CountListHeldEviction();
  LogVerbose("evicted held live key='%s' cap=%llu ram=%llu disk=%llu", item->key_.c_str(), U(capacity),
             U(ram_used_), U(disk_used_));
  // A list still names the item: its viewers now get 404 for it. Nothing
  // else tells an operator the cache is too small for what is published.
  ++evicted_live_items_;
  uint64_t evicted = 0;
  if (CacheRefusals::EarlyEvictions().Note(item->key_, Utils::SteadyNowMs(), evicted)) {
    const std::string_view stream = CacheRefusals::StreamOf(item->key_);
    LogError(
        "cache pressure: stream '%.*s' lost %llu live items before their list let them go in the last minute "
        "(this one %llu bytes); cache ram=%llu of %llu bytes, disk=%llu of %llu bytes: max_cache_size is too small "
        "for the published streams",
        static_cast<int>(stream.size()), stream.data(), U(evicted), U(capacity), U(ram_used_), U(ram_limit_),
        U(disk_used_), U(disk_limit_));
  }
  RemoveItem(entry, true);
  NotifyObservers(item);
}

// Removal --------------------------------------------------------------------

void DataCache::BeginDeferredRemovals() { ++deferral_depth_; }

void DataCache::EndDeferredRemovals() {
  if (--deferral_depth_ != 0) return;
  std::vector<CacheItem*> items;
  items.swap(deferred_removals_);
  for (CacheItem* item : items) {
    item->pending_removal_ = false;
    RemoveItemByKey(item);
  }
}

void DataCache::RemoveItemByKey(CacheItem* item) {
  auto entry = index_.find(item->key_);
  if (entry != index_.end() && entry->second == item) RemoveItem(entry, false);
}

void DataCache::RemoveItem(Index::iterator entry, bool postpone) {
  CacheItem* item = entry->second;
  index_.erase(entry);
  SetLiveQueue(item, CacheItem::kNoLiveQueue);
  RemoveFromLru(item);
  if (item->short_lived_) {
    RemoveFromShortLived(item);
  } else {
    RemoveFromCached(item);
  }
  if (postpone) {
    // The bit makes the holder's last release take the lock, which finds the
    // item postponed. A fragmented item's holder may have let it go without
    // the lock since the caller looked: nobody holds it, so it goes now.
    const int32_t before = item->ref_count_.fetch_or(CacheItem::kReleaseUnderLock);
    if (!item->IsFragmented() || (before & CacheItem::kCountMask) != 0) {
      LogVerbose("postponed deletion of item p=%p key='%s'", static_cast<void*>(item), item->key_.c_str());
      postponed_items_.insert(item);
      item->removal_postponed_.store(true);
      return;
    }
  }
  if (item->pending_removal_) {
    deferred_removals_.erase(std::remove(deferred_removals_.begin(), deferred_removals_.end(), item),
                             deferred_removals_.end());
  }
  if (item->IsFragmented()) {
    QueueDeleteObject(item->fragments_dir_, item->GetMetaPath());
    // Every record's file goes with the directory, available or not.
    for (uint32_t i = 0; i < item->fragments_.size(); ++i) {
      CacheItemFragment* fragment = item->fragments_[i].get();
      if (fragment == nullptr) continue;
      RemoveFromLru(fragment);
      RemoveFromCached(fragment);
      disk_used_ = SubtractClamped(disk_used_, item->GetFragmentSize(i));
    }
  } else if (item->IsOnDisk()) {
    QueueDeleteObject(item->data_file_path_, item->GetMetaPath());
    disk_used_ = SubtractClamped(disk_used_, item->capacity_);
  } else {
    ram_used_ = SubtractClamped(ram_used_, item->capacity_);
    ReleaseRamData(item);
  }
  LogVerbose("removed key='%s' sz=%llu cap=%llu sl=%u ram=%llu disk=%llu", item->key_.c_str(), U(item->GetSize()),
             U(item->capacity_), item->short_lived_ ? 1u : 0u, U(ram_used_), U(disk_used_));
  delete item;
}

void DataCache::RemoveFragment(CacheItemFragment* fragment) {
  CacheItem* item = fragment->item_;
  const uint32_t index = fragment->index_;
  item->NeedReleaseUnderLock();
  MappedFile::Close(fragment->mapping_);
  const std::string file = item->GetFragmentPath(index);
  QueueDeleteFile(file);
  if (item->availability_ && index / 8 < item->bitmap_length_) {
    item->availability_[index / 8].fetch_and(static_cast<uint8_t>(~(1u << (index & 7))));
  }
  const uint64_t size = item->GetFragmentSize(index);
  item->size_.store(SubtractClamped(item->GetSize(), size));
  disk_used_ = SubtractClamped(disk_used_, size);
  LogVerbose("removed key='%s' fr=%u sz=%u ref=%u file='%s' ram=%llu disk=%llu", item->key_.c_str(), index,
             static_cast<unsigned>(size), static_cast<unsigned>(item->GetRefCount()), file.c_str(), U(ram_used_),
             U(disk_used_));
  RemoveFromLru(fragment);
  RemoveFromCached(fragment);
  item->fragments_[index].reset();

  for (uint32_t i = 0; i < item->bitmap_length_; ++i) {
    if (item->availability_[i].load() != 0) return;
  }
  // No data left: the item goes too, after any walk in progress, which may
  // still hold its other fragments.
  if (deferral_depth_ > 0) {
    if (!item->pending_removal_) {
      item->pending_removal_ = true;
      deferred_removals_.push_back(item);
    }
    return;
  }
  RemoveItemByKey(item);
}

void DataCache::DestroyPostponed(CacheItem* item) {
  postponed_items_.erase(item);
  if (item->IsOnDisk()) {
    UnmapItem(item);
    QueueDeleteObject(item->data_file_path_, item->GetMetaPath());
    disk_used_ = SubtractClamped(disk_used_, item->capacity_);
  } else {
    ram_used_ = SubtractClamped(ram_used_, item->capacity_);
    ReleaseRamData(item);
  }
  LogVerbose("removed p key='%s' sz=%llu cap=%llu ram=%llu disk=%llu", item->key_.c_str(), U(item->GetSize()),
             U(item->capacity_), U(ram_used_), U(disk_used_));
  delete item;
}

void DataCache::PurgePostponed() {
  std::vector<CacheItem*> items(postponed_items_.begin(), postponed_items_.end());
  for (CacheItem* item : items) {
    if (item->GetRefCount() != 0) {
      LogVerbose("p key='%s' st=%d ref=%u live=%d et=%lld to=%lld", item->key_.c_str(),
                 static_cast<int>(item->GetState()), static_cast<unsigned>(item->GetRefCount()),
                 item->IsLive() ? 1 : 0, L(item->GetExpirationTime()), L(item->GetExpiryTimeout()));
      continue;
    }
    DestroyPostponed(item);
  }
}

void DataCache::DumpList(const CacheEntityList& list, const char* name, const ExpirableCacheEntity* live_end) const {
  if (GetLogLevel() < kLogDebug) return;
  std::string text = "\n";
  text += name;
  text += ".size()=" + std::to_string(list.Size()) + " [\n";
  char line[512];
  size_t shown = 0;
  for (ExpirableCacheEntity* e = list.Front(); e != nullptr; e = list.Next(e)) {
    if (shown++ == 1000) {
      text += "    ...\n";
      break;
    }
    if (CacheItem* item = AsItem(e)) {
      snprintf(line, sizeof(line), "    ci=%p -> '%s' t=%s st=%d ref=%u ct=%lld et=%lld f=%d", static_cast<void*>(e),
               item->key_.c_str(), item->IsLive() ? "l" : "v", static_cast<int>(item->GetState()),
               static_cast<unsigned>(item->GetRefCount()), L(item->GetCachedTime()), L(item->GetExpirationTime()),
               item->IsOnDisk() ? 1 : 0);
      text += line;
      if (item->GetExpiryTimeout() != 0) text += " to=" + std::to_string(item->GetExpiryTimeout());
    } else if (CacheItemFragment* fragment = AsFragment(e)) {
      snprintf(line, sizeof(line), "    fr=%p -> '%s' i=%u ref=%u ct=%lld", static_cast<void*>(e),
               fragment->item_->key_.c_str(), fragment->index_,
               static_cast<unsigned>(fragment->item_->GetRefCount()), L(fragment->GetCachedTime()));
      text += line;
    } else {
      snprintf(line, sizeof(line), "    unknown cache_entity=%p", static_cast<void*>(e));
      text += line;
    }
    text += "\n";
  }
  text += "]";
  if (live_end != nullptr) {
    snprintf(line, sizeof(line), " live_section_end_=%p", static_cast<const void*>(live_end));
    text += line;
  } else {
    text += std::string(" live_section_end_=") + name + ".end()";
  }
  LogDebug("%s", text.c_str());
}
