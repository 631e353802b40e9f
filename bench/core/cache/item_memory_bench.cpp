// What a new cache item's memory costs the producer that fills it: a
// 2.2-MB chunk (a 6-s HD segment, sizes varying a few percent as encoders'
// do) stored into a new item, against copying the same bytes into one
// reused buffer, measured in the same run. Figures:
// - steady_ratio: a cache that has been running, where earlier items expire
//   as new ones come (the expiry pass runs between stores, as the utility
//   thread's would): new items take the memory of expired ones
//   (steady_recycled: the share of items that did);
// - cold_ratio: a cache that never let anything go, as right after start:
//   every item's memory is new to the process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchClock final : public ITimeService {
 public:
  int64_t Now() override { return now; }
  int64_t now = 1700000000;
};

constexpr uint64_t kChunk = 2200000;
constexpr int kItems = 40;
constexpr int kRounds = 3;

// Within 5 % of kChunk, in no particular order.
uint64_t SizeOf(int i) {
  const uint64_t mixed = (static_cast<uint64_t>(i + 1) * 2654435761u) >> 7;
  return kChunk - kChunk / 20 + mixed % (kChunk / 10);
}

void BM_ItemMemory(benchmark::State& state) {
  SetLogLevel(kLogError);
  std::vector<uint8_t> source(kChunk + kChunk / 10, 0x47);
  std::vector<uint8_t> reused(source.size());
  BenchClock clock;
  DataCache steady_cache(1ull << 30, &clock);
  DataCache cold_cache(8ull << 30, &clock);
  int serial = 0;
  std::set<const uint8_t*> seen;  // item memory seen before: recycled
  int stores = 0, recycled = 0;

  auto reference = [&] {
    double seconds = 0;
    for (int i = 0; i < kItems; ++i) {
      const auto start = Clock::now();
      std::memcpy(reused.data(), source.data(), SizeOf(i));
      benchmark::DoNotOptimize(reused.data());
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return seconds;
  };
  // Live items of a 2-s timeout, one second apart: each store finds the
  // items of a few seconds ago expired.
  auto store = [&](DataCache& cache, bool expire) {
    double seconds = 0;
    for (int i = 0; i < kItems; ++i) {
      const std::string key = "/live/s/" + std::to_string(serial++) + ".ts";
      const uint64_t size = SizeOf(i);
      const auto start = Clock::now();
      CacheItem* item = nullptr;
      cache.GetOrReserve(key, &item, false);
      CacheItemRef ref(item);
      if (!cache.AllocateItemData(item, size, kCacheProtocolHls, CacheItemKind::Live, 0, expire ? 2 : 1000000)) {
        state.SkipWithError("refused");
        return seconds;
      }
      item->SetBeingDownloaded();
      if (expire) {
        ++stores;
        recycled += seen.insert(item->Data()).second ? 0 : 1;
      }
      std::memcpy(item->Data(), source.data(), size);
      item->SetSize(size);
      item->SetReady();
      ref.Reset();
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      if (expire) {
        ++clock.now;
        cache.Invalidate();
      }
    }
    return seconds;
  };

  double ref = 1e9, steady = 1e9, cold = 1e9;
  store(steady_cache, true);  // a running cache
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      ref = std::min(ref, reference());
      steady = std::min(steady, store(steady_cache, true));
      cold = std::min(cold, store(cold_cache, false));
    }
  }
  state.counters["ref_ms_per_item"] = ref * 1000 / kItems;
  state.counters["steady_ms_per_item"] = steady * 1000 / kItems;
  state.counters["cold_ms_per_item"] = cold * 1000 / kItems;
  state.counters["steady_ratio"] = steady / ref;
  state.counters["cold_ratio"] = cold / ref;
  state.counters["steady_recycled"] = stores == 0 ? 0 : static_cast<double>(recycled) / stores;
}

BENCHMARK(BM_ItemMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
