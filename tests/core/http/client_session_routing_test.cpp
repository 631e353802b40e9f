// Request routing of the HTTP/1.x session on a real worker with a real
// session registry: curl's requests are mapped by a table, classified,
// given or checked against a viewer session, held for an external
// authorisation answered from another thread, and dispatched to the
// handler of their route; a recorder takes the handlers' place.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/http/client_session_harness.h"
#include "core/net/net_fixture.h"
#include "core/http/request_routing.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/session_test_support.h"
#include "core/sessions/statistics.h"

namespace {

using namespace std::chrono_literals;
using sessiontest::Curl;
using sessiontest::DispatchRecorder;
using sessiontest::Dispatched;
using sessiontest::SessionHarness;
using sessiontest::TableMapper;

void Configure(const std::string& settings) {
  std::istringstream in(settings);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

class RoutingTest : public nettest::LoggedTest {
 protected:
  RoutingTest() {
    mapper_.Add("/hls/", {RouteKind::Origin, "origin.example:8080", "/o/"});
    mapper_.Add("/local/", {RouteKind::Origin, "file:///srv/vod", "/"});
    mapper_.Add("/live/", {RouteKind::LiveHls, "cameras://", "/live/"});
    mapper_.Add("/dashlive/", {RouteKind::LiveDash, "127.0.0.1", "/dashlive/"});
    mapper_.Add("/rs/", {RouteKind::Origin, "file_http://h:81/base/", "/"});
    mapper_.Add("/rsbad/", {RouteKind::Origin, "file_http://h:81", "/"});
    mapper_.Add("/geo/", {RouteKind::Redirect, "edge.example:8081", "/geo/"});
  }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    shared.session_manager = &sessions_;
    return shared;
  }
  size_t CountLogged(const std::string& text) const { return test::CountOccurrences(Log(), text); }

  test::TempDir dir_;
  TableMapper mapper_;
  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
};

TEST_F(RoutingTest, SessionTypesByRouteAndPath) {
  Configure("custom_pd_exts = xyz, .abc\nself_redirect_pd_sessions = false\n");
  mapper_.Add("/any/", {RouteKind::Origin, "origin.example", "/"});
  DispatchRecorder recorder;
  SessionHarness harness(Shared());
  struct Case {
    const char* path;
    uint32_t type;
    bool activate;
    const char* handler;
  } cases[] = {
      {"/hls/a/index.m3u8", 1, false, "ProcessOriginRequest"},
      {"/any/x.ism/Manifest", 3, false, "ProcessOriginRequest"},
      {"/any/x/manifest.f4m", 4, false, "ProcessOriginRequest"},
      {"/any/x/stream.mpd", 7, false, "ProcessOriginRequest"},
      {"/any/x.ism/Manifest(format=mpd-time-csf)", 7, false, "ProcessOriginRequest"},
      {"/any/x.ism/Manifest(format=m3u8-aapl)", 1, false, "ProcessOriginRequest"},
      {"/any/movie.MP4", 2, true, "ProcessOriginRequest"},
      {"/any/movie.XYZ", 2, true, "ProcessOriginRequest"},
      {"/any/movie.abc", 2, true, "ProcessOriginRequest"},
      {"/local/a/playlist.m3u8", 1, false, "ProcessLocalVodRequest"},
      {"/live/s/playlist.m3u8", 1, false, "ProcessLiveStreamRequest"},
      {"/dashlive/s/manifest.mpd", 7, false, "ProcessLiveStreamRequest"},
  };
  for (const Case& c : cases) {
    const auto result = Curl(dir_, {"-H", "Host: 1.origin.test", harness.Url(c.path)});
    EXPECT_EQ(result.body, "ok") << c.path << "\n" << result.headers << Log();
    const std::vector<Dispatched> calls = recorder.Calls();
    ASSERT_FALSE(calls.empty()) << c.path;
    const Dispatched& d = calls.back();
    EXPECT_EQ(d.args.path, std::string(c.path).substr(0, std::string(c.path).find('?'))) << c.path;
    EXPECT_EQ(d.handler, c.handler) << c.path;
    EXPECT_EQ(d.session_type, c.type) << c.path;
    EXPECT_EQ(d.activate_on_data, c.activate) << c.path;
    EXPECT_NE(d.session_id, 0u) << c.path;
    EXPECT_EQ(d.args.host, "1.origin.test");
  }
  EXPECT_EQ(mapper_.last_client_ip, "127.0.0.1");

  // A progressive download without a session of its own is sent back to
  // itself with one when self-redirects are on.
  Configure("self_redirect_pd_sessions = true\n");
  ASSERT_EQ(Curl(dir_, {harness.Url("/any/movie.mp4")}).body, "ok");
  EXPECT_EQ(recorder.Calls().back().handler, "RedirectWithSessionId");
}

TEST_F(RoutingTest, PresentedSessionsAreCheckedAndReused) {
  DispatchRecorder recorder;
  SessionHarness harness(Shared());
  ASSERT_EQ(Curl(dir_, {harness.Url("/hls/a/index.m3u8")}).body, "ok") << Log();
  const uint32_t id = recorder.Calls().back().session_id;
  ASSERT_NE(id, 0u);
  uint32_t connections = 0;
  statistics_.GetTotals(&connections, nullptr);
  const std::string again = "/hls/a/chunk_1.ts?tarvexsessionid=" + std::to_string(id);
  ASSERT_EQ(Curl(dir_, {harness.Url(again)}).body, "ok") << Log();
  const Dispatched second = recorder.Calls().back();
  EXPECT_EQ(second.session_id, id) << "the presented session, not a new one";
  EXPECT_EQ(second.session_type, 1u) << "the viewer session's own type";
  EXPECT_EQ(second.args.session_param, std::to_string(id));

  // A Smooth path carrying a session in the path: the session checked.
  uint32_t smooth = 0;
  int32_t status = 0;
  while (smooth < 42) {
    smooth = sessions_.OpenSession(3, "127.0.0.1", "h", "/any/TarvexSession(42)/x.ism/Manifest", "curl", "", "",
                                   status, "GET /", false, nullptr, false);
    ASSERT_NE(smooth, 0u);
  }
  mapper_.Add("/any/", {RouteKind::Origin, "origin.example", "/"});
  ASSERT_EQ(Curl(dir_, {harness.Url("/any/TarvexSession(42)/x.ism/QualityLevels(1)/Fragments(v=0)")}).body, "ok")
      << Log();
  const Dispatched path_session = recorder.Calls().back();
  EXPECT_EQ(path_session.session_type, 3u);
  EXPECT_EQ(path_session.session_id, 42u);
  EXPECT_TRUE(path_session.activate_on_data);

  for (const std::string& bad : {std::string("0"), std::string("abc"), std::string("999999")}) {
    const auto result = Curl(dir_, {harness.Url("/hls/a/index.m3u8?tarvexsessionid=" + bad)});
    EXPECT_NE(result.headers.find("HTTP/1.1 403 Forbidden"), std::string::npos) << bad << result.headers;
    EXPECT_EQ(result.body.size(), 72u) << bad;
  }
}

TEST_F(RoutingTest, RefusalsAndRedirects) {
  DispatchRecorder recorder;
  SessionHarness harness(Shared());
  auto none = Curl(dir_, {"-H", "Host: h1", harness.Url("/nowhere/x.m3u8")});
  EXPECT_NE(none.headers.find("HTTP/1.1 404 Not Found"), std::string::npos);
  EXPECT_TRUE(Logged("no route for url 'h1':'/nowhere/x.m3u8'")) << Log();

  auto readme = Curl(dir_, {harness.Url("/local/readme.txt")});
  EXPECT_NE(readme.headers.find("HTTP/1.1 404 Not Found"), std::string::npos);
  EXPECT_TRUE(Logged("invalid URL '/local/readme.txt' (not a playlist or supported video)")) << Log();

  auto redirect = Curl(dir_, {"-H", "Origin: http://player.example", harness.Url("/geo/s/playlist.m3u8?a=1")});
  EXPECT_EQ(redirect.headers.find("HTTP/1.1 302 Found\r\nServer: "), 0u) << redirect.headers;
  EXPECT_NE(redirect.headers.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(redirect.headers.find("\r\nLocation: http://edge.example:8081/geo/s/playlist.m3u8?a=1\r\n"
                                  "Content-Length: 0\r\nCache-Control: no-cache\r\n"),
            std::string::npos)
      << redirect.headers;
  EXPECT_NE(redirect.headers.find("Access-Control-Allow-Origin: "), std::string::npos) << redirect.headers;
  EXPECT_NE(redirect.headers.find("Connection: close\r\n\r\n"), std::string::npos) << redirect.headers;
  EXPECT_TRUE(recorder.Calls().empty()) << "no handler ran";
}

TEST_F(RoutingTest, AliasesAndRemoteStorage) {
  sessiontest::TableAliases aliases(std::map<std::string, std::string>{{"tv", "live"}});
  SetAppAliasResolver(&aliases);
  DispatchRecorder recorder;
  SessionHarness harness(Shared());
  ASSERT_EQ(Curl(dir_, {harness.Url("/tv/s/playlist.m3u8?x=1")}).body, "ok") << Log();
  Dispatched aliased = recorder.Calls().back();
  EXPECT_EQ(mapper_.last_url, "/live/s/playlist.m3u8?x=1");
  EXPECT_EQ(aliased.rewritten_target, "/live/s/playlist.m3u8?x=1");
  EXPECT_EQ(aliased.app_alias, "tv");
  EXPECT_EQ(aliased.args.url, "/live/s/playlist.m3u8?x=1");
  EXPECT_EQ(aliased.args.path, "/tv/s/playlist.m3u8") << "the path as the client sent it";
  SetAppAliasResolver(nullptr);

  ASSERT_EQ(Curl(dir_, {harness.Url("/rs/a.mp4")}).body, "ok") << Log();
  const Dispatched storage = recorder.Calls().back();
  EXPECT_EQ(storage.handler, "ProcessRemoteVodRequest");
  EXPECT_EQ(storage.origin, "h:81");
  EXPECT_EQ(storage.origin_path, "/base/a.mp4");
  EXPECT_TRUE(Logged("o_host='h:81' o_url='/base/a.mp4'")) << Log();

  const auto bad = Curl(dir_, {harness.Url("/rsbad/a.mp4")});
  EXPECT_NE(bad.headers.find("HTTP/1.1 500 "), std::string::npos) << bad.headers;
}

TEST_F(RoutingTest, DenyStatusCodes) {
  EXPECT_EQ(GetDenyStatusCode(4), 403);
  EXPECT_EQ(GetDenyStatusCode(5), 403);
  Configure("qorauth_geo_deny_error_code = 451\nqorauth_ip_range_deny_error_code = 401\n");
  EXPECT_EQ(GetDenyStatusCode(4), 451);
  EXPECT_EQ(GetDenyStatusCode(5), 401);
  EXPECT_EQ(GetDenyStatusCode(2), 403);
  EXPECT_EQ(GetDenyStatusCode(0), 403);
}

// ------------------------------------------------------------ authorisation

// Answers each request from its own thread, as the configured mode says.
class FakeAuth final : public IClientAuthManager {
 public:
  enum Mode { kSuccess, kFail, kRequestFailed, kHold, kRefuse };
  bool IsAuthRequired(const std::string& path, bool* allow) override {
    if (allow != nullptr) *allow = allow_by_default;
    return path.size() >= 2;
  }
  uint64_t RequestAuth(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&, const std::string&, uint32_t, int32_t, ClientAuthClient* client) override {
    if (mode == kRefuse) return 0;
    const uint64_t id = ++last_id;
    std::lock_guard<std::mutex> lock(mutex);
    held_client = client;
    held_id = id;
    if (mode != kHold) threads.emplace_back([client, id, m = mode.load()] { Answer(client, id, m); });
    return id;
  }
  void CancelRequest(uint64_t id) override {
    std::lock_guard<std::mutex> lock(mutex);
    canceled.push_back(id);
  }
  static void Answer(ClientAuthClient* client, uint64_t id, Mode mode) {
    std::this_thread::sleep_for(50ms);
    if (mode == kSuccess) client->OnAuthSuccess(id);
    if (mode == kFail) client->OnAuthFail(id, 403, "http://x/y");
    if (mode == kRequestFailed) client->OnAuthRequestFailed(id);
  }
  ~FakeAuth() {
    for (std::thread& t : threads) t.join();
  }

  std::atomic<Mode> mode{kSuccess};
  std::atomic<bool> allow_by_default{false};
  std::atomic<uint64_t> last_id{0};
  std::mutex mutex;
  ClientAuthClient* held_client = nullptr;
  uint64_t held_id = 0;
  std::vector<uint64_t> canceled;
  std::vector<std::thread> threads;
};

TEST_F(RoutingTest, ExternalAuthorisation) {
  FakeAuth auth;
  WorkerSharedObjects shared = Shared();
  shared.client_auth_manager = &auth;
  DispatchRecorder recorder;
  SessionHarness harness(shared);

  auth.mode = FakeAuth::kSuccess;
  ASSERT_EQ(Curl(dir_, {harness.Url("/hls/a/index.m3u8")}).body, "ok") << Log();
  EXPECT_EQ(recorder.Calls().size(), 1u);

  auth.mode = FakeAuth::kFail;
  auto refused = Curl(dir_, {harness.Url("/hls/a/index.m3u8")});
  EXPECT_NE(refused.headers.find("HTTP/1.1 403 Forbidden"), std::string::npos) << refused.headers;
  EXPECT_NE(refused.headers.find("Location: http://x/y\r\n"), std::string::npos) << refused.headers;
  EXPECT_EQ(recorder.Calls().size(), 1u);

  auth.mode = FakeAuth::kRequestFailed;
  auth.allow_by_default = true;
  ASSERT_EQ(Curl(dir_, {harness.Url("/hls/a/index.m3u8")}).body, "ok") << Log();
  EXPECT_EQ(recorder.Calls().size(), 2u);
  auth.allow_by_default = false;
  auto failed = Curl(dir_, {harness.Url("/hls/a/index.m3u8")});
  EXPECT_NE(failed.headers.find("HTTP/1.1 403 Forbidden"), std::string::npos) << failed.headers;
  EXPECT_EQ(failed.headers.find("Location:"), std::string::npos) << failed.headers;

  auth.mode = FakeAuth::kRefuse;
  auto unsent = Curl(dir_, {harness.Url("/hls/a/index.m3u8")});
  EXPECT_NE(unsent.headers.find("HTTP/1.1 500 "), std::string::npos) << unsent.headers;
  auth.allow_by_default = true;
  EXPECT_EQ(Curl(dir_, {harness.Url("/hls/a/index.m3u8")}).body, "ok") << "not sent, allowed by default";

  // A client that leaves while its request waits: the session goes, its
  // request is canceled, and the late answer finds nobody.
  auth.mode = FakeAuth::kHold;
  auth.allow_by_default = false;
  {
    std::lock_guard<std::mutex> lock(auth.mutex);
    auth.held_id = 0;
  }
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(harness.Port()));
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string request = "GET /hls/a/index.m3u8 HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(auth.mutex);
    return auth.held_id != 0;
  }, 20s));
  close(client);
  ASSERT_TRUE(test::WaitFor([&] { return harness.SessionCount() == 0; }, 20s)) << Log();
  uint64_t held = 0;
  ClientAuthClient* held_client = nullptr;
  {
    std::lock_guard<std::mutex> lock(auth.mutex);
    held = auth.held_id;
    held_client = auth.held_client;
    EXPECT_EQ(auth.canceled, std::vector<uint64_t>{held});
  }
  held_client->OnAuthSuccess(held);
  const std::string line = "auth client for request_id=" + std::to_string(held) + " not found";
  EXPECT_TRUE(test::WaitFor([&] { return Logged(line); }, 20s)) << Log();
  EXPECT_EQ(recorder.Calls().size(), 3u);
}

}  // namespace
