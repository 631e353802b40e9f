// The re-publishing manager: jobs made of rules and live streams, their
// hand-out to publisher threads, and what survives a new rule set.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "live/live_publish_manager.h"

namespace {

RtmpStreamBufferPtr Ring(const std::string& app, const std::string& stream, uint64_t id) {
  return std::make_shared<RtmpStreamBuffer>(app, stream, "", false, id, LiveRingSettings());
}

LivePublishRouteConfig Rule(const std::string& id, const std::string& src_stream = std::string()) {
  LivePublishRouteConfig rule;
  rule.id = id;
  rule.rid = "rid-" + id;
  rule.src_app = "live";
  rule.src_stream = src_stream;
  rule.dest_addr = "127.0.0.1";
  rule.dest_port = 1935;
  return rule;
}

TEST(LivePublishManager, JobsFollowRulesAndStreams) {
  BasePublishManager manager("RtmpPublishSettings");
  RtmpStreamBufferPtr a = Ring("live", "a", 1);
  RtmpStreamBufferPtr b = Ring("live", "b", 2);
  RtmpStreamBufferPtr other = Ring("other", "a", 3);
  manager.OnStreamAdded(a);
  manager.OnStreamAdded(other);
  // An empty source stream takes every stream of the app; a named one only its own.
  manager.ApplySettings("h1", {{"all", Rule("all")}, {"one", Rule("one", "b")}});
  EXPECT_EQ(manager.GetJobKeys(), (std::vector<std::string>{"1/live/a/all"}));
  manager.OnStreamAdded(b);
  EXPECT_EQ(manager.GetJobKeys(), (std::vector<std::string>{"1/live/a/all", "2/live/b/all", "2/live/b/one"}));
  manager.OnStreamRemoved(a);
  EXPECT_EQ(manager.GetJobKeys(), (std::vector<std::string>{"2/live/b/all", "2/live/b/one"}));
  EXPECT_EQ(manager.WriteStatusJson(),
            R"([{"rid":"rid-all","src_app":"live","src_stream":"b","state":"disconnected"},)"
            R"({"rid":"rid-one","src_app":"live","src_stream":"b","state":"disconnected"}])");
}

TEST(LivePublishManager, ThreadFlagsAndTheSameHashTwice) {
  BasePublishManager manager("RtmpPublishSettings");
  manager.SetThreadCount(1);
  manager.OnStreamAdded(Ring("live", "a", 1));
  std::string state;
  LivePublisherConfigMap configs;
  EXPECT_TRUE(manager.GetThreadConfigs(state, configs, 0, 1));
  EXPECT_FALSE(manager.GetThreadConfigs(state, configs, 0, 1));
  manager.ApplySettings("h1", {{"r", Rule("r")}});
  EXPECT_TRUE(manager.GetThreadConfigs(state, configs, 0, 1));
  ASSERT_EQ(configs.size(), 1u);
  const LivePublisherConfigPtr job = configs.begin()->second;
  job->GetStats()->Start(10);
  // The same hash again changes nothing and raises no flag.
  manager.ApplySettings("h1", {});
  EXPECT_FALSE(manager.GetThreadConfigs(state, configs, 0, 1));
  EXPECT_EQ(manager.GetJobCount(), 1u);
  // A new hash with the same rule keeps the running job and its status.
  manager.ApplySettings("h2", {{"r", Rule("r")}});
  EXPECT_TRUE(manager.GetThreadConfigs(state, configs, 0, 1));
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs.begin()->second, job);
  EXPECT_EQ(job->GetStats()->GetRetryCount(), 1u);
  // A changed rule of the same id is a new job.
  LivePublishRouteConfig moved = Rule("r");
  moved.dest_port = 1936;
  manager.ApplySettings("h3", {{"r", moved}});
  EXPECT_TRUE(manager.GetThreadConfigs(state, configs, 0, 1));
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_NE(configs.begin()->second, job);
  manager.ApplySettings("h4", {});
  EXPECT_TRUE(manager.GetThreadConfigs(state, configs, 0, 1));
  EXPECT_TRUE(configs.empty());
}

TEST(LivePublishManager, EachJobGoesToOneOfTwoThreads) {
  BasePublishManager manager("RtmpPublishSettings");
  manager.SetThreadCount(2);
  for (uint64_t i = 0; i < 12; ++i) manager.OnStreamAdded(Ring("live", "s" + std::to_string(i), i));
  manager.ApplySettings("h", {{"r", Rule("r")}});
  std::string state0, state1;
  LivePublisherConfigMap first, second;
  ASSERT_TRUE(manager.GetThreadConfigs(state0, first, 0, 2));
  ASSERT_TRUE(manager.GetThreadConfigs(state1, second, 1, 2));
  EXPECT_EQ(first.size() + second.size(), 12u);
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(second.empty());
  for (const auto& entry : first) EXPECT_EQ(second.count(entry.first), 0u) << entry.first;
}

TEST(LivePublishManager, RuleRecordValidityAndLogText) {
  struct Case {
    int32_t port;
    std::string id, app, addr;
    bool valid;
  };
  const Case cases[] = {{1, "r", "live", "h", true},      {65534, "r", "live", "h", true},
                        {65535, "r", "live", "h", false}, {0, "r", "live", "h", false},
                        {1935, "", "live", "h", false},   {1935, "r", "", "h", false},
                        {1935, "r", "live", "", false}};
  for (const Case& c : cases) {
    LivePublishRouteConfig rule;
    rule.dest_port = c.port;
    rule.id = c.id;
    rule.src_app = c.app;
    rule.dest_addr = c.addr;
    EXPECT_EQ(rule.IsValid(), c.valid) << c.port << "/" << c.id << "/" << c.app << "/" << c.addr;
  }
  LivePublishRouteConfig rule = Rule("r");
  rule.dest_password = "s3cret";
  EXPECT_EQ(rule.Describe().find("s3cret"), std::string::npos);
  EXPECT_NE(rule.Describe().find("password=***"), std::string::npos);
}

// The status members: retries only when there were any, duration and
// bandwidth only while connected; rules without rid are not reported.
TEST(LivePublishManager, StatusTexts) {
  BasePublishManager manager("RtmpPublishSettings");
  manager.OnStreamAdded(Ring("live", "cam", 1));
  manager.OnStreamAdded(Ring("live", "other", 2));
  LivePublishRouteConfig named = Rule("a", "cam");
  named.rid = "r1";
  LivePublishRouteConfig unnamed = Rule("b", "cam");
  unnamed.rid.clear();
  manager.ApplySettings("h", {{"a", named}, {"b", unnamed}});
  const LivePublisherConfigPtr job = manager.FindJob("1/live/cam/a");
  ASSERT_TRUE(job);
  for (int i = 0; i < 3; ++i) job->GetStats()->Start(10 + i);
  EXPECT_EQ(manager.WriteStatusJson(),
            R"([{"rid":"r1","src_app":"live","src_stream":"cam","retry_count":3,"state":"disconnected"}])");
  job->GetStats()->SetState(1, 42, 100, 200, 3000);
  EXPECT_EQ(manager.WriteStatusJson(),
            R"([{"rid":"r1","src_app":"live","src_stream":"cam","retry_count":3,"state":"connected",)"
            R"("session_duration":42,"bandwidth":3000}])");
  std::ostringstream stats;
  manager.WriteStatsJson(stats);
  EXPECT_EQ(stats.str(), R"({"status": "Ok","stats":)" + manager.WriteStatusJson() + "}");
}

// Rules added through the management API live beside the panel's: a new
// panel rule set leaves their jobs running, deleting them stops them.
TEST(LivePublishManager, ApiRulesBesideThePanelRules) {
  BasePublishManager manager("RtmpPublishSettings");
  manager.SetThreadCount(1);
  manager.OnStreamAdded(Ring("live", "a", 1));
  std::ostringstream out;
  manager.AddRuleJson(out, Rule("7"));
  EXPECT_EQ(out.str().rfind(R"({"status": "Ok","rule":{"id":"7",)", 0), 0u) << out.str();
  EXPECT_EQ(manager.GetJobKeys(), (std::vector<std::string>{"1/live/a/7"}));
  const LivePublisherConfigPtr job = manager.FindJob("1/live/a/7");
  manager.ApplySettings("h1", {{"p", Rule("p")}});
  manager.ApplySettings("h2", {});
  EXPECT_EQ(manager.FindJob("1/live/a/7"), job);
  // A stream published later gets a job for the API rule too.
  manager.OnStreamAdded(Ring("live", "b", 2));
  EXPECT_EQ(manager.GetJobKeys(), (std::vector<std::string>{"1/live/a/7", "2/live/b/7"}));
  std::string state;
  LivePublisherConfigMap configs;
  ASSERT_TRUE(manager.GetThreadConfigs(state, configs, 0, 1));
  out.str("");
  manager.DeleteRuleJson(out, "7");
  EXPECT_EQ(out.str(), R"({"status": "Ok"})");
  EXPECT_EQ(manager.GetJobCount(), 0u);
  EXPECT_TRUE(manager.GetThreadConfigs(state, configs, 0, 1));
  EXPECT_TRUE(configs.empty());
  out.str("");
  manager.DeleteRuleJson(out, "7");
  EXPECT_EQ(out.str(), R"({"status": "NotFound"})");
  out.str("");
  manager.WriteRuleJson(out, "7");
  EXPECT_EQ(out.str(), R"({"status": "NotFound"})");
  out.str("");
  manager.WriteRulesJson(out);
  EXPECT_EQ(out.str(), R"({"status": "Ok","rules":[]})");
}

}  // namespace
