// QorAuthManager::Authorize, which every new viewer on every worker and
// sender thread goes through: 50 rules of which 10 match the stream (range
// and country entries that decide nothing, a 20-pattern user-agent group
// that does not match, a signing rule for another protocol), without and
// with a connection-limited rule whose usage is summed over 10,000
// statistics streams, each at 1 and 8 threads. Prints, for each case, the
// wall-clock time a thread spends per call at 1 and at 8 threads and their
// ratio (1.0: the threads do not slow each other down; on a machine with
// fewer than 8 idle cores it cannot be reached).
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
#include "rate_reporter.h"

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

void Authorize(benchmark::State& state, size_t manager_index) {
  QorAuthManager& manager = *GetFixture().managers[manager_index];
  const std::string host = "bench.test", app = "live", stream = "cam1", ip = "203.0.113.9";
  const std::string user_agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36", referer, signature;
  std::string client_id;
  for (auto _ : state) {
    int32_t type = SessionTypes::kHls;
    const int32_t result =
        manager.Authorize(host, app, stream, ip, type, user_agent, referer, signature, client_id, true);
    if (result != 0) {
      state.SkipWithError("unexpected result");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Rules(benchmark::State& state) { Authorize(state, 0); }
void BM_LimitedRule(benchmark::State& state) { Authorize(state, 1); }

BENCHMARK(BM_Rules)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LimitedRule)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GetFixture();
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::PrintThreadScaling(reporter, {"BM_Rules", "BM_LimitedRule"}, " (target <= 1.5)");
  benchmark::Shutdown();
  return 0;
}
