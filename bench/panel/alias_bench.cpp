// AliasManager::Resolve, which every HTTP request and every RTMP and RTSP
// play goes through: cache hits (the common case) and misses (a new name
// each call, matched against 20 entries of literal names and patterns),
// each at 1 and 16 threads, every thread timing its own calls.
//
// Figures, per case: the wall-clock time a thread spends per call at 1 and
// at 16 threads and their 16/1-thread ratio (1.0: the threads do not slow
// each other down), and the same ratio of the threads' CPU time. With fewer
// usable cores than 16 the wall-clock ratio cannot go below 16 / cores
// whatever the code does, so the same ratio of a bare loop (a look-up in a
// map of the thread's own, the least a hit can cost) is measured in the
// same run and the hits' ratio is also given against it. Target for hits:
// at most 2 against the bare loop (and in CPU time).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "panel/alias_manager.h"
#include "usable_cores.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kManyThreads = 16;
constexpr int kHitsPerThread = 1000000;
constexpr int kMissesPerThread = 20000;
constexpr int kRounds = 3;

AliasManager& GetAliases() {
  static AliasManager* aliases = [] {
    auto* manager = new AliasManager();
    std::vector<AliasEntry> entries;
    for (int i = 0; i < 20; ++i) {
      entries.push_back(AliasEntry{"app" + std::to_string(i), AliasProtocols::kHttp,
                                   {{"name" + std::to_string(i), 0}, {"^pat" + std::to_string(i) + "_\\d+$", 1}}});
    }
    manager->ApplySettings("bench", std::move(entries));
    return manager;
  }();
  return *aliases;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct PerCall {
  double wall_ns = 0;
  double cpu_ns = 0;
};

// The mean over threads of each thread's time per call; prepare runs on
// the thread before the clocks start, calls is timed.
template <class Prepare, class Calls>
PerCall Measure(int threads, int calls_per_thread, Prepare prepare, Calls calls) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<PerCall> results(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      prepare(t);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      const auto start = Clock::now();
      const double cpu_start = ThreadCpuSeconds();
      calls(t);
      results[t].cpu_ns = (ThreadCpuSeconds() - cpu_start) * 1e9 / calls_per_thread;
      results[t].wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls_per_thread;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  go.store(true);
  for (std::thread& worker : workers) worker.join();
  PerCall mean;
  for (const PerCall& result : results) {
    mean.wall_ns += result.wall_ns / threads;
    mean.cpu_ns += result.cpu_ns / threads;
  }
  return mean;
}

// The best of a few rounds: a busy machine only ever adds time.
template <class Prepare, class Calls>
PerCall Best(int threads, int calls_per_thread, Prepare prepare, Calls calls) {
  PerCall best{1e300, 1e300};
  for (int round = 0; round < kRounds; ++round) {
    const PerCall result = Measure(threads, calls_per_thread, prepare, calls);
    best.wall_ns = std::min(best.wall_ns, result.wall_ns);
    best.cpu_ns = std::min(best.cpu_ns, result.cpu_ns);
  }
  return best;
}

struct Scaling {
  PerCall one;
  PerCall many;
  double WallRatio() const { return many.wall_ns / std::max(one.wall_ns, 1e-9); }
  double CpuRatio() const { return many.cpu_ns / std::max(one.cpu_ns, 1e-9); }
};

Scaling g_hits, g_bare, g_misses;

std::string HitName(int thread) { return "pat19_" + std::to_string(thread); }

void BM_Resolve(benchmark::State& state) {
  AliasManager& aliases = GetAliases();
  std::vector<std::string> resolved(kManyThreads);
  auto warm = [&](int t) { aliases.ResolveHttp(HitName(t), resolved[t]); };
  auto hits = [&](int t) {
    const std::string name = HitName(t);
    std::string out;
    for (int i = 0; i < kHitsPerThread; ++i) benchmark::DoNotOptimize(aliases.ResolveHttp(name, out));
    resolved[t] = out;
  };
  // The least a hit can cost: the same look-up and copy in a map no other
  // thread touches.
  auto bare = [&](int t) {
    std::unordered_map<std::string, std::string> own{{HitName(t), "app19"}};
    const std::string name = HitName(t);
    std::string out;
    for (int i = 0; i < kHitsPerThread; ++i) {
      auto found = own.find(name);
      if (found != own.end()) out = found->second;
      benchmark::DoNotOptimize(out.data());
    }
    resolved[t] = out;
  };
  std::atomic<uint64_t> next_name{0};
  auto none = [](int) {};
  // Distinct names: each one is a miss (the cache starts afresh at its
  // limit, which the miss path pays for too).
  auto misses = [&](int) {
    std::string out;
    for (int i = 0; i < kMissesPerThread; ++i) {
      const std::string name = "other" + std::to_string(next_name.fetch_add(1, std::memory_order_relaxed));
      benchmark::DoNotOptimize(aliases.ResolveRtmp(name, out));
    }
  };
  for (auto _ : state) {
    g_hits = {Best(1, kHitsPerThread, warm, hits), Best(kManyThreads, kHitsPerThread, warm, hits)};
    g_bare = {Best(1, kHitsPerThread, none, bare), Best(kManyThreads, kHitsPerThread, none, bare)};
    g_misses = {Best(1, kMissesPerThread, none, misses), Best(kManyThreads, kMissesPerThread, none, misses)};
  }
  if (resolved[0] != "app19") state.SkipWithError("no alias");
  state.counters["usable_cores"] = bench::UsableCores();
  state.counters["hit_ratio_16_1"] = g_hits.WallRatio();
  state.counters["bare_ratio_16_1"] = g_bare.WallRatio();
  state.counters["hit_cpu_ratio_16_1"] = g_hits.CpuRatio();
}

BENCHMARK(BM_Resolve)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintScaling(const char* name, const Scaling& scaling) {
  std::printf("%-7s %8.1f ns/op at 1 thread, %8.1f ns/op per thread at %d threads: 16/1-thread ratio x%.2f "
              "(CPU time x%.2f)\n",
              name, scaling.one.wall_ns, scaling.many.wall_ns, kManyThreads, scaling.WallRatio(),
              scaling.CpuRatio());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("usable cores: %d\n", bench::UsableCores());
  PrintScaling("hits", g_hits);
  PrintScaling("bare", g_bare);
  PrintScaling("misses", g_misses);
  std::printf("hits 16/1-thread ratio against the bare loop's: x%.2f, in CPU time x%.2f (target <= 2)\n",
              g_hits.WallRatio() / std::max(g_bare.WallRatio(), 1e-9), g_hits.CpuRatio());
  return 0;
}
