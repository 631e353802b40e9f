// QorAuthManager::Authorize, which every new viewer on every worker and
// sender thread goes through: 50 rules of which 10 match the stream (range
// and country entries that decide nothing, a 20-pattern user-agent group
// that does not match, a signing rule for another protocol), without and
// with a connection-limited rule whose usage is summed over 10,000
// statistics streams, each at 1 and 8 threads (fewer when fewer cores are
// usable). Prints, for each case, the wall-clock time a thread spends per
// call at 1 and at 8 threads and their ratio (1.0: the threads do not slow
// each other down). The same ratio for private work that shares nothing
// (BM_Machine) tells what the machine itself gives at that many threads: a
// machine busy with other programs gives more than 1 whatever the code
// does, and the calls' ratio is then read against it. Also prints the heap
// allocations of one call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/geo_manager.h"
#include "access/ip_range_manager.h"
#include "access/qorauth_group_manager.h"
#include "access/qorauth_manager.h"
#include "core/base/session_types.h"
#include "core/base/time_service.h"
#include "core/sessions/statistics.h"
#include "malloc_counter.h"
#include "rate_reporter.h"
#include "usable_cores.h"

namespace {

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1000; }
};

std::vector<AuthRule> MakeRules(bool limited) {
  std::vector<AuthRule> rules;
  for (int i = 0; i < 40; ++i) {
    AuthRule other;
    other.app_name = "^vod" + std::to_string(i) + "$";
    other.deny_rule = {"ten"};
    rules.push_back(other);
  }
  for (int i = 0; i < 10; ++i) {
    AuthRule rule;
    rule.app_name = i % 2 == 0 ? "live" : "";
    rule.stream_name = i % 3 == 0 ? "^cam" : "";
    rule.deny_rule = {"ten"};
    rule.allow_rule = {"docs"};
    rule.allow_preferred = i % 2 == 1;
    rule.denied_user_agent_groups = {"crawlers"};
    if (i == 0) rule.deny_rule.push_back("US");  // one country lookup per call
    if (i == 1) {
      rule.password = "pw";
      rule.protocols = {"DASH"};
    }
    rules.push_back(rule);
  }
  // Any application, streams "^cam": the usage walks every stream.
  if (limited) rules[49].max_connection_count = 1000000;
  return rules;
}

struct Fixture {
  Fixture() : statistics(&clock) {
    char pattern[] = "/tmp/tarvex-qorauth-bench-XXXXXX";
    directory = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    geo = std::make_unique<GeoManager>(directory);  // no database: every country is "--"
    ranges.SetRanges({{"ten", "10.0.0.0/8"}, {"docs", "192.0.2.0/24"}});
    for (int i = 0; i < 10000; ++i) {
      statistics.Connected("198.51.100.1", "host" + std::to_string(i % 10), "app" + std::to_string(i % 100),
                           "s" + std::to_string(i), false);
    }
    std::vector<std::string> patterns;
    for (int i = 0; i < 20; ++i) patterns.push_back("crawler" + std::to_string(i) + "/[0-9]+");
    user_agents.ApplySettings("bench", {{"crawlers", patterns}});
    for (bool limited : {false, true}) {
      auto manager = std::make_unique<QorAuthManager>(&ranges, &statistics, geo.get(), nullptr);
      manager->SetGroupManagers(&user_agents, &referers);
      manager->SetRules(MakeRules(limited), "bench");
      managers.push_back(std::move(manager));
    }
  }
  ~Fixture() { std::system(("rm -rf " + directory).c_str()); }

  class Groups final : public BaseQorauthGroupManager {
   public:
    const char* SettingsKey() const override { return "BenchGroups"; }
  };

  std::string directory;
  FixedClock clock;
  Statistics statistics;
  IPRangeManager ranges{true};
  std::unique_ptr<GeoManager> geo;
  Groups user_agents;
  Groups referers;
  std::vector<std::unique_ptr<QorAuthManager>> managers;
};

Fixture& GetFixture() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

const int kThreads = std::clamp(bench::UsableCores(), 2, 8);

struct Call {
  const std::string host = "bench.test", app = "live", stream = "cam1", ip = "203.0.113.9";
  const std::string user_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36", referer, signature;
  std::string client_id;

  int32_t Run(QorAuthManager& manager) {
    int32_t type = SessionTypes::kHls;
    return manager.Authorize(host, app, stream, ip, type, user_agent, referer, signature, client_id, true);
  }
};

void Authorize(benchmark::State& state, size_t manager_index) {
  QorAuthManager& manager = *GetFixture().managers[manager_index];
  Call call;
  for (auto _ : state) {
    if (call.Run(manager) != 0) {
      state.SkipWithError("unexpected result");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Rules(benchmark::State& state) { Authorize(state, 0); }
void BM_LimitedRule(benchmark::State& state) { Authorize(state, 1); }

// Work of a few microseconds on the thread's own stack: nothing shared.
void BM_Machine(benchmark::State& state) {
  uint8_t buffer[4096];
  for (size_t i = 0; i < sizeof(buffer); ++i) buffer[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    uint64_t hash = 1469598103934665603ull;
    for (int round = 0; round < 2; ++round) {
      for (uint8_t byte : buffer) hash = (hash ^ byte) * 1099511628211ull;
    }
    benchmark::DoNotOptimize(hash);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each run five times, runs in random order: the figures come from the best
// repetition of each, and the machine's reference is measured among the
// calls, not after them.
BENCHMARK(BM_Rules)->Threads(1)->Threads(kThreads)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_LimitedRule)->Threads(1)->Threads(kThreads)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_Machine)->Threads(1)->Threads(kThreads)->UseRealTime()->Repetitions(5);

// Heap allocations per call of the case without the limited rule.
double AllocationsPerCall() {
  QorAuthManager& manager = *GetFixture().managers[0];
  Call call;
  call.Run(manager);  // the thread's first read takes its references
  constexpr int kCalls = 1000;
  bench::g_allocations = 0;
  bench::g_counting = true;
  for (int i = 0; i < kCalls; ++i) call.Run(manager);
  bench::g_counting = false;
  return static_cast<double>(bench::g_allocations.load()) / kCalls;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  GetFixture();
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::PrintThreadScaling(reporter, {"BM_Rules", "BM_LimitedRule", "BM_Machine"}, " (target <= 1.5)", kThreads);
  double rules_one = 0, rules_many = 0, machine_one = 0, machine_many = 0;
  if (bench::ThreadScaling(reporter, "BM_Rules", kThreads, rules_one, rules_many) &&
      bench::ThreadScaling(reporter, "BM_Machine", kThreads, machine_one, machine_many)) {
    std::printf("BM_Rules ratio over the machine's (private work) ratio: x%.2f\n",
                (rules_many / rules_one) / (machine_many / machine_one));
  }
  if (bench::MallocCounterWorks()) std::printf("heap allocations per call (BM_Rules): %.2f\n", AllocationsPerCall());
  benchmark::Shutdown();
  return 0;
}
