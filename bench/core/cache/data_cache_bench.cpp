// The shared cache on the paths every segment request and every produced
// chunk take, from 1 to 8 threads:
// - Find + Release over 1000 ready live items in RAM;
// - Reserve + Allocate + SetReady + Release on fresh keys (with the expiry
//   pass that keeps the cache bounded, as the utility thread would);
// - a mix of one producer cycle per 50 reads;
// against a reference measured in the same run: a std::unordered_map lookup
// plus a counter increment under one std::mutex, same keys, same threads.
// Prints cache/reference throughput at 1 and 8 threads, and the heap
// allocations per Find + Release (operator new is counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kKeys = 1000;
constexpr uint64_t kChunkBytes = 188 * 7;
constexpr int kReadsPerProduction = 50;

class BenchClock final : public ITimeService {
 public:
  int64_t Now() override { return now.load(std::memory_order_relaxed); }
  std::atomic<int64_t> now{1700000000};
};

std::vector<std::string>& Keys() {
  static std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int i = 0; i < kKeys; ++i) k.push_back("/live/stream" + std::to_string(i % 10) + "/chunk_" + std::to_string(i) + ".ts");
    return k;
  }();
  return keys;
}

struct Fixture {
  BenchClock clock;
  std::unique_ptr<DataCache> cache;
};

// A cache holding the 1000 ready live items.
Fixture& ReadFixture() {
  static Fixture* fixture = [] {
    auto* f = new Fixture();
    f->cache = std::make_unique<DataCache>(uint64_t{1} << 30, &f->clock);
    for (const std::string& key : Keys()) {
      CacheItem* item = nullptr;
      if (f->cache->GetOrReserve(key, &item, false) != 2 ||
          !f->cache->AllocateItemData(item, kChunkBytes, kCacheProtocolHls, CacheItemKind::Live)) {
        std::abort();
      }
      item->SetBeingDownloaded();
      item->SetSize(kChunkBytes);
      item->SetReady();
      item->Release();
    }
    return f;
  }();
  return *fixture;
}

// A cache that producers fill with fresh keys; its clock moves on so that
// expiry passes keep it small.
Fixture& ProduceFixture() {
  static Fixture* fixture = [] {
    auto* f = new Fixture();
    f->cache = std::make_unique<DataCache>(uint64_t{1} << 30, &f->clock);
    return f;
  }();
  return *fixture;
}

struct Reference {
  std::mutex mutex;
  std::unordered_map<std::string, int64_t> counters;
};

Reference& ReferenceFixture() {
  static Reference* reference = [] {
    auto* r = new Reference();
    for (const std::string& key : Keys()) r->counters.emplace(key, 0);
    return r;
  }();
  return *reference;
}

inline void ReadOne(DataCache& cache, const std::string& key) {
  CacheItem* item = cache.Find(key);
  benchmark::DoNotOptimize(item->Data());
  item->Release();
}

std::atomic<uint64_t> g_fresh{0};

// One producer cycle on a fresh key; now and then the clock moves on and
// the expiry passes run, as the utility thread does every 30 s.
inline void ProduceOne(Fixture& fixture) {
  const uint64_t n = g_fresh.fetch_add(1, std::memory_order_relaxed);
  char key[64];
  std::snprintf(key, sizeof(key), "/live/produced/chunk_%llu.ts", static_cast<unsigned long long>(n));
  CacheItem* item = nullptr;
  if (fixture.cache->GetOrReserve(key, &item, false) != 2 ||
      !fixture.cache->AllocateItemData(item, kChunkBytes, kCacheProtocolHls, CacheItemKind::Live)) {
    std::abort();
  }
  item->SetBeingDownloaded();
  item->SetSize(kChunkBytes);
  item->SetReady();
  item->Release();
  if ((n & 4095) == 4095) {
    fixture.clock.now.fetch_add(100);
    while (fixture.cache->Invalidate()) {
    }
  }
}

void BM_FindRelease(benchmark::State& state) {
  DataCache& cache = *ReadFixture().cache;
  const std::vector<std::string>& keys = Keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    ReadOne(cache, keys[i % kKeys]);
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRelease)->ThreadRange(1, 8)->UseRealTime();

void BM_Reference(benchmark::State& state) {
  Reference& reference = ReferenceFixture();
  const std::vector<std::string>& keys = Keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(reference.mutex);
      auto entry = reference.counters.find(keys[i % kKeys]);
      ++entry->second;
      benchmark::DoNotOptimize(entry->second);
    }
    i += 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference)->ThreadRange(1, 8)->UseRealTime();

void BM_Produce(benchmark::State& state) {
  Fixture& fixture = ProduceFixture();
  for (auto _ : state) ProduceOne(fixture);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Produce)->ThreadRange(1, 8)->UseRealTime();

// Reads of the ready items with one producer cycle per 50 of them.
void BM_Mixed(benchmark::State& state) {
  DataCache& cache = *ReadFixture().cache;
  Fixture& producer = ProduceFixture();
  const std::vector<std::string>& keys = Keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  int reads = 0;
  for (auto _ : state) {
    ReadOne(cache, keys[i % kKeys]);
    i += 7;
    if (++reads == kReadsPerProduction) {
      reads = 0;
      ProduceOne(producer);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mixed)->ThreadRange(1, 8)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Rate(const std::string& name, int threads) const {
    auto it = rates.find(name + "/real_time/threads:" + std::to_string(threads));
    return it == rates.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SetLogLevel(kLogInfo);  // the production default: per-hit verbose lines are not built

  // Allocations of Find + Release on a warm cache, one thread.
  DataCache& cache = *ReadFixture().cache;
  const std::vector<std::string>& keys = Keys();
  for (int i = 0; i < kKeys; ++i) ReadOne(cache, keys[i]);
  constexpr int kCounted = 100000;
  const uint64_t before = g_allocations.load();
  for (int i = 0; i < kCounted; ++i) ReadOne(cache, keys[(i * 7) % kKeys]);
  const uint64_t allocations = g_allocations.load() - before;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("heap allocations per Find+Release: %.3f (%llu in %d)\n",
              static_cast<double>(allocations) / kCounted, static_cast<unsigned long long>(allocations), kCounted);
  for (const int threads : {1, 8}) {
    const double reference = reporter.Rate("BM_Reference", threads);
    const double find = reporter.Rate("BM_FindRelease", threads);
    const double mixed = reporter.Rate("BM_Mixed", threads);
    const double produce = reporter.Rate("BM_Produce", threads);
    if (reference <= 0) continue;
    std::printf(
        "%d thread(s): Find+Release %.0f/s = %.2f x reference (%.0f/s); 50 reads + 1 production %.0f/s = %.2f x "
        "reference; production %.0f/s\n",
        threads, find, find / reference, reference, mixed, mixed / reference, produce);
  }
  benchmark::Shutdown();
  return 0;
}
