// HLS push jobs: made of the "HlsPublishSettings" rules and the live streams
// they name, handed to the publisher thread, kept with their status across
// a new rule set that still holds their rule, and reported for the sync.
#include "live/hls_publish_manager.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>

namespace {

RtmpStreamBufferPtr Ring(const std::string& app, const std::string& stream, uint64_t id) {
  return std::make_shared<RtmpStreamBuffer>(app, stream, "", false, id, LiveRingSettings());
}

HlsPublishRouteConfig Rule(const std::string& id, const std::string& stream, const std::string& rid = "",
                           const std::string& url = "http://127.0.0.1:1/push") {
  return HlsPublishRouteConfig{id, rid, "live", stream, url};
}

std::map<std::string, HlsPublishRouteConfig> Rules(std::initializer_list<HlsPublishRouteConfig> list) {
  std::map<std::string, HlsPublishRouteConfig> rules;
  for (const HlsPublishRouteConfig& rule : list) rules.emplace(rule.IdentityText(), rule);
  return rules;
}

TEST(HlsPublishManager, JobsFollowRulesAndStreams) {
  HlsPublishManager manager;
  RtmpStreamBufferPtr a = Ring("live", "a", 1);
  manager.OnStreamAdded(a);
  manager.OnStreamAdded(Ring("other", "b", 3));
  // A rule for a stream not live yet makes its job when the stream comes.
  manager.ApplySettings("h1", Rules({Rule("1", "a"), Rule("2", "b")}));
  const std::string job_a = "1/live/a/1/live/a/http://127.0.0.1:1/push";
  const std::string job_b = "2/live/b/2/live/b/http://127.0.0.1:1/push";
  EXPECT_EQ(manager.GetJobKeys(), (std::vector<std::string>{job_a}));
  RtmpStreamBufferPtr b = Ring("live", "b", 2);
  manager.OnStreamAdded(b);
  EXPECT_EQ(manager.GetJobKeys(), (std::vector<std::string>{job_a, job_b}));
  ASSERT_NE(manager.FindJob(job_b), nullptr);
  EXPECT_EQ(manager.FindJob(job_b)->GetSource(), b);
  EXPECT_EQ(manager.FindJob(job_b)->GetOwnerIndex(), 0);
  manager.OnStreamRemoved(a);
  EXPECT_EQ(manager.GetJobKeys(), (std::vector<std::string>{job_b}));
}

TEST(HlsPublishManager, NewRuleSetKeepsRunningJobs) {
  HlsPublishManager manager;
  manager.OnStreamAdded(Ring("live", "a", 1));
  manager.OnStreamAdded(Ring("live", "b", 2));
  HlsPublisherConfigMap configs;
  EXPECT_TRUE(manager.GetThreadConfigs(configs));
  EXPECT_TRUE(configs.empty());
  EXPECT_FALSE(manager.GetThreadConfigs(configs));

  manager.ApplySettings("h1", Rules({Rule("1", "a", "r1"), Rule("2", "b", "r2")}));
  EXPECT_TRUE(manager.GetThreadConfigs(configs));
  ASSERT_EQ(configs.size(), 2u);
  const HlsPublisherConfigPtr kept = configs.begin()->second;
  kept->GetStats()->Start(10);
  kept->GetStats()->SetState(1, 7, 0, 1000, 800);

  // The same hash again: nothing happens, no flag.
  manager.ApplySettings("h1", {});
  EXPECT_FALSE(manager.GetThreadConfigs(configs));
  EXPECT_EQ(manager.GetJobKeys().size(), 2u);

  // A new hash holding the first rule only: its job runs on with its
  // status, the second one stops.
  manager.ApplySettings("h2", Rules({Rule("1", "a", "r1")}));
  EXPECT_TRUE(manager.GetThreadConfigs(configs));
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs.begin()->second, kept);
  EXPECT_EQ(manager.WriteStatusJson(),
            R"([{"rid":"r1","src_app":"live","src_stream":"a","retry_count":1,"state":"connected",)"
            R"("session_duration":7,"bandwidth":800}])");

  // Another target under the same id is another rule: a new job.
  manager.ApplySettings("h3", Rules({Rule("1", "a", "r1", "http://127.0.0.1:2/push")}));
  EXPECT_TRUE(manager.GetThreadConfigs(configs));
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_NE(configs.begin()->second, kept);

  manager.ApplySettings("h4", {});
  EXPECT_TRUE(manager.GetThreadConfigs(configs));
  EXPECT_TRUE(configs.empty());
  EXPECT_EQ(manager.WriteStatusJson(), "[]");
}

TEST(HlsPublishManager, StatusReport) {
  HlsPublishManager manager;
  EXPECT_EQ(manager.WriteStatusJson(), "[]");
  manager.OnStreamAdded(Ring("live", "c\"am", 1));
  // A rule without rid pushes but is left out of the report.
  manager.ApplySettings("h1", Rules({Rule("1", "c\"am", "r1"), Rule("2", "c\"am")}));
  EXPECT_EQ(manager.GetJobKeys().size(), 2u);
  HlsPublisherConfigMap configs;
  ASSERT_TRUE(manager.GetThreadConfigs(configs));
  for (const auto& [key, job] : configs) {
    for (int i = 0; i < 3; ++i) job->GetStats()->Start(i);
  }
  EXPECT_EQ(manager.WriteStatusJson(),
            R"([{"rid":"r1","src_app":"live","src_stream":"c\"am","retry_count":3,"state":"disconnected"}])");
}

// The first section is applied even when its hash is empty (the stored
// hash before any section), and written back from then on (the JSON
// writer escapes "/").
TEST(HlsPublishManager, FirstSectionWithEmptyHash) {
  HlsPublishManager manager;
  std::ostringstream none;
  EXPECT_FALSE(manager.ToJson(none));
  manager.OnStreamAdded(Ring("live", "a", 1));
  manager.ApplySettings("", Rules({Rule("1", "a")}));
  EXPECT_EQ(manager.GetJobKeys().size(), 1u);
  std::ostringstream out;
  EXPECT_TRUE(manager.ToJson(out));
  EXPECT_EQ(out.str(),
            R"("HlsPublishSettings":{"hash":"","settings":[{"id":"1","rid":"","app":"live","stream":"a",)"
            R"("url":"http:\/\/127.0.0.1:1\/push"}]})");
}

// "delete_on_stop" is read (false when absent) and written back when set.
TEST(HlsPublishManager, DeleteOnStopRoundTrip) {
  for (const char* value : {"true", "false", ""}) {
    const std::string member = value[0] == '\0' ? "" : std::string(R"(,"delete_on_stop":)") + value;
    const std::string text = R"({"id":"1","app":"live","stream":"a","url":"http://h/")" + member + "}";
    json_object* object = json_tokener_parse(text.c_str());
    ASSERT_NE(object, nullptr);
    const HlsPublishRouteConfig rule = HlsPublishRouteConfig::FromJson(object);
    json_object_put(object);
    EXPECT_EQ(rule.delete_on_stop, std::string(value) == "true") << value;
    std::ostringstream out;
    rule.ToJson(out);
    EXPECT_EQ(out.str().find(R"("delete_on_stop":true})") != std::string::npos, rule.delete_on_stop) << out.str();
  }
}

}  // namespace
