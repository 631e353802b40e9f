// The players' schedule question under load: every HLS playlist request and
// every RTMP/KWIQ break asks AdvertisingRulesManager::GetScheduledContents.
// 100 rules (stream-time rules repeating every 300 s, all naming one
// content), each call asking for all of them over one window of a sliding
// sequence:
// - BM_ScheduledContents: 10-s windows, so that about one rule in 30 has a
//   break in each call (a player's usual question);
// - BM_ScheduledContentsDense: 300-s windows, every rule has a break in
//   each call (a long playlist window): the copies of the breaks dominate,
//   so what they write shows.
// Figures:
// - calls_per_s_1: calls per second on one thread;
// - calls_per_s_n: calls per second per thread with threads = cores;
// - per_thread_ratio: calls_per_s_n / calls_per_s_1 (at least 0.6 wanted:
//   readers walk the published rules map through a reference of their own
//   thread, and the breaks they copy count on it, not on shared counts);
// - bare_per_thread_ratio: the same ratio for the bare loop below, what
//   the machine gives per thread at that count;
// - per_thread_cpu_ratio, bare_per_thread_cpu_ratio: the same two ratios
//   counted in each thread's CPU time instead of wall time. They leave out
//   the time other programs of a shared machine take from the threads, so
//   they show what the threads cost each other (cache lines written by
//   several, false sharing); time asleep on a lock does not show there,
//   only in the wall figures;
// - bare_ratio: one thread's calls per second over a bare loop that walks
//   the same rules and windows in a plain map, finding the same breaks
//   (the cost of the manager's look-ups and of the entries it builds);
// - allocations_per_break: heap allocations of one thread's calls (outside
//   the timed runs) per break found: its list of contents and its logger
//   record, nothing per call besides.
// Each figure is the best of a few rounds that take turns, so that another
// program's burst on a shared machine does not pass for the code's cost.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ads/advertising_rules_manager.h"
#include "malloc_counter.h"
#include "usable_cores.h"

namespace {

constexpr int kRules = 100;
constexpr uint64_t kInterval = 300;
constexpr int kCallsPerThread = 20000;
constexpr int kRounds = 5;

std::vector<std::string> LoadRules() {
  std::string document = R"({"contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}], "rules": [)";
  std::vector<std::string> ids;
  for (int i = 0; i < kRules; ++i) {
    const std::string id = "rule" + std::to_string(i);
    ids.push_back(id);
    document += std::string(i ? "," : "") + R"({"id": ")" + id + R"(", "protocols": ["hls"], "time_offset": ")" +
                std::to_string(i * 3) + R"(", "time_interval": )" + std::to_string(kInterval) +
                R"(, "contents": [{"id": "c1"}]})";
  }
  AdvertisingRulesManager::Instance().ProcessApiResponse(document + "]}");
  return ids;
}

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Calls per second of one thread running calls, by wall and by CPU time.
struct Rates {
  double wall = 0;
  double cpu = 0;
};

template <class Call>
Rates Rate(int threads, Call call) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> wall(threads, 0), cpu(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      const double wall_start = Seconds(CLOCK_MONOTONIC);
      const double cpu_start = Seconds(CLOCK_THREAD_CPUTIME_ID);
      call(t);
      cpu[t] = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
      wall[t] = Seconds(CLOCK_MONOTONIC) - wall_start;
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  go.store(true);
  for (std::thread& worker : workers) worker.join();
  Rates rates;
  for (int t = 0; t < threads; ++t) {
    rates.wall += kCallsPerThread / std::max(wall[t], 1e-9);
    rates.cpu += kCallsPerThread / std::max(cpu[t], 1e-9);
  }
  rates.wall /= threads;
  rates.cpu /= threads;
  return rates;
}

void Best(Rates& best, const Rates& round) {
  best.wall = std::max(best.wall, round.wall);
  best.cpu = std::max(best.cpu, round.cpu);
}

void Measure(benchmark::State& state, uint64_t window) {
  const std::vector<std::string> ids = LoadRules();
  const int cores = bench::UsableCores();
  auto managed = [&](int thread) {
    std::vector<AdvertisingScheduledContent> out;
    for (int i = 0; i < kCallsPerThread; ++i) {
      out.clear();
      const uint64_t s0 = uint64_t(i + thread) * 10;
      AdvertisingRulesManager::Instance().GetScheduledContents(out, ids, s0, s0 + window, 0, 0, 0, true, 0);
      benchmark::DoNotOptimize(out.data());
    }
  };
  // The same walk over a plain map: look-up, window arithmetic, one entry
  // per break.
  std::map<std::string, std::pair<uint64_t, uint64_t>> plain;
  for (int i = 0; i < kRules; ++i) plain[ids[i]] = {uint64_t(i) * 3, kInterval};
  auto bare = [&](int thread) {
    std::vector<uint64_t> out;
    for (int i = 0; i < kCallsPerThread; ++i) {
      out.clear();
      const uint64_t s0 = uint64_t(i + thread) * 10, s1 = s0 + window;
      for (const std::string& id : ids) {
        const auto found = plain.find(id);
        if (found == plain.end()) continue;
        const uint64_t offset = found->second.first, interval = found->second.second;
        uint64_t at = offset;
        if (!(s0 <= offset && offset < s1)) {
          if (offset >= s1) continue;
          at = offset + (s1 - 1 - offset) / interval * interval;
          if (at < s0) continue;
        }
        out.push_back(at);
      }
      benchmark::DoNotOptimize(out.data());
    }
  };
  Rates one, many, reference, reference_many;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Best(one, Rate(1, managed));
      Best(many, Rate(cores, managed));
      Best(reference, Rate(1, bare));
      Best(reference_many, Rate(cores, bare));
    }
  }
  // Allocations, counted apart from the timed runs; the caller's list
  // keeps its capacity, as a player's does.
  uint64_t breaks = 0;
  {
    std::vector<AdvertisingScheduledContent> out;
    out.reserve(kRules);
    bench::g_allocations = 0;
    bench::g_counting = true;
    for (int i = 0; i < 1000; ++i) {
      out.clear();
      const uint64_t s0 = uint64_t(i) * 10;
      AdvertisingRulesManager::Instance().GetScheduledContents(out, ids, s0, s0 + window, 0, 0, 0, true, 0);
      breaks += out.size();
    }
    bench::g_counting = false;
  }
  const uint64_t allocations = bench::g_allocations.load();
  if (!bench::MallocCounterWorks()) state.SkipWithError("the allocation counter sees no allocation");
  state.counters["allocations_per_break"] = double(allocations) / double(std::max<uint64_t>(breaks, 1));
  state.counters["threads"] = cores;
  state.counters["calls_per_s_1"] = one.wall;
  state.counters["calls_per_s_n"] = many.wall;
  state.counters["per_thread_ratio"] = many.wall / std::max(one.wall, 1e-9);
  state.counters["bare_ratio"] = one.wall / std::max(reference.wall, 1e-9);
  // What the machine itself gives per thread at that count (a shared or
  // busy machine gives less than 1 whatever the code does).
  state.counters["bare_per_thread_ratio"] = reference_many.wall / std::max(reference.wall, 1e-9);
  state.counters["per_thread_cpu_ratio"] = many.cpu / std::max(one.cpu, 1e-9);
  state.counters["bare_per_thread_cpu_ratio"] = reference_many.cpu / std::max(reference.cpu, 1e-9);
  AdvertisingRulesManager::Instance().ClearRules();
  AdvertisingRulesManager::Instance().ClearContents();
}

void BM_ScheduledContents(benchmark::State& state) { Measure(state, 10); }
void BM_ScheduledContentsDense(benchmark::State& state) { Measure(state, kInterval); }

BENCHMARK(BM_ScheduledContents)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScheduledContentsDense)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
