#include "core/live/http_live_manager.h"

#include <atomic>
#include <utility>

#include "core/base/logger.h"

namespace {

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

template <typename Add>
bool BaseHTTPLiveManager::AddToStore(const std::string& app, const std::string& stream, Add add) {
  const std::string key = app + "/" + stream;
  {
    std::unique_lock<std::mutex> lists(lists_lock_);
    std::unique_ptr<LiveChunkStore>& slot = stores_[key];
    if (!slot) {
      auto store = std::make_unique<LiveChunkStore>();
      store->ring = MakeChunkRing();
      if (!store->ring) {
        stores_.erase(key);
        lists.unlock();
        LogError("BaseHTTPLiveManager::AddChunk no chunk store for stream='%s' kind=%d", key.c_str(), kind_);
        return false;
      }
      slot = std::move(store);
    }
    LiveChunkStore& store = *slot;
    // The store's lock is taken before the lists lock goes, so the store
    // cannot be erased under us.
    std::unique_lock<std::mutex> store_lock(store.mutex);
    lists.unlock();
    if (!add(*store.ring)) return false;
  }
  NotifyStreamChunkAdded(key);
  return true;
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
  { std::lock_guard<std::mutex> store_lock(it->second->mutex); }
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
