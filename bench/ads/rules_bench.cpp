// The players' schedule question under load: every HLS playlist request and
// every RTMP/KWIQ break asks AdvertisingRulesManager::GetScheduledContents.
// 100 rules (stream-time rules repeating every 300 s), each call asking for
// all of them over one 10-s window of a sliding sequence, so that about one
// rule in 30 has a break in it. Figures:
// - calls_per_s_1: calls per second on one thread;
// - calls_per_s_n: calls per second per thread with threads = cores;
// - per_thread_ratio: calls_per_s_n / calls_per_s_1 (at least 0.6 wanted:
//   readers take the published rules map's pointer and walk it unlocked);
// - bare_per_thread_ratio: the same ratio for the bare loop below, what
//   the machine gives per thread at that count;
// - bare_ratio: one thread's calls per second over a bare loop that walks
//   the same rules and windows in a plain map, finding the same breaks
//   (the cost of the manager's lock, look-ups and entries).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ads/advertising_rules_manager.h"
#include "usable_cores.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRules = 100;
constexpr int kCallsPerThread = 20000;

std::vector<std::string> LoadRules() {
  std::string document = R"({"contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}], "rules": [)";
  std::vector<std::string> ids;
  for (int i = 0; i < kRules; ++i) {
    const std::string id = "rule" + std::to_string(i);
    ids.push_back(id);
    document += std::string(i ? "," : "") + R"({"id": ")" + id + R"(", "protocols": ["hls"], "time_offset": ")" +
                std::to_string(i * 3) + R"(", "time_interval": 300, "contents": [{"id": "c1"}]})";
  }
  AdvertisingRulesManager::Instance().ProcessApiResponse(document + "]}");
  return ids;
}

// Calls per second of one thread running calls.
template <class Call>
double Rate(int threads, Call call) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> seconds(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      const auto start = Clock::now();
      call(t);
      seconds[t] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  go.store(true);
  for (std::thread& worker : workers) worker.join();
  double rate = 0;
  for (double s : seconds) rate += kCallsPerThread / std::max(s, 1e-9);
  return rate / threads;
}

void BM_ScheduledContents(benchmark::State& state) {
  const std::vector<std::string> ids = LoadRules();
  const int cores = bench::UsableCores();
  auto managed = [&](int thread) {
    std::vector<AdvertisingScheduledContent> out;
    for (int i = 0; i < kCallsPerThread; ++i) {
      out.clear();
      const uint64_t s0 = uint64_t(i + thread) * 10;
      AdvertisingRulesManager::Instance().GetScheduledContents(out, ids, s0, s0 + 10, 0, 0, 0, true, 0);
      benchmark::DoNotOptimize(out.data());
    }
  };
  // The same walk over a plain map: look-up, window arithmetic, one entry
  // per break.
  std::map<std::string, std::pair<uint64_t, uint64_t>> plain;
  for (int i = 0; i < kRules; ++i) plain[ids[i]] = {uint64_t(i) * 3, 300};
  auto bare = [&](int thread) {
    std::vector<uint64_t> out;
    for (int i = 0; i < kCallsPerThread; ++i) {
      out.clear();
      const uint64_t s0 = uint64_t(i + thread) * 10, s1 = s0 + 10;
      for (const std::string& id : ids) {
        const auto found = plain.find(id);
        if (found == plain.end()) continue;
        const auto [offset, interval] = found->second;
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
  double one = 0, many = 0, reference = 0, reference_many = 0;
  for (auto _ : state) {
    one = Rate(1, managed);
    many = Rate(cores, managed);
    reference = Rate(1, bare);
    reference_many = Rate(cores, bare);
  }
  state.counters["threads"] = cores;
  state.counters["calls_per_s_1"] = one;
  state.counters["calls_per_s_n"] = many;
  state.counters["per_thread_ratio"] = many / std::max(one, 1e-9);
  state.counters["bare_ratio"] = one / std::max(reference, 1e-9);
  // What the machine itself gives per thread at that count (a shared or
  // busy machine gives less than 1 whatever the code does).
  state.counters["bare_per_thread_ratio"] = reference_many / std::max(reference, 1e-9);
}

BENCHMARK(BM_ScheduledContents)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
