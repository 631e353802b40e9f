// The real server's management API with curl, openssl and ffmpeg as peers:
// off without interfaces, server status with the salted hash, reloads, the
// HTTPS listener and the access log; while ffmpeg publishes live/t with a
// DVR recording, the live, session, cue and Icecast routes, the DVR status
// and the archive cleanup answered by the "manage_dvr" thread.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Prints the members of a JSON object in order, or of the first object of
// an array, each as key=value, one per line; exits 1 when it does not parse.
const char kJsonKeys[] = R"PY(
import json, sys
value = json.loads(open(sys.argv[1]).read())
if isinstance(value, list):
    if not value:
        print('empty'); sys.exit(0)
    value = value[0]
for key, item in value.items():
    print('%s=%s' % (key, json.dumps(item, separators=(',', ':'))))
)PY";

class ManagementApiProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    do manage_ = test::FreeTcpPort();
    while (manage_ == port_);
  }
  void TearDown() override {
    if (publisher_) {
      publisher_->Signal(SIGKILL);
      publisher_->Wait(10s);
    }
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait(30s);
    }
  }

  void Start(const std::string& extra, const std::string& rules_text = std::string()) {
    rules_ = dir_.File("rules.json");
    test::WriteFile(rules_, rules_text.empty() ? "{\"SyncResponse\":{\"status\":\"success\"}}\n" : rules_text);
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 128\nmanagement_port = " +
                                                std::to_string(manage_) + "\n" + extra);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(),
        std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules_});
    const bool rtmp = rtmp_plain_ != 0 && rules_text.find(std::to_string(rtmp_plain_)) != std::string::npos;
    ASSERT_TRUE(test::WaitFor([&] { return rtmp ? ListeningWithRtmp() : Logged(ListeningLine()); }, 30s)) << MainLog();
    if (extra.find("management_listen_interfaces") != std::string::npos) {
      // The API's thread starts after the HTTP listener.
      const std::string line = "listening '127.0.0.1:" + std::to_string(manage_) + "' (plain)";
      ASSERT_TRUE(test::WaitFor([&] { return Logged(line); }, 30s)) << MainLog();
    }
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(manage_) + path; }
  test::RunResult Curl(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-s", "-D", "-", "--max-time", "20"});
    return test::Run("/usr/bin/curl", args, 30s);
  }
  static std::string Body(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
  }
  // key=value lines of a JSON text, or "" when python cannot parse it.
  std::string Keys(const std::string& json) const {
    const std::string file = dir_.File("reply.json");
    test::WriteFile(file, json);
    const test::RunResult keys = test::Run("/usr/bin/python3", {"-c", kJsonKeys, file}, 30s);
    return keys.exit_code == 0 ? keys.output : std::string();
  }
  void Publish(int seconds) {
    publisher_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                                   "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-sc_threshold", "0", "-c:a",
                                   "aac", "-t", std::to_string(seconds)},
                                  {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/t"}),
        dir_.File("ffmpeg.out"));
  }

  int manage_ = 0;
  std::string rules_;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
};

TEST_F(ManagementApiProgramTest, OffUntilAnInterfaceIsNamed) {
  Start("");
  ASSERT_TRUE(test::WaitFor([&] { return Logged("ServerManagementThread stopped"); }, 10s)) << MainLog();
  EXPECT_EQ(Curl({Url("/manage/server_status")}).exit_code, 7);  // nothing listens
  EXPECT_FALSE(Logged("was not able to connect any interface specified."));
}

TEST_F(ManagementApiProgramTest, StatusAuthReloadsHttpsAndAccessLog) {
  const std::string cert = dir_.File("manage");
  ASSERT_EQ(test::Run("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                       "-keyout", cert + ".key", "-out", cert + ".crt"},
                      60s)
                .exit_code,
            0);
  int ssl_port = test::FreeTcpPort();
  while (ssl_port == port_ || ssl_port == manage_) ssl_port = test::FreeTcpPort();
  Start(
      "management_listen_interfaces = 127.0.0.1\nmanagement_token = s3cret\nmanagement_log_access = true\n"
      "management_ssl_port = " +
      std::to_string(ssl_port) +
      "\nssl_server {\n server_name = localhost\n"
      " ssl_certificate = " +
      cert + ".crt\n ssl_certificate_key = " + cert + ".key\n}\n");
  const test::RunResult hashed =
      test::Run("/bin/sh", {"-c", "printf 'abc/%s' s3cret | openssl md5 -binary | base64"}, 30s);
  const std::string hash = hashed.output.substr(0, hashed.output.find_first_of("\r\n"));
  ASSERT_EQ(hash.size(), 24u);
  // Each salt is taken once: every request signs a fresh one ("abc" first).
  std::vector<std::string> hashes = {hash};
  auto auth = [&, next = 0]() mutable {
    const std::string salt = next == 0 ? "abc" : "s" + std::to_string(next);
    ++next;
    const test::RunResult signed_salt = test::Run(
        "/bin/sh", {"-c", "printf '" + salt + "/%s' s3cret | openssl md5 -binary | base64"}, 30s);
    hashes.push_back(signed_salt.output.substr(0, signed_salt.output.find_first_of("\r\n")));
    return "?salt=" + salt + "&hash=" + hashes.back();
  };

  const test::RunResult refused = Curl({Url("/manage/server_status")});
  EXPECT_EQ(refused.output.rfind("HTTP/1.1 403", 0), 0u) << refused.output;
  EXPECT_NE(refused.output.find("Connection: close\r\n"), std::string::npos);
  // Each refusal names its reason and client, once a minute per reason;
  // salts are letters and digits, as the docs say.
  const struct {
    std::string query;
    const char* line;
  } refusals[] = {
      {"", "no salt or no hash path='/manage/server_status' client=127.0.0.1\n"},
      {"?salt=abc&hash=" + hash.substr(0, 20) + "AAAA", "wrong hash path='/manage/server_status' client=127.0.0.1\n"},
      {"?salt=a-b&hash=" + hash, "its salt is not letters and digits path='/manage/server_status'"},
      {"?salt=a/b&hash=" + hash, ""},
      {"?salt=../x&hash=" + hash, ""},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(Curl({Url("/manage/server_status" + refusal.query)}).output.rfind("HTTP/1.1 403", 0), 0u)
        << refusal.query;
    if (*refusal.line != '\0') {
      EXPECT_TRUE(Logged(std::string("W: management request refused: ") + refusal.line)) << MainLog();
    }
  }
  EXPECT_EQ(test::CountOccurrences(MainLog(), "its salt is not letters and digits"), 1u) << MainLog();
  EXPECT_EQ(MainLog().find(hash.substr(0, 20)), std::string::npos);
  // The hash percent-encoded, as URL builders write Base64 (RFC 3986 2.1),
  // is the same value.
  {
    const std::string signed_query = auth();
    std::string encoded;
    for (const char c : signed_query.substr(signed_query.find("&hash=") + 6)) {
      encoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    }
    ASSERT_NE(encoded.find("%3D"), std::string::npos);
    const std::string query = signed_query.substr(0, signed_query.find("&hash=") + 6) + encoded;
    EXPECT_EQ(Curl({Url("/manage/server_status" + query)}).output.rfind("HTTP/1.1 200 OK", 0), 0u) << query;
  }

  const test::RunResult status = Curl({Url("/manage/server_status" + auth())});
  ASSERT_EQ(status.output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << status.output;
  for (const char* header : {"Content-Type: application/json\r\n", "Cache-Control: no-cache\r\n",
                             "Access-Control-Allow-Origin: *\r\n", "Connection: Keep-Alive\r\n"}) {
    EXPECT_NE(status.output.find(header), std::string::npos) << header;
  }
  const std::string body = Body(status.output);
  EXPECT_EQ(body.rfind("{\"Connections\": 0, \"OutRate\": 0, \"SysInfo\": {", 0), 0u) << body;
  const std::string keys = Keys(body);
  EXPECT_NE(keys.find("MaxRamCacheSize=128\n"), std::string::npos) << body;
  for (const char* key : {"SysInfo=", "RamCacheSize=", "FileCacheSize=", "MaxFileCacheSize="}) {
    EXPECT_NE(keys.find(key), std::string::npos) << key << body;
  }
  EXPECT_NE(Curl({"-0", Url("/manage/server_status" + auth())}).output.find("Connection: close\r\n"), std::string::npos);
  // Two on one connection: curl reuses it for the second URL.
  const test::RunResult both =
      test::Run("/usr/bin/curl",
                {"-s", "-w", "%{http_code} %{num_connects}\n", "-o", "/dev/null", "-o", "/dev/null",
                 Url("/manage/server_status" + auth()), Url("/manage/rtmp_status" + auth())},
                30s);
  EXPECT_EQ(both.output, "200 1\n200 0\n");

  const std::string https = "https://127.0.0.1:" + std::to_string(ssl_port);
  const test::RunResult secure = Curl({"-k", https + "/manage/server_status" + auth()});
  EXPECT_EQ(secure.output.rfind("HTTP/1.1 200 OK", 0), 0u) << secure.output << MainLog();

  // A signed salt is taken once: the same URL again (a proxy log, shell
  // history) is refused on every route, a POST too.
  const std::string once = auth();
  EXPECT_EQ(Curl({Url("/manage/server_status" + once)}).output.rfind("HTTP/1.1 200 OK", 0), 0u);
  for (const std::vector<std::string>& replay :
       {std::vector<std::string>{Url("/manage/server_status" + once)},
        std::vector<std::string>{Url("/manage/rtmp_status" + once)},
        std::vector<std::string>{"-X", "POST", Url("/manage/reload_config" + once)}}) {
    const test::RunResult refused_again = Curl(replay);
    EXPECT_EQ(refused_again.output.rfind("HTTP/1.1 403", 0), 0u) << replay.back() << refused_again.output;
  }
  // The first replay's line stands for the others of that minute.
  EXPECT_TRUE(Logged("W: management request refused: its salt was already used (a replayed URL?) "
                     "path='/manage/server_status' client=127.0.0.1\n"))
      << MainLog();
  const std::string ok = R"({"status": "Ok"})";
  const test::RunResult reload = Curl({"-X", "POST", Url("/manage/reload_config" + auth())});
  EXPECT_EQ(Body(reload.output).rfind(R"({"status": "Ok","applied": [)", 0), 0u) << reload.output;
  EXPECT_TRUE(Logged("I: reload_config: sections applied: ")) << MainLog();
  EXPECT_TRUE(Logged("; kept (their hash did not change): ")) << MainLog();
  // A section of the fixed file that a start refuses is not applied by a
  // reload either: it is named, in "unusable" only.
  test::WriteFile(rules_, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"r1","interfaces":[],)"
                          R"("protocols":["HLS"]},"DvrSettings":{"settings":[]}}})");
  EXPECT_EQ(Body(Curl({"-X", "POST", Url("/manage/reload_config" + auth())}).output),
            R"({"status": "Ok","applied": ["RtmpSettings"],"kept": [],"unusable": ["DvrSettings"]})");
  EXPECT_TRUE(Logged("E: rules file '" + rules_ + "': section 'SyncResponse.DvrSettings' has no \"hash\": its "
                     "owner never applies it (give it one)\n"))
      << MainLog();
  EXPECT_TRUE(Logged("I: reload_config: sections applied: RtmpSettings; kept (their hash did not change): (none); "
                     "not applied (no hash, or an unknown name): DvrSettings\n"))
      << MainLog();
  // Unchanged hashes: a reload applies every section again (those with
  // their hash beside them too, named after the others), but for those
  // whose owner compares their own hash (a transcoder section here).
  test::WriteFile(rules_, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"r1","interfaces":[],)"
                          R"("protocols":["HLS"]},"RoutesHash":"rt1","Routes":[],)"
                          R"("VideoEncodersInfo":{"hash":"v1","encoders":[]}}})");
  EXPECT_EQ(Body(Curl({"-X", "POST", Url("/manage/reload_config" + auth())}).output),
            R"({"status": "Ok","applied": ["RtmpSettings","VideoEncodersInfo","Routes"],"kept": []})");
  EXPECT_EQ(Body(Curl({"-X", "POST", Url("/manage/reload_config" + auth())}).output),
            R"({"status": "Ok","applied": ["RtmpSettings","Routes"],"kept": ["VideoEncodersInfo"]})");
  EXPECT_NE(reload.output.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(Body(Curl({"-X", "POST", Url("/manage/reload_ssl_certificates" + auth())}).output), ok);
  // The rules file stands in for a panel: there is none to sync with.
  EXPECT_EQ(Body(Curl({"-X", "POST", Url("/manage/sync_panel_settings" + auth())}).output),
            R"({"status": "Failed","message": "No control panel is configured (panel_uuid is empty): nothing to sync."})");
  EXPECT_TRUE(Logged("W: sync_panel_settings refused: no control panel is configured"));
  std::filesystem::remove(rules_);
  EXPECT_EQ(
      Body(Curl({"-X", "POST", Url("/manage/reload_config" + auth())}).output),
      R"({"status": "Failed","message": "Check tarvex.log for the details. Previously loaded settings will be used."})");

  // Transport limits against the real thread.
  EXPECT_EQ(Curl({"-X", "PUT", Url("/manage/server_status" + auth())}).exit_code, 52);
  EXPECT_EQ(Curl({"-I", Url("/manage/server_status" + auth())}).exit_code, 52);
  // A head beyond the buffer is answered 413 before the connection closes.
  const test::RunResult oversized = Curl({"-H", "X-Fill: " + std::string(4096, 'x'), Url("/manage/server_status" + auth())});
  EXPECT_EQ(oversized.output.rfind("HTTP/1.1 413 ", 0), 0u) << oversized.output;
  EXPECT_TRUE(test::WaitFor([&] { return Logged("incoming buffer exhausted for s="); }, 10s));
  EXPECT_TRUE(Logged("max=4096"));

  // The access log: one line per answered request, the hash never in it.
  const std::string access = log_ + "/management_access.log";
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return test::ReadFile(access).find("\"GET /manage/server_status?salt=abc&hash=*** HTTP/1.1\" 200 ") !=
               std::string::npos;
      },
      70s))
      << test::ReadFile(access);
  const std::string lines = test::ReadFile(access);
  EXPECT_EQ(lines.rfind("127.0.0.1 - - [", 0), 0u) << lines;
  EXPECT_EQ(lines.find(hash), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"GET /manage/server_status HTTP/1.1\" 403 "), std::string::npos) << lines;
  for (const std::string& used : hashes) EXPECT_EQ(MainLog().find(used), std::string::npos);
  EXPECT_TRUE(Logged("processing request url='/manage/server_status?salt=abc&hash=***'"));
}

TEST_F(ManagementApiProgramTest, LiveRoutesDvrStatusAndCleanup) {
  SetUpRtmpInterfaces();
  Start("management_listen_interfaces = 127.0.0.1\nmanagement_log_access = true\nscte35_processing_enabled = true\n",
        "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
        "\"127.0.0.1\",\"port\":" +
            std::to_string(rtmp_plain_) +
            "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":["
            "{\"app\":\"live\",\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"]},"
            "{\"app\":\"closed\",\"login\":\"u\",\"password\":\"pw1secret\"}]},"
            "\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[{\"app\":\"live\",\"segment_duration\":1}]}}}\n");
  EXPECT_EQ(Body(Curl({Url("/manage/dvr_status")}).output), "[]\n");
  EXPECT_EQ(Curl({Url("/manage/dvr_status/ab")}).output.rfind("HTTP/1.1 404", 0), 0u);
  const std::string none = Curl({"-X", "POST", Url("/manage/dvr/cleanup_archive/live/none?older_than=5")}).output;
  EXPECT_EQ(Body(none), R"({"status":"Not found"})") << none;
  EXPECT_NE(none.find("Connection: close\r\n"), std::string::npos);

  Publish(40);
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string live = Body(Curl({Url("/manage/rtmp_status")}).output);
        return live.find("\"live\"") != std::string::npos && live.find("\"strm\":\"t\"") != std::string::npos;
      },
      30s))
      << MainLog();
  // Three HLS viewers held open: the totals count them (no panel is
  // configured here, so the per-stream accounting is off) and, once a rate
  // window has passed, the bytes they are sent.
  {
    const std::string playlist = "http://127.0.0.1:" + std::to_string(port_) + "/live/t/playlist.m3u8";
    ASSERT_TRUE(test::WaitFor(
        [&] { return test::Run("/usr/bin/curl", {"-sf", "-o", "/dev/null", playlist}, 10s).exit_code == 0; }, 30s));
    // A session counts from its first chunk on: the probe's, which fetched
    // none, does not.
    auto totals = [&] {
      const std::string keys = Keys(Body(Curl({Url("/manage/server_status")}).output));
      const size_t c = keys.find("Connections=");
      const size_t r = keys.find("OutRate=");
      if (c == std::string::npos || r == std::string::npos) return std::make_pair(-1LL, -1LL);
      return std::make_pair(std::stoll(keys.substr(c + 12)), std::stoll(keys.substr(r + 8)));
    };
    const long long before = totals().first;
    EXPECT_GE(before, 0);
    std::vector<std::unique_ptr<test::ChildProcess>> viewers;
    for (int i = 0; i < 3; ++i) {
      viewers.push_back(std::make_unique<test::ChildProcess>(
          "/usr/bin/ffmpeg", std::vector<std::string>{"-nostdin", "-v", "error", "-i", playlist, "-t", "25", "-f",
                                                      "null", "-"}));
    }
    std::pair<long long, long long> seen;
    EXPECT_TRUE(test::WaitFor([&] { return (seen = totals()).first == before + 3; }, 30s))
        << seen.first << " " << before;
    EXPECT_TRUE(test::WaitFor([&] { return (seen = totals()).second > 0; }, 30s)) << seen.second;
    for (auto& viewer : viewers) {
      viewer->Signal(SIGKILL);
      viewer->Wait(10s);
    }
  }
  const std::string settings = Body(Curl({Url("/manage/rtmp_settings")}).output);
  EXPECT_EQ(settings.rfind("{\"RtmpSettings\":{", 0), 0u) << settings;
  EXPECT_NE(Keys(settings), "") << settings;
  EXPECT_EQ(settings.find("pw1secret"), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"password\":\"********\""), std::string::npos) << settings;
  EXPECT_NE(Keys(Body(Curl({Url("/manage/sessions?state=inactive")}).output)), "");
  EXPECT_EQ(Body(Curl({"--data-binary", "[5]", Url("/manage/sessions/delete")}).output), R"({"status":"Ok"})");
  EXPECT_EQ(Curl({"--data-binary", "{}", Url("/manage/sessions/delete")}).output.rfind("HTTP/1.1 400", 0), 0u);
  EXPECT_EQ(Body(Curl({"-X", "POST", Url("/manage/advertizer/scte35_out/live/t?duration=30")}).output),
            R"({"status":"Ok"})");
  EXPECT_EQ(Body(Curl({"-X", "POST", Url("/manage/advertizer/scte35_out/live/none?duration=30")}).output),
            R"({"status":"Failed"})");
  EXPECT_EQ(Body(Curl({"--data-binary", "{}", Url("/manage/icecast_metadata/live/t")}).output),
            R"({"status": "InvalidParams","message":"the body has neither \"streamtitle\" nor \"streamurl\""})");
  EXPECT_EQ(Body(Curl({"--data-binary", R"({"streamtitle":"x"})", Url("/manage/icecast_metadata/live/none")}).output),
            R"({"status":"Failed"})");
  EXPECT_EQ(Curl({"--data-binary", "not json", Url("/manage/icecast_metadata/live/t")}).output.rfind("HTTP/1.1 400", 0),
            0u);
  EXPECT_EQ(Curl({Url("/manage/icecast_stream_info/live/none")}).output.rfind("HTTP/1.1 404", 0), 0u);

  // About ten seconds of recording.
  std::string status;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        status = Body(Curl({Url("/manage/dvr_status")}).output);
        const std::string keys = Keys(status);
        const size_t at = keys.find("duration=");
        return at != std::string::npos && std::stoll(keys.substr(at + 9)) >= 10;
      },
      60s))
      << status << MainLog();
  ASSERT_EQ(status.back(), '\n');
  const std::string keys = Keys(status);
  std::vector<std::string> names;
  for (size_t at = 0; at < keys.size();) {
    const size_t end = keys.find('\n', at);
    names.push_back(keys.substr(at, keys.find('=', at) - at));
    at = end == std::string::npos ? keys.size() : end + 1;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"stream", "size", "duration", "periods", "path", "space_available",
                                             "vcodec", "resolution", "acodec", "bandwidth"}))
      << status;
  EXPECT_NE(keys.find("stream=\"live/t\"\n"), std::string::npos);
  EXPECT_NE(keys.find("periods=1\n"), std::string::npos);
  EXPECT_NE(keys.find("resolution=\"640x360\"\n"), std::string::npos);
  const std::string timeline = Keys(Body(Curl({Url("/manage/dvr_status/live/t?timeline=TRUE")}).output));
  const size_t entries = timeline.find("timeline=[{\"start\":");
  ASSERT_NE(entries, std::string::npos) << timeline;
  EXPECT_NE(timeline.find("\"end\":", entries), std::string::npos);
  EXPECT_NE(timeline.find("\"duration\":", entries), std::string::npos);

  struct Refusal {
    std::string query;
    std::string reply;
  };
  const Refusal refusals[] = {
      {"?target_depth=5&to=10",
       R"({"status":"Failed","message":"only one of 'target_depth' or 'older_than' is allowed"})"},
      {"?target_depth=5&from=10", R"({"status":"Failed","message":"both 'from' and 'to' arguments are required"})"},
      {"?older_than=1x", R"({"status":"Failed","message":"Invalid argument value"})"},
  };
  for (const Refusal& refusal : refusals) {
    const test::RunResult reply = Curl({"-X", "POST", Url("/manage/dvr/cleanup_archive/live/t" + refusal.query)});
    EXPECT_EQ(reply.output.rfind("HTTP/1.1 200 OK", 0), 0u) << reply.output;
    EXPECT_NE(reply.output.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(reply.output.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(Body(reply.output), refusal.reply) << refusal.query;
  }
  const auto duration_of = [&](const std::string& text) {
    const std::string k = Keys(text);
    const size_t at = k.find("duration=");
    return at == std::string::npos ? -1LL : std::stoll(k.substr(at + 9));
  };
  const long long before = duration_of(Body(Curl({Url("/manage/dvr_status")}).output));
  const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
  EXPECT_EQ(Body(Curl({"-X", "POST", Url("/manage/dvr/cleanup_archive/live/t?older_than=" + now)}).output),
            R"({"status":"Ok"})");
  const long long after = duration_of(Body(Curl({Url("/manage/dvr_status")}).output));
  EXPECT_LT(after, before) << before << " " << after;

  const std::string access = log_ + "/management_access.log";
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return test::ReadFile(access).find("\"POST /manage/dvr/cleanup_archive/live/t?older_than=" + now +
                                           " HTTP/1.1\" 200 ") != std::string::npos;
      },
      70s))
      << test::ReadFile(access);
}

}  // namespace
