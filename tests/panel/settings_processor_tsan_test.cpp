// Panel replies, forced reloads and rebuilds of the rules at once: calls
// take turns, every rebuilt text is whole and parses.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json_file_reader.h"
#include "panel/settings_test_support.h"

namespace {

TEST(SettingsProcessorRace, RepliesReloadsAndRebuilds) {
  paneltest::Directories dirs;
  SetLogLevel(kLogError);
  paneltest::Owners owners;
  std::atomic<bool> broken{false};
  const auto reply = [](int i) {
    const std::string n = std::to_string(i);
    return R"({"SyncResponse":{"status":"success","StreamCheckerMode":)" + std::string(i % 2 ? "true" : "false") +
           R"(,"RtmpSettings":{"hash":"h)" + n + R"(","interfaces":[{"ip":"127.0.0.1","port":)" +
           std::to_string(1000 + i) + R"(}]},"HttpOriginApps":{"hash":"o)" + n + R"(","apps":[{"name":"a)" + n +
           R"("}]},"ServerSettings":{"MaxCacheSize":)" + std::to_string(32 + i) + "}}}";
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the sync thread
    for (int i = 0; i < 200; ++i) {
      RulesApplyCall call;
      bool full_report = false;
      call.full_report = &full_report;
      call.from_panel = true;
      owners.processor.ApplyRules(owners.managers, reply(i), call);
    }
  });
  threads.emplace_back([&] {  // the management API's reloads
    for (int i = 0; i < 200; ++i) {
      RulesApplyCall call;
      bool full_report = false;
      call.full_report = &full_report;
      call.forced = true;
      owners.processor.ApplyRules(owners.managers, reply(1000 + i), call);
    }
  });
  threads.emplace_back([&] {  // status requests reading the owners
    for (int i = 0; i < 200; ++i) {
      if (!ParseJsonText(owners.processor.BuildRulesJson(owners.managers))) broken = true;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(broken);
  const std::string file = dirs.RulesFile();
  EXPECT_TRUE(ParseJsonText(file.substr(file.find('\n') + 1)));
}

}  // namespace
