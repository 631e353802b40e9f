// The rules document as the manager applies it (merging by id, placeholders,
// dropped rules, the session handler switch, loads in flight) and the
// players' questions against it: rule matching, the break schedule and
// splice selections.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "ads/advertising_rules_manager.h"
#include "core/server/server.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

AdvertisingRulesManager& Manager() { return AdvertisingRulesManager::Instance(); }

std::shared_ptr<const AdvertisingRule> Rule(const std::string& id) {
  auto rules = Manager().GetMainRules();
  auto found = rules->find(id);
  return found != rules->end() ? found->second : nullptr;
}

void Configure(const std::string& text) {
  std::istringstream settings(text);
  ASSERT_EQ(LoadConfigFile(settings, GetConfig()), 0);
}

// Remote contents stay unloaded here: no media cache exists.
constexpr char kDocument[] = R"({
  "contents": [
    {"id": "a", "uri": "http://127.0.0.1:1/a.mp4", "width": 640, "height": 360},
    {"id": "b", "uri": "http://127.0.0.1:1/b.mp4"},
    {"id": "a", "uri": "http://127.0.0.1:1/a2.mp4", "height": 720},
    7
  ],
  "rules": [
    {"id": "r1", "protocols": ["hls", "rtmp", "smtp"], "type": "app", "app": "live",
     "time_offset": "100", "time_interval": 300,
     "contents": [{"id": ["a", "nope"], "onerror": "stop", "wait": 5}, {"id": "b"}, "x"],
     "break_on_splice_in": true},
    {"id": "r2", "time_sync": "gmt", "time_offset": "yesterday", "protocols": ["hls"]},
    {"id": "r3", "protocols": ["kwiq"], "time_sync": "scte35", "contents": [{"id": "b"}]},
    "not a rule"
  ],
  "session_handler": {"url": "http://127.0.0.1:1/s", "apps": ["live", "vod"], "timeout": 300, "onerror": "stop"}
})";

TEST(AdvertisingRulesDocumentTest, ReadsContentsRulesAndSessionHandler) {
  test::MainLog log;
  ASSERT_TRUE(Manager().ProcessApiResponse(kDocument));

  // A repeated content id keeps the last element.
  AdvertisingContentPtr a = Manager().GetContent("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetUri(), "http://127.0.0.1:1/a2.mp4");
  EXPECT_EQ(a->GetHeight(), 720);
  EXPECT_EQ(a->GetWidth(), -1);
  EXPECT_FALSE(a->IsLoaded());
  ASSERT_EQ(Manager().GetContentsToDownload().size(), 2u);
  EXPECT_EQ(Manager().GetContentsToDownload()[0]->GetId(), "a");

  auto r1 = Rule("r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->protocols, uint32_t(kAdvertisingHls | kAdvertisingRtmp));
  EXPECT_EQ(r1->type, kAdvertisingRuleApp);
  EXPECT_EQ(r1->time_sync, kAdvertisingTimeStream);
  EXPECT_EQ(r1->time_offset, 100u);
  EXPECT_EQ(r1->time_interval, 300u);
  ASSERT_EQ(r1->contents.size(), 2u);
  const AdvertisingContentGroup& first = r1->contents[0];
  ASSERT_EQ(first.contents.size(), 2u);
  EXPECT_EQ(first.contents[0], a);  // the held object itself
  // An unknown id keeps a placeholder of its own, never held or loaded.
  EXPECT_EQ(first.contents[1]->GetId(), "nope");
  EXPECT_EQ(first.contents[1]->GetUri(), "");
  EXPECT_FALSE(Manager().GetContent("nope"));
  EXPECT_TRUE(first.onerror_stop);
  EXPECT_EQ(first.wait, 5);
  EXPECT_TRUE(first.break_on_splice_in);
  EXPECT_TRUE(r1->contents[1].break_on_splice_in);
  ASSERT_TRUE(first.logger_info);
  EXPECT_EQ(first.logger_info->rule_id, "r1");

  // A gmt rule whose offset does not parse is dropped alone.
  EXPECT_FALSE(Rule("r2"));
  ASSERT_TRUE(Rule("r3"));
  EXPECT_EQ(Rule("r3")->time_sync, kAdvertisingTimeScte35);

  const AdvertisingSessionHandlerSettings handler = Manager().GetSessionHandlerSettings();
  EXPECT_EQ(handler.url, "http://127.0.0.1:1/s");
  EXPECT_EQ(handler.apps, (std::set<std::string>{"live", "vod"}));
  EXPECT_EQ(handler.timeout, 300);
  EXPECT_TRUE(handler.onerror_stop);

  const std::string text = log.Text();
  for (const char* line : {"added advertising content id='a'", "added advertising content id='b'",
                           "added advertising rule id='r1'", "added advertising rule id='r3'",
                           "invalid content type=3", "invalid content type=6", "invalid rule type=6",
                           "failed to find content.id=nope in content list, added empty content to rule.id=r1",
                           "failed to parse time_offset=yesterday rule.id=r2"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// docs/ads.md's example loads as the page says: both contents and both
// rules, with their schedule and splice settings.
TEST(AdvertisingRulesDocumentTest, TheDocsExampleLoads) {
  test::MainLog log;
  const std::string example =
      test::DocExample(test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/docs/ads.md"), "ads-example", "rules");
  ASSERT_FALSE(example.empty());
  ASSERT_TRUE(Manager().ProcessApiResponse(example));
  ASSERT_TRUE(Manager().GetContent("spot1"));
  ASSERT_TRUE(Manager().GetContent("spot2"));
  EXPECT_EQ(Manager().GetContent("spot2")->GetHeight(), 720);
  auto scheduled = Rule("every-ten-minutes");
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->protocols, uint32_t(kAdvertisingHls | kAdvertisingRtmp));
  EXPECT_EQ(scheduled->type, kAdvertisingRuleApp);
  EXPECT_EQ(scheduled->time_sync, kAdvertisingTimeStream);
  EXPECT_EQ(scheduled->time_offset, 60u);
  EXPECT_EQ(scheduled->time_interval, 600u);
  ASSERT_EQ(scheduled->contents.size(), 2u);
  EXPECT_EQ(scheduled->contents[1].contents.size(), 2u);
  EXPECT_EQ(scheduled->contents[1].wait, 5);
  auto cues = Rule("news-cues");
  ASSERT_TRUE(cues);
  EXPECT_EQ(cues->time_sync, kAdvertisingTimeScte35);
  ASSERT_EQ(cues->contents.size(), 1u);
  EXPECT_TRUE(cues->contents[0].onerror_stop);
  EXPECT_TRUE(cues->contents[0].break_on_splice_in);
  // Nothing in it is refused or unknown.
  EXPECT_EQ(log.Text().find("invalid"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("failed"), std::string::npos) << log.Text();
}

TEST(AdvertisingRulesDocumentTest, LaterDocumentsMergeById) {
  test::MainLog log;
  ASSERT_TRUE(Manager().ProcessApiResponse(kDocument));
  AdvertisingContentPtr a = Manager().GetContent("a");
  auto r1 = Rule("r1");
  // A held id keeps its object even when the new uri differs; a missing id
  // goes; the rules of a kept id keep their definition.
  ASSERT_TRUE(Manager().ProcessApiResponse(R"({
    "contents": [{"id": "a", "uri": "http://127.0.0.1:1/other.mp4"}, {"id": "c", "uri": "http://127.0.0.1:1/c.aac"}],
    "rules": [{"id": "r1", "protocols": ["icecast"]}, {"id": "r4", "protocols": ["hls"]}]})"));
  EXPECT_EQ(Manager().GetContent("a"), a);
  EXPECT_EQ(a->GetUri(), "http://127.0.0.1:1/a2.mp4");
  EXPECT_FALSE(Manager().GetContent("b"));
  EXPECT_TRUE(Manager().GetContent("c"));
  EXPECT_EQ(Rule("r1"), r1);
  EXPECT_EQ(Rule("r1")->protocols, uint32_t(kAdvertisingHls | kAdvertisingRtmp));
  EXPECT_FALSE(Rule("r3"));
  EXPECT_TRUE(Rule("r4"));
  // No "session_handler" switches the session rules API off.
  EXPECT_EQ(Manager().GetSessionHandlerSettings().url, "");
  EXPECT_TRUE(Manager().GetSessionHandlerSettings().apps.empty());

  // Without "contents" every content goes, the rules still apply.
  ASSERT_TRUE(Manager().ProcessApiResponse(R"({"rules": [{"id": "r4"}]})"));
  EXPECT_FALSE(Manager().GetContent("a"));
  EXPECT_TRUE(Rule("r4"));
  EXPECT_FALSE(Rule("r1"));

  const std::string text = log.Text();
  for (const char* line : {"removed advertising content id='b'", "added advertising content id='c'",
                           "removed advertising rule id='r3'", "removed advertising content id='a'",
                           "missing 'contents' section, but rules are set.", "removed advertising rule id='r1'"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(AdvertisingRulesDocumentTest, BadDocumentsLeaveTheRulesInForce) {
  test::MainLog log;
  ASSERT_TRUE(Manager().ProcessApiResponse(kDocument));
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"<html><body>404 Not Found</body></html>", "failed to parse advertising API response='<html>"},
      {"{\"contents\": [", "failed to parse advertising API response='{\"contents\": ['"},
      {"{\"rules\": []} trailing", "failed to parse advertising API response="},
      {"", "failed to parse advertising API response=''"},
      {"[1, 2]", "invalid Advertising API response='[1, 2]'"},
      {"\"text\"", "invalid Advertising API response='\"text\"'"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Manager().ProcessApiResponse(c.text)) << c.text;
    EXPECT_NE(log.Text().find(c.error), std::string::npos) << c.error;
    EXPECT_TRUE(Rule("r1")) << c.text;
    EXPECT_TRUE(Manager().GetContent("b")) << c.text;
  }
  // A session handler that is not an object switches the API off.
  ASSERT_TRUE(Manager().ProcessApiResponse(R"({"contents": [], "session_handler": [1]})"));
  EXPECT_NE(log.Text().find("invalid session_handler type=5"), std::string::npos);
  EXPECT_EQ(Manager().GetSessionHandlerSettings().url, "");
}

TEST(AdvertisingRulesDocumentTest, RulesFromFilesAndLoadsInFlight) {
  test::MainLog log;
  test::TempDir dir;
  const std::string rules = dir.File("rules.json");
  Configure("advertising_url = file://" + rules + "\n");
  // Unreadable: logged, and the load is over at once.
  EXPECT_TRUE(Manager().LoadMainRules(nullptr));
  EXPECT_NE(log.Text().find("failed to read main rules from file://" + rules), std::string::npos);
  EXPECT_FALSE(Manager().IsMainRulesLoadInFlight());

  test::WriteFile(rules, R"({"contents": [], "rules": [{"id": "f1", "protocols": ["hls"]}]})");
  EXPECT_TRUE(Manager().LoadMainRules(nullptr));
  EXPECT_TRUE(Rule("f1"));

  // A GET without a requests processor is refused and retried later.
  Configure("advertising_url = http://127.0.0.1:1/rules.json\n");
  EXPECT_TRUE(Manager().LoadMainRules(nullptr));
  EXPECT_NE(log.Text().find("failed to GET main rules from url='http://127.0.0.1:1/rules.json'"), std::string::npos);
  EXPECT_FALSE(Manager().IsMainRulesLoadInFlight());

  // The handler's pass loads at once, then only after the interval.
  Configure("advertising_url = file://" + rules + "\nadvertising_sync_interval = 3600\n");
  test::WriteFile(rules, R"({"contents": [], "rules": [{"id": "f2"}]})");
  Manager().DoPeriodicWork(nullptr);
  EXPECT_TRUE(Rule("f2"));
  test::WriteFile(rules, R"({"contents": [], "rules": [{"id": "f3"}]})");
  Manager().DoPeriodicWork(nullptr);
  EXPECT_FALSE(Rule("f3"));

  Manager().ClearRules();
  Manager().ClearContents();
  EXPECT_TRUE(Manager().GetMainRules()->empty());
}

// A requests processor that keeps the request pending.
class PendingProcessor final : public IUrlRequestHandler {
 public:
  bool RequestExternalResource(int32_t, const std::string&, bool, IUrlRequestor*, uint64_t, uint64_t, uint8_t*,
                               uint32_t, const S3Credentials&, const std::string&, uint64_t) override {
    return false;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor* requestor) override {
    requests.push_back(std::move(request));
    requestor_ = requestor;
    return true;
  }
  std::vector<std::unique_ptr<UrlRequest>> requests;
  IUrlRequestor* requestor_ = nullptr;
};

TEST(AdvertisingRulesDocumentTest, GetInFlightRefusesAnotherLoad) {
  test::MainLog log;
  Configure("advertising_url = http://127.0.0.1:1/rules.json\n");
  PendingProcessor processor;
  Server instance;
  instance.SetRequestsProcessor(&processor);
  Server* server = &instance;
  ASSERT_TRUE(Manager().LoadMainRules(server));
  ASSERT_EQ(processor.requests.size(), 1u);
  EXPECT_EQ(processor.requests[0]->request_id, 0u);
  EXPECT_EQ(processor.requests[0]->method, kUrlRequestGet);
  EXPECT_FALSE(Manager().LoadMainRules(server));
  EXPECT_EQ(processor.requests.size(), 1u);
  // A transport failure ends the load; nothing is applied.
  Manager().OnRequestFailed(kUrlRequestGet, "http://127.0.0.1:1/rules.json", nullptr, 0, nullptr);
  EXPECT_FALSE(Manager().IsMainRulesLoadInFlight());
  EXPECT_TRUE(Manager().LoadMainRules(server));
  EXPECT_EQ(processor.requests.size(), 2u);
  instance.SetRequestsProcessor(nullptr);
}

}  // namespace

namespace {

std::vector<std::string> Ids(const std::vector<AdvertisingRulePtr>& rules) {
  std::vector<std::string> ids;
  for (const auto& rule : rules) ids.push_back(rule->id);
  return ids;
}

TEST(AdvertisingRuleQueriesTest, MatchingByProtocolUserTypeAndTimeSync) {
  ASSERT_TRUE(Manager().ProcessApiResponse(R"({"contents": [], "rules": [
    {"id": "any", "protocols": ["hls", "rtmp"]},
    {"id": "none"},
    {"id": "users", "protocols": ["hls"], "users": ["ann", "bob"]},
    {"id": "app", "protocols": ["hls"], "type": "app", "app": "live"},
    {"id": "streams", "protocols": ["hls"], "type": "stream", "app": "live", "stream": ["s1", "s2"]},
    {"id": "one", "protocols": ["hls"], "type": "stream", "app": "live", "stream": "s3"},
    {"id": "session", "protocols": ["hls"], "type": "session"},
    {"id": "splice", "protocols": ["hls"], "time_sync": "scte35"}]})"));
  struct Case {
    uint32_t protocol;
    const char* app;
    const char* stream;
    const char* user;
    uint32_t sync;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {kAdvertisingHls, "live", "s1", "", 2, {"any", "app", "streams"}},
      {kAdvertisingHls, "live", "s3", "bob", 2, {"any", "app", "one", "users"}},
      {kAdvertisingHls, "vod", "s1", "carl", 2, {"any"}},
      {kAdvertisingRtmp, "live", "s1", "ann", 2, {"any"}},
      {kAdvertisingKwiq, "live", "s1", "ann", 7, {}},
      {kAdvertisingHls, "live", "s9", "", 4, {"splice"}},
      {kAdvertisingHls, "live", "s2", "", 6, {"any", "app", "splice", "streams"}},
  };
  for (const Case& c : cases) {
    std::vector<AdvertisingRulePtr> rules;
    Manager().GetMatchingRules(rules, c.protocol, c.app, c.stream, c.user, c.sync);
    EXPECT_EQ(Ids(rules), c.expected) << c.protocol << " " << c.app << "/" << c.stream << " '" << c.user << "'";
  }
  EXPECT_STREQ(AdvertisingProtocolName(1024), "kwiq");
  EXPECT_STREQ(AdvertisingProtocolName(3), "unknown");
}

TEST(AdvertisingRuleQueriesTest, HlsPrerollNeedsAMatchingRuleFromTimeZero) {
  struct Case {
    const char* rule;
    bool expected;
  };
  const Case cases[] = {
      {R"({"id": "p", "protocols": ["hls"]})", true},
      {R"({"id": "p", "protocols": ["hls"], "time_offset": "10"})", false},
      {R"({"id": "p", "protocols": ["rtmp"]})", false},
      {R"({"id": "p", "protocols": ["hls"], "time_sync": "scte35"})", false},
      {R"({"id": "p", "protocols": ["hls"], "type": "app", "app": "other"})", false},
      {R"({"id": "p", "protocols": ["hls"], "type": "stream", "app": "live", "stream": "s1"})", true},
      {R"({"id": "p", "protocols": ["hls"], "type": "session"})", false},
      {R"({"id": "p", "protocols": ["hls"], "users": ["ann"]})", false},
  };
  for (const Case& c : cases) {
    Manager().ClearRules();
    ASSERT_TRUE(Manager().ProcessApiResponse(std::string(R"({"contents": [], "rules": [)") + c.rule + "]}"));
    EXPECT_EQ(Manager().HasHlsPrerollRule("live", "s1", ""), c.expected) << c.rule;
  }
}

constexpr char kScheduleDocument[] = R"({
  "contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}, {"id": "c2", "uri": "http://127.0.0.1:1/c2.mp4"}],
  "rules": [
    {"id": "stream", "time_offset": 100, "time_interval": 300, "contents": [{"id": "c1"}, {"id": "c2"}]},
    {"id": "once", "time_offset": "30", "contents": [{"id": "c2"}]},
    {"id": "gmt", "time_sync": "gmt", "time_offset": "2026-01-01 00:03:20", "contents": [{"id": "c1"}]},
    {"id": "splice", "time_sync": "scte35", "contents": [{"id": "c1"}, {"id": "c2", "wait": 2}]}]})";

// 2026-01-01 00:00:00 UTC
constexpr uint64_t kBase = 1767225600;

TEST(AdvertisingRuleQueriesTest, BreaksInStreamAndUtcWindows) {
  ASSERT_TRUE(Manager().ProcessApiResponse(kScheduleDocument));
  struct Case {
    std::vector<std::string> rules;
    uint64_t s0, s1;
    std::vector<uint64_t> times;  // one per content group appended
  };
  const Case cases[] = {
      {{"stream"}, 0, 60, {}},
      {{"stream"}, 90, 150, {100, 100}},
      {{"stream"}, 400, 460, {400, 400}},
      {{"stream"}, 390, 400, {}},
      {{"stream"}, 700, 1000, {700, 700}},
      // A window whose end falls on the next repetition still has its own.
      {{"stream"}, 400, 700, {400, 400}},
      {{"once"}, 0, 60, {30}},
      {{"once"}, 60, 120, {}},
      {{"gmt"}, 190, 260, {200}},
      {{"gmt"}, 0, 190, {}},
      {{"missing", "splice", "stream"}, 90, 150, {100, 100}},
  };
  for (const Case& c : cases) {
    std::vector<AdvertisingScheduledContent> out;
    Manager().GetScheduledContents(out, c.rules, c.s0, c.s1, kBase + c.s0, kBase + c.s1, kBase, true, 0);
    std::vector<uint64_t> times;
    for (const auto& entry : out) times.push_back(entry.time);
    EXPECT_EQ(times, c.times) << c.rules[0] << " [" << c.s0 << ", " << c.s1 << ")";
    for (const auto& entry : out) {
      ASSERT_TRUE(entry.group.logger_info);
      EXPECT_EQ(entry.group.splice_event_id, 0);
      EXPECT_FALSE(entry.group.logger_info->flag);
    }
  }

  // Each entry carries a logger info of its own naming its rule; the
  // groups keep their contents in order.
  std::vector<AdvertisingScheduledContent> out;
  Manager().GetScheduledContents(out, {"stream"}, 90, 150, 0, 0, 0, false, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(out[0].group.logger_info, out[1].group.logger_info);
  EXPECT_EQ(out[0].group.logger_info->rule_id, "stream");
  EXPECT_EQ(out[0].group.contents[0]->GetId(), "c1");
  EXPECT_EQ(out[1].group.contents[0]->GetId(), "c2");
  // Sorting orders the entries already held too, stably.
  Manager().GetScheduledContents(out, {"once"}, 0, 60, 0, 0, 0, true, 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].time, 30u);
  EXPECT_EQ(out[1].group.contents[0]->GetId(), "c1");
  EXPECT_EQ(out[2].group.contents[0]->GetId(), "c2");
}

// Breaks and matched rules refer into the rules map they were found in:
// they must stay whole after the document drops their rules and contents
// and the reading thread has moved on to the new map (the sanitizer builds
// catch a break that outlives what it points to).
TEST(AdvertisingRuleQueriesTest, BreaksOutliveTheRulesAndContentsTheyCameFrom) {
  Manager().ClearRules();
  Manager().ClearContents();
  ASSERT_TRUE(Manager().ProcessApiResponse(R"({
    "contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}, {"id": "c2", "uri": "http://127.0.0.1:1/c2.mp4"}],
    "rules": [
      {"id": "stream", "protocols": ["hls"], "time_offset": 10,
       "contents": [{"id": ["c1", "c2"], "onerror": "stop", "wait": 3}, {"id": "c2"}]},
      {"id": "splice", "time_sync": "scte35", "break_on_splice_in": true, "contents": [{"id": "c1", "wait": 4}]}]})"));
  AdvertisingRulePtr stream_rule = Rule("stream");
  ASSERT_TRUE(stream_rule);
  std::vector<AdvertisingScheduledContent> out;
  Manager().GetScheduledContents(out, {"stream"}, 0, 60, 0, 0, 0, true, 0);
  Manager().SelectContentForSplice(out, {"splice"}, 5, 20, true, 0);
  std::vector<AdvertisingRulePtr> matched;
  Manager().GetMatchingRules(matched, kAdvertisingHls, "live", "s", "", kAdvertisingTimeStream);
  // Each break is its rule's group with a logger info of its own.
  ASSERT_EQ(out.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const AdvertisingContentGroup& group = stream_rule->contents[i];
    EXPECT_EQ(out[i].time, 10u);
    ASSERT_EQ(out[i].group.contents.size(), group.contents.size());
    for (size_t c = 0; c < group.contents.size(); ++c) EXPECT_EQ(out[i].group.contents[c], group.contents[c]);
    EXPECT_EQ(out[i].group.onerror_stop, group.onerror_stop);
    EXPECT_EQ(out[i].group.wait, group.wait);
    EXPECT_FALSE(out[i].group.break_on_splice_in);
    EXPECT_EQ(out[i].group.splice_event_id, 0);
    ASSERT_TRUE(out[i].group.logger_info);
    EXPECT_NE(out[i].group.logger_info, group.logger_info);
    EXPECT_EQ(out[i].group.logger_info->rule_id, "stream");
  }
  EXPECT_TRUE(out[0].group.onerror_stop);
  EXPECT_EQ(out[0].group.wait, 3);
  EXPECT_EQ(out[2].time, 20u);
  EXPECT_EQ(out[2].group.splice_event_id, 5);
  EXPECT_TRUE(out[2].group.break_on_splice_in);
  EXPECT_EQ(out[2].group.wait, 4);
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0], stream_rule);

  // The document drops everything; this thread then reads the new map.
  const AdvertisingContent* c1 = out[0].group.contents[0].get();
  const std::weak_ptr<AdvertisingContent> c1_watch = Manager().GetContent("c1");
  ASSERT_FALSE(c1_watch.expired());
  ASSERT_TRUE(Manager().ProcessApiResponse(R"({"contents": [], "rules": []})"));
  std::vector<AdvertisingScheduledContent> after;
  Manager().GetScheduledContents(after, {"stream"}, 0, 60, 0, 0, 0, true, 0);
  Manager().GetMatchingRules(matched, kAdvertisingHls, "live", "s", "", kAdvertisingTimeStream);
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(Manager().GetContent("c1"), nullptr);
  EXPECT_EQ(out[0].group.contents[0].get(), c1);
  EXPECT_EQ(out[0].group.contents[0]->GetId(), "c1");
  EXPECT_EQ(out[0].group.contents[1]->GetId(), "c2");
  EXPECT_EQ(out[2].group.contents[0]->GetId(), "c1");
  EXPECT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0]->id, "stream");
  EXPECT_EQ(matched[0]->contents[0].contents[1]->GetId(), "c2");
  // A copy of a break made after its map went keeps it as well.
  AdvertisingScheduledContent copy = out[1];
  out.clear();
  matched.clear();
  stream_rule.reset();
  EXPECT_EQ(copy.group.contents[0]->GetId(), "c2");
  EXPECT_FALSE(c1_watch.expired());
  // Nothing keeps the old contents once the last break goes.
  copy = AdvertisingScheduledContent();
  EXPECT_TRUE(c1_watch.expired());
}

// Breaks are ordered by time, those of one time in the order found, however
// many the caller holds (a list held across many windows grows long).
TEST(AdvertisingRuleQueriesTest, SchedulesSortStablyAtAnyLength) {
  Manager().ClearRules();
  std::string rules;
  std::vector<std::string> ids;
  // Rule i breaks at (i * 7) % 20 within [0, 20): times out of order, many
  // rules per time.
  for (int i = 0; i < 60; ++i) {
    const std::string id = "r" + std::to_string(i);
    ids.push_back(id);
    rules += std::string(i ? "," : "") + R"({"id": ")" + id + R"(", "time_offset": )" + std::to_string(i * 7 % 20) +
             R"(, "contents": [{"id": "c1"}]})";
  }
  ASSERT_TRUE(Manager().ProcessApiResponse(R"({"contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}],
    "rules": [)" + rules + "]}"));
  for (const size_t count : {size_t(2), size_t(12), size_t(33), size_t(60)}) {
    const std::vector<std::string> asked(ids.begin(), ids.begin() + count);
    std::vector<AdvertisingScheduledContent> out;
    Manager().GetScheduledContents(out, asked, 0, 20, 0, 0, 0, true, 0);
    ASSERT_EQ(out.size(), count);
    // Expected: by time, then by the order asked (rule number).
    std::vector<std::pair<uint64_t, int>> expected;
    for (size_t i = 0; i < count; ++i) expected.emplace_back(uint64_t(i * 7 % 20), int(i));
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<uint64_t, int>> got;
    for (const AdvertisingScheduledContent& entry : out) {
      got.emplace_back(entry.time, std::stoi(entry.group.logger_info->rule_id.substr(1)));
    }
    EXPECT_EQ(got, expected) << count << " rules";
  }
}

TEST(AdvertisingRuleQueriesTest, SpliceSelectionKeepsOneSetPerEvent) {
  ASSERT_TRUE(Manager().ProcessApiResponse(kScheduleDocument));
  std::vector<AdvertisingScheduledContent> out;
  Manager().GetScheduledContents(out, {"once"}, 0, 60, 0, 0, 0, false, 0);
  Manager().SelectContentForSplice(out, {"splice", "stream"}, 7, 50, true, 0);
  Manager().SelectContentForSplice(out, {"splice"}, 8, 10, true, 0);
  Manager().SelectContentForSplice(out, {"splice"}, 7, 20, true, 0);
  std::vector<std::pair<uint64_t, int>> entries;
  for (const auto& entry : out) entries.emplace_back(entry.time, entry.group.splice_event_id);
  EXPECT_EQ(entries, (std::vector<std::pair<uint64_t, int>>{{10, 8}, {10, 8}, {20, 7}, {20, 7}, {30, 0}}));
  EXPECT_EQ(out[3].group.wait, 2);
  RemoveSpliceEventsById(out, 8);
  EXPECT_EQ(out.size(), 3u);
  RemoveSpliceEventsById(out, 0);
  EXPECT_EQ(out.size(), 2u);
}

TEST(AdvertisingRuleQueriesTest, ReadersKeepTheRulesTheyTookAcrossReloads) {
  ASSERT_TRUE(Manager().ProcessApiResponse(kScheduleDocument));
  std::vector<AdvertisingRulePtr> rules;
  Manager().GetMatchingRules(rules, kAdvertisingHls, "live", "s", "", 7);
  ASSERT_TRUE(rules.empty());  // no protocols: nothing matches
  auto before = Manager().GetMainRules();
  ASSERT_TRUE(Manager().ProcessApiResponse(R"({"contents": [], "rules": []})"));
  // The old map is unchanged for whoever still holds it.
  EXPECT_EQ(before->size(), 4u);
  EXPECT_TRUE(Manager().GetMainRules()->empty());
  std::vector<AdvertisingScheduledContent> out;
  Manager().GetScheduledContents(out, {"stream"}, 90, 150, 0, 0, 0, false, 0);
  EXPECT_TRUE(out.empty());
}

}  // namespace
