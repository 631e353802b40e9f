#include "core/live/http_live_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "core/base/logger.h"

namespace {

constexpr uint32_t kFirstOpenChunkCapacity = 400 * 1024;
std::mutex g_factory_mutex;
LiveChunkRingFactory& FactorySlot() {
  static LiveChunkRingFactory factory;
  return factory;
}

std::unique_ptr<ILiveChunkRing> MakeChunkRing() {
  std::lock_guard<std::mutex> guard(g_factory_mutex);
  const LiveChunkRingFactory& factory = FactorySlot();
  if (!factory) return nullptr;
  return factory(kHttpLiveChunkCount, false, 0);
}

}  // namespace

void SetLiveChunkRingFactory(LiveChunkRingFactory factory) {
  std::lock_guard<std::mutex> guard(g_factory_mutex);
  FactorySlot() = std::move(factory);
}

BaseHTTPLiveManager::BaseHTTPLiveManager(int kind) : kind_(kind) {}

BaseHTTPLiveManager::~BaseHTTPLiveManager() = default;

LiveOpenChunk::LiveOpenChunk(uint64_t first_position, int format, int64_t previous, uint32_t capacity)
    // Not value-initialised: pages the chunk never reaches are never
    // touched.
    : data_(new uint8_t[capacity]),
      capacity_(capacity),
      first_position_(first_position),
      format_(format),
      previous_(previous) {}

void LiveOpenChunk::Append(const uint8_t* data, uint32_t size) {
  const uint32_t held = size_.load(std::memory_order_relaxed);
  if (overflowed_.load(std::memory_order_relaxed) || size > capacity_ - held) {
    overflowed_.store(true, std::memory_order_release);
    return;
  }
  std::memcpy(data_.get() + held, data, size);
  size_.store(held + size, std::memory_order_release);
}

void LiveOpenChunk::AddMetadata(uint64_t position, std::string block) {
  std::lock_guard<std::mutex> guard(metadata_mutex_);
  if (!metadata_.empty() && position <= metadata_.back().first) return;
  metadata_.emplace_back(position, std::move(block));
}

size_t LiveOpenChunk::MetadataCount() const {
  std::lock_guard<std::mutex> guard(metadata_mutex_);
  return metadata_.size();
}

bool LiveOpenChunk::FindMetadata(uint64_t position, uint64_t& entry_position, std::string& block) const {
  std::lock_guard<std::mutex> guard(metadata_mutex_);
  const std::pair<uint64_t, std::string>* found = nullptr;
  for (const auto& entry : metadata_) {
    if (entry.first > position) break;
    found = &entry;
  }
  if (found == nullptr) return false;
  entry_position = found->first;
  block = found->second;
  return true;
}

void LiveOpenChunk::Close(int64_t sequence) {
  sequence_ = sequence;
  closed_.store(true, std::memory_order_release);
}

BaseHTTPLiveManager::LiveChunkStore* BaseHTTPLiveManager::LockStore(const std::string& key,
                                                                    std::unique_lock<std::mutex>& store_lock,
                                                                    bool log_missing) {
  std::unique_lock<std::mutex> lists(lists_lock_);
  std::unique_ptr<LiveChunkStore>& slot = stores_[key];
  if (!slot) {
    auto store = std::make_unique<LiveChunkStore>();
    store->ring = MakeChunkRing();
    if (!store->ring) {
      stores_.erase(key);
      lists.unlock();
      if (log_missing) {
        LogError("BaseHTTPLiveManager::AddChunk no chunk store for stream='%s' kind=%d", key.c_str(), kind_);
      }
      return nullptr;
    }
    slot = std::move(store);
  }
  LiveChunkStore& store = *slot;
  // The store's lock is taken before the lists lock goes, so the store
  // cannot be erased under us.
  store_lock = std::unique_lock<std::mutex>(store.mutex);
  return &store;
}

void BaseHTTPLiveManager::CloseOpenChunk(LiveChunkStore& store) {
  if (!store.open) return;
  std::string name;
  uint64_t sequence = 0;
  store.ring->GetNewestChunkName(name, sequence);
  store.last_open_size = store.open->Size();
  store.open->Close(name.empty() ? -1 : static_cast<int64_t>(sequence));
  store.open.reset();
}

template <typename Add>
bool BaseHTTPLiveManager::AddToStore(const std::string& app, const std::string& stream, Add add) {
  const std::string key = app + "/" + stream;
  {
    std::unique_lock<std::mutex> store_lock;
    LiveChunkStore* store = LockStore(key, store_lock, true);
    if (store == nullptr) return false;
    const bool added = add(*store->ring);
    // The chunk being filled is this one: its listeners go on with the
    // ring's.
    CloseOpenChunk(*store);
    if (!added) return false;
  }
  NotifyStreamChunkAdded(key);
  return true;
}

void BaseHTTPLiveManager::AppendOpenChunk(const std::string& app, const std::string& stream, const uint8_t* data,
                                          uint32_t size, uint32_t offset, uint64_t first_position, int format,
                                          const std::vector<std::pair<uint64_t, std::string>>* metadata) {
  if (data == nullptr || size == 0) return;
  const std::string key = app + "/" + stream;
  bool wake = false;
  {
    std::unique_lock<std::mutex> store_lock;
    // Named once, by the finished chunk: this runs for every frame.
    LiveChunkStore* store = LockStore(key, store_lock, false);
    if (store == nullptr) return;
    std::shared_ptr<LiveOpenChunk>& open = store->open;
    // An overflowed chunk goes on being written beyond what it holds.
    const bool follows =
        open && offset != 0 && (open->Overflowed() ? offset >= open->Size() : offset == open->Size());
    if (open && (!follows || open->GetFirstPosition() != first_position || open->GetFormat() != format)) {
      CloseOpenChunk(*store);
      wake = true;
    }
    if (!open) {
      if (offset != 0) return;
      std::string name;
      uint64_t sequence = 0;
      store->ring->GetNewestChunkName(name, sequence);
      // Twice the last chunk, so a chunk a little longer still fits; the
      // first one of a stream guesses at 10 s of 320 kbit/s.
      const uint32_t capacity = std::max<uint32_t>(
          store->last_open_size == 0 ? kFirstOpenChunkCapacity : 2 * store->last_open_size, size);
      open = std::make_shared<LiveOpenChunk>(first_position, format,
                                             name.empty() ? -1 : static_cast<int64_t>(sequence), capacity);
      wake = true;
    }
    open->Append(data, size);
    if (metadata != nullptr) {
      for (size_t i = open->MetadataCount(); i < metadata->size(); ++i) {
        open->AddMetadata((*metadata)[i].first, (*metadata)[i].second);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (wake || now - store->last_wake >= kOpenChunkWake) {
      store->last_wake = now;
      wake = true;
    }
  }
  // Quietly: this runs several times a second per stream.
  if (wake) Notify(key, &IHTTPStreamsObserver::StreamChunkAdded);
}

std::shared_ptr<const LiveOpenChunk> BaseHTTPLiveManager::GetOpenChunk(const std::string& key) const {
  std::unique_lock<std::mutex> lists(lists_lock_);
  auto it = stores_.find(key);
  if (it == stores_.end()) return nullptr;
  LiveChunkStore& store = *it->second;
  std::lock_guard<std::mutex> store_lock(store.mutex);
  lists.unlock();
  return store.open;
}

void BaseHTTPLiveManager::AddChunk(const std::string& app, const std::string& stream, uint64_t start,
                                   uint64_t duration_s, uint64_t duration_ms, const uint8_t* data, uint32_t size,
                                   int format) {
  AddToStore(app, stream, [&](ILiveChunkRing& ring) {
    ring.AddChunk(app, stream, start, duration_s, duration_ms, data, size, format);
    return true;
  });
}

bool BaseHTTPLiveManager::AddSharedChunk(const std::string& app, const std::string& stream, uint64_t start,
                                         uint64_t duration_s, uint64_t duration_ms, CacheItem* item) {
  return AddToStore(app, stream, [&](ILiveChunkRing& ring) {
    return ring.AddSharedChunk(app, stream, start, duration_s, duration_ms, item);
  });
}

bool BaseHTTPLiveManager::HasStream(const std::string& app, const std::string& stream) const {
  const std::string key = app + "/" + stream;
  std::lock_guard<std::mutex> lists(lists_lock_);
  return stores_.count(key) != 0;
}

bool BaseHTTPLiveManager::ReadStore(const std::string& key, Reader reader, uint64_t after, std::string& name,
                                    uint64_t& sequence) const {
  std::unique_lock<std::mutex> lists(lists_lock_);
  auto it = stores_.find(key);
  if (it == stores_.end()) return false;
  LiveChunkStore& store = *it->second;
  std::lock_guard<std::mutex> store_lock(store.mutex);
  lists.unlock();
  reader(*store.ring, after, name, sequence);
  return true;
}

bool BaseHTTPLiveManager::GetFirstChunk(const std::string& key, std::string& name, uint64_t& sequence) const {
  return ReadStore(
      key, [](const ILiveChunkRing& ring, uint64_t, std::string& n, uint64_t& s) { ring.GetOldestChunkName(n, s); },
      0, name, sequence);
}

bool BaseHTTPLiveManager::GetLastChunk(const std::string& key, std::string& name, uint64_t& sequence) const {
  return ReadStore(
      key, [](const ILiveChunkRing& ring, uint64_t, std::string& n, uint64_t& s) { ring.GetNewestChunkName(n, s); },
      0, name, sequence);
}

bool BaseHTTPLiveManager::GetRecentChunk(const std::string& key, uint64_t count, std::string& name,
                                         uint64_t& sequence) const {
  return ReadStore(
      key,
      [](const ILiveChunkRing& ring, uint64_t back, std::string& n, uint64_t& s) {
        ring.GetNewestChunkName(n, s);
        if (n.empty() || back == 0) return;
        if (s < back) {
          ring.GetOldestChunkName(n, s);
          return;
        }
        std::string found;
        uint64_t at = 0;
        ring.FindNextChunk(s - back, found, at);
        if (!found.empty()) {
          n = found;
          s = at;
        }
      },
      count, name, sequence);
}

bool BaseHTTPLiveManager::GetNextChunk(const std::string& key, uint64_t after, std::string& name,
                                       uint64_t& sequence) const {
  return ReadStore(
      key,
      [](const ILiveChunkRing& ring, uint64_t a, std::string& n, uint64_t& s) { ring.FindNextChunk(a, n, s); },
      after, name, sequence);
}

void BaseHTTPLiveManager::UnregisterStream(const std::string& key) {
  std::unique_ptr<LiveChunkStore> erased;
  std::lock_guard<std::mutex> lists(lists_lock_);
  auto it = stores_.find(key);
  if (it == stores_.end()) return;
  // Taken and released once, so nobody still reads the store.
  {
    std::lock_guard<std::mutex> store_lock(it->second->mutex);
    CloseOpenChunk(*it->second);
  }
  erased = std::move(it->second);
  stores_.erase(it);
  // Releases the chunks' cache items.
  erased.reset();
  NotifyStreamUnregistered(key);
}

bool BaseHTTPLiveManager::AddObserver(const std::string& key, IHTTPStreamsObserver* observer) {
  std::lock_guard<std::mutex> guard(observers_lock_);
  LogDebug("BaseHTTPLiveManager::AddObserver stream='%s' o=%p", key.c_str(), static_cast<void*>(observer));
  return observers_[key].insert(observer).second;
}

void BaseHTTPLiveManager::RemoveObserver(const std::string& key, IHTTPStreamsObserver* observer) {
  std::lock_guard<std::mutex> guard(observers_lock_);
  auto it = observers_.find(key);
  if (it == observers_.end()) return;
  it->second.erase(observer);
  if (it->second.empty()) observers_.erase(it);
}

void BaseHTTPLiveManager::NotifyStreamChunkAdded(const std::string& key) {
  LogDebug("BaseHTTPLiveManager::NotifyStreamChunkAdded stream='%s'", key.c_str());
  Notify(key, &IHTTPStreamsObserver::StreamChunkAdded);
}

void BaseHTTPLiveManager::NotifyStreamUnregistered(const std::string& key) {
  LogDebug("BaseHTTPLiveManager::NotifyStreamUnregistered stream='%s'", key.c_str());
  // The observers stay registered; each removes itself.
  Notify(key, &IHTTPStreamsObserver::StreamUnregistered);
}

void BaseHTTPLiveManager::Notify(const std::string& key, void (IHTTPStreamsObserver::*call)(int, const std::string&)) {
  std::lock_guard<std::mutex> guard(observers_lock_);
  auto it = observers_.find(key);
  if (it == observers_.end()) return;
  for (IHTTPStreamsObserver* observer : it->second) (observer->*call)(kind_, key);
}

BaseHTTPLiveManager& GetMpegtsHttpLiveManager() {
  static BaseHTTPLiveManager manager(kHttpLiveKindMpegts);
  return manager;
}

namespace {
std::atomic<BaseHTTPLiveManager*> g_icecast_manager{nullptr};
}  // namespace

void SetIcecastHttpLiveManager(BaseHTTPLiveManager* manager) { g_icecast_manager.store(manager); }

BaseHTTPLiveManager* GetIcecastHttpLiveManager() { return g_icecast_manager.load(); }
