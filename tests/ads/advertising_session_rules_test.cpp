// Per-viewer rules from the operator's session handler, without threads:
// what RefreshSessionRules answers in each session state, what one POST
// carries, and how replies, failures and ended sessions complete the
// waiting requests and tell the sessions' observers.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ads/advertising_rules_manager.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/http_common/http_response.h"
#include "core/server/server.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

constexpr char kHandlerUrl[] = "http://127.0.0.1:1/s";

AdvertisingRulesManager& Manager() { return AdvertisingRulesManager::Instance(); }

void Configure(const std::string& text) {
  std::istringstream settings(text);
  ASSERT_EQ(LoadConfigFile(settings, GetConfig()), 0);
}

// Keeps every POST pending, as a requests processor does until the reply.
class HoldingProcessor final : public IUrlRequestHandler {
 public:
  bool RequestExternalResource(int32_t, const std::string&, bool, IUrlRequestor*, uint64_t, uint64_t, uint8_t*,
                               uint32_t, const S3Credentials&, const std::string&, uint64_t) override {
    return false;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor*) override {
    requests.push_back(std::move(request));
    return true;
  }
  std::vector<std::unique_ptr<UrlRequest>> requests;
};

// Counts the calls per session; asks the manager from inside the call, as
// a thread that read the request at once would, which needs the rules lock
// to be free.
class CountingObserver final : public IAdvertisingRulesRequestObserver {
 public:
  void OnAdvertisingRulesRequestCompleted(uint32_t session_id) override {
    calls.push_back(session_id);
    handler_app_seen = Manager().IsSessionHandlerApp("live");
  }
  std::vector<uint32_t> calls;
  bool handler_app_seen = false;
};

std::vector<std::string> Ids(const AdvertisingRulesRequest& request) {
  std::vector<std::string> ids;
  for (const auto& rule : request.rules) ids.push_back(rule->id);
  return ids;
}

std::string Document(const std::string& handler_extra = "") {
  return std::string(R"({"contents": [{"id": "c1", "uri": "http://127.0.0.1:1/c1.mp4"}], "rules": [
    {"id": "r1", "protocols": ["hls"], "contents": [{"id": "c1"}]},
    {"id": "rtmp-only", "protocols": ["rtmp"]}],
    "session_handler": {"url": ")") +
         kHandlerUrl + R"(", "apps": ["live"])" + handler_extra + "}}";
}

// A reply giving session 7 (or the given entries) the session rule r2.
std::string Reply(const std::string& entries = R"({"session": 7, "rules": ["r2"], "request_interval": 30})") {
  return R"({"rules": [{"id": "r2", "type": "session", "time_offset": "10", "contents": [{"id": "c1"}]},
                       {"id": "r3", "type": "session", "time_sync": "scte35"}],
             "rules_response": [)" +
         entries + "]}";
}

class SessionRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Manager().ResetForTest();
    Configure("advertising_session_rules_request_interval = 30\n");
    server_.SetRequestsProcessor(&processor_);
    ASSERT_TRUE(Manager().ProcessApiResponse(Document()));
    Manager().AddRulesRequestObserver(7, &observer_);
    Manager().AddRulesRequestObserver(8, &observer_);
  }
  void TearDown() override {
    Manager().RemoveRulesRequestObserver(7, &observer_);
    Manager().RemoveRulesRequestObserver(8, &observer_);
    server_.SetRequestsProcessor(nullptr);
    Manager().ResetForTest();
  }

  static AdvertisingRulesRequestPtr Request(uint32_t session, uint64_t stream_time = 0,
                                            const std::string& app = "live") {
    auto request = std::make_shared<AdvertisingRulesRequest>();
    request->session_id = session;
    request->protocol = kAdvertisingHls;
    request->app = app;
    request->stream = "s1";
    request->client_ip = "127.0.0.1";
    request->user_agent = "curl/7.88.1";
    request->stream_time = stream_time;
    return request;
  }
  static AdvertisingRulesRequestPtr Refresh(uint32_t session, uint64_t stream_time = 0,
                                            const std::string& app = "live") {
    AdvertisingRulesRequestPtr request = Request(session, stream_time, app);
    Manager().RefreshSessionRules(request);
    return request;
  }
  // Posts what is queued; the body of the POST, or "" when none went out.
  std::string Post() {
    const size_t before = processor_.requests.size();
    EXPECT_TRUE(Manager().RequestSessionRules(&server_));
    if (processor_.requests.size() == before) return std::string();
    const UrlRequest& post = *processor_.requests.back();
    EXPECT_EQ(post.method, kUrlRequestPost);
    EXPECT_EQ(post.url, kHandlerUrl);
    EXPECT_EQ(post.request_id, 1u);
    EXPECT_EQ(post.content_type, "application/json");
    return post.body;
  }
  // The handler's reply to the POST in flight, as the requests processor
  // hands it over.
  void Answer(const std::string& body) {
    HttpResponseParser response;
    response.SetBodyPointer(body.data());
    response.SetBodyLength(body.size());
    Manager().OnRequestProcessed(kUrlRequestPost, kHandlerUrl, 0, 0, response, 1, nullptr);
    EXPECT_FALSE(Manager().IsSessionRulesPostInFlight());
  }

  test::MainLog log_;
  HoldingProcessor processor_;
  Server server_;
  CountingObserver observer_;
};

TEST_F(SessionRulesTest, FirstRequestWaitsForTheReply) {
  AdvertisingRulesRequestPtr first = Refresh(7);
  EXPECT_EQ(first->state, kAdvertisingRequestPending);
  // A second request of the session before the reply waits with it.
  AdvertisingRulesRequestPtr second = Refresh(7);
  EXPECT_EQ(second->state, kAdvertisingRequestPending);
  EXPECT_EQ(Post(), R"({"rules_request":[{"session":7,"protocol":"hls","app":"live","stream":"s1",)"
                    R"("client_ip":"127.0.0.1","user_agent":"curl\/7.88.1","stream_time":0}]})");
  EXPECT_TRUE(Manager().IsSessionRulesPostInFlight());
  // One POST at a time.
  EXPECT_FALSE(Manager().RequestSessionRules(&server_));
  AdvertisingRulesRequestPtr third = Refresh(7);
  Answer(Reply());
  for (const auto& request : {first, second, third}) {
    EXPECT_EQ(request->state, kAdvertisingRequestDone);
    // Main rules first; the scte35 session rule is not in the mask.
    EXPECT_EQ(Ids(*request), (std::vector<std::string>{"r1", "r2"}));
  }
  EXPECT_EQ(observer_.calls, (std::vector<uint32_t>{7}));
  EXPECT_TRUE(observer_.handler_app_seen);
  EXPECT_NE(log_.Text().find("request inital session rules for app=live stream=s1 session=7 protocol=hls "
                             "stream_time=0"),
            std::string::npos);
  EXPECT_NE(log_.Text().find("added advertising rule id='r2'"), std::string::npos);

  // The schedule finds the session's own rule for that session only.
  std::vector<AdvertisingScheduledContent> out;
  Manager().GetScheduledContents(out, {"r2"}, 0, 60, 0, 0, 0, false, 7);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].time, 10u);
  out.clear();
  Manager().GetScheduledContents(out, {"r2"}, 0, 60, 0, 0, 0, false, 8);
  EXPECT_TRUE(out.empty());

  // Ready now: answered at once from the rules held.
  AdvertisingRulesRequestPtr later = Refresh(7, 10);
  EXPECT_EQ(later->state, kAdvertisingRequestDone);
  EXPECT_EQ(Ids(*later), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(Post(), "");
}

TEST_F(SessionRulesTest, SessionsWithoutAnEntryGetTheMainRules) {
  AdvertisingRulesRequestPtr seven = Refresh(7);
  AdvertisingRulesRequestPtr eight = Refresh(8);
  const std::string body = Post();
  EXPECT_NE(body.find(R"("session":7)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("session":8)"), std::string::npos) << body;
  Answer(Reply());
  EXPECT_EQ(Ids(*seven), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(eight->state, kAdvertisingRequestDone);
  EXPECT_EQ(Ids(*eight), (std::vector<std::string>{"r1"}));
  // Each session's observers once, in session order.
  EXPECT_EQ(observer_.calls, (std::vector<uint32_t>{7, 8}));
}

TEST_F(SessionRulesTest, ApplicationsWithoutTheHandlerAreAnsweredAtOnce) {
  AdvertisingRulesRequestPtr other = Refresh(7, 0, "other");
  EXPECT_EQ(other->state, kAdvertisingRequestDone);
  EXPECT_EQ(Ids(*other), (std::vector<std::string>{"r1"}));
  // Session 0 is nobody's session: never a shared state.
  AdvertisingRulesRequestPtr nobody = Refresh(0);
  EXPECT_EQ(nobody->state, kAdvertisingRequestDone);
  EXPECT_EQ(Post(), "");
  EXPECT_TRUE(processor_.requests.empty());

  // A session that moves to such an application loses its session rules.
  Refresh(7);
  Post();
  Answer(Reply());
  EXPECT_EQ(Ids(*Refresh(7, 1)), (std::vector<std::string>{"r1", "r2"}));
  Refresh(7, 1, "other");
  std::vector<AdvertisingScheduledContent> out;
  Manager().GetScheduledContents(out, {"r2"}, 0, 60, 0, 0, 0, false, 7);
  EXPECT_TRUE(out.empty());
  // Back in the handler's application it starts over.
  EXPECT_EQ(Refresh(7)->state, kAdvertisingRequestPending);
}

TEST_F(SessionRulesTest, UpdatesAsStreamTimeCrossesTheInterval) {
  Refresh(7);
  Post();
  Answer(Reply());
  struct Step {
    uint64_t stream_time;
    bool posts;
  };
  const Step steps[] = {{10, false}, {30, true}, {45, false}, {59, false}, {60, true}, {61, false}, {125, true}};
  for (const Step& step : steps) {
    AdvertisingRulesRequestPtr request = Refresh(7, step.stream_time);
    // Answered at once either way.
    EXPECT_EQ(request->state, kAdvertisingRequestDone) << step.stream_time;
    const std::string body = Post();
    EXPECT_EQ(body.find(R"("stream_time":)" + std::to_string(step.stream_time)) != std::string::npos, step.posts)
        << step.stream_time << " " << body;
    if (body.empty()) continue;
    // While the update is in flight requests are answered and send nothing.
    AdvertisingRulesRequestPtr meanwhile = Refresh(7, step.stream_time + 30);
    EXPECT_EQ(meanwhile->state, kAdvertisingRequestDone);
    Answer(Reply());
    EXPECT_EQ(Post(), "") << step.stream_time;
  }
  EXPECT_NE(log_.Text().find("request session rules update for app=live stream=s1 session=7 protocol=hls "
                             "stream_time=30"),
            std::string::npos);
}

TEST_F(SessionRulesTest, TheReplysIntervalDecidesLaterUpdates) {
  struct Case {
    const char* interval;  // the entry's member, or ""
    uint64_t first_update;  // 0: none up to 600
  };
  const Case cases[] = {{R"(, "request_interval": 0)", 0},
                        {R"(, "request_interval": -1)", 30},
                        {"", 30},
                        {R"(, "request_interval": 45)", 45},
                        {R"(, "request_interval": "junk")", 0}};
  uint32_t session = 100;
  for (const Case& c : cases) {
    ++session;
    Refresh(session);
    Post();
    Answer(Reply(R"({"session": )" + std::to_string(session) + R"(, "rules": ["r2"])" + c.interval + "}"));
    uint64_t first_update = 0;
    for (uint64_t t = 1; t <= 600 && first_update == 0; ++t) {
      Refresh(session, t);
      if (!Post().empty()) {
        first_update = t;
        Answer(Reply("{}"));
      }
    }
    EXPECT_EQ(first_update, c.first_update) << c.interval;
  }
}

TEST_F(SessionRulesTest, FailuresWithAndWithoutStop) {
  struct Case {
    bool onerror_stop;
    bool deliver;  // the POST reaches the processor and then fails in transport
    int first_state;
    int later_state;
  };
  const Case cases[] = {{false, true, kAdvertisingRequestDone, kAdvertisingRequestDone},
                        {false, false, kAdvertisingRequestDone, kAdvertisingRequestDone},
                        {true, true, kAdvertisingRequestFailed, kAdvertisingRequestFailed},
                        {true, false, kAdvertisingRequestFailed, kAdvertisingRequestFailed}};
  for (const Case& c : cases) {
    Manager().ResetForTest();
    ASSERT_TRUE(Manager().ProcessApiResponse(Document(c.onerror_stop ? R"(, "onerror": "stop")" : "")));
    AdvertisingRulesRequestPtr first = Refresh(7);
    if (c.deliver) {
      ASSERT_NE(Post(), "");
      Manager().OnRequestFailed(kUrlRequestPost, kHandlerUrl, nullptr, 1, nullptr);
    } else {
      EXPECT_TRUE(Manager().RequestSessionRules(nullptr));
      EXPECT_NE(log_.Text().find("failed to POST session rules request to url='http://127.0.0.1:1/s'"),
                std::string::npos);
    }
    EXPECT_FALSE(Manager().IsSessionRulesPostInFlight());
    EXPECT_EQ(first->state, c.first_state) << c.onerror_stop << c.deliver;
    if (c.first_state == kAdvertisingRequestDone) {
      EXPECT_EQ(Ids(*first), (std::vector<std::string>{"r1"}));
    }
    AdvertisingRulesRequestPtr later = Refresh(7, 100);
    EXPECT_EQ(later->state, c.later_state) << c.onerror_stop << c.deliver;
  }
  // A session that stopped for good starts over once it has ended.
  Manager().SetSessionInactive(7, "live", "s1", "", "127.0.0.1", "curl/7.88.1");
  EXPECT_EQ(Refresh(7)->state, kAdvertisingRequestPending);
}

TEST_F(SessionRulesTest, UpdateFailureKeepsTheSessionRules) {
  ASSERT_TRUE(Manager().ProcessApiResponse(Document(R"(, "onerror": "stop")")));
  Refresh(7);
  Post();
  Answer(Reply());
  Refresh(7, 30);
  ASSERT_NE(Post(), "");
  Manager().OnRequestFailed(kUrlRequestPost, kHandlerUrl, nullptr, 1, nullptr);
  AdvertisingRulesRequestPtr later = Refresh(7, 40);
  EXPECT_EQ(later->state, kAdvertisingRequestDone);
  EXPECT_EQ(Ids(*later), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(SessionRulesTest, RepliesThatDoNotApply) {
  struct Case {
    std::string reply;
    std::vector<std::string> ids;  // of session 7's request
    const char* logged;
  };
  const Case cases[] = {
      {"<html>502 Bad Gateway</html>", {"r1"}, "failed to parse advertising API response='<html>502 Bad Gateway</html>'"},
      {"[1]", {"r1"}, "invalid Advertising API response='[1]'"},
      {Reply(R"("x", 5, {"session": 7, "rules": ["r2", null, "unknown"]})"), {"r1", "r2"}, "invalid rules_response type=6"},
      // Session ids are 32 bits: a value beyond them, or below 1, is nobody.
      {Reply(R"({"session": 4294967303, "rules": ["r2"]})"), {"r1"}, nullptr},
      {Reply(R"({"session": -4294967289, "rules": ["r2"]})"), {"r1"}, nullptr},
      {Reply(R"({"session": 0, "rules": ["r2"]})"), {"r1"}, nullptr},
      {Reply(R"({"rules": ["r2"]})"), {"r1"}, nullptr},
      // A later entry of the same session replaces an earlier one.
      {Reply(R"({"session": 7, "rules": ["r2"]}, {"session": 7, "rules": []})"), {"r1"}, nullptr},
      {Reply(R"({"session": "7", "rules": ["r2"]})"), {"r1", "r2"}, nullptr},
  };
  for (const Case& c : cases) {
    Manager().ResetForTest();
    ASSERT_TRUE(Manager().ProcessApiResponse(Document()));
    AdvertisingRulesRequestPtr request = Refresh(7);
    Post();
    Answer(c.reply);
    EXPECT_EQ(request->state, kAdvertisingRequestDone) << c.reply;
    EXPECT_EQ(Ids(*request), c.ids) << c.reply;
    if (c.logged != nullptr) {
      EXPECT_NE(log_.Text().find(c.logged), std::string::npos) << c.logged;
    }
  }
  // An error status is read like any reply.
  Manager().ResetForTest();
  ASSERT_TRUE(Manager().ProcessApiResponse(Document()));
  AdvertisingRulesRequestPtr request = Refresh(7);
  Post();
  const std::string body = Reply();
  HttpResponseParser response;
  response.SetBodyPointer(body.data());
  response.SetBodyLength(body.size());
  Manager().OnRequestFailed(kUrlRequestPost, kHandlerUrl, &response, 1, nullptr);
  EXPECT_EQ(Ids(*request), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(SessionRulesTest, SessionInfosGoOutOnceWithTheNextPost) {
  // Nothing to say: nothing is sent.
  EXPECT_EQ(Post(), "");
  Manager().SetSessionInfo(9, "live", "s1", "ann", "10.0.0.9", "Agent \"9\"", "c1", "r1", "http://x/c1.mp4");
  Manager().SetSessionInfo(9, "live", "s1", "ann", "10.0.0.9", "Agent \"9\"", "c2", "r2", "http://x/c2.mp4");
  Manager().SetSessionInfo(4, "live", "s2", "", "10.0.0.4", "UA", "c1", "r1", "u");
  // Not an application of the handler: not recorded.
  Manager().SetSessionInfo(5, "other", "s1", "", "10.0.0.5", "UA", "c1", "r1", "u");
  EXPECT_EQ(Post(),
            R"({"session_info":[{"session":4,"app":"live","stream":"s2","client_ip":"10.0.0.4","user_agent":"UA",)"
            R"("views":[{"rule":"r1","content":"c1","uri":"u"}],"state":"active"},)"
            R"({"session":9,"app":"live","stream":"s1","user":"ann","client_ip":"10.0.0.9",)"
            R"("user_agent":"Agent \"9\"","views":[{"rule":"r1","content":"c1","uri":"http:\/\/x\/c1.mp4"},)"
            R"({"rule":"r2","content":"c2","uri":"http:\/\/x\/c2.mp4"}],"state":"active"}]})");
  Answer("{}");
  EXPECT_EQ(Post(), "");

  // An ended session is reported inactive, with a request of another one.
  Manager().SetSessionInactive(9, "live", "s1", "ann", "10.0.0.9", "UA2");
  Refresh(7);
  EXPECT_EQ(Post(),
            R"({"session_info":[{"session":9,"app":"live","stream":"s1","user":"ann","client_ip":"10.0.0.9",)"
            R"("user_agent":"UA2","state":"inactive"}],"rules_request":[{"session":7,"protocol":"hls","app":"live",)"
            R"("stream":"s1","client_ip":"127.0.0.1","user_agent":"curl\/7.88.1","stream_time":0}]})");
}

TEST_F(SessionRulesTest, EndedSessionsLeaveNothingBehind) {
  Refresh(7);
  Post();
  // The session ends while its first request is in flight.
  AdvertisingRulesRequestPtr waiting = Refresh(7);
  Manager().AddFinishedSession(7, "live", "s1", "", "127.0.0.1", "curl/7.88.1");
  Answer(Reply());
  EXPECT_EQ(waiting->state, kAdvertisingRequestFailed);
  std::vector<AdvertisingScheduledContent> out;
  Manager().GetScheduledContents(out, {"r2"}, 0, 60, 0, 0, 0, false, 7);
  EXPECT_TRUE(out.empty());

  // Ended when ready: its rules go at once.
  Refresh(8);
  Post();
  Answer(Reply(R"({"session": 8, "rules": ["r2"]})"));
  Manager().GetScheduledContents(out, {"r2"}, 0, 60, 0, 0, 0, false, 8);
  EXPECT_EQ(out.size(), 1u);
  out.clear();
  Manager().SetSessionInactive(8, "live", "s1", "", "127.0.0.1", "UA");
  Manager().GetScheduledContents(out, {"r2"}, 0, 60, 0, 0, 0, false, 8);
  EXPECT_TRUE(out.empty());

  // A handler switched off while requests are queued fails them at the
  // next pass, without a POST.
  AdvertisingRulesRequestPtr queued = Refresh(11);
  ASSERT_TRUE(Manager().ProcessApiResponse(R"({"contents": [], "rules": []})"));
  const size_t posts = processor_.requests.size();
  EXPECT_TRUE(Manager().RequestSessionRules(&server_));
  EXPECT_EQ(processor_.requests.size(), posts);
  EXPECT_EQ(queued->state, kAdvertisingRequestDone);
  EXPECT_FALSE(Manager().IsSessionRulesPostInFlight());

  // The handler thread's exit drops every state.
  ASSERT_TRUE(Manager().ProcessApiResponse(Document()));
  Refresh(12);
  Post();
  Answer(Reply(R"({"session": 12, "rules": ["r2"]})"));
  Manager().ClearRules();
  out.clear();
  Manager().GetScheduledContents(out, {"r2"}, 0, 60, 0, 0, 0, false, 12);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Refresh(12)->state, kAdvertisingRequestPending);
}

}  // namespace
