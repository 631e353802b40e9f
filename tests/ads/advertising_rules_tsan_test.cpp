// Readers of the rules (matching, schedule, splice selection) on several
// threads while documents keep replacing them: every reader sees one whole
// map, old or new, and the entries it builds stay valid after the map is
// gone.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ads/advertising_rules_manager.h"

namespace {

std::string Document(int generation) {
  std::string rules;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "g" + std::to_string(generation) + "r" + std::to_string(i);
    rules += std::string(i ? "," : "") + R"({"id": ")" + id + R"(", "protocols": ["hls"], "time_offset": ")" +
             std::to_string(i) + R"(", "time_interval": 30, "contents": [{"id": "c1"}]})";
    rules += R"(,{"id": ")" + id + R"(s", "protocols": ["hls"], "time_sync": "scte35", "contents": [{"id": "c1"}]})";
  }
  return R"({"contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}], "rules": [)" + rules + "]}";
}

TEST(AdvertisingRulesTsanTest, ReadersWhileDocumentsReplaceTheRules) {
  AdvertisingRulesManager& manager = AdvertisingRulesManager::Instance();
  ASSERT_TRUE(manager.ProcessApiResponse(Document(0)));
  std::atomic<bool> stop{false};
  std::atomic<int> breaks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 2000 && !stop.load(); ++round) {
        std::vector<AdvertisingRulePtr> rules;
        manager.GetMatchingRules(rules, kAdvertisingHls, "live", "s", "", 6);
        std::vector<std::string> ids;
        for (const AdvertisingRulePtr& rule : rules) ids.push_back(rule->id);
        std::vector<AdvertisingScheduledContent> out;
        const uint64_t s0 = uint64_t(round + t) % 60;
        manager.GetScheduledContents(out, ids, s0, s0 + 5, 0, 0, 0, true, 0);
        manager.SelectContentForSplice(out, ids, round, s0, true, 0);
        for (const AdvertisingScheduledContent& entry : out) {
          if (entry.group.contents.empty() || entry.group.logger_info == nullptr) std::abort();
          (void)entry.group.contents[0]->GetId().size();
        }
        breaks.fetch_add(int(out.size()));
        (void)manager.HasHlsPrerollRule("live", "s", "");
      }
    });
  }
  for (int generation = 1; generation <= 50; ++generation) ASSERT_TRUE(manager.ProcessApiResponse(Document(generation)));
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(breaks.load(), 0);
  EXPECT_EQ(manager.GetMainRules()->size(), 40u);
  manager.ClearRules();
  manager.ClearContents();
}

// Breaks and rules found on one thread are handed to others and dropped
// there, while their finder keeps reading (and counting on the same map
// reference) and documents keep replacing the rules.
TEST(AdvertisingRulesTsanTest, BreaksHandedBetweenThreadsWhileRulesAreReplaced) {
  AdvertisingRulesManager& manager = AdvertisingRulesManager::Instance();
  ASSERT_TRUE(manager.ProcessApiResponse(Document(0)));
  constexpr size_t kShelf = 8;
  std::mutex shelf_lock;
  std::vector<std::vector<AdvertisingScheduledContent>> shelf(kShelf);
  std::vector<std::vector<AdvertisingRulePtr>> rule_shelf(kShelf);
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 3000 && !stop.load(); ++round) {
        std::vector<AdvertisingRulePtr> rules;
        manager.GetMatchingRules(rules, kAdvertisingHls, "live", "s", "", 6);
        std::vector<std::string> ids;
        for (const AdvertisingRulePtr& rule : rules) ids.push_back(rule->id);
        std::vector<AdvertisingScheduledContent> out;
        manager.GetScheduledContents(out, ids, 0, 30, 0, 0, 0, true, 0);
        manager.SelectContentForSplice(out, ids, round, 5, true, 0);
        const size_t place = size_t(round + t) % kShelf;
        {
          std::lock_guard<std::mutex> lock(shelf_lock);
          shelf[place].swap(out);
          rule_shelf[place].swap(rules);
        }
        // What another thread left there goes here.
        for (const AdvertisingScheduledContent& entry : out) {
          if (entry.group.contents.empty() || entry.group.contents[0]->GetId() != "c1") faults.fetch_add(1);
        }
        for (const AdvertisingRulePtr& rule : rules) {
          if (rule->contents.empty()) faults.fetch_add(1);
        }
      }
    });
  }
  for (int generation = 1; generation <= 50; ++generation) ASSERT_TRUE(manager.ProcessApiResponse(Document(generation)));
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(faults.load(), 0);
  manager.ClearRules();
  manager.ClearContents();
}

}  // namespace
