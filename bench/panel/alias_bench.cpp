// AliasManager::Resolve, which every HTTP request and every RTMP and RTSP
// play goes through: cache hits (the common case, read under a shared lock)
// and misses (a new name each call, matched against 20 entries of literal
// names and patterns under the exclusive lock), each at 1 and 16 threads.
// Prints, for each case, the wall-clock time a thread spends per call at 1
// and 16 threads and their ratio (1.0: the threads do not slow each other
// down; on a machine with fewer than 16 idle cores it cannot be reached).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "panel/alias_manager.h"
#include "rate_reporter.h"

namespace {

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

void BM_Hit(benchmark::State& state) {
  AliasManager& aliases = GetAliases();
  const std::string name = "pat19_" + std::to_string(state.thread_index());
  std::string resolved;
  aliases.ResolveHttp(name, resolved);
  for (auto _ : state) {
    if (!aliases.ResolveHttp(name, resolved)) {
      state.SkipWithError("no alias");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

std::atomic<uint64_t> g_next_name{0};

void BM_Miss(benchmark::State& state) {
  AliasManager& aliases = GetAliases();
  std::string resolved;
  for (auto _ : state) {
    // Distinct names: each one is a miss (the cache starts afresh at its
    // limit, which the miss path pays for too).
    const std::string name = "other" + std::to_string(g_next_name.fetch_add(1, std::memory_order_relaxed));
    benchmark::DoNotOptimize(aliases.ResolveRtmp(name, resolved));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Hit)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_Miss)->Threads(1)->Threads(16)->UseRealTime();

void PrintScaling(const bench::RateReporter& reporter, const char* name, const char* note) {
  const std::string base = std::string(name) + "/real_time/threads:";
  const double one = reporter.Rate(base + "1");
  const double many = reporter.Rate(base + "16");
  if (one <= 0 || many <= 0) return;
  const double one_ns = 1e9 / one;
  const double many_ns = 1e9 * 16 / many;
  std::printf("%-8s %9.1f ns/op at 1 thread, %9.1f ns/op per thread at 16 threads, 16/1-thread ratio x%.2f%s\n", name,
              one_ns, many_ns, many_ns / one_ns, note);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GetAliases();
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintScaling(reporter, "BM_Hit", " (target <= 2)");
  PrintScaling(reporter, "BM_Miss", "");
  benchmark::Shutdown();
  return 0;
}
