// The shared cache on the paths every segment request and every produced
// chunk take, from 1 to 8 threads:
// - Find + Release over 1000 ready live items in RAM;
// - Reserve + Allocate + SetReady + Release on fresh keys (with the expiry
//   pass that keeps the cache bounded, as the utility thread would);
// - a mix of one producer cycle per 50 reads;
// against a reference measured in the same run: a std::unordered_map lookup
// plus a counter increment under one std::mutex, same keys, same threads.
// Prints cache/reference throughput at 1 and 8 threads from paired rounds,
// and the heap allocations per Find + Release (operator new is counted).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "rate_reporter.h"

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


// Operations per second of op(i) run by `threads` threads for about 150 ms,
// each thread walking the keys from its own start.
template <typename Op>
double ThreadedRate(int threads, Op op) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint64_t n = 0;
      size_t i = static_cast<size_t>(t) * 97;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        op(i);
        i += 7;
        ++n;
      }
      total.fetch_add(n);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  stop.store(true);
  for (auto& thread : pool) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(total.load()) / seconds;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
double Min(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double Max(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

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

  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // The ratios come from paired rounds (cache, then reference, seven times)
  // so that a change in the machine's load between the two does not show as
  // a difference between them.
  Reference& reference = ReferenceFixture();
  Fixture& producer = ProduceFixture();
  auto find_release = [&](size_t i) { ReadOne(cache, keys[i % kKeys]); };
  auto mixed = [&](size_t i) {
    ReadOne(cache, keys[i % kKeys]);
    if (i % kReadsPerProduction == 0) ProduceOne(producer);
  };
  auto map_lookup = [&](size_t i) {
    std::lock_guard<std::mutex> lock(reference.mutex);
    auto entry = reference.counters.find(keys[i % kKeys]);
    ++entry->second;
    benchmark::DoNotOptimize(entry->second);
  };
  std::printf("heap allocations per Find+Release: %.3f (%llu in %d)\n",
              static_cast<double>(allocations) / kCounted, static_cast<unsigned long long>(allocations), kCounted);
  for (const int threads : {1, 8}) {
    std::vector<double> find_ratios, mixed_ratios;
    double reference_rate = 0;
    for (int round = 0; round < 7; ++round) {
      const double find = ThreadedRate(threads, find_release);
      const double mix = ThreadedRate(threads, mixed);
      reference_rate = ThreadedRate(threads, map_lookup);
      find_ratios.push_back(find / reference_rate);
      mixed_ratios.push_back(mix / reference_rate);
    }
    std::printf(
        "%d thread(s): Find+Release = %.2f x reference (median of 7 paired rounds, %.2f..%.2f); "
        "50 reads + 1 production = %.2f x reference; reference %.0f/s in the last round\n",
        threads, Median(find_ratios), Min(find_ratios), Max(find_ratios), Median(mixed_ratios), reference_rate);
  }
  benchmark::Shutdown();
  return 0;
}
