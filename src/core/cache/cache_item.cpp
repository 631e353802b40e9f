#include "core/cache/cache_item.h"

#include <algorithm>
#include <cstring>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"

namespace {

constexpr int32_t S(CacheItemState state) { return static_cast<int32_t>(state); }

unsigned long long U(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

// CacheEntityList ------------------------------------------------------------

ExpirableCacheEntity* CacheEntityList::Next(const ExpirableCacheEntity* e) const { return e->links_[id_].next; }

bool CacheEntityList::Contains(const ExpirableCacheEntity* e) const { return e->links_[id_].listed; }

void CacheEntityList::InsertBefore(ExpirableCacheEntity* position, ExpirableCacheEntity* e) {
  ExpirableCacheEntity::Link& link = e->links_[id_];
  ExpirableCacheEntity* prev = position != nullptr ? position->links_[id_].prev : tail_;
  link.prev = prev;
  link.next = position;
  link.listed = true;
  if (prev != nullptr) {
    prev->links_[id_].next = e;
  } else {
    head_ = e;
  }
  if (position != nullptr) {
    position->links_[id_].prev = e;
  } else {
    tail_ = e;
  }
  ++size_;
}

void CacheEntityList::Erase(ExpirableCacheEntity* e) {
  ExpirableCacheEntity::Link& link = e->links_[id_];
  if (!link.listed) return;
  if (link.prev != nullptr) {
    link.prev->links_[id_].next = link.next;
  } else {
    head_ = link.next;
  }
  if (link.next != nullptr) {
    link.next->links_[id_].prev = link.prev;
  } else {
    tail_ = link.prev;
  }
  link = ExpirableCacheEntity::Link();
  --size_;
}

// CacheItem ------------------------------------------------------------------

CacheItem::CacheItem(DataCache* cache, std::string key, uint64_t size, ITimeService* clock)
    : ExpirableCacheEntity(Kind::kItem),
      cache_(cache),
      clock_(clock),
      key_(std::move(key)),
      serial_(DataCache::NextSerial()),
      size_(size),
      capacity_(size),
      state_(S(size != 0 ? CacheItemState::BeingDownloaded : CacheItemState::Reserved)) {}

CacheItem::~CacheItem() {
  if (storage_.load() == kRamStorage) {
    if (shared_fd_ >= 0) {
      DataCache::FreeSharedRam(this);
    } else {
      delete[] data_;
    }
  } else {
    MappedFile::Close(data_mapping_);
  }
  data_ = nullptr;
}

int CacheItem::TakeSendFileDescriptor() {
  constexpr uint32_t kMemoryAnswers = 2;
  if (shared_fd_ < 0 || GetState() != CacheItemState::Ready ||
      storage_.load(std::memory_order_acquire) != kRamStorage) {
    return -1;
  }
  if (!shared_sent_.load(std::memory_order_acquire)) {
    if (memory_answers_.fetch_add(1, std::memory_order_relaxed) < kMemoryAnswers) return -1;
    shared_sent_.store(true, std::memory_order_release);
  }
  return shared_fd_;
}

void CacheItem::ThrowTransitionError(const char* operation, int32_t state) const {
  LogError("%s failed for item key='%s' state=%d", operation, key_.c_str(), state);
  throw InvalidCacheItemStateException();
}

void CacheItem::SetTimesForPublication(bool always_stamp) {
  const int64_t now = clock_->Now();
  if (always_stamp || GetCachedTime() == 0) SetCachedTime(now);
  const int64_t cached = GetCachedTime();
  SetLastAccessTime(cached);
  const int64_t own = GetExpiryTimeout();
  const int64_t timeout = own != 0 ? own : GetConfig().GetVodCacheTimeout();
  SetExpirationTime(cached + timeout);
}

void CacheItem::SetBeingDownloaded() {
  int32_t expected = S(CacheItemState::Reserved);
  if (!state_.compare_exchange_strong(expected, S(CacheItemState::BeingDownloaded))) {
    ThrowTransitionError("CacheItem::SetBeingDownloaded", expected);
  }
  cache_->NotifyObservers(this);
}

void CacheItem::SetFragmented() {
  SetTimesForPublication(true);
  int32_t expected = S(CacheItemState::BeingDownloaded);
  if (!state_.compare_exchange_strong(expected, S(CacheItemState::Fragmented))) {
    ThrowTransitionError("SetFragmented", expected);
  }
  cache_->NotifyObservers(this);
}

void CacheItem::SetReady() {
  SetTimesForPublication(false);
  // Some readers send a ready item's capacity: what its producer left
  // unwritten in a recycled buffer must not be the previous item's bytes.
  if (recycled_data_ && data_ != nullptr && storage_.load() == kRamStorage) {
    const uint64_t size = std::min(GetSize(), capacity_);
    if (size < capacity_) std::memset(data_ + size, 0, capacity_ - size);
  }
  int32_t expected = S(CacheItemState::BeingDownloaded);
  if (!state_.compare_exchange_strong(expected, S(CacheItemState::Ready))) {
    ThrowTransitionError("CacheItem::SetReady", expected);
  }
  LogDebug("key='%s' ready ct='%s' sz=%llu cap=%llu", key_.c_str(), content_type_.c_str(), U(GetSize()),
           U(capacity_));
  cache_->NotifyObservers(this);
  cache_->OnItemUsed(this);
}

void CacheItem::SetCanceled(uint32_t reason) {
  const int32_t first = state_.load();
  if (first != S(CacheItemState::Reserved) && first != S(CacheItemState::BeingDownloaded)) {
    ThrowTransitionError("CacheItem::SetCanceled", first);
  }
  cancel_reason_.store(reason);
  NeedReleaseUnderLock();
  int32_t expected = first;
  const bool swapped = state_.compare_exchange_strong(expected, S(CacheItemState::Canceled));
  cache_->NotifyObservers(this);
  if (!swapped) {
    LogError("CacheItem::SetCanceled race for item key='%s' state=%d", key_.c_str(), first);
    throw InvalidCacheItemStateException();
  }
  if (!IsFragmented()) cache_->OnItemCanceled(this);
}

void CacheItem::MarkForRemoval() {
  NeedReleaseUnderLock();
  int32_t expected = S(CacheItemState::Ready);
  if (!state_.compare_exchange_strong(expected, S(CacheItemState::Canceled))) {
    ThrowTransitionError("CacheItem::MarkForRemoval", expected);
  }
  cache_->NotifyObservers(this);
  cache_->OnItemCanceledLocked(this);
}

bool CacheItem::IsExpired(int64_t now) const {
  const int32_t state = state_.load();
  if (state != S(CacheItemState::Ready)) ThrowTransitionError("CacheItem::IsExpired", state);
  if (GetRefCount() != 0) return false;
  return GetExpirationTime() < now;
}

void CacheItem::Release() { cache_->ReleaseItem(this); }

void CacheItem::HoldForList() { cache_->HoldForList(this); }

void CacheItem::ReleaseListHold() {
  cache_->EndListHold(this);
  cache_->ReleaseItem(this);
}

void CacheItem::SetContentType(std::string_view type) {
  const int32_t state = state_.load();
  if (state != S(CacheItemState::Reserved)) ThrowTransitionError("CacheItem::SetContentType", state);
  content_type_.assign(type);
}

int64_t CacheItem::GetLastModified() const {
  const int64_t modified = last_modified_.load(std::memory_order_relaxed);
  return modified != 0 ? modified : GetCachedTime();
}

uint8_t* CacheItem::Data() const {
  if (IsFragmented()) throw InvalidCacheItemStateException("data() is not available for fragmented items");
  return data_;
}

void CacheItem::SetSize(uint64_t size) {
  size_.store(size, std::memory_order_release);
  cache_->NotifyObservers(this);
}

void CacheItem::SetFilePath(std::string_view path) {
  data_file_path_.assign(path);
  std::replace(data_file_path_.begin(), data_file_path_.end(), '\\', '/');
}

bool CacheItem::HasFilePath(std::string_view path) const {
  if (path.size() != data_file_path_.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const char c = path[i] == '\\' ? '/' : path[i];
    if (c != data_file_path_[i]) return false;
  }
  return true;
}

std::string CacheItem::GetMetaPath() const {
  static constexpr std::string_view kFragmentsSuffix = ".tarvex-fragments";
  if (!IsFragmented()) return data_file_path_ + ".tarvex-meta";
  std::string_view base = fragments_dir_;
  if (base.size() >= kFragmentsSuffix.size() &&
      base.substr(base.size() - kFragmentsSuffix.size()) == kFragmentsSuffix) {
    base.remove_suffix(kFragmentsSuffix.size());
  }
  return std::string(base) + ".tarvex-meta";
}

// Fragments ------------------------------------------------------------------

void CacheItem::InitFragments(uint32_t granularity) {
  granularity_ = granularity;
  const uint32_t count = GetFragmentsCount();
  bitmap_length_ = (count + 7) / 8;
  availability_.reset(new std::atomic<uint8_t>[bitmap_length_ == 0 ? 1 : bitmap_length_]());
  failure_bits_ = count;
  failures_.reset(new std::atomic<uint8_t>[bitmap_length_ == 0 ? 1 : bitmap_length_]());
}

uint32_t CacheItem::GetFragmentsCount() const {
  if (granularity_ == 0) return 0;
  const uint64_t count = capacity_ / granularity_ + (capacity_ % granularity_ != 0 ? 1 : 0);
  return static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
}

uint64_t CacheItem::GetFragmentSize(uint32_t index) const {
  if (granularity_ == 0) return 0;
  const uint64_t end = (static_cast<uint64_t>(index) + 1) * granularity_;
  return capacity_ < end ? capacity_ % granularity_ : granularity_;
}

std::string CacheItem::GetFragmentPath(uint32_t index) const {
  return fragments_dir_ + "/" + std::to_string(index);
}

bool CacheItem::HasFragment(uint32_t index) const { return index < fragments_.size() && fragments_[index]; }

bool CacheItem::IsFragmentAvailable(uint32_t index) const {
  if (!availability_ || index / 8 >= bitmap_length_) return false;
  return (availability_[index / 8].load(std::memory_order_acquire) & (1u << (index & 7))) != 0;
}

bool CacheItem::AllFragmentsAvailable() const {
  const uint32_t count = GetFragmentsCount();
  if (!availability_ || count == 0 || (count + 7) / 8 > bitmap_length_) return false;
  for (uint32_t i = 0; i < count / 8; ++i) {
    if (availability_[i].load(std::memory_order_acquire) != 0xff) return false;
  }
  const uint32_t tail = count % 8;
  if (tail == 0) return true;
  const uint8_t mask = static_cast<uint8_t>((1u << tail) - 1);
  return (availability_[count / 8].load(std::memory_order_acquire) & mask) == mask;
}

bool CacheItem::IsFragmentFailed(uint32_t index) const {
  if (!failures_ || index >= failure_bits_) return true;
  return (failures_[index / 8].load(std::memory_order_acquire) & (1u << (index & 7))) != 0;
}

void CacheItem::SetFragmentsAvailable(uint64_t from, uint64_t to) {
  LogDebug("SetFragmentAvailable key='%s' from=%llu to=%llu", key_.c_str(), U(from), U(to));
  const uint64_t g = granularity_;
  const uint64_t c = capacity_;
  // Exactly one fragment, or the tail from the start of the last one. An
  // empty range or one starting at the end would name a fragment past the
  // bitmap.
  const bool valid = g != 0 && from < to && to <= c && from % g == 0 && (to % g == 0 || c - from < g) &&
                     (to - from == g || c - from < g);
  if (!valid) {
    const std::string message = "Invalid arguments to SetFragmentAvailable key='" + key_ +
                                "' capacity=" + std::to_string(c) + " from=" + std::to_string(from) +
                                " to=" + std::to_string(to) + " granularity=" + std::to_string(g);
    LogError("%s", message.c_str());
    throw InvalidCacheItemStateException(message);
  }
  SetFragmentsFailed(from, to, false);
  SetFragmentAvailable(static_cast<uint32_t>(from / g));
}

void CacheItem::SetFragmentAvailable(uint32_t index) {
  if (index >= GetFragmentsCount() || !availability_) {
    LogError("Invalid fragment index=%u key='%s' fragments count=%u", index, key_.c_str(), GetFragmentsCount());
    return;
  }
  switch (cache_->MarkFragmentAvailable(this, index)) {
    case DataCache::kFragmentWasAvailable:
      LogError("item key='%s' fragment=%u is already available", key_.c_str(), index);
      return;
    case DataCache::kFragmentNotAllocated:
      LogError("item key='%s' fragment=%u is not allocated", key_.c_str(), index);
      return;
    case DataCache::kFragmentMarked:
      break;
  }
  LogDebug("CacheItem::SetFragmentAvailable key='%s' index=%u byte=%u bit=%u", key_.c_str(), index, index / 8,
           index & 7);
  cache_->NotifyObservers(this);
}

void CacheItem::SetFragmentsFailed(uint64_t from, uint64_t to, bool failed) {
  LogDebug("SetFragmentFailed key='%s' from=%llu to=%llu f=%d", key_.c_str(), U(from), U(to), failed ? 1 : 0);
  if (granularity_ == 0 || !failures_) return;
  const uint64_t index = from / granularity_;
  if (index >= failure_bits_) return;
  const uint8_t bit = static_cast<uint8_t>(1u << (index & 7));
  if (failed) {
    failures_[index / 8].fetch_or(bit, std::memory_order_acq_rel);
    cache_->NotifyObservers(this);
  } else {
    failures_[index / 8].fetch_and(static_cast<uint8_t>(~bit), std::memory_order_acq_rel);
  }
}

uint8_t* CacheItem::MapFragment(uint32_t index, bool only_if_available) {
  return cache_->MapFragment(this, index, only_if_available);
}

bool CacheItem::ReadFragmentBytes(uint32_t index, uint64_t offset, uint64_t length, char* out) {
  return cache_->ReadFragmentBytes(this, index, offset, length, out);
}

int CacheItem::OpenFragmentFile(uint32_t index) { return cache_->OpenFragmentFile(this, index); }

void CacheItem::ReleaseFragment(uint32_t index, bool close_at_zero) {
  cache_->ReleaseFragment(this, index, close_at_zero);
}

// CacheItemRef ---------------------------------------------------------------

CacheItemRef& CacheItemRef::operator=(CacheItemRef&& other) noexcept {
  if (this != &other) {
    Reset(other.item_);
    other.item_ = nullptr;
  }
  return *this;
}

void CacheItemRef::Reset(CacheItem* item) noexcept {
  CacheItem* held = item_;
  item_ = item;
  if (held == nullptr) return;
  try {
    held->Release();
  } catch (...) {
    // Already logged by the release; a holder cannot do more.
  }
}
