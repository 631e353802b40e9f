// The sync and logger threads in process against the python3 HTTPS stub
// (test CA trusted through SSL_CERT_FILE), with their waits injected: each
// test decides at every wait whether the thread goes on, is woken or stops,
// so cycles, retries and back-offs run without real pauses.
#include "panel/volmarek_sync_thread.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/panel_log_buffer.h"
#include "core/client/requestor_harness.h"
#include "core/net/net_fixture.h"
#include "core/net/tls_setup.h"
#include "core/server/server.h"
#include "core/sessions/recovery_stats.h"
#include "live/hls_publish_manager.h"
#include "panel/logger_thread.h"
#include "settings_test_support.h"

namespace {

using requestortest::HttpStub;
using requestortest::Json;

const char kToken[] = "axH6N7RleA/NipaoEvseiQ==";  // u1 + p1

std::string Ok(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
// A connection that reads one request and answers.
std::string Answer(const std::string& body) {
  return R"([{"read":1},{"send":)" + Json(Ok(body)) + R"(},{"close":1}])";
}
// One that reads the request and closes without a reply.
const char kDrop[] = R"([{"read":1},{"close":1}])";

const char kSuccess[] = R"({"SyncResponse":{"status":"success"}})";
const char kUnknown[] = R"({"SyncResponse":{"status":"unknown"}})";

struct WaitCall {
  int seconds;
  bool wake;
};

// The request line of a recorded request.
std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }
std::string Body(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

class SyncThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nettest::MakeCertificate(dirs_.File("ca"), "Tarvex Test CA", ""));
    ASSERT_TRUE(
        nettest::MakeCertificate(dirs_.File("srv"), "localhost", "DNS:localhost,IP:127.0.0.1", dirs_.File("ca")));
    setenv("SSL_CERT_FILE", dirs_.File("ca.crt").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    Utils::InitSslExDataIndex();
    server_.SetRulesProcessor(&owners_.processor);
    server_.GetRulesManagers() = owners_.managers;
    server_.SetStatistics(std::make_unique<Statistics>(&owners_.clock));
  }

  // An HTTPS panel answering connection i with connections[i] (the last one
  // for every further connection).
  std::unique_ptr<HttpStub> Panel(const std::string& name, const std::vector<std::string>& connections) {
    std::string script = "[";
    for (size_t i = 0; i < connections.size(); ++i) script += (i ? "," : "") + connections[i];
    std::filesystem::create_directories(dirs_.File(name));
    auto stub = std::make_unique<HttpStub>(dirs_.File(name), script + "]", dirs_.File("srv.crt"), dirs_.File("srv.key"));
    return stub;
  }

  void Configure(int port, const std::string& extra = std::string()) {
    std::istringstream in("panel_uuid = u1\npanel_password = p1\npanel_domain = localhost\npanel_port = " +
                          std::to_string(port) + "\ncache_path = " + dirs_.path() + "\n" + extra);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
  }

  // Runs the body on this thread; decide() answers every wait (true: the
  // server stops). At most max_waits waits, then the thread is stopped.
  void RunThread(VolmarekSyncThread& thread, std::function<bool(int, const std::atomic<bool>*)> decide,
                 size_t max_waits = 5000) {
    thread.SetWaitFunction([this, decide, max_waits](int seconds, const std::atomic<bool>* wake) {
      waits_.push_back({seconds, wake != nullptr});
      if (waits_.size() >= max_waits) return true;
      return decide(seconds, wake);
    });
    thread.Run();
  }

  std::string Log() const { return dirs_.Log(); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  paneltest::Directories dirs_;
  paneltest::Owners owners_;
  Server server_;
  std::vector<WaitCall> waits_;
};

TEST_F(SyncThreadTest, FullSyncAppliesTheReplyAndKeepsTheTokenOutOfTheLog) {
  const std::string reply =
      R"({"SyncResponse":{"status":"success","Opaque":"op\"1","ServerSettings":{"LogMode":"debug"},)"
      R"("RtmpPublishSettings":{"hash":"3","settings":[{"id":"1","password":"pw-secret"}]}}})";
  auto panel = Panel("panel", {Answer(reply), Answer(kSuccess)});
  ASSERT_NE(panel->port(), 0);
  Configure(panel->port());
  VolmarekSyncThread thread(&server_);
  int cycles = 0;
  // The first pause goes on at once (a second sync), the second stops.
  RunThread(thread, [&](int, const std::atomic<bool>*) { return ++cycles == 2; });

  const std::string first = panel->Requests(0);
  EXPECT_EQ(RequestLine(first), "POST /service/v7/zuvo_sync HTTP/1.0");
  for (const char* header : {"\r\nHost: localhost\r\n", "\r\nUser-Agent: ", "\r\nAccept: application/json\r\n",
                             "\r\nContent-Type: application/json\r\n", "\r\nAccept-Encoding: identity\r\n",
                             "\r\nContent-Length: "}) {
    EXPECT_NE(first.find(header), std::string::npos) << header;
  }
  const std::string body = Body(first);
  EXPECT_EQ(body.rfind(std::string(R"({"SyncRequest":{"ID":"u1","Token":")") + kToken + R"(","ServerSettings":{)", 0),
            0u)
      << body;
  EXPECT_NE(body.find(R"("Fullreport":"true")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("LivePullStats":[])"), std::string::npos);
  // The second request carries the Opaque value and the new hash.
  const std::string second = Body(panel->Requests(1));
  EXPECT_NE(second.find(std::string(R"("Token":")") + kToken + R"(","Opaque":"op\"1",)"), std::string::npos)
      << second;
  EXPECT_NE(second.find(R"("RtmpPublishSettingsHash":3,)"), std::string::npos) << second;

  EXPECT_TRUE(Logged("prepared sync packet len=")) << Log();
  EXPECT_TRUE(Logged(R"("Token":"***")")) << Log();
  EXPECT_FALSE(Logged(kToken)) << Log();
  EXPECT_FALSE(Logged("pw-secret"));
  EXPECT_TRUE(Logged("volmarekSyncThread stopped"));
  // Pauses count from the full sync just made.
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_GE(waits_[0].seconds, 29);
  EXPECT_TRUE(waits_[0].wake);
}

// The next request reports the hash each ingest, delivery and re-publish
// owner took from the reply (numbers where the panel keeps numbers).
TEST_F(SyncThreadTest, NextRequestReportsTheDeliverySectionHashes) {
  const std::string reply =
      R"({"SyncResponse":{"status":"success","CamerasHash":"3","Cameras":[],"StreamsHash":"4","Streams":[],)"
      R"("RtspSettings":{"hash":"6","interfaces":[]},"IcecastSettings":{"hash":"7","interfaces":[]},)"
      R"("RtmpPublishSettings":{"hash":"8","settings":[]},"RtspPublishSettings":{"hash":"9","settings":[]},)"
      R"("HlsPublishSettings":{"hash":"10","settings":[]},"LivePullSettings":{"hash":"11","streams":[]},)"
      R"("IcecastStreamSettings":{"hash":"is-26","settings":[]}}})";
  auto panel = Panel("panel", {Answer(reply), Answer(kSuccess)});
  ASSERT_NE(panel->port(), 0);
  Configure(panel->port());
  VolmarekSyncThread thread(&server_);
  int cycles = 0;
  RunThread(thread, [&](int, const std::atomic<bool>*) { return ++cycles == 2; });
  const std::string second = Body(panel->Requests(1));
  // (The streams hash is the process-wide manager's; these owners keep
  // their own.)
  EXPECT_NE(second.find(R"("CamerasHash":3,"StreamsHash":)"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("RtspHash":6,"IcecastHash":7,"RtmpPublishSettingsHash":8,"RtspPublishSettingsHash":9,)"
                        R"("HlsPublishSettingsHash":10,"LivePullHash":11,)"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find(R"("IcecastStreamSettingsHash": "is-26")"), std::string::npos) << second;
}

// Asked for re-publishing statistics, the next full sync reports the HLS
// push jobs of the rules the reply brought, beside the RTMP and RTSP ones.
TEST_F(SyncThreadTest, HlsPushStatusInTheNextRequest) {
  HlsPublishManager& hls = HlsPublishManager::Instance();
  hls.Reset();
  auto ring = std::make_shared<RtmpStreamBuffer>("live", "a", "", false, 1, LiveRingSettings());
  hls.OnStreamAdded(ring);
  const std::string reply =
      R"({"SyncResponse":{"status":"success","SendRepublishStats":true,"HlsPublishSettings":{"hash":"h1","settings":[)"
      R"({"id":"1","rid":"r\"1","app":"live","stream":"a","url":"http://127.0.0.1:1/p"},)"
      R"({"id":"2","app":"live","stream":"a","url":"http://127.0.0.1:1/q"}]}}})";
  auto panel = Panel("panel", {Answer(reply), Answer(kSuccess)});
  ASSERT_NE(panel->port(), 0);
  Configure(panel->port());
  VolmarekSyncThread thread(&server_);
  int cycles = 0;
  RunThread(thread, [&](int, const std::atomic<bool>*) { return ++cycles == 2; });
  EXPECT_EQ(Body(panel->Requests(0)).find("HlsPublishStats"), std::string::npos);
  const std::string second = Body(panel->Requests(1));
  // The rule without rid pushes but is not reported.
  EXPECT_NE(second.find(R"("HlsPublishStats":[{"rid":"r\"1","src_app":"live","src_stream":"a",)"
                        R"("state":"disconnected"}])"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find(R"("HlsPublishSettingsHash":"h1")"), std::string::npos) << second;
  hls.Reset();
}

TEST_F(SyncThreadTest, EndpointListFromTheReplyIsKeptInTheRulesFile) {
  const std::string reply =
      R"({"SyncResponse":{"status":"success",)"
      R"("PanelSyncSettings":{"hash":"5","SyncDomains":[{"domain":"a"},{"domain":"b","port":8443}]}}})";
  auto panel = Panel("panel", {Answer(reply)});
  ASSERT_NE(panel->port(), 0);
  Configure(panel->port());
  VolmarekSyncThread thread(&server_);
  RunThread(thread, [](int, const std::atomic<bool>*) { return true; });

  std::string targets;
  for (const SyncTarget& target : PanelSyncSettings::Instance().GetTargets()) {
    targets += target.domain + ":" + std::to_string(target.port) + " ";
  }
  EXPECT_EQ(targets, "a:443 b:8443 localhost:" + std::to_string(panel->port()) + " ");
  EXPECT_NE(dirs_.RulesFile().find(R"("PanelSyncSettings":{"hash":"5","SyncDomains":[{"domain":"a"},)"
                                   R"({"domain":"b","port":8443},{"domain":"localhost","port":)" +
                                   std::to_string(panel->port()) + "}]}"),
            std::string::npos)
      << dirs_.RulesFile();
  // The next cycle starts at the first listed endpoint.
  SyncTargetCursor cursor = thread.GetCursor();
  PanelSyncSettings::Instance().RefreshTarget(cursor);
  EXPECT_EQ(cursor.target.domain, "a");
}

TEST_F(SyncThreadTest, ThreeFailedAttemptsKeepTheStatisticsAndMoveToTheNextTarget) {
  auto panel = Panel("panel", {Answer(kSuccess)});
  ASSERT_NE(panel->port(), 0);
  Configure(panel->port());
  // A listed endpoint where nothing listens, then the configured panel.
  const int closed = test::FreeTcpPort();
  SyncTarget dead;
  dead.domain = "localhost";
  dead.port = closed;
  PanelSyncSettings::Instance().Set("7", {dead});
  VolmarekSyncThread thread(&server_);
  RunThread(thread, [&](int, const std::atomic<bool>*) { return waits_.size() > 3; });

  // Three retry waits of 30 s with the wake flag, then the pause.
  ASSERT_EQ(waits_.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(waits_[i].seconds, 30);
    EXPECT_TRUE(waits_[i].wake);
  }
  for (const char* line : {"sync status=-1", "sync request retry=0", "sync request retry=1", "sync request retry=2",
                           "sync status=0"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  EXPECT_TRUE(test::FileExists(GetRecoveredStatsFilePath()));
  EXPECT_EQ(panel->Connections(), 1);
  EXPECT_EQ(RequestLine(panel->Requests(0)), "POST /service/v7/zuvo_sync HTTP/1.0");
  EXPECT_EQ(thread.GetCursor().target.port, panel->port());
}

TEST_F(SyncThreadTest, WakeWithinThirtySecondsGivesSettingsOnlySync) {
  auto panel = Panel("panel", {Answer(kSuccess)});
  ASSERT_NE(panel->port(), 0);
  Configure(panel->port());
  VolmarekSyncThread thread(&server_);
  int64_t now = 100000;
  thread.SetClock([&now] { return now; });
  // Woken 10 s after the full sync (settings only), then 45 s after it (a
  // full sync), then stopped.
  const int64_t advance[] = {10, 35};
  RunThread(thread, [&](int, const std::atomic<bool>*) {
    const size_t index = waits_.size() - 1;
    if (index >= std::size(advance)) return true;
    now += advance[index];
    EXPECT_TRUE(thread.RequestSync());
    return false;
  });
  ASSERT_EQ(panel->Connections(), 3);
  EXPECT_EQ(RequestLine(panel->Requests(0)), "POST /service/v7/zuvo_sync HTTP/1.0");
  EXPECT_EQ(RequestLine(panel->Requests(1)), "POST /service/v7/zuvo_settings_sync HTTP/1.0");
  EXPECT_EQ(RequestLine(panel->Requests(2)), "POST /service/v7/zuvo_sync HTTP/1.0");
  const std::string settings_only = Body(panel->Requests(1));
  EXPECT_EQ(settings_only.substr(settings_only.size() - 2), "}}");
  EXPECT_NE(settings_only.find(R"("PanelSyncSettingsHash":""}})"), std::string::npos) << settings_only;
  EXPECT_EQ(settings_only.find("Statistics"), std::string::npos);
  EXPECT_EQ(settings_only.find("LivePullStats"), std::string::npos);
  // Pauses from the last full sync: 30, 20 (10 s after it), 30.
  ASSERT_EQ(waits_.size(), 3u);
  EXPECT_EQ(waits_[0].seconds, 30);
  EXPECT_EQ(waits_[1].seconds, 20);
  EXPECT_EQ(waits_[2].seconds, 30);
}

TEST_F(SyncThreadTest, TenSettingsOnlySyncsThenRequestsAreRefused) {
  auto panel = Panel("panel", {Answer(kSuccess)});
  ASSERT_NE(panel->port(), 0);
  Configure(panel->port());
  VolmarekSyncThread thread(&server_);
  thread.SetClock([] { return int64_t{100000}; });
  int accepted = 0;
  RunThread(thread, [&](int, const std::atomic<bool>*) {
    if (!thread.RequestSync()) return true;
    ++accepted;
    return false;
  });
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(thread.GetSettingsOnlyCount(), 10u);
  ASSERT_EQ(panel->Connections(), 11);
  EXPECT_EQ(RequestLine(panel->Requests(10)), "POST /service/v7/zuvo_settings_sync HTTP/1.0");
}

TEST_F(SyncThreadTest, UnknownAfterAnAcceptedReplyBacksOffThenStops) {
  auto panel = Panel("panel", {Answer(kSuccess), Answer(kUnknown)});
  ASSERT_NE(panel->port(), 0);
  Configure(panel->port());
  VolmarekSyncThread thread(&server_);
  RunThread(thread, [](int, const std::atomic<bool>*) { return false; });

  // One accepted sync, then twelve "unknown": back-offs of 1 h and ten of
  // 2 h in 30-second slices without the wake flag; the twelfth stops.
  EXPECT_EQ(panel->Connections(), 13);
  ASSERT_EQ(waits_.size(), 1u + 120 + 10 * 240);
  EXPECT_TRUE(waits_[0].wake);
  size_t slices = 0;
  for (size_t i = 1; i < waits_.size(); ++i) slices += waits_[i].seconds == 30 && !waits_[i].wake;
  EXPECT_EQ(slices, waits_.size() - 1);
  EXPECT_TRUE(Logged("sleeping for 1 hours before the next sync. retry 1 after UNKNOWN returned"));
  EXPECT_TRUE(Logged("sleeping for 2 hours before the next sync. retry 11 after UNKNOWN returned"));
  EXPECT_FALSE(Logged("retry 12 after UNKNOWN"));
  EXPECT_TRUE(Logged("volmarekSyncThread stopped"));
  // The requests after an "unknown" are full reports again.
  EXPECT_NE(Body(panel->Requests(2)).find(R"("Fullreport":"true")"), std::string::npos) << panel->Requests(2);
}

// Recovered statistics ready for upload when the thread starts.
void WriteReadyStatistics() {
  RecoveryStats::List list;
  RecoveryCounters counters;
  counters.hls = 3;
  counters.out = 1000;
  list[RecoveryStats::DayOf(time(nullptr) - 3 * 86400)]["slice-1"] = counters;
  test::WriteFile(GetRecoveredReadyStatsFilePath(), RecoveryStats::ToJson(list, true));
}

TEST_F(SyncThreadTest, RecoveryUnknownSkipsTimelineLogsAndPause) {
  const std::string reply = R"({"SyncResponse":{"status":"success","LogRequested":true,)"
                            R"("DvrTimelineRequested":["live/a"]}})";
  auto panel = Panel("panel", {Answer(reply), Answer(R"({"status":"unknown"})"), kDrop});
  ASSERT_NE(panel->port(), 0);
  Configure(panel->port());
  WriteReadyStatistics();
  VolmarekSyncThread thread(&server_);
  thread.SetDvrTimelineSource([](const std::set<std::string>&) { return std::string(R"([{"s":"live/a"}])"); });
  RunThread(thread, [](int, const std::atomic<bool>*) { return true; });

  ASSERT_EQ(panel->Connections(), 3);
  EXPECT_EQ(RequestLine(panel->Requests(1)), "POST /service/tarvex_daily_stats_sync HTTP/1.0");
  EXPECT_EQ(Body(panel->Requests(1)).rfind(std::string(R"({"ID":"u1","Token":")") + kToken + R"(","stats":[)", 0),
            0u)
      << panel->Requests(1);
  // The next request is already the next cycle's sync, without a pause.
  EXPECT_EQ(RequestLine(panel->Requests(2)), "POST /service/v7/zuvo_sync HTTP/1.0");
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_EQ(waits_[0].seconds, 30);
  EXPECT_TRUE(Logged("sync status[recovery]=0"));
  EXPECT_TRUE(Logged("this server is 'unknown' to the panel"));
  EXPECT_NE(test::ReadFile(GetRecoveredReadyStatsFilePath()).find("slice-1"), std::string::npos);
}

TEST_F(SyncThreadTest, AcceptedRecoveryThenTimelineDirectAndLogThroughTheProxy) {
  const std::string reply = R"({"SyncResponse":{"status":"success","LogRequested":true,)"
                            R"("DvrTimelineRequested":["live/a"]}})";
  auto panel = Panel("panel", {Answer(reply), Answer(R"({"status":"success"})"), Answer("{}"), Answer("{}")});
  ASSERT_NE(panel->port(), 0);
  // A plain proxy that tunnels every CONNECT to the panel.
  const std::string tunnel = R"([{"read":1},{"send":"HTTP/1.0 200 Connection established\r\n\r\n"},{"tunnel":1}])";
  std::filesystem::create_directories(dirs_.File("proxy"));
  HttpStub proxy(dirs_.File("proxy"), "[" + tunnel + "]");
  ASSERT_NE(proxy.port(), 0);
  Configure(panel->port(), "panel_access_proxy = 127.0.0.1:" + std::to_string(proxy.port()) + "\n");
  WriteReadyStatistics();
  VolmarekSyncThread thread(&server_);
  std::set<std::string> asked;
  thread.SetDvrTimelineSource([&asked](const std::set<std::string>& streams) {
    asked = streams;
    return std::string(R"([{"s":"live/a"}])");
  });
  RunThread(thread, [](int, const std::atomic<bool>*) { return true; });

  ASSERT_EQ(panel->Connections(), 4);
  EXPECT_EQ(asked, std::set<std::string>{"live/a"});
  EXPECT_EQ(RequestLine(panel->Requests(1)), "POST /service/tarvex_daily_stats_sync HTTP/1.0");
  const std::string body = std::string(R"({"ID":"u1","Token":")") + kToken + R"(","DvrStreams":[{"s":"live/a"}]})";
  EXPECT_EQ(panel->Requests(2), "POST /service/tarvex_dvr_timeline HTTP/1.0\r\nHost: localhost\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(RequestLine(panel->Requests(3)), "POST /service/tarvex_logger_gate HTTP/1.0");
  // Sync, recovery and log went through the proxy; the timeline did not.
  EXPECT_EQ(proxy.Connections(), 3);
  EXPECT_NE(proxy.Requests(0).find("CONNECT localhost:" + std::to_string(panel->port())), std::string::npos);
  // The ready list went with the accepted recovery.
  EXPECT_EQ(test::ReadFile(GetRecoveredReadyStatsFilePath()).find("slice-1"), std::string::npos);
  EXPECT_TRUE(Logged("DVR timeline is requested by Volmarek"));
  EXPECT_TRUE(Logged("Logs requested by Volmarek"));
  EXPECT_TRUE(Logged("sent DVR timeline to Volmarek:\n{\"ID\":\"u1\",\"Token\":\"***\""));
  EXPECT_FALSE(Logged(kToken));
}

TEST_F(SyncThreadTest, StopsAtOnceWithoutUuidOrWhenDisabled) {
  struct Case {
    const char* config;
    const char* env;
    bool info_line;
  };
  auto panel = Panel("panel", {Answer(kSuccess)});
  ASSERT_NE(panel->port(), 0);
  std::istringstream in("cache_path = " + dirs_.path() + "\n");
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
  VolmarekSyncThread empty(&server_);
  RunThread(empty, [](int, const std::atomic<bool>*) { return true; });
  EXPECT_TRUE(Logged("panel_uuid is empty, stopping thread"));
  LoggerThread logger(&server_);
  logger.SetWaitFunction([](int, const std::atomic<bool>*) { return true; });
  logger.Run();
  EXPECT_TRUE(Logged("LoggerThread stopped"));

  Configure(panel->port());
  setenv("TARVEX_DISABLE_SYNC", "1", 1);
  VolmarekSyncThread disabled(&server_);
  RunThread(disabled, [](int, const std::atomic<bool>*) { return true; });
  unsetenv("TARVEX_DISABLE_SYNC");
  EXPECT_EQ(panel->Connections(), 0);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(test::CountOccurrences(Log(), "volmarekSyncThread stopped"), 2u);
}

TEST_F(SyncThreadTest, SleepEndsOnTimeWakeOrExit) {
  std::atomic<bool> wake{false};
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(VolmarekSyncThread::Sleep(1, server_, &wake));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_FALSE(VolmarekSyncThread::Sleep(0, server_, nullptr));

  std::thread waker([&wake] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wake.store(true);
  });
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(VolmarekSyncThread::Sleep(30, server_, &wake));
  waker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server_.Stop();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(VolmarekSyncThread::Sleep(30, server_, nullptr));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(SyncThreadTest, LoggerPostsBufferedLinesAndTakesTheReplysSettings) {
  auto panel = Panel("panel", {Answer("{}"), kDrop});
  ASSERT_NE(panel->port(), 0);
  Configure(panel->port());
  PanelLogBuffer& buffer = PanelLogBuffer::Instance();
  LogDetails on;
  on.log_level = "all";
  on.log_kind = "qorauth";
  on.log_interval = 20;
  on.log_max_lines = 10;
  buffer.ApplySettings(on);
  buffer.Append("x", true);
  buffer.Append("y", false);
  LoggerThread logger(&server_);
  std::vector<int> waits;
  int interval_after_reply = -1;
  logger.SetWaitFunction([&](int seconds, const std::atomic<bool>*) {
    waits.push_back(seconds);
    if (waits.size() == 2) {
      EXPECT_TRUE(buffer.IsDisabled());
      interval_after_reply = buffer.GetInterval();
      // Switched on again for an upload that fails.
      buffer.ApplySettings(on);
      buffer.Append("z", true);
    }
    return waits.size() > 2;
  });
  logger.Run();
  ASSERT_EQ(panel->Connections(), 2);
  EXPECT_EQ(RequestLine(panel->Requests(0)), "POST /service/logger_sync HTTP/1.0");
  EXPECT_EQ(Body(panel->Requests(0)), std::string(R"({"ID":"u1","Token":")") + kToken + R"(","Log":["qe x","q y"]})");
  // The empty reply switched the buffer off with the shortest interval; the
  // failed upload cleared it.
  EXPECT_EQ(interval_after_reply, 15);
  EXPECT_EQ(waits, (std::vector<int>{20, 30, 30}));
  EXPECT_TRUE(buffer.IsDisabled());
  EXPECT_TRUE(Logged("log sync failed (")) << Log();
  EXPECT_FALSE(Logged(kToken));
}

}  // namespace
