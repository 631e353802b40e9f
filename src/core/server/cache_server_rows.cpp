#include "core/server/cache_server_rows.h"

#include <memory>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"

void AddCacheServerRows(ServerStartTable& table) {
  table.AddObject(ObjectRows::kSharedCache, [](StartContext& run) {
    const Config& config = GetConfig();
    // Kept by the run: destroyed after every thread was joined, with its
    // buffers and mappings; the files stay for the next start.
    DataCache* cache =
        run.Keep(std::make_unique<DataCache>(static_cast<uint64_t>(config.GetMaxCacheSize()), run.GetTimeService()));
    DataCache::SetInstance(cache);
    cache->SetCachePath(config.GetCachePath());
    cache->SetDiskLimit(static_cast<uint64_t>(config.GetMaxDiskCacheSize()));
    run.GetServer().GetRulesManagers().cache = cache;
  });
  // Start-up goes on whatever the disk cache holds; the utility thread
  // carries the load on.
  table.AddStep(StartSteps::kCacheLoad, [](StartContext& run) {
    DataCache* cache = run.Find<DataCache>();
    if (cache == nullptr) return true;
    try {
      cache->CheckVersion();
      cache->LoadFromDisk();
    } catch (const std::exception& error) {
      LogError("std::exception caught while loading cache what()='%s'", error.what());
    } catch (...) {
      LogError("unknown exception caught while checking data cache compatibility");
    }
    return true;
  });

  table.AddUtilityTask([](StartContext& run) {
    DataCache* cache = run.Find<DataCache>();
    return UtilityTask{.slot = UtilityTaskSlots::kShortLivedCache,
                       .condition = [cache] { return cache != nullptr && cache->IsLoaded(); },
                       .action = [cache] {
                         cache->CheckShortLived();
                         return false;
                       }};
  });
  table.AddUtilityTask([](StartContext& run) {
    DataCache* cache = run.Find<DataCache>();
    return UtilityTask{.slot = UtilityTaskSlots::kCacheInvalidation,
                       .condition = [cache] { return cache != nullptr && cache->IsLoaded(); },
                       .action = [cache] { return cache->Invalidate(); }};
  });
  table.SetUtilityCacheLoader([](StartContext& run) {
    UtilityCacheLoader loader;
    if (DataCache* cache = run.Find<DataCache>()) {
      loader.is_loaded = [cache] { return cache->IsLoaded(); };
      loader.load_step = [cache] { cache->LoadFromDisk(); };
    }
    return loader;
  });
}
