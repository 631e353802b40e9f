// The external authorisation manager against a recording requests
// processor: which paths need the handler, the body it is sent, how its
// replies decide, the concurrency limit with its queue, and the deadline
// for the handler's answer.
#include "access/client_auth_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_common/http_response.h"
#include "support/main_log.h"

namespace {

// Keeps what it is asked to send; refuses when told to.
class RecordingHandler final : public IUrlRequestHandler {
 public:
  bool RequestExternalResource(int32_t, const std::string&, bool, IUrlRequestor*, uint64_t, uint64_t, uint8_t*,
                               uint32_t, const S3Credentials&, const std::string&, uint64_t) override {
    return false;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor* requestor) override {
    if (refuse) return false;
    last_requestor = requestor;
    sent.push_back(std::move(request));
    return true;
  }
  bool refuse = false;
  IUrlRequestor* last_requestor = nullptr;
  std::vector<std::unique_ptr<UrlRequest>> sent;
};

struct Outcome {
  uint64_t id = 0;
  char kind = '-';  // 's' success, 'f' refusal, 'e' handler failure
  uint16_t status = 0;
  std::string location;
};

// Deadline answers come from the manager's own thread: outcomes are kept
// under a lock (tests without deadlines read them directly).
class RecordingClient final : public ClientAuthClient {
 public:
  void OnAuthSuccess(uint64_t id) override { Add({id, 's', 0, {}}); }
  void OnAuthFail(uint64_t id, uint16_t status, const std::string& location) override {
    Add({id, 'f', status, location});
  }
  void OnAuthRequestFailed(uint64_t id) override { Add({id, 'e', 0, {}}); }

  // The outcomes once there are count of them (or after timeout).
  std::vector<Outcome> WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return outcomes.size() >= count; });
    return outcomes;
  }
  std::vector<Outcome> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes;
  }
  std::vector<Outcome> outcomes;

 private:
  void Add(Outcome outcome) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outcomes.push_back(std::move(outcome));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
};

ClientAuthSettings Settings(const std::string& url, std::set<std::string> apps = {}, uint32_t concurrency = 10,
                            bool allow = false) {
  ClientAuthSettings settings;
  settings.auth_handler_url = url;
  settings.apps = std::move(apps);
  settings.concurrency = concurrency;
  settings.allow_by_default = allow;
  return settings;
}

class ClientAuthManagerTest : public ::testing::Test {
 protected:
  // No deadline unless a test sets one: nothing answers behind its back.
  ClientAuthManagerTest() : manager_([this] { return &handler_; }) {
    manager_.SetAnswerDeadline(std::chrono::milliseconds(0));
  }

  uint64_t Ask(uint32_t session_id = 7) {
    return manager_.RequestAuth("u1", "h:1", "/live/t/playlist.m3u8", "127.0.0.1", "ua", "", session_id, 1, &client_);
  }
  // The processor's 200 reply with body to request number index.
  void Reply(size_t index, const std::string& body) {
    HttpResponseParser response;
    response.SetBodyPointer(body.data());
    response.SetBodyLength(body.size());
    manager_.OnRequestProcessed(kUrlRequestPost, handler_.sent.at(index)->url, 0, 0, response,
                                handler_.sent.at(index)->request_id, nullptr);
  }

  RecordingHandler handler_;
  RecordingClient client_;
  ClientAuthManager manager_;
};

TEST_F(ClientAuthManagerTest, PathsNeedTheHandlerOnlyForItsApplicationsWhileAUrlIsSet) {
  struct Case {
    const char* path;
    bool with_live_only;
    bool required;
  };
  const Case cases[] = {
      {"/live/stream/playlist.m3u8", true, true}, {"/vod/x.mp4", true, false}, {"/live", true, false},
      {"/", true, false},                         {"/live/stream/playlist.m3u8", false, true},
      {"/vod/x.mp4", false, true},                {"/live", false, true},      {"/", false, false},
  };
  bool allow = false;
  EXPECT_FALSE(manager_.IsAuthRequired("/live/t/playlist.m3u8", &allow));
  for (const Case& c : cases) {
    manager_.ApplySettings(c.with_live_only ? "a" : "b",
                           Settings("http://127.0.0.1:1/auth", c.with_live_only ? std::set<std::string>{"live"}
                                                                                : std::set<std::string>{},
                                    10, true));
    allow = false;
    EXPECT_EQ(manager_.IsAuthRequired(c.path, &allow), c.required) << c.path << " " << c.with_live_only;
    if (c.required) {
      EXPECT_TRUE(allow) << c.path;
    }
  }
}

TEST_F(ClientAuthManagerTest, RequestBodyIsEscapedJsonWithTheSessionOnlyWhenThereIsOne) {
  manager_.ApplySettings("1", Settings("https://auth.test/check"));
  ASSERT_NE(manager_.RequestAuth("u1", "127.0.0.1:8080", "/live/t/playlist.m3u8", "127.0.0.1", "a\"b", "http://r/",
                                 12, 1, &client_),
            0u);
  ASSERT_NE(manager_.RequestAuth("", "h", "/x", "10.0.0.1", "", "", 0, 1, &client_), 0u);
  ASSERT_NE(manager_.RequestAuth("u1", "h", "/x", "10.0.0.1", "", "", 5, 8, &client_), 0u);
  ASSERT_EQ(handler_.sent.size(), 3u);
  const UrlRequest& first = *handler_.sent[0];
  EXPECT_EQ(first.method, kUrlRequestPost);
  EXPECT_TRUE(first.is_https);
  EXPECT_EQ(first.content_type, "application/json");
  EXPECT_EQ(first.body,
            "{\"server_id\":\"u1\",\"host\":\"127.0.0.1:8080\",\"url\":\"\\/live\\/t\\/playlist.m3u8\","
            "\"ip\":\"127.0.0.1\",\"user_agent\":\"a\\\"b\",\"referer\":\"http:\\/\\/r\\/\",\"session_id\":12,"
            "\"session_type\":\"HLS\"}");
  EXPECT_EQ(handler_.sent[1]->body, "{\"host\":\"h\",\"url\":\"\\/x\",\"ip\":\"10.0.0.1\"}");
  // RTMP is no type the handler knows.
  EXPECT_EQ(handler_.sent[2]->body,
            "{\"server_id\":\"u1\",\"host\":\"h\",\"url\":\"\\/x\",\"ip\":\"10.0.0.1\",\"session_id\":5,"
            "\"session_type\":\"\"}");
  EXPECT_NE(handler_.sent[0]->request_id, handler_.sent[1]->request_id);
  EXPECT_EQ(handler_.last_requestor, &manager_);
}

TEST_F(ClientAuthManagerTest, RepliesDecideByReturnCode) {
  struct Case {
    const char* body;
    char kind;
    uint16_t status;
    const char* location;
  };
  const Case cases[] = {
      {"", 's', 0, ""},
      {"{\"return_code\":200}", 's', 0, ""},
      {"{\"return_code\":200}\r\n", 's', 0, ""},
      {"{\"return_code\":\"200\"}", 's', 0, ""},
      {"{\"return_code\":302,\"redirect_location\":\"http://x.test/\"}", 'f', 302, "http://x.test/"},
      {"{\"return_code\":301,\"redirect_location\":\"http://y.test/\"}", 'f', 301, "http://y.test/"},
      {"{\"redirect_location\":\"http://x.test/\"}", 'f', 403, ""},
      {"{\"return_code\":403,\"redirect_location\":\"http://x.test/\"}", 'f', 403, ""},
      {"{}", 'f', 403, ""},
      {"{\"return_code\":204}", 'e', 0, ""},
      {"{\"return_code\":500}", 'e', 0, ""},
      {"{\"return_code\":404}", 'e', 0, ""},
      // Outside 16 bits: would read as 200 if truncated.
      {"{\"return_code\":65736}", 'e', 0, ""},
      {"{\"return_code\":-65336}", 'e', 0, ""},
      {"{\"return_code\":4294967496}", 'e', 0, ""},
      {"nope", 'e', 0, ""},
      {"[200]", 'e', 0, ""},
      {"{\"return_code\":200} tail", 'e', 0, ""},
      {"{\"return_code\":200", 'e', 0, ""},
      {"null", 'e', 0, ""},
  };
  manager_.ApplySettings("1", Settings("http://127.0.0.1:1/auth", {}, 0));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const uint64_t id = Ask();
    ASSERT_NE(id, 0u);
    Reply(i, cases[i].body);
    ASSERT_EQ(client_.outcomes.size(), i + 1) << cases[i].body;
    const Outcome& outcome = client_.outcomes.back();
    EXPECT_EQ(outcome.id, id) << cases[i].body;
    EXPECT_EQ(outcome.kind, cases[i].kind) << cases[i].body;
    EXPECT_EQ(outcome.status, cases[i].status) << cases[i].body;
    EXPECT_EQ(outcome.location, cases[i].location) << cases[i].body;
  }
  EXPECT_EQ(manager_.GetPendingCount(), 0u);
}

TEST_F(ClientAuthManagerTest, UnusableReplyAndRefusedPostAreLogged) {
  test::MainLog log;
  EXPECT_EQ(Ask(), 0u);  // no URL: nothing can be posted
  manager_.ApplySettings("1", Settings("http://127.0.0.1:1/auth"));
  ASSERT_NE(Ask(), 0u);
  Reply(0, "nope");
  const std::string text = log.Text();
  EXPECT_NE(text.find("failed to POST auth request to url=''"), std::string::npos) << text;
  EXPECT_NE(text.find("failed to process response from auth handler body='nope'"), std::string::npos) << text;
  handler_.refuse = true;
  EXPECT_EQ(Ask(), 0u);
  EXPECT_NE(log.Text().find("failed to POST auth request to url='http://127.0.0.1:1/auth'"), std::string::npos);
}

TEST_F(ClientAuthManagerTest, ConcurrencyQueuesAndEveryEndFreesOneSlot) {
  manager_.ApplySettings("1", Settings("http://127.0.0.1:1/auth", {}, 2));
  const uint64_t a = Ask();
  const uint64_t b = Ask();
  const uint64_t c = Ask();
  const uint64_t d = Ask();
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(handler_.sent.size(), 2u);
  EXPECT_EQ(manager_.GetQueuedCount(), 2u);

  // A reply sends the first queued request, in order.
  Reply(0, "");
  ASSERT_EQ(handler_.sent.size(), 3u);
  EXPECT_EQ(handler_.sent[2]->request_id, c);

  // A cancelled pending request frees its slot at once; its late reply
  // reaches nobody.
  manager_.CancelRequest(b);
  ASSERT_EQ(handler_.sent.size(), 4u);
  EXPECT_EQ(handler_.sent[3]->request_id, d);
  Reply(1, "");
  ASSERT_EQ(client_.outcomes.size(), 1u);
  EXPECT_EQ(client_.outcomes[0].id, a);

  // A failed exchange is the handler's failure.
  manager_.OnRequestFailed(kUrlRequestPost, "", nullptr, c, nullptr);
  ASSERT_EQ(client_.outcomes.size(), 2u);
  EXPECT_EQ(client_.outcomes[1].id, c);
  EXPECT_EQ(client_.outcomes[1].kind, 'e');
  EXPECT_EQ(manager_.GetPendingCount(), 1u);
}

TEST_F(ClientAuthManagerTest, CancelledQueuedRequestIsNeverSentAndRefusedQueuedPostFails) {
  manager_.ApplySettings("1", Settings("http://127.0.0.1:1/auth", {}, 1));
  const uint64_t a = Ask();
  const uint64_t b = Ask();
  const uint64_t c = Ask();
  const uint64_t d = Ask();
  manager_.CancelRequest(b);
  EXPECT_EQ(manager_.GetQueuedCount(), 2u);
  handler_.refuse = true;
  // a's reply frees its slot first: c cannot be posted and fails, d is
  // tried next and fails too; then a is admitted.
  Reply(0, "");
  ASSERT_EQ(client_.outcomes.size(), 3u);
  EXPECT_EQ(client_.outcomes[0].id, c);
  EXPECT_EQ(client_.outcomes[0].kind, 'e');
  EXPECT_EQ(client_.outcomes[1].id, d);
  EXPECT_EQ(client_.outcomes[1].kind, 'e');
  EXPECT_EQ(client_.outcomes[2].id, a);
  EXPECT_EQ(client_.outcomes[2].kind, 's');
  EXPECT_EQ(manager_.GetQueuedCount(), 0u);
  EXPECT_EQ(handler_.sent.size(), 1u);
}

// A handler that does not answer in time: every viewer waiting for it, posted
// or queued, gets the default decision at the deadline; the stall is logged
// once until the handler answers in time again; a late reply delivers
// nothing but frees its slot, which the unanswered post kept meanwhile.
TEST_F(ClientAuthManagerTest, TheDeadlineAnswersWaitingViewersAndTheStallIsLoggedOnce) {
  using namespace std::chrono_literals;
  test::MainLog log;
  const char kStall[] = "auth handler url='http://127.0.0.1:1/auth' did not answer within 300 ms: the default "
                        "decision (allow_by_default=true) applies to its waiting viewers";
  manager_.ApplySettings("1", Settings("http://127.0.0.1:1/auth", {}, 2, true));
  manager_.SetAnswerDeadline(300ms);
  const auto begin = std::chrono::steady_clock::now();
  const uint64_t a = Ask();
  const uint64_t b = Ask();
  const uint64_t c = Ask();  // queued
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(handler_.sent.size(), 2u);
  std::vector<Outcome> outcomes = client_.WaitFor(3);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  ASSERT_EQ(outcomes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(outcomes[i].kind, 'e') << i;
    EXPECT_EQ(outcomes[i].id, (std::vector<uint64_t>{a, b, c})[i]);
  }
  EXPECT_EQ(test::CountOccurrences(log.Text(), kStall), 1u) << log.Text();
  EXPECT_EQ(manager_.GetQueuedCount(), 0u);

  // The two unanswered posts keep their slots: the next viewer queues.
  const uint64_t d = Ask();
  EXPECT_EQ(handler_.sent.size(), 2u);
  // a's late reply reaches nobody and lets d be posted; d's reply in time
  // decides and ends the stall.
  Reply(0, R"({"return_code":403})");
  ASSERT_EQ(handler_.sent.size(), 3u);
  EXPECT_EQ(handler_.sent[2]->request_id, d);
  Reply(2, R"({"return_code":403})");
  outcomes = client_.Snapshot();
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[3].id, d);
  EXPECT_EQ(outcomes[3].kind, 'f');
  EXPECT_NE(log.Text().find("auth handler url='http://127.0.0.1:1/auth' answers in time again"), std::string::npos);
  // A failure of b's exchange after its deadline reaches nobody either.
  manager_.OnRequestFailed(kUrlRequestPost, "", nullptr, b, nullptr);
  EXPECT_EQ(client_.Snapshot().size(), 4u);
  EXPECT_EQ(manager_.GetPendingCount(), 0u);

  // A new stall is logged again; a viewer that left before its deadline
  // is not answered.
  const uint64_t e = Ask();
  const uint64_t f = Ask();
  manager_.CancelRequest(f);
  outcomes = client_.WaitFor(5);
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes[4].id, e);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client_.Snapshot().size(), 5u);
  EXPECT_EQ(test::CountOccurrences(log.Text(), kStall), 2u) << log.Text();
}

TEST_F(ClientAuthManagerTest, WithoutADeadlineOnlyTheHandlerAnswers) {
  using namespace std::chrono_literals;
  manager_.ApplySettings("1", Settings("http://127.0.0.1:1/auth", {}, 1));
  ASSERT_NE(Ask(), 0u);
  ASSERT_NE(Ask(), 0u);
  EXPECT_TRUE(client_.WaitFor(1, 600ms).empty());
  Reply(0, "");
  EXPECT_EQ(client_.Snapshot().size(), 1u);
  EXPECT_EQ(handler_.sent.size(), 2u);
}

TEST_F(ClientAuthManagerTest, ZeroConcurrencyNeverQueues) {
  manager_.ApplySettings("1", Settings("http://127.0.0.1:1/auth", {}, 0));
  for (int i = 0; i < 50; ++i) ASSERT_NE(Ask(), 0u);
  EXPECT_EQ(handler_.sent.size(), 50u);
  EXPECT_EQ(manager_.GetQueuedCount(), 0u);
}

TEST_F(ClientAuthManagerTest, SettingsApplyOnANewHashAndWriteTheirSection) {
  std::ostringstream empty;
  manager_.ToJson(empty);
  EXPECT_EQ(empty.str(), "\"AuthHandlerSettings\":{\"hash\":\"\"}");

  EXPECT_TRUE(manager_.ApplySettings("h1", Settings("http://a/auth", {"vod", "live", "x\"y"}, 2, true)));
  EXPECT_FALSE(manager_.ApplySettings("h1", Settings("http://b/auth")));
  EXPECT_EQ(manager_.GetHash(), "h1");
  std::ostringstream out;
  manager_.ToJson(out);
  EXPECT_EQ(out.str(),
            "\"AuthHandlerSettings\":{\"hash\":\"h1\",\"auth_handler_url\":\"http:\\/\\/a\\/auth\","
            "\"auth_handler_apps\":[\"live\",\"vod\",\"x\\\"y\"],\"auth_handler_concurrency\":2,"
            "\"allow_by_default\":true}");

  EXPECT_TRUE(manager_.ApplySettings("h2", Settings("")));
  std::ostringstream off;
  manager_.ToJson(off);
  EXPECT_EQ(off.str(), "\"AuthHandlerSettings\":{\"hash\":\"h2\"}");
}

TEST(ClientAuthSessionTypes, NamesOfTheHttpTypes) {
  const std::pair<int32_t, const char*> names[] = {{1, "HLS"},     {2, "PD"},      {3, "SMOOTH"}, {4, "HDS"},
                                                   {5, "MPEGTS"},  {6, "ICECAST"}, {7, "DASH"},   {10, "KWIQ"},
                                                   {8, ""},        {9, ""},        {11, ""},      {0, ""}};
  for (const auto& [code, name] : names) EXPECT_STREQ(GetSessionTypeName(code), name) << code;
}

}  // namespace
