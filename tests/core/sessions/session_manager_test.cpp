// The session registry: ids, counting, expiry, closing, pay-per-view
// binding, shared sessions and per-session values, on a fake clock and a
// fake access control.
#include <boost/regex.hpp>

#include "core/base/session_types.h"
#include "session_test_support.h"

namespace {

using namespace sessiontest;
namespace T = SessionTypes;

class SessionManagerTest : public SessionsTest {};

TEST_F(SessionManagerTest, StreamSessionsAreCountedAtOnce) {
  Configure("");
  EXPECT_EQ(Open(T::kRtmp, "10.0.0.1", "/live/s1"), 1u);
  EXPECT_EQ(Open(T::kRtmp, "10.0.0.2", "/live/s1"), 2u);
  EXPECT_EQ(sessions_.GetActiveCount(), 2u);
  EXPECT_EQ(Connections(), 2u);
  EXPECT_TRUE(Logged("registered session=2 type=8 client='10.0.0.2' host='example.com' url='/live/s1'"));
}

TEST_F(SessionManagerTest, HlsSessionIsCountedAtFirstMediaAndExpires) {
  Configure("log_sessions = file\n");
  const uint32_t id = Open(T::kHls, "10.0.0.1", "/live/s1/playlist.m3u8");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(Name(id, "10.0.0.1", "/live/s1/chunks.m3u8?tarvexsessionid=1"));
  // Playlist traffic keeps it uncounted but updates its figures.
  clock_.now += 2;
  sessions_.UpdateStatistics(id, 100, 700, false);
  EXPECT_EQ(sessions_.GetActiveCount(), 0u);
  EXPECT_EQ(Connections(), 0u);
  EXPECT_NE(Listing(false).find("\"bytes_recv\":100,\"bytes_sent\":700"), std::string::npos) << Listing(false);

  clock_.now += 3;
  sessions_.UpdateStatistics(id, 0, 5000, true);
  EXPECT_EQ(sessions_.GetActiveCount(), 1u);
  EXPECT_EQ(Connections(), 1u);

  clock_.now += 30;  // exactly 30 s idle: still counted
  sessions_.InvalidateSessions();
  EXPECT_EQ(sessions_.GetActiveCount(), 1u);
  EXPECT_TRUE(SessionsLogLines().empty());

  clock_.now += 1;
  sessions_.InvalidateSessions();
  EXPECT_EQ(sessions_.GetActiveCount(), 0u);
  EXPECT_EQ(sessions_.GetInactiveCount(), 1u);
  EXPECT_EQ(Connections(), 0u);
  EXPECT_NE(Report().find("\"Disconnected\":\"10.0.0.1#HLS#aa#5\""), std::string::npos);
  const std::vector<std::string> lines = SessionsLogLines();
  ASSERT_EQ(lines.size(), 1u);
  // From the counted start (second 5) for the 5 s of traffic since created.
  EXPECT_EQ(lines[0], "10.0.0.1 - - [2023-11-14 22:13:25] \"GET /live/s1/playlist.m3u8 HTTP/1.1\" 200 "
                      "\"http://ref/\" \"UA\" - 5 1 100 5700");
  EXPECT_FALSE(sessions_.IsSessionTerminated(id));

  // Forgotten once the session timeout (3600 s) has passed without traffic.
  clock_.now = kStart + 5 + 3600;
  sessions_.InvalidateSessions();
  EXPECT_EQ(sessions_.GetInactiveCount(), 1u);
  clock_.now += 1;
  sessions_.InvalidateSessions();
  EXPECT_EQ(sessions_.GetInactiveCount(), 0u);
  EXPECT_TRUE(sessions_.IsSessionTerminated(id));
  EXPECT_TRUE(Logged("session 1 for 10.0.0.1#HLS is expired (example.com/live/s1/playlist.m3u8)"));
  EXPECT_EQ(SessionsLogLines().size(), 1u);
}

TEST_F(SessionManagerTest, ZeroTimeoutRemovesAtTheFirstLaterSweep) {
  Configure("session_timeout = 0\n");
  const uint32_t fresh = Open(T::kHls, "10.0.0.1", "/live/s1/playlist.m3u8");
  const uint32_t counted = Open(T::kDash, "10.0.0.2", "/live/s1/manifest.mpd");
  sessions_.UpdateStatistics(counted, 0, 10, true);
  sessions_.InvalidateSessions();
  EXPECT_EQ(sessions_.GetInactiveCount() + sessions_.GetActiveCount(), 2u);
  clock_.now += 31;
  sessions_.InvalidateSessions();
  EXPECT_EQ(sessions_.GetInactiveCount() + sessions_.GetActiveCount(), 0u);
  EXPECT_TRUE(sessions_.IsSessionTerminated(fresh));
  EXPECT_TRUE(sessions_.IsSessionTerminated(counted));
}

TEST_F(SessionManagerTest, CloseSessionByTypeAndState) {
  Configure("log_sessions = file\n");
  const uint32_t counted_hls = Open(T::kHls, "10.0.0.1", "/live/s1/playlist.m3u8");
  sessions_.UpdateStatistics(counted_hls, 0, 1, true);
  const uint32_t kwiq = Open(T::kKwiq, "10.0.0.2", "/live/s1");
  const uint32_t new_hls = Open(T::kHls, "10.0.0.3", "/live/s1/playlist.m3u8");
  const uint32_t shared = Open(T::kHls, "10.0.0.4", "/origin/s/playlist.m3u8", "UA", true);
  const uint32_t rtmp = Open(T::kRtmp, "10.0.0.5", "/live/s1");
  const uint32_t rtsp = Open(T::kRtsp, "10.0.0.6", "/live/s1");
  const uint32_t srt = Open(T::kSrt, "10.0.0.7", "/live/s1");
  EXPECT_EQ(Connections(), 5u);

  EXPECT_FALSE(sessions_.CloseSession(counted_hls));
  EXPECT_FALSE(sessions_.CloseSession(kwiq));
  EXPECT_TRUE(sessions_.CloseSession(new_hls));
  EXPECT_FALSE(sessions_.CloseSession(shared));
  EXPECT_FALSE(sessions_.CloseSession(999));
  EXPECT_EQ(Connections(), 5u);
  EXPECT_TRUE(SessionsLogLines().empty());

  clock_.now += 7;
  sessions_.UpdateStatistics(rtmp, 50, 4000, true);
  EXPECT_TRUE(sessions_.CloseSession(rtmp));
  EXPECT_TRUE(sessions_.CloseSession(rtsp));
  EXPECT_TRUE(sessions_.CloseSession(srt));
  EXPECT_FALSE(sessions_.CloseSession(rtmp));
  EXPECT_EQ(Connections(), 2u);
  const std::vector<std::string> lines = SessionsLogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "10.0.0.5 - - [2023-11-14 22:13:20] \"PLAY /live/s1 RTMP\" - \"http://ref/\" \"UA\" - 7 " +
                          std::to_string(rtmp) + " 50 4000");
  EXPECT_NE(lines[1].find("\"PLAY /live/s1 RTSP\" -"), std::string::npos);
  EXPECT_NE(lines[2].find("\"PLAY /live/s1 SRT\" -"), std::string::npos);
  EXPECT_TRUE(sessions_.IsSessionTerminated(rtmp));
}

TEST_F(SessionManagerTest, ProgressiveDownloadsMerge) {
  Configure("merge_pd_sessions = true\n");
  const bool merge = GetConfig().GetMergePdSessions();
  const uint32_t first = Open(T::kPd, "10.0.0.1", "/vod/a.mp4", "Player", false, merge);
  // An uncounted first session is not merged.
  const uint32_t uncounted = Open(T::kPd, "10.0.0.1", "/vod/a.mp4", "Player", false, merge);
  EXPECT_NE(uncounted, first);
  sessions_.UpdateStatistics(first, 0, 1000, true);
  EXPECT_EQ(Open(T::kPd, "10.0.0.1", "/vod/a.mp4", "Player", false, merge), first);
  EXPECT_NE(Open(T::kPd, "10.0.0.1", "/vod/b.mp4", "Player", false, merge), first);
  EXPECT_NE(Open(T::kPd, "10.0.0.1", "/vod/a.mp4", "Other", false, merge), first);
  EXPECT_NE(Open(T::kPd, "10.0.0.2", "/vod/a.mp4", "Player", false, merge), first);
  EXPECT_NE(Open(T::kPd, "10.0.0.1", "/vod/a.mp4", "Player", false, false), first);
}

TEST_F(SessionManagerTest, HttpOriginViewersShareOneSilentSession) {
  Configure("log_sessions = file\n");
  const uint32_t a = Open(T::kHls, "10.0.0.1", "/origin/s1/playlist.m3u8", "UA", true);
  const uint32_t b = Open(T::kDash, "10.0.0.2", "/origin/s2/manifest.mpd", "UA", true);
  EXPECT_EQ(a, b);
  EXPECT_NE(Open(T::kHls, "10.0.0.1", "/other/s1/playlist.m3u8", "UA", true), a);
  EXPECT_TRUE(Logged("reusing shared session=1 shared_url='/origin/http_origin_common'"));
  sessions_.UpdateStatistics(a, 0, 100, true);
  EXPECT_EQ(Connections(), 0u);  // shared: not a viewer of its own
  EXPECT_EQ(Listing(true), "[]");
  EXPECT_FALSE(sessions_.CloseSession(a));
  std::vector<SessionRecord> copies;
  sessions_.CollectPpvSessions(copies);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].type, T::kShared);
  EXPECT_EQ(copies[0].ip, "");
  EXPECT_EQ(copies[0].url, "/origin/http_origin_common");
  EXPECT_EQ(copies[0].stream, "http_origin_common");

  clock_.now += 31;
  sessions_.InvalidateSessions();
  EXPECT_EQ(sessions_.GetInactiveCount(), 2u);
  EXPECT_TRUE(SessionsLogLines().empty());
  EXPECT_EQ(Report().find("Disconnected\":\"1"), std::string::npos);
  // Expired: the next viewer of the application gets a new shared session.
  clock_.now += 3601;
  sessions_.InvalidateSessions();
  EXPECT_EQ(sessions_.GetInactiveCount(), 0u);
  EXPECT_FALSE(Logged("InvalidateSessions failed to find shared session"));
  EXPECT_EQ(Open(T::kHls, "10.0.0.3", "/origin/s1/playlist.m3u8", "UA", true), 3u);
}

TEST_F(SessionManagerTest, AccessControlCodes) {
  Configure("");
  FakeAccessControl access;
  SessionManager sessions(&statistics_, &clock_, &access);
  access.codes = {{"s0", 0}, {"s1", 1}, {"s2", 2}, {"s3", 3}, {"s4", 4}, {"s5", 5}};
  for (int code = 0; code <= 5; ++code) {
    int32_t status = -1;
    const std::string stream = "s" + std::to_string(code);
    const uint32_t id = sessions.OpenSession(T::kHls, "10.0.0.1", "example.com:8080",
                                             "/live/" + stream + "/playlist.m3u8", "UA", "", "", status, "",
                                             false, nullptr, false);
    if (code <= 1) {
      EXPECT_NE(id, 0u) << code;
    } else {
      EXPECT_EQ(id, 0u) << code;
      EXPECT_EQ(status, code);
    }
    ASSERT_FALSE(access.calls.empty());
    EXPECT_TRUE(access.calls.back().new_viewer);
    EXPECT_EQ(access.calls.back().host, "example.com");
    EXPECT_EQ(access.calls.back().stream, stream);
  }
  int32_t status = -1;
  EXPECT_EQ(sessions.OpenSession(T::kHls, "10.0.0.1", "h", "/x", "UA", "", "", status, "", false, nullptr, false),
            0u);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(Logged("failed to split url='/x' session_type=1"));
}

TEST_F(SessionManagerTest, CheckPpvClientBindsAddressUrlAndClientId) {
  Configure("");
  FakeAccessControl access;
  SessionManager sessions(&statistics_, &clock_, &access);
  int32_t status = 0;
  std::string ppv;
  const uint32_t id = sessions.OpenSession(T::kHls, "10.0.0.1", "h", "/live/s1/playlist.m3u8", "UA", "", "client-a",
                                           status, "", false, &ppv, false);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(ppv, "client-a");
  struct Case {
    std::string ip, url, signature;
    bool ok;
    int32_t status;
  } cases[] = {
      {"10.0.0.1", "/live/s1/chunks.m3u8", "client-a", true, 1},
      {"10.0.0.1", "/live/s1_720p/chunks.m3u8", "client-a", true, 1},  // variants start with the stream
      {"10.0.0.2", "/live/s1/chunks.m3u8", "client-a", false, 1},      // another address
      {"10.0.0.1", "/live/s2/chunks.m3u8", "client-a", false, 1},
      {"10.0.0.1", "/other/s1/chunks.m3u8", "client-a", false, 1},
      {"10.0.0.1", "/x", "client-a", false, 1},
      {"10.0.0.1", "/live/s1/chunks.m3u8", "client-b", false, 3},
  };
  for (const Case& c : cases) {
    int32_t type = -1;
    int32_t check_status = -1;
    std::string out;
    EXPECT_EQ(sessions.CheckPpvClient(c.ip, id, type, c.url, "UA", "", c.signature, check_status, &out), c.ok)
        << c.ip << " " << c.url << " " << c.signature;
    EXPECT_EQ(check_status, c.status) << c.url;
    if (c.ok) {
      EXPECT_EQ(type, T::kHls);
      EXPECT_EQ(out, "client-a");
      EXPECT_FALSE(access.calls.back().new_viewer);
    }
  }
  EXPECT_TRUE(Logged("ppv client 10.0.0.1[ppv_id=client-a] tried to use ppv_id=client-b"));
  EXPECT_TRUE(Logged("failed to split URL='/x'"));

  // An expired link refuses a new viewer but lets the session go on.
  access.codes["s1"] = AccessResults::kExpired;
  int32_t open_status = 0;
  EXPECT_EQ(sessions.OpenSession(T::kHls, "10.0.0.9", "h", "/live/s1/playlist.m3u8", "UA", "", "client-a",
                                 open_status, "", false, nullptr, false),
            0u);
  EXPECT_EQ(open_status, 2);
  int32_t type = 0;
  EXPECT_TRUE(sessions.CheckPpvClient("10.0.0.1", id, type, "/live/s1/a.ts", "UA", "", "client-a", status, nullptr));
  access.codes["s1"] = AccessResults::kGeoRefused;
  EXPECT_FALSE(sessions.CheckPpvClient("10.0.0.1", id, type, "/live/s1/a.ts", "UA", "", "client-a", status, nullptr));
  EXPECT_EQ(status, 4);
}

TEST_F(SessionManagerTest, UnrestrictedAddressesAreReportedUpToTheLimit) {
  Configure("restrict_session_ip = false\nrestrict_session_url = false\n");
  const uint32_t id = Open(T::kHls, "10.0.0.1", "/live/s1/playlist.m3u8", "UA-1");
  sessions_.UpdateStatistics(id, 0, 1, true);
  sessions_.SetPpvReportLimits(3, 2);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    int32_t type = 0;
    int32_t status = 0;
    EXPECT_TRUE(sessions_.CheckPpvClient(ip, id, type, "/anything", std::string("UA-") + ip, "", "", status, nullptr));
  }
  std::vector<SessionRecord> copies;
  sessions_.CollectPpvSessions(copies);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].extra_client_ips, (std::set<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(copies[0].user_agents, (std::set<std::string>{"UA-10.0.0.1", "UA-10.0.0.2"}));
  // The snapshot started the next interval afresh.
  sessions_.CollectPpvSessions(copies);
  EXPECT_TRUE(copies[0].extra_client_ips.empty());
  EXPECT_TRUE(copies[0].user_agents.empty());
}

TEST_F(SessionManagerTest, DeletedSessionsAreTerminatedThenRemoved) {
  Configure("");
  EXPECT_FALSE(sessions_.IsSessionTerminated(0));
  EXPECT_TRUE(sessions_.IsSessionTerminated(12345));
  const uint32_t hls = Open(T::kHls, "10.0.0.1", "/live/s1/playlist.m3u8");
  const uint32_t rtmp = Open(T::kRtmp, "10.0.0.2", "/live/s1");
  const uint32_t shared = Open(T::kHls, "10.0.0.3", "/o/s/playlist.m3u8", "UA", true);
  EXPECT_FALSE(sessions_.IsSessionTerminated(hls));
  sessions_.DeleteSessions({hls, rtmp, shared, 777});
  EXPECT_TRUE(sessions_.IsSessionTerminated(hls));
  EXPECT_TRUE(sessions_.IsSessionTerminated(rtmp));
  EXPECT_FALSE(sessions_.IsSessionTerminated(shared));
  std::set<uint32_t> ids;
  sessions_.CopySessionIds(ids);
  EXPECT_EQ(ids, (std::set<uint32_t>{hls, rtmp}));
  int32_t type = 0;
  int32_t status = 0;
  EXPECT_FALSE(
      sessions_.CheckPpvClient("10.0.0.1", hls, type, "/live/s1/playlist.m3u8", "UA", "", "", status, nullptr));
  EXPECT_EQ(Listing(true), "[]");
  EXPECT_EQ(Listing(false), "[]");

  // The sweep removes the request-driven one; the sender closes its own.
  sessions_.InvalidateSessions();
  EXPECT_EQ(sessions_.GetInactiveCount(), 1u);  // the shared one
  EXPECT_EQ(sessions_.GetActiveCount(), 1u);
  EXPECT_TRUE(sessions_.CloseSession(rtmp));
  sessions_.CopySessionIds(ids);
  EXPECT_TRUE(ids.empty());
}

TEST_F(SessionManagerTest, IdsWrapToOneAndSkipIdsInUse) {
  Configure("");
  test::TempDir dir;
  auto record = [](uint32_t id) {
    return "    {\"id\":" + std::to_string(id) +
           ",\"ip\":\"10.0.0.1\",\"host\":\"h\",\"url\":\"\\/live\\/s\\/playlist.m3u8\",\"protocol\":1,"
           "\"creation_time\":\"2023-11-14 22:13:20\",\"last_access_time\":\"2023-11-14 22:13:20\"}";
  };
  test::WriteFile(dir.File("a.db"), "{\n  \"ActiveSessions\": [\n  ],\n  \"InactiveSessions\": [\n" + record(4294967295u) +
                                        "\n  ]\n}\n");
  sessions_.LoadSessions(dir.File("a.db"), SessionsLoadModes::kAuto);
  EXPECT_TRUE(Logged("the next session id is 0")) << Log();
  EXPECT_EQ(Open(T::kRtmp, "10.0.0.2", "/live/s"), 1u);

  SessionManager other(&statistics_, &clock_, nullptr);
  test::WriteFile(dir.File("b.db"), "{\n  \"ActiveSessions\": [\n  ],\n  \"InactiveSessions\": [\n" + record(1) +
                                        ",\n" + record(2) + ",\n" + record(4294967295u) + "\n  ]\n}\n");
  other.LoadSessions(dir.File("b.db"), SessionsLoadModes::kAuto);
  int32_t status = 0;
  EXPECT_EQ(other.OpenSession(T::kRtmp, "10.0.0.2", "h", "/live/s", "UA", "", "", status, "", false, nullptr, false),
            3u);
  EXPECT_TRUE(Logged("session=1 already exists"));
  EXPECT_TRUE(Logged("session=2 already exists"));
}

TEST_F(SessionManagerTest, SessionHostLosesOnlyItsPort) {
  Configure("");
  const struct {
    std::string host, stored;
  } cases[] = {
      {"example.com:8080", "example.com"}, {"example.com", "example.com"}, {"10.0.0.1:80", "10.0.0.1"},
      {"[::1]:8080", "[::1]"},             {"[::1]", "[::1]"},             {"::1", "::1"},
      {"fe80::1:2", "fe80::1:2"},          {"", ""},
  };
  for (const auto& c : cases) {
    int32_t status = 0;
    ASSERT_NE(sessions_.OpenSession(T::kRtmp, "10.0.0.1", c.host, "/live/s", "UA", "", "", status, "", false,
                                    nullptr, false),
              0u);
  }
  std::vector<SessionRecord> copies;
  sessions_.CollectPpvSessions(copies);
  ASSERT_EQ(copies.size(), std::size(cases));
  for (size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i].host, cases[i].stored) << cases[i].host;
}

TEST_F(SessionManagerTest, SessionValues) {
  Configure("update_origin_session_params = false\n");
  const uint32_t id = Open(T::kHls, "10.0.0.1", "/live/s1/playlist.m3u8");
  EXPECT_FALSE(sessions_.SetOriginPlaylistParams(999, "a=1", "m=1"));
  EXPECT_TRUE(sessions_.SetOriginPlaylistParams(id, "a=1", "m=1"));
  EXPECT_TRUE(sessions_.SetOriginPlaylistParams(id, "a=2", "m=2"));
  EXPECT_EQ(sessions_.GetOriginPlaylistParams(id), "a=1");
  EXPECT_EQ(sessions_.GetOriginPlaylistExtra(id), "m=2");
  EXPECT_EQ(sessions_.GetOriginPlaylistParams(999), "");

  sessions_.SetOriginPlaylistKind(id, OriginContentKinds::kLive);
  sessions_.SetOriginPlaylistKind(999, OriginContentKinds::kLive);
  EXPECT_EQ(sessions_.GetOriginPlaylistKind(id), OriginContentKinds::kLive);
  EXPECT_EQ(sessions_.GetOriginPlaylistKind(999), OriginContentKinds::kUnknown);

  SessionUrlKey key{};
  EXPECT_FALSE(sessions_.GetSessionUrlKey(id, key));
  EXPECT_TRUE(sessions_.SetSessionUrlKey(id, SessionUrlKey{}));
  EXPECT_FALSE(sessions_.GetSessionUrlKey(id, key));  // a zero key reads as none
  SessionUrlKey set{};
  set[15] = 9;
  EXPECT_TRUE(sessions_.SetSessionUrlKey(id, set));
  EXPECT_TRUE(sessions_.GetSessionUrlKey(id, key));
  EXPECT_EQ(key, set);
  EXPECT_FALSE(sessions_.SetSessionUrlKey(999, set));

  // The ads context is made once per session and stream.
  auto first = sessions_.GetAdsHlsContext(id, "live", "s1");
  ASSERT_TRUE(first);
  EXPECT_EQ(sessions_.GetAdsHlsContext(id, "live", "s1"), first);
  EXPECT_FALSE(sessions_.GetAdsHlsContext(id, "live", "s2"));
  EXPECT_TRUE(Logged("failed to get ads hls context, session=1 app=live stream=s2"));
  EXPECT_FALSE(sessions_.GetAdsHlsContext(999, "live", "s1"));
  sessions_.ReleaseAdvertisingState();
  EXPECT_NE(sessions_.GetAdsHlsContext(id, "live", "s1"), first);
  EXPECT_EQ(first->GetStream(), "s1");  // the HTTP session's copy outlives the release
}

TEST_F(SessionManagerTest, PayPerViewSnapshotCoversTheIntervalBetweenCalls) {
  Configure("");
  const uint32_t a = Open(T::kHls, "10.0.0.1", "/live/s1/playlist.m3u8");
  const uint32_t b = Open(T::kRtmp, "10.0.0.2", "/live/s1");
  Open(T::kHls, "10.0.0.3", "/live/s1/playlist.m3u8");  // not counted: not in the snapshot
  sessions_.UpdateStatistics(a, 0, 300, true);
  std::vector<SessionRecord> copies;
  sessions_.CollectPpvSessions(copies);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].ppv_bytes_sent, 300u);
  clock_.now += 1;
  sessions_.UpdateStatistics(a, 0, 40, true);
  sessions_.UpdateStatistics(b, 0, 50, true);
  sessions_.CollectPpvSessions(copies);
  ASSERT_EQ(copies.size(), 2u);
  for (const SessionRecord& copy : copies) EXPECT_EQ(copy.ppv_delta, 1000);
  EXPECT_EQ(copies[0].ppv_bytes_sent, 40u);
  EXPECT_EQ(copies[1].ppv_bytes_sent, 50u);
  // A copy has a destroyed flag of its own.
  { SessionRecord discarded(copies[0]); }
  EXPECT_FALSE(sessions_.IsSessionTerminated(a));
}

TEST_F(SessionManagerTest, HttpOriginApplications) {
  Configure("");
  const struct {
    std::string path;
    bool listed;
  } cases[] = {{"/", false}, {"/a", false}, {"/live", false}, {"/live/x", true}, {"/other/x", false},
               {"/live/x/playlist.m3u8", true}};
  for (const auto& c : cases) EXPECT_FALSE(sessions_.IsHttpOriginApp(c.path)) << c.path;
  EXPECT_TRUE(sessions_.SetHttpOriginApps("h1", {"live", "a\"b"}));
  for (const auto& c : cases) EXPECT_EQ(sessions_.IsHttpOriginApp(c.path), c.listed) << c.path;
  EXPECT_FALSE(sessions_.SetHttpOriginApps("h1", {"other"}));
  EXPECT_TRUE(sessions_.IsHttpOriginApp("/live/x"));
  EXPECT_EQ(sessions_.GetHttpOriginAppsHash(), "h1");
  std::ostringstream out;
  sessions_.WriteHttpOriginAppsJson(out);
  EXPECT_EQ(out.str(), "\"HttpOriginApps\":{\"hash\":\"h1\",\"apps\":[{\"name\":\"a\\\"b\"},{\"name\":\"live\"}]}");
}

TEST_F(SessionManagerTest, EveryApplicationIsAnOriginWithHttpOrigin) {
  Configure("http_origin = true\n");
  EXPECT_TRUE(sessions_.IsHttpOriginApp("/live/x"));
  EXPECT_FALSE(sessions_.IsHttpOriginApp("/live"));
}

TEST_F(SessionManagerTest, FinishedSessionsGoToAdvertising) {
  Configure("advertising_url = http://ads.example/\n");
  FakeAdvertising advertising;
  sessions_.SetAdvertising(&advertising);
  const uint32_t hls = Open(T::kHls, "10.0.0.1", "/live/s1/playlist.m3u8", "Player");
  const uint32_t shared = Open(T::kHls, "10.0.0.2", "/o/s/playlist.m3u8", "UA", true);
  sessions_.UpdateStatistics(hls, 0, 1, true);
  sessions_.UpdateStatistics(shared, 0, 1, true);
  clock_.now += 31;
  sessions_.InvalidateSessions();
  EXPECT_EQ(advertising.finished,
            (std::vector<std::string>{"1 live/s1  10.0.0.1 Player", "2 o/http_origin_common   UA"}));
}

TEST_F(SessionManagerTest, ManagementListingFilters) {
  Configure("");
  const uint32_t a = Open(T::kHls, "10.0.0.1", "/live/s1/playlist.m3u8", "Play\"er");
  const uint32_t b = Open(T::kDash, "10.0.0.2", "/live/s2/manifest.mpd");
  const uint32_t c = Open(T::kHls, "10.0.0.1", "/news/s1/playlist.m3u8");
  for (uint32_t id : {a, b, c}) sessions_.UpdateStatistics(id, 1, 2, true);
  auto list = [&](const std::string& app, const std::string& stream, const std::string& ip) {
    std::ostringstream out;
    sessions_.WriteSessionsJson(out, true, app, stream, ip);
    return out.str();
  };
  EXPECT_EQ(list("live", "s1", "10.0.0.1"),
            "[{\"id\":1,\"app\":\"live\",\"stream\":\"s1\",\"type\":\"HLS\",\"created\":1700000000,"
            "\"last_access\":1700000000,\"client_ip\":\"10.0.0.1\",\"user_agent\":\"Play\\\"er\","
            "\"bytes_recv\":1,\"bytes_sent\":2}]");
  EXPECT_EQ(list("", "s1", "").find("\"id\":2"), std::string::npos);
  EXPECT_NE(list("", "s1", "").find("\"id\":3"), std::string::npos);
  EXPECT_EQ(list("live", "", "10.0.0.2").find("\"id\":1"), std::string::npos);
  EXPECT_EQ(list("live", "s3", ""), "[]");
  EXPECT_EQ(list("", "", "10.0.0.9"), "[]");
  EXPECT_EQ(Listing(false), "[]");
}

// What a session is kept for after its traffic ends depends on whether its
// viewer came back with the id, and how.
TEST_F(SessionManagerTest, SessionsNobodyCameBackToAreForgottenInSeconds) {
  Configure("log_sessions = file\n");
  const std::string ip = "10.0.0.1";
  const uint32_t unnamed = Open(T::kHls, ip, "/live/s1/chunks.m3u8");
  const uint32_t by_list = Open(T::kHls, ip, "/live/s1/playlist.m3u8", "Player");
  ASSERT_TRUE(Name(by_list, ip, "/live/s1/chunks.m3u8?tarvexsessionid=2", "Player"));
  sessions_.UpdateStatistics(by_list, 0, 10, true);
  // A poller of one list without the id: each reload opens a session whose
  // chunks it fetches, then the next reload replaces it.
  const uint32_t replaced = Open(T::kHls, ip, "/live/s2/chunks.m3u8", "Poller");
  ASSERT_TRUE(Name(replaced, ip, "/live/s2/media_1.ts?tarvexsessionid=3", "Poller"));
  sessions_.UpdateStatistics(replaced, 0, 10, true);
  const uint32_t newest = Open(T::kHls, ip, "/live/s2/chunks.m3u8", "Poller");
  ASSERT_TRUE(Name(newest, ip, "/live/s2/media_2.ts?tarvexsessionid=4", "Poller"));
  sessions_.UpdateStatistics(newest, 0, 10, true);
  // Media-only, but nothing replaced it (a paused player keeps its id).
  const uint32_t media_only = Open(T::kDash, ip, "/vod/m.mp4/manifest.mpd", "Shaka");
  ASSERT_TRUE(Name(media_only, ip, "/vod/m.mp4/chunk_1.m4s?tarvexsessionid=5", "Shaka"));
  sessions_.UpdateStatistics(media_only, 0, 10, true);

  clock_.now += 30;
  sessions_.InvalidateSessions();
  EXPECT_FALSE(sessions_.IsSessionTerminated(unnamed));
  clock_.now += 1;
  sessions_.InvalidateSessions();
  EXPECT_TRUE(sessions_.IsSessionTerminated(unnamed));
  EXPECT_TRUE(sessions_.IsSessionTerminated(replaced));
  for (uint32_t kept : {by_list, newest, media_only}) EXPECT_FALSE(sessions_.IsSessionTerminated(kept)) << kept;
  // Every counted one was a viewer for the statistics and the sessions log.
  EXPECT_EQ(SessionsLogLines().size(), 4u);
  clock_.now += 3600;
  sessions_.InvalidateSessions();
  EXPECT_EQ(sessions_.GetInactiveCount(), 0u);
}

TEST_F(SessionManagerTest, OneAddressKeepsABoundedNumberOfSessionsNobodyCameBackTo) {
  Configure("");
  const uint32_t viewer = Open(T::kHls, "10.0.0.1", "/live/s1/playlist.m3u8");
  ASSERT_TRUE(Name(viewer, "10.0.0.1", "/live/s1/chunks.m3u8"));
  const uint32_t playing = Open(T::kMpegTs, "10.0.0.1", "/live/s1/mpegts");
  sessions_.UpdateStatistics(playing, 0, 10, true);
  const uint32_t other = Open(T::kHls, "10.0.0.2", "/live/s1/chunks.m3u8");
  for (int i = 0; i < 20000; ++i) ASSERT_NE(Open(T::kHls, "10.0.0.1", "/live/s1/chunks.m3u8"), 0u);
  const size_t held = sessions_.GetInactiveCount() + sessions_.GetActiveCount();
  EXPECT_LE(held, SessionManager::kMaxUnnamedPerAddress + 4);
  EXPECT_GE(held, SessionManager::kMaxUnnamedPerAddress * 7 / 8);
  // The viewer who came back, the one still receiving and the other
  // address's session stay.
  for (uint32_t kept : {viewer, playing, other}) EXPECT_FALSE(sessions_.IsSessionTerminated(kept)) << kept;
  EXPECT_TRUE(Name(viewer, "10.0.0.1", "/live/s1/chunks.m3u8"));
}

TEST_F(SessionManagerTest, TheWholeRegistryIsBounded) {
  Configure("max_sessions = 64\n");
  std::vector<uint32_t> counted;
  for (int i = 0; i < 32; ++i) {
    const std::string ip = "10.0.1." + std::to_string(i);
    counted.push_back(Open(T::kHls, ip, "/live/s1/playlist.m3u8"));
    ASSERT_TRUE(Name(counted.back(), ip, "/live/s1/chunks.m3u8"));
    sessions_.UpdateStatistics(counted.back(), 0, 10, true);
  }
  std::set<uint32_t> passing;
  for (int i = 0; i < 200; ++i) {
    const std::string ip = "10.0.2." + std::to_string(i);
    const uint32_t id = Open(T::kHls, ip, "/live/s1/playlist.m3u8");
    ASSERT_NE(id, 0u);
    passing.insert(id);
    ASSERT_TRUE(Name(id, ip, "/live/s1/chunks.m3u8"));
    clock_.now += 1;
  }
  EXPECT_LE(sessions_.GetInactiveCount() + sessions_.GetActiveCount(), 64u);
  EXPECT_EQ(CountLogged("sessions limit of 64 (max_sessions) reached: dropped the 1 idlest inactive sessions"), 3u)
      << Log();
  for (uint32_t kept : counted) EXPECT_FALSE(sessions_.IsSessionTerminated(kept)) << kept;

  // Full of counted sessions: a new one is refused, and said so.
  sessions_.DeleteSessions(passing);
  for (uint32_t id : counted) sessions_.UpdateStatistics(id, 0, 10, true);
  sessions_.InvalidateSessions();
  ASSERT_EQ(sessions_.GetActiveCount(), 32u);
  ASSERT_EQ(sessions_.GetInactiveCount(), 0u);
  Configure("max_sessions = 32\n");
  clock_.now += 60;
  int32_t status = 0;
  EXPECT_EQ(Open(T::kHls, "10.0.3.1", "/live/s1/playlist.m3u8", "UA", false, false, &status), 0u);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(Logged("sessions limit of 32 (max_sessions) reached with every session counted")) << Log();
  // A stream session is refused alike rather than grow past the bound.
  EXPECT_EQ(Open(T::kRtmp, "10.0.3.2", "/live/s1"), 0u);
}

TEST_F(SessionManagerTest, MissingStatisticsIsAProgrammingError) {
  EXPECT_THROW(SessionManager(nullptr, &clock_, nullptr), std::invalid_argument);
}

}  // namespace
