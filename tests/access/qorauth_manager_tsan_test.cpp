// Viewer checks on several threads while the settings thread installs new
// rules, ranges and groups: run again under the thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "access/ip_range_manager.h"
#include "access/qorauth_group_manager.h"
#include "access/qorauth_manager.h"
#include "core/base/logger.h"
#include "core/base/session_types.h"

namespace {

class Groups final : public BaseQorauthGroupManager {
 public:
  const char* SettingsKey() const override { return "Groups"; }
};

TEST(QorAuthConcurrency, ChecksWhileSettingsChange) {
  SetLogLevel(kLogNone);
  IPRangeManager ranges(true);
  ranges.SetRanges({{"lo", "127.0.0.0/8"}});
  Groups user_agents;
  Groups referers;
  QorAuthManager manager(&ranges, nullptr, nullptr, nullptr);
  manager.SetGroupManagers(&user_agents, &referers);
  AuthRule deny;
  deny.app_name = "live";
  deny.deny_rule = {"lo"};
  AuthRule groups;
  groups.app_name = "li";
  groups.denied_user_agent_groups = {"g"};
  manager.SetRules({deny}, "1");

  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.emplace_back([&] {
      for (int n = 0; n < 5000 && !stop.load(); ++n) {
        int32_t type = SessionTypes::kHls;
        std::string id;
        const int32_t result =
            manager.Authorize("localhost", "live", "t", "127.0.0.1", type, "bot", "", "", id, true);
        // Either rule set, either group state: never anything else.
        if (result != AccessResults::kAddressRefused && result != AccessResults::kRefused &&
            result != AccessResults::kNoRules) {
          ++unexpected;
        }
      }
    });
  }
  for (int n = 0; n < 200; ++n) {
    manager.SetRules({n % 2 == 0 ? groups : deny}, std::to_string(n));
    user_agents.ApplySettings(std::to_string(n), {{"g", {n % 3 == 0 ? "bot" : "b.t"}}});
    ranges.SetRanges({{"lo", n % 2 == 0 ? "127.0.0.0/8" : "10.0.0.0/8"}});
    (void)manager.HasGeoRules();
    (void)manager.GetHash();
  }
  stop = true;
  for (std::thread& viewer : viewers) viewer.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
