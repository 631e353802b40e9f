#pragma once
// A settable clock, a cache over a scratch cache path with the main log at
// debug level, and a producer helper, for the shared-cache tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace test {

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1700000000};
};

inline constexpr uint64_t kMiB = 1048576;

}  // namespace test

// Reads the list order of a cache.
class DataCacheInspector {
 public:
  // Keys of the entries of a list, fragments as "key#index".
  static std::vector<std::string> Keys(const DataCache& cache, CacheListId list) {
    const CacheEntityList& entries = List(cache, list);
    std::vector<std::string> keys;
    for (ExpirableCacheEntity* e = entries.Front(); e != nullptr; e = entries.Next(e)) keys.push_back(Name(e));
    return keys;
  }
  // Bytes and number of buffers kept for recycling.
  static uint64_t KeptBytes(const DataCache& cache) {
    std::lock_guard<std::shared_mutex> lock(cache.mutex_);
    return cache.ram_pool_.GetBytes();
  }
  static size_t KeptCount(const DataCache& cache) {
    std::lock_guard<std::shared_mutex> lock(cache.mutex_);
    return cache.ram_pool_.GetCount();
  }
  // All the memory the RAM cache holds: items' buffers and kept ones.
  static uint64_t RamHeld(const DataCache& cache) {
    std::lock_guard<std::shared_mutex> lock(cache.mutex_);
    return cache.ram_used_ + cache.ram_slack_ + cache.ram_pool_.GetBytes();
  }
  // The entry the live section end designates ("" for the end).
  static std::string LiveEnd(const DataCache& cache, CacheListId list) {
    const ExpirableCacheEntity* e = list == kLruList ? cache.lru_live_end_ : cache.cached_live_end_;
    return e == nullptr ? std::string() : Name(e);
  }

 private:
  static const CacheEntityList& List(const DataCache& cache, CacheListId list) {
    switch (list) {
      case kLruList:
        return cache.lru_list_;
      case kCachedList:
        return cache.cached_items_list_;
      default:
        return cache.short_lived_list_;
    }
  }
  static std::string Name(const ExpirableCacheEntity* e) {
    if (e->GetKind() == ExpirableCacheEntity::Kind::kItem) return static_cast<const CacheItem*>(e)->GetKey();
    const auto* fragment = static_cast<const CacheItemFragment*>(e);
    return fragment->GetItem()->GetKey() + "#" + std::to_string(fragment->GetIndex());
  }
};

namespace test {

// Each test case runs in its own process, so the configuration, the log and
// the cache are per test.
class CacheTest : public ::testing::Test {
 protected:
  // Settings as "key = value" lines, before the cache is made.
  void Configure(const std::string& lines) {
    std::istringstream in(lines);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0) << log_.Text();
  }

  DataCache& MakeCache(uint64_t ram_limit, uint64_t disk_limit) {
    cache_ = std::make_unique<DataCache>(ram_limit, &clock_);
    cache_->SetCachePath(dir_.path() + "/");
    cache_->SetDiskLimit(disk_limit);
    return *cache_;
  }

  // Reserves key, gives it size bytes filled with fill and makes it ready;
  // returns it with the producer's reference, or null when refused.
  CacheItem* Produce(const std::string& key, uint64_t size, CacheItemKind kind, uint32_t flags = 0,
                     int protocol = kCacheProtocolHls, int64_t timeout = 0, uint8_t fill = 0x5A) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_->GetOrReserve(key, &item, false), 2) << key;
    if (item == nullptr) return nullptr;
    if (!cache_->AllocateItemData(item, size, protocol, kind, flags, timeout)) {
      item->SetCanceled(1);
      item->Release();
      return nullptr;
    }
    item->SetBeingDownloaded();
    std::memset(item->Data(), fill, size);
    item->SetSize(size);
    item->SetReady();
    return item;
  }

  std::string Path(const std::string& relative) const { return dir_.path() + "/" + relative; }
  std::string Log() const { return log_.Text(); }
  bool Logged(const std::string& text) const { return log_.Text().find(text) != std::string::npos; }

  MainLog log_{kLogDebug};
  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<DataCache> cache_;
};

}  // namespace test
