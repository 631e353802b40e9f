// The session registry on its hot paths, over 100 000 sessions:
// - UpdateStatistics (sessions lock, then the statistics lock) from 1 and 8
//   threads, against a bare loop doing the same two map finds and counter
//   adds under two std::mutex;
// - one InvalidateSessions pass with nothing due, against a bare walk of
//   maps holding the same records.
// Prints updates/s and the ratios (targets >= 0.5). 1M updates/s in total
// is about 100 times the call rate of 10 Gbit/s sent in 128 KiB pieces.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/session_types.h"
#include "core/base/time_service.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "rate_reporter.h"

namespace {

constexpr uint32_t kSessions = 100000;
constexpr int kStreams = 100;

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

uint32_t NextIndex(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return (state >> 8) % kSessions;
}

// The registry under test: half the sessions counted, half not.
struct Registry {
  Registry() {
    for (uint32_t i = 0; i < kSessions; ++i) {
      int32_t status = 0;
      const std::string ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                             std::to_string(i & 255);
      const std::string url = "/live/stream" + std::to_string(i % kStreams) + "/playlist.m3u8";
      const uint32_t id = sessions.OpenSession(SessionTypes::kHls, ip, "media.example.com", url,
                                               "Mozilla/5.0 (X11; Linux x86_64)", "", "", status, "GET", false,
                                               nullptr, false);
      if (i % 2 == 0) sessions.UpdateStatistics(id, 0, 1, true);
    }
  }
  FixedClock clock;
  Statistics statistics{&clock};
  SessionManager sessions{&statistics, &clock, nullptr};
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The reference: one map find under one mutex, one hash find under another,
// counters added.
struct Bare {
  struct Session {
    uint64_t received = 0;
    uint64_t sent = 0;
    int64_t last_access = 0;
    std::string stream_key;
  };
  struct Stream {
    uint64_t in = 0;
    uint64_t out = 0;
  };
  Bare() {
    for (uint32_t i = 0; i < kSessions; ++i) {
      sessions[i + 1].stream_key = "media.example.com/live/stream" + std::to_string(i % kStreams);
      streams[sessions[i + 1].stream_key];
    }
  }
  void Update(uint32_t id, int32_t received, int32_t sent) {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    const auto it = sessions.find(id);
    if (it == sessions.end()) return;
    it->second.received += received;
    it->second.sent += sent;
    it->second.last_access = 1700000000;
    std::lock_guard<std::mutex> stream_lock(streams_mutex);
    const auto stream = streams.find(it->second.stream_key);
    if (stream == streams.end()) return;
    stream->second.in += received;
    stream->second.out += sent;
  }
  std::mutex sessions_mutex;
  std::map<uint32_t, Session> sessions;
  std::mutex streams_mutex;
  std::unordered_map<std::string, Stream> streams;
};

Bare& TheBare() {
  static Bare bare;
  return bare;
}

void BM_UpdateStatistics(benchmark::State& state) {
  Registry& registry = TheRegistry();
  uint32_t seed = 12345u + static_cast<uint32_t>(state.thread_index());
  for (auto _ : state) registry.sessions.UpdateStatistics(NextIndex(seed) + 1, 0, 131072, true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateStatistics)->Threads(1)->UseRealTime();
BENCHMARK(BM_UpdateStatistics)->Threads(8)->UseRealTime();

void BM_BareUpdate(benchmark::State& state) {
  Bare& bare = TheBare();
  uint32_t seed = 12345u + static_cast<uint32_t>(state.thread_index());
  for (auto _ : state) bare.Update(NextIndex(seed) + 1, 0, 131072);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareUpdate)->Threads(1)->UseRealTime();
BENCHMARK(BM_BareUpdate)->Threads(8)->UseRealTime();

void BM_InvalidateSessions(benchmark::State& state) {
  Registry& registry = TheRegistry();
  for (auto _ : state) registry.sessions.InvalidateSessions();
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_InvalidateSessions)->Unit(benchmark::kMillisecond);

// The same records in two maps, walked with the sweep's tests.
void BM_BareSweepWalk(benchmark::State& state) {
  Registry& registry = TheRegistry();
  static std::map<uint32_t, std::unique_ptr<SessionRecord>> active;
  static std::map<uint32_t, std::unique_ptr<SessionRecord>> inactive;
  static std::mutex mutex;
  if (active.empty()) {
    std::vector<SessionRecord> copies;
    registry.sessions.CollectPpvSessions(copies);
    for (const SessionRecord& copy : copies) {
      active.emplace(copy.id, std::make_unique<SessionRecord>(copy));
      inactive.emplace(copy.id + kSessions, std::make_unique<SessionRecord>(copy));
    }
  }
  const int64_t now = 1700000000;
  const int64_t timeout = 3600;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t due = 0;
    for (const auto& [id, pointer] : active) {
      const SessionRecord& record = *pointer;
      if (record.type == SessionTypes::kRtmp || record.type == SessionTypes::kRtsp ||
          record.type == SessionTypes::kSrt) {
        continue;
      }
      if (record.last_access + 30 < now || record.terminated) ++due;
    }
    for (const auto& [id, pointer] : inactive) {
      const SessionRecord& record = *pointer;
      if (record.last_access + timeout < now || record.terminated) ++due;
    }
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_BareSweepWalk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheRegistry();
  TheBare();
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours1 = reporter.Rate("BM_UpdateStatistics/real_time/threads:1");
  const double ours8 = reporter.Rate("BM_UpdateStatistics/real_time/threads:8");
  const double bare1 = reporter.Rate("BM_BareUpdate/real_time/threads:1");
  const double bare8 = reporter.Rate("BM_BareUpdate/real_time/threads:8");
  const double sweep = reporter.Rate("BM_InvalidateSessions");
  const double walk = reporter.Rate("BM_BareSweepWalk");
  if (ours1 > 0 && bare1 > 0) {
    std::printf("UpdateStatistics, 1 thread: %.0f updates/s, bare %.0f/s, ratio (target >= 0.5): %.2f\n", ours1,
                bare1, ours1 / bare1);
  }
  if (ours8 > 0 && bare8 > 0) {
    std::printf("UpdateStatistics, 8 threads: %.0f updates/s, bare %.0f/s, ratio (target >= 0.5): %.2f\n", ours8,
                bare8, ours8 / bare8);
  }
  if (sweep > 0 && walk > 0) {
    std::printf("InvalidateSessions over %u sessions, nothing due: ratio to a bare walk (target >= 0.5): %.2f\n",
                kSessions, sweep / walk);
  }
  benchmark::Shutdown();
  return 0;
}
