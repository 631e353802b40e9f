// The management API's thread, connections and router against curl and a
// raw socket on 127.0.0.1, with fake owners behind the routes and a clock
// the test sets: replies and their headers, keep-alive, authorisation, the
// request size limit, split requests, the idle sweep and the DVR hand-over.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/log_text.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/net/peer_socket.h"
#include "core/server/server.h"
#include "panel/http_management_client.h"
#include "panel/management_owners.h"
#include "panel/server_management_thread.h"
#include "programs/tarvex/raw_client.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class FakeClock : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1700000000};
};

// What the routes asked for, and what they answer. Calls come on the
// loop's thread; the test reads after the reply arrived.
class FakeOwners : public IManagementOwners {
 public:
  void GetTotals(uint32_t* connections, uint64_t* out_rate) override {
    *connections = 3;
    *out_rate = 1000;
  }
  void GetCacheSizes(DataCacheStats* sizes) override {
    sizes->ram_used = 5ull << 20;
    sizes->disk_used = (7ull << 20) + 12345;  // rounded down
    sizes->ram_limit = 128ull << 20;
    sizes->disk_limit = 1024ull << 20;
    sizes->refused_items = 4;
    sizes->evicted_live_items = 9;
    sizes->disk_state = CacheDiskState::kFull;
  }
  std::string SystemStatsJson() override { return R"({"ap":1})"; }
  void WriteLiveStatusJson(std::string& out) override { out = R"({"live":[]})"; }
  void WriteRtmpSettingsJson(std::ostream& out) override { out << R"("RtmpSettings":{"hash":"h"})"; }
  void WriteLivePullStatsJson(std::string& out) override { out = R"("LivePull":[])"; }
  bool WriteMpegtsStatusJson(std::string& out, int64_t) override {
    out = R"("Cameras":[])";
    return true;
  }
  bool WriteMpegtsSettingsJson(std::ostream& out) override {
    out << R"("CamerasHash":"","Cameras":[])";
    return true;
  }
  bool WriteSrtReceiversJson(std::ostream& out) override {
    out << R"("SrtReceivers":[])";
    return true;
  }
  void WriteSrtSendersJson(std::ostream& out) override { out << R"("SrtSenders":[])"; }
  void WriteDvrStreamsJson(std::string& out, bool timeline, const std::set<std::string>& keys) override {
    std::lock_guard<std::mutex> guard(mutex);
    dvr_timeline = timeline;
    dvr_keys = keys;
    out = dvr_answer;
  }
  int GetIcecastStreamSettings(const std::string& key, IcecastStreamInfo& info) override {
    if (key != "radio/one") return 0;
    info.name = "One \"FM\"";
    info.genre = "pop";
    info.stream_title = "Song";
    return 1;
  }
  void WriteSessionsJson(std::ostream& out, bool active, const std::string& app, const std::string& stream,
                         const std::string& client_ip) override {
    std::lock_guard<std::mutex> guard(mutex);
    sessions_query = std::string(active ? "active" : "inactive") + "|" + app + "|" + stream + "|" + client_ip;
    out << "[]";
  }
  void DeleteSessions(const std::set<uint32_t>& ids) override {
    std::lock_guard<std::mutex> guard(mutex);
    deleted = ids;
  }
  bool ReloadSslCertificates() override { return reload_result; }
  bool ReloadConfig(bool drm, RulesLoadReport& report) override {
    std::lock_guard<std::mutex> guard(mutex);
    reload_drm = drm;
    report = reload_report;
    return reload_result;
  }
  bool SyncPanelSettings() override { return sync_result; }
  int QueueSplice(const std::string& stream, const SpliceRequest& request) override {
    std::lock_guard<std::mutex> guard(mutex);
    splice = request;
    return stream == "live/t" ? 1 : stream == "live/fmp4" ? 2 : 0;
  }
  int SetIcecastMetadata(const std::string& stream, const std::string& title, const std::string& url) override {
    std::lock_guard<std::mutex> guard(mutex);
    metadata = title + "|" + url;
    return stream == "live/t" ? 1 : stream == "live/fmp4" ? 2 : 0;
  }
  bool PushDvrCleanupRequest(std::shared_ptr<PeerSocket> socket, const std::string& stream, const std::string& url,
                             std::shared_ptr<AccessLogEntry>) override {
    std::lock_guard<std::mutex> guard(mutex);
    if (!accept_cleanup) return false;
    cleanup_socket = std::move(socket);
    cleanup_stream = stream;
    cleanup_url = url;
    return true;
  }
  SslContextCache* GetSslContextCache() override { return nullptr; }

  std::mutex mutex;
  std::string dvr_answer;
  bool dvr_timeline = false;
  std::set<std::string> dvr_keys;
  std::string sessions_query;
  std::set<uint32_t> deleted;
  std::atomic<bool> reload_result{true};
  std::atomic<bool> sync_result{true};
  bool reload_drm = false;
  RulesLoadReport reload_report;
  SpliceRequest splice;
  std::string metadata;
  bool accept_cleanup = true;
  std::shared_ptr<PeerSocket> cleanup_socket;
  std::string cleanup_stream, cleanup_url;
};

class ManagementApiTest : public ::testing::Test {
 protected:
  void TearDown() override { StopLoop(); }

  void Start(const std::string& extra = std::string()) {
    port_ = test::FreeTcpPort();
    std::istringstream in("management_listen_interfaces = 127.0.0.1\nmanagement_port = " + std::to_string(port_) +
                          "\n" + extra);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
    auto owners = std::make_unique<FakeOwners>();
    owners_ = owners.get();
    thread_ = std::make_unique<ServerManagementThread>(&server_, &clock_, std::move(owners));
    ASSERT_TRUE(thread_->Listen());
    loop_ = std::thread([this] {
      // Bounded: about 100 minutes of 500 ms waits at most.
      for (int i = 0; i < 12000 && !stop_.load(); ++i) thread_->Step();
    });
  }
  void StopLoop() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // curl's exit code, and the headers and body it printed.
  test::RunResult Curl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-s", "-D", "-", "--max-time", "20"});
    return test::Run("/usr/bin/curl", args, 30s);
  }
  static std::string Body(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
  }

  Server server_;
  FakeClock clock_;
  FakeOwners* owners_ = nullptr;
  std::unique_ptr<ServerManagementThread> thread_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  int port_ = 0;
};

TEST_F(ManagementApiTest, ServerStatusHeadersBodyAndKeepAlive) {
  Start();
  const test::RunResult status = Curl({Url("/manage/server_status")});
  ASSERT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << status.output;
  for (const char* header :
       {"Content-Type: application/json\r\n", "Cache-Control: no-cache\r\n", "Access-Control-Allow-Origin: *\r\n",
        "Connection: Keep-Alive\r\n", "Date: ", "Server: Tarvex/"}) {
    EXPECT_NE(status.output.find(header), std::string::npos) << header;
  }
  EXPECT_EQ(Body(status.output),
            R"({"Connections": 3, "OutRate": 8000, "SysInfo": {"ap":1}, "RamCacheSize": 5, "FileCacheSize": 7, )"
            R"("MaxRamCacheSize": 128, "MaxFileCacheSize": 1024, "CacheRefusedItems": 4, "CacheEvictedLiveItems": 9, )"
            R"("DiskCacheState": "full"})");

  // HTTP/1.0 without a Connection header closes.
  const test::RunResult old = Curl({"-0", Url("/manage/server_status")});
  EXPECT_NE(old.output.find("Connection: close\r\n"), std::string::npos) << old.output;

  // Two requests on one connection, both answered.
  test::RawClient client(port_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("GET /manage/rtmp_status HTTP/1.1\r\nHost: a\r\n\r\n"));
  const std::string first = client.ReadUntil(R"({"live":[]})");
  EXPECT_NE(first.find("Connection: Keep-Alive"), std::string::npos) << first;
  ASSERT_TRUE(client.Send("GET /manage/live_streams_status HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  const std::string second = client.ReadUntil("never", &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(second.find("Connection: close\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find(R"({"live":[]})"), std::string::npos) << second;
}

TEST_F(ManagementApiTest, SaltedHashAuthorisation) {
  Start("management_token = s3cret\n");
  const test::RunResult hashed =
      test::Run("/bin/sh", {"-c", "printf 'abc/%s' s3cret | openssl md5 -binary | base64"}, 30s);
  ASSERT_EQ(hashed.exit_code, 0);
  const std::string hash = hashed.output.substr(0, hashed.output.find_first_of("\r\n"));
  ASSERT_EQ(hash.size(), 24u);
  ASSERT_EQ(hash.substr(22), "==");
  struct Case {
    std::string query;
    bool allowed;
  };
  const Case cases[] = {
      {"", false},
      {"?hash=" + hash, false},  // no salt
      {"?salt=abc", false},      // no hash
      {"?salt=abc&hash=" + hash, true},
      {"?salt=abd&hash=" + hash, false},                           // another salt
      {"?salt=abc&hash=" + hash.substr(0, 22) + "%3D%3D", false},  // not decoded
      {"?salt=abc&hash=" + hash.substr(0, 23), false},             // shorter
      {"?salt=abc&hash=" + hash + "A", false},                     // longer
  };
  for (const Case& c : cases) {
    const test::RunResult reply = Curl({Url("/manage/server_status" + c.query)});
    EXPECT_EQ(reply.output.rfind(c.allowed ? "HTTP/1.1 200 OK" : "HTTP/1.1 403", 0), 0u) << c.query << reply.output;
    if (!c.allowed) {
      EXPECT_NE(reply.output.find("Connection: close\r\n"), std::string::npos) << c.query;
    }
  }
}

TEST(ManagementHashMaskTest, HashValueNeverReachesTheLogs) {
  const std::pair<std::string, std::string> cases[] = {
      {"/manage/server_status", "/manage/server_status"},
      {"/manage/x?salt=a&hash=Zm9v==", "/manage/x?salt=a&hash=***"},
      {"/manage/x?hash=Zm9v==&salt=a", "/manage/x?hash=***&salt=a"},
      {"GET /manage/x?hash=abc HTTP/1.1", "GET /manage/x?hash=*** HTTP/1.1"},
      // The parameter reader takes "xhash=" for "hash=": masked too.
      {"/manage/x?xhash=1&hash=", "/manage/x?xhash=***&hash=***"},
      {"/manage/x?", "/manage/x?"},
      {"POST /manage/x?a=1&hash=q&b=2 HTTP/1.0", "POST /manage/x?a=1&hash=***&b=2 HTTP/1.0"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(Utils::MaskUrlSecrets(url), masked) << url;
}

TEST_F(ManagementApiTest, RoutesWrapTheOwnersAnswers) {
  Start();
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string status;  // status line start
    std::string reply;   // exact body; "*" for any
    std::string type;    // content type, "" for none expected
  };
  const std::string kRuleBody =
      R"({"id":"x","src_app":"live","src_stream":"t","dest_addr":"127.0.0.1","dest_port":1936,"dest_app":"in"})";
  const std::string kRuleJson =
      R"({"id":"1","rid":"","src_app":"live","src_stream":"t","dest_addr":"127.0.0.1","dest_port":1936,"dest_app":"in",)"
      R"("dest_stream":"","dest_app_params":"","dest_stream_params":"","dest_login":"","dest_password":"",)"
      R"("auth_schema":"NONE","akamai_stream_id":"","ssl":false,"keep_src_stream_params":false})";
  const Case cases[] = {
      {"GET", "/manage/rtmp_settings", "", "HTTP/1.1 200", R"({"RtmpSettings":{"hash":"h"}})", "application/json"},
      {"GET", "/manage/mpeg2ts_status", "", "HTTP/1.1 200", R"({"Cameras":[]})", "application/json"},
      {"GET", "/manage/mpeg2ts_settings", "", "HTTP/1.1 200", R"({"CamerasHash":"","Cameras":[]})", "application/json"},
      {"GET", "/manage/srt_receiver_stats", "", "HTTP/1.1 200", R"({"SrtReceivers":[]})", "application/json"},
      {"GET", "/manage/srt_sender_stats", "", "HTTP/1.1 200", R"({"SrtSenders":[]})", "application/json"},
      {"GET", "/manage/live_pull_stats", "", "HTTP/1.1 200", R"({"LivePull":[]})", "application/json"},
      {"GET", "/manage/dvr_status", "", "HTTP/1.1 200", "[]\n", "application/json"},
      {"GET", "/manage/dvr_status/ab", "", "HTTP/1.1 404",
       R"({"status": "NotFound","message":"APP\/STREAM expected after \/manage\/dvr_status\/"})", "application/json"},
      {"GET", "/manage/dvr_statusxyzw", "", "HTTP/1.1 404",
       R"({"status": "NotFound","message":"APP\/STREAM expected after \/manage\/dvr_status\/"})", "application/json"},
      {"GET", "/manage/icecast_stream_info/live/none", "", "HTTP/1.1 404", "*", "text/html"},
      {"GET", "/manage/icecast_stream_info/radio/one", "", "HTTP/1.1 200",
       "{\"icy-name\":\"One \\\"FM\\\"\",\"icy-genre\":\"pop\",\"streamtitle\":\"Song\"}\n", "application/json"},
      {"GET", "/manage/ndi/list", "", "HTTP/1.1 500", "*", "application/json"},
      {"GET", "/manage/nothing", "", "HTTP/1.1 404", "*", "text/html"},
      {"GET", "/manage/reload_config", "", "HTTP/1.1 404", "*", "text/html"},
      // Re-publish rules through the API, in this order: none, one added,
      // shown, deleted, gone.
      {"GET", "/manage/rtmp/republish", "", "HTTP/1.1 200", R"({"status": "Ok","rules":[]})", "application/json"},
      {"GET", "/manage/rtmp/republish/stats", "", "HTTP/1.1 200", R"({"status": "Ok","stats":[]})",
       "application/json"},
      {"POST", "/manage/rtmp/republish", kRuleBody, "HTTP/1.1 200",
       R"({"status": "Ok","rule":)" + kRuleJson + "}", "application/json"},
      {"GET", "/manage/rtmp/republish/1", "", "HTTP/1.1 200",
       R"({"status": "Ok","rule":)" + kRuleJson + "}", "application/json"},
      {"GET", "/manage/rtmp/republish", "", "HTTP/1.1 200",
       R"({"status": "Ok","rules":[)" + kRuleJson + "]}", "application/json"},
      {"DELETE", "/manage/rtmp/republish/1", "", "HTTP/1.1 200", R"({"status": "Ok"})", "application/json"},
      {"DELETE", "/manage/rtmp/republish/1", "", "HTTP/1.1 200", R"({"status": "NotFound"})", "application/json"},
      {"GET", "/manage/rtmp/republish/1", "", "HTTP/1.1 200", R"({"status": "NotFound"})", "application/json"},
      // A port out of range is named with the range, as sent.
      {"POST", "/manage/rtmp/republish", R"({"id":"x","src_app":"live","dest_addr":"h","dest_port":65535})",
       "HTTP/1.1 200", R"({"status": "InvalidParams","message":"dest_port 65535 is not a port from 1 to 65534"})",
       "application/json"},
      {"POST", "/manage/rtmp/republish", R"({"id":"x","src_app":"live","dest_addr":"h","dest_port":99999999999})",
       "HTTP/1.1 200",
       R"({"status": "InvalidParams","message":"dest_port 99999999999 is not a port from 1 to 65534"})",
       "application/json"},
      {"POST", "/manage/rtmp/republish", R"({"id":"x","src_app":"live","dest_addr":"h","dest_port":"99999"})",
       "HTTP/1.1 200", R"({"status": "InvalidParams","message":"dest_port \"99999\" is not a port from 1 to 65534"})",
       "application/json"},
      // Every refusal names the field.
      {"POST", "/manage/rtmp/republish", R"({"id":"x","src_app":"live","dest_addr":"h"})", "HTTP/1.1 200",
       R"({"status": "InvalidParams","message":"dest_port is missing"})", "application/json"},
      {"POST", "/manage/rtmp/republish", R"({"src_app":"live","dest_port":1935})", "HTTP/1.1 200",
       R"({"status": "InvalidParams","message":"dest_addr is empty"})", "application/json"},
      {"POST", "/manage/rtmp/republish", R"({"dest_addr":"h","dest_port":1935})", "HTTP/1.1 200",
       R"({"status": "InvalidParams","message":"src_app is empty"})", "application/json"},
      {"POST", "/manage/rtmp/republish", R"({"src_app":"live","dest_addr":"h","dest_port":1935,"auth_schema":"X"})",
       "HTTP/1.1 200",
       R"({"status": "InvalidParams","message":"auth_schema 'X' is none of NONE, TARVEX, DIGEST, AKAMAI, LIMELIGHT, )"
       R"j(PERISCOPE, RTMP (or 0 to 6)"})j",
       "application/json"},
      {"POST", "/manage/rtmp/republish", "[1]", "HTTP/1.1 200",
       R"j({"status": "InvalidParams","message":"the body is not a JSON object (a rule)"})j", "application/json"},
      {"POST", "/manage/rtmp/republish", "{", "HTTP/1.1 400",
       R"({"status": "InvalidParams","message":"the body is not JSON"})", "application/json"},
      {"GET", "/manage/rtmp/republishx", "", "HTTP/1.1 404", "*", "text/html"},
      {"DELETE", "/manage/rtmp/republish", "", "HTTP/1.1 404", "*", "text/html"},
      {"GET", "/manage/publish_control/status", "", "HTTP/1.1 200", R"({"PublishControlStatus":[]})",
       "application/json"},
      {"GET", "/manage/dvr/export_mp4/live/t", "", "HTTP/1.1 404",
       R"({"status": "NotFound","message":"no DVR archive 'live\/t'"})", "application/json"},
      {"DELETE", "/manage/rtmp/republish/7", "", "HTTP/1.1 200", R"({"status": "NotFound"})", "application/json"},
      {"POST", "/manage/reload_config", "", "HTTP/1.1 200", R"({"status": "Ok","applied": [],"kept": []})",
       "application/json"},
      {"POST", "/manage/reload_ssl_certificates", "", "HTTP/1.1 200", R"({"status": "Ok"})", "application/json"},
      // No panel_uuid here: there is no panel to sync with.
      {"POST", "/manage/sync_panel_settings", "", "HTTP/1.1 200",
       R"({"status": "Failed","message": "No control panel is configured (panel_uuid is empty): nothing to sync."})",
       "application/json"},
      {"POST", "/manage/icecast_metadata/live/t", "{}", "HTTP/1.1 200",
       R"({"status": "InvalidParams","message":"the body has neither \"streamtitle\" nor \"streamurl\""})",
       "application/json"},
      {"POST", "/manage/icecast_metadata/live/t", "[1]", "HTTP/1.1 200",
       R"({"status": "InvalidParams","message":"the body has neither \"streamtitle\" nor \"streamurl\""})",
       "application/json"},
      {"POST", "/manage/icecast_metadata/live/none", R"({"streamtitle":"x"})", "HTTP/1.1 200", R"({"status":"Failed"})",
       "application/json"},
      {"POST", "/manage/icecast_metadata/live/t", R"({"streamurl":"u","other":1})", "HTTP/1.1 200",
       R"({"status":"Ok"})", "application/json"},
      {"POST", "/manage/icecast_metadata/live/t", "not json", "HTTP/1.1 400",
       R"({"status": "InvalidParams","message":"the body is not JSON"})", "application/json"},
      {"POST", "/manage/icecast_metadata/live/t", "{} trailing", "HTTP/1.1 400",
       R"({"status": "InvalidParams","message":"the body is not JSON"})", "application/json"},
      {"POST", "/manage/sessions/delete", "{}", "HTTP/1.1 400",
       R"({"status": "Failed","message": "The body is not a JSON array of session ids."})", "application/json"},
      {"POST", "/manage/sessions/delete", "[5", "HTTP/1.1 400",
       R"({"status": "Failed","message": "The body is not a JSON array of session ids."})", "application/json"},
      {"POST", "/manage/publish_control/deny", R"({"PublishControlDenyRequest":[]})", "HTTP/1.1 200",
       R"({"PublishControlDenyResponse":{"status":"success"}})", "application/json"},
      {"POST", "/manage/publish_control/deny", R"({"PublishControlDenyRequest":["5","x",7]})", "HTTP/1.1 200",
       R"({"PublishControlDenyResponse":{"status":"success"}})", "application/json"},
      {"POST", "/manage/publish_control/deny", R"({"Other":[1]})", "HTTP/1.1 404",
       R"({"status": "Failed","message":"the body member 'Other' is not PublishControlDenyRequest"})",
       "application/json"},
      {"POST", "/manage/publish_control/deny", "nope", "HTTP/1.1 400",
       R"({"status": "Failed","message":"the body is not JSON"})", "application/json"},
      {"POST", "/manage/publish_control/deny", "[1]", "HTTP/1.1 400",
       R"j({"status": "Failed","message":"the body is not a JSON object ({\"PublishControlDenyRequest\": [keys]})"})j",
       "application/json"},
      {"GET", "/manage/publish_control/deny", "", "HTTP/1.1 404", "*", "text/html"},
      // Switched off: the cue paths are unknown.
      {"POST", "/manage/advertizer/scte35_out/live/t?duration=30", "", "HTTP/1.1 404", "*", "text/html"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-X", c.method, Url(c.path)};
    if (!c.body.empty()) args.insert(args.end(), {"--data-binary", c.body});
    const test::RunResult reply = Curl(args);
    const std::string what = c.method + " " + c.path + " " + c.body + "\n" + reply.output;
    EXPECT_EQ(reply.output.rfind(c.status, 0), 0u) << what;
    if (c.reply != "*") {
      EXPECT_EQ(Body(reply.output), c.reply) << what;
    }
    if (!c.type.empty()) {
      EXPECT_NE(reply.output.find("Content-Type: " + c.type + "\r\n"), std::string::npos) << what;
    }
  }
  std::lock_guard<std::mutex> guard(owners_->mutex);
  EXPECT_EQ(owners_->metadata, "|u");
}

TEST_F(ManagementApiTest, RouteArgumentsReachTheOwners) {
  Start("scte35_processing_enabled = true\npanel_uuid = u1\n");
  owners_->dvr_answer = R"([{"stream":"live/t"}])";
  EXPECT_EQ(Body(Curl({Url("/manage/dvr_status/live/t?timeline=TRUE")}).output), "[{\"stream\":\"live/t\"}]\n");
  {
    std::lock_guard<std::mutex> guard(owners_->mutex);
    EXPECT_TRUE(owners_->dvr_timeline);
    EXPECT_EQ(owners_->dvr_keys, std::set<std::string>{"live/t"});
  }
  Curl({Url("/manage/dvr_status?timeline=yes")});
  {
    std::lock_guard<std::mutex> guard(owners_->mutex);
    EXPECT_FALSE(owners_->dvr_timeline);
    EXPECT_TRUE(owners_->dvr_keys.empty());
  }

  Curl({Url("/manage/sessions?state=inactive&app=live&client_ip=10.0.0.1")});
  Curl({Url("/manage/sessions?state=Inactive")});
  // Session ids are 32-bit: 4294967301 must not become 5's neighbour 5.
  EXPECT_EQ(
      Body(Curl({"--data-binary", "[5, 4294967295, 4294967301, -1, \"7\"]", Url("/manage/sessions/delete")}).output),
      R"({"status":"Ok"})");
  {
    std::lock_guard<std::mutex> guard(owners_->mutex);
    EXPECT_EQ(owners_->sessions_query, "active|||");
    EXPECT_EQ(owners_->deleted, (std::set<uint32_t>{5, 7, 4294967295u}));
  }

  // The answer names the sections applied and those kept for their hash.
  {
    std::lock_guard<std::mutex> guard(owners_->mutex);
    owners_->reload_report.applied = {"RtmpSettings", "DvrSettings"};
    owners_->reload_report.kept = {"VideoEncodersInfo"};
  }
  EXPECT_EQ(Body(Curl({"-X", "POST", Url("/manage/reload_config")}).output),
            R"({"status": "Ok","applied": ["RtmpSettings","DvrSettings"],"kept": ["VideoEncodersInfo"]})");
  owners_->reload_result = false;
  owners_->sync_result = false;
  EXPECT_EQ(
      Body(Curl({"-X", "POST", Url("/manage/reload_config?drm=true")}).output),
      R"({"status": "Failed","message": "Check tarvex.log for the details. Previously loaded settings will be used."})");
  EXPECT_EQ(
      Body(Curl({"-X", "POST", Url("/manage/reload_ssl_certificates")}).output),
      R"({"status": "Failed","message": "Check tarvex.log for the details. Previously loaded SSL certificates will be used."})");
  EXPECT_EQ(Body(Curl({"-X", "POST", Url("/manage/sync_panel_settings")}).output),
            R"({"status": "Forbidden","message": "Too many requests since the last sync."})");
  {
    std::lock_guard<std::mutex> guard(owners_->mutex);
    EXPECT_TRUE(owners_->reload_drm);
  }

  struct Cue {
    std::string path;
    std::string reply;
    bool out;
    uint64_t duration_ms;
    bool immediate;
    uint64_t time;
  };
  const Cue cues[] = {
      {"/manage/advertizer/scte35_out/live/t?duration=30.5", R"({"status":"Ok"})", true, 30500, true, 0},
      {"/manage/advertizer/scte35_out/live/t?timestamp=900000", R"({"status":"Ok"})", true, 0, false, 900000},
      {"/manage/advertizer/scte35_in/live/t?duration=30", R"({"status":"Ok"})", false, 0, true, 0},
      {"/manage/advertizer/scte35_out/live/none?duration=30", R"({"status":"Failed"})", true, 30000, true, 0},
      // A stream whose viewers take no ad breaks: refused with the reason.
      {"/manage/advertizer/scte35_out/live/fmp4?duration=12",
       R"({"status":"Failed","message":"no ad break in stream 'live\/fmp4': live ad breaks are inserted in MPEG-TS )"
       R"(HLS lists only, and its HLS is fMP4 or off"})",
       true, 12000, true, 0},
  };
  for (const Cue& cue : cues) {
    EXPECT_EQ(Body(Curl({"-X", "POST", Url(cue.path)}).output), cue.reply) << cue.path;
    std::lock_guard<std::mutex> guard(owners_->mutex);
    EXPECT_EQ(owners_->splice.out, cue.out) << cue.path;
    EXPECT_EQ(owners_->splice.duration.TotalMs(), cue.duration_ms) << cue.path;
    EXPECT_EQ(owners_->splice.immediate, cue.immediate) << cue.path;
    EXPECT_EQ(owners_->splice.time, cue.time) << cue.path;
  }
  // Numbers that are not numbers queue nothing.
  for (const char* path :
       {"/manage/advertizer/scte35_out/live/t?duration=1e3", "/manage/advertizer/scte35_out/live/t?timestamp=12x"}) {
    EXPECT_NE(Body(Curl({"-X", "POST", Url(path)}).output).find(R"({"status": "Failed","message":")"), std::string::npos)
        << path;
  }
}

TEST_F(ManagementApiTest, CleanupHandsTheConnectionOver) {
  Start();
  owners_->accept_cleanup = false;
  EXPECT_EQ(Curl({"-X", "POST", Url("/manage/dvr/cleanup_archive/live/t?to=5")}).output.rfind("HTTP/1.1 503", 0), 0u);

  owners_->accept_cleanup = true;
  test::RawClient client(port_);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("POST /manage/dvr/cleanup_archive/live/t?older_than=100 HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::shared_ptr<PeerSocket> handed;
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> guard(owners_->mutex);
    handed = owners_->cleanup_socket;
    return handed != nullptr;
  }));
  {
    std::lock_guard<std::mutex> guard(owners_->mutex);
    EXPECT_EQ(owners_->cleanup_stream, "live/t");
    EXPECT_EQ(owners_->cleanup_url, "/manage/dvr/cleanup_archive/live/t?older_than=100");
  }
  // The API thread neither answered nor closed: the new owner does.
  bool closed = false;
  EXPECT_EQ(client.Read(300ms, &closed), "");
  EXPECT_FALSE(closed);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  ASSERT_EQ(send(handed->GetDescriptor(), reply.data(), reply.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(reply.size()));
  handed->Shutdown();
  EXPECT_EQ(client.ReadUntil("never", &closed), reply);
  EXPECT_TRUE(closed);
}

TEST_F(ManagementApiTest, TransportLimitsAndOddRequests) {
  test::MainLog log;
  Start();
  // Methods outside GET, POST and DELETE get no reply at all.
  EXPECT_EQ(Curl({"-X", "PUT", Url("/manage/server_status")}).exit_code, 52);
  EXPECT_EQ(Curl({"-I", Url("/manage/server_status")}).exit_code, 52);

  // 4096 bytes or more: 413, then the connection ends.
  {
    test::RawClient client(port_);
    ASSERT_TRUE(client.ok());
    std::string request = "GET /manage/server_status HTTP/1.1\r\nHost: a\r\nX-Fill: ";
    request.append(4096 - request.size() - 4, 'x');
    request.append("\r\n\r\n");
    ASSERT_EQ(request.size(), 4096u);
    ASSERT_TRUE(client.Send(request));
    bool closed = false;
    EXPECT_EQ(client.ReadUntil("never", &closed).rfind("HTTP/1.1 413", 0), 0u);
    EXPECT_TRUE(closed);
  }
  // One byte less is a request like any other.
  {
    test::RawClient client(port_);
    std::string request = "GET /manage/server_status HTTP/1.1\r\nHost: a\r\nX-Fill: ";
    request.append(4095 - request.size() - 4, 'x');
    request.append("\r\n\r\n");
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(client.ReadUntil("MaxFileCacheSize").rfind("HTTP/1.1 200 OK", 0), 0u);
  }
  // Written in two writes: answered once, after the second.
  {
    test::RawClient client(port_);
    ASSERT_TRUE(client.Send("POST /manage/sessions/delete HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n["));
    EXPECT_EQ(client.Read(200ms), "");
    ASSERT_TRUE(client.Send("5]"));
    const std::string reply = client.ReadFor(1s);
    EXPECT_EQ(test::CountOccurrences(reply, "HTTP/1.1"), 1u) << reply;
    EXPECT_EQ(Body(reply), R"({"status":"Ok"})");
  }
  // Bytes the HTTP parser refuses.
  {
    test::RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /manage/server_status HTTP/1.1\r\nHost a\x01\r\n\r\n"));
    EXPECT_EQ(client.ReadUntil("never").rfind("HTTP/1.1 400", 0), 0u);
  }
  // Bodies of megabytes, announced or sent whole: curl sees the 413 in
  // each case (a close on unread bytes would reset the connection and lose
  // the answer), and a framing the parser cannot take gets 400.
  test::TempDir dir;
  for (const size_t megabytes : {1, 5, 10}) {
    SCOPED_TRACE(megabytes);
    const std::string file = dir.File("body" + std::to_string(megabytes));
    test::WriteFile(file, std::string(megabytes << 20, '{'));
    const test::RunResult sent =
        Curl({"-H", "Expect:", "--data-binary", "@" + file, Url("/manage/rtmp/republish")});
    EXPECT_EQ(sent.output.rfind("HTTP/1.1 413", 0), 0u) << sent.output;
  }
  {
    test::RawClient client(port_);
    ASSERT_TRUE(client.Send("POST /manage/rtmp/republish HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n{}"));
    EXPECT_EQ(client.ReadUntil("never").rfind("HTTP/1.1 400", 0), 0u);
  }
  EXPECT_NE(log.Text().find("management request body of s="), std::string::npos) << log.Text();
}

TEST_F(ManagementApiTest, SilentClientsGoAtTheSweep) {
  Start();
  test::RawClient silent(port_);
  ASSERT_TRUE(silent.ok());
  test::RawClient talking(port_);
  ASSERT_TRUE(talking.ok());
  bool closed = false;
  EXPECT_EQ(silent.Read(600ms, &closed), "");  // both accepted by now
  EXPECT_FALSE(closed);
  // A minute passes; the other one speaks just before the sweep.
  clock_.now += 59;
  ASSERT_TRUE(talking.Send("GET /manage/server_status HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_NE(talking.ReadUntil("MaxFileCacheSize").find("200 OK"), std::string::npos);
  clock_.now += 2;
  EXPECT_EQ(silent.ReadFor(3s, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(talking.Read(600ms, &closed), "");
  EXPECT_FALSE(closed);
  // The clock going back counts as silence too.
  clock_.now -= 3600;
  talking.ReadFor(3s, &closed);
  EXPECT_TRUE(closed);
}

TEST(ManagementListenTest, InterfacesDecideTheListeners) {
  struct Case {
    std::string interfaces;
    bool ssl;
    size_t listeners;
  };
  const Case cases[] = {
      {"", true, 0},
      {" , ,", false, 0},
      {"127.0.0.1", false, 1},
      {"127.0.0.1, 127.0.0.1", true, 2},
      {"127.0.0.1,*", true, 2},  // "*" takes over: one per port (a token: beyond loopback)
      {"127.0.0.1, 0.0.0.0", true, 2},  // so does "0.0.0.0": no collision on the port
      {"[::1]", false, 1},
      {"localhost", true, 4},  // 127.0.0.1 and ::1
  };
  for (const Case& c : cases) {
    const int port = test::FreeTcpPort();
    int ssl_port = test::FreeTcpPort();
    while (ssl_port == port) ssl_port = test::FreeTcpPort();
    const std::string interfaces = c.interfaces.empty() ? "" : "management_listen_interfaces = " + c.interfaces + "\n";
    std::istringstream in(interfaces + "management_token = t\nmanagement_port = " + std::to_string(port) +
                          "\nmanagement_ssl_port = " + (c.ssl ? std::to_string(ssl_port) : "-1") + "\n");
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
    Server server;
    FakeClock clock;
    ServerManagementThread thread(&server, &clock, std::make_unique<FakeOwners>());
    EXPECT_EQ(thread.Listen(), c.listeners > 0) << c.interfaces;
    EXPECT_EQ(thread.GetListenerCount(), c.listeners) << c.interfaces;
  }
}

}  // namespace
