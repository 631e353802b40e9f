// Edge mode through the real server: routes whose origin is another HTTP
// server. Origin A is python3's http.server over an ffmpeg HLS VOD (its
// request log counted); the scripted stubs answer exactly what a case
// needs and record the bytes they were sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "programs/tarvex/program_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
};

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Whether the log holds a downloader line "(total N of N) body bytes": its
// object is complete.
bool DownloadCompleted(const std::string& log) {
  const std::string mark = "(total ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const size_t of = log.find(" of ", at);
    const size_t end = log.find(") body bytes", at);
    if (of == std::string::npos || end == std::string::npos || of > end) continue;
    const std::string total = log.substr(at + mark.size(), of - at - mark.size());
    if (!total.empty() && total == log.substr(of + 4, end - of - 4)) return true;
  }
  return false;
}

// The scripted origin (tests/core/client/http_stub.py).
class Stub {
 public:
  Stub(const std::string& dir, const std::string& connections) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    test::WriteFile(dir_ + "/script.json", "{\"connections\": " + connections + "}");
    process_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/core/client/http_stub.py", "--port-file",
                                 dir_ + "/port", "--record-dir", dir_, "--script", dir_ + "/script.json"},
        dir_ + "/out");
    if (test::WaitFor([&] { return test::FileExists(dir_ + "/port"); }, 20s)) {
      port_ = std::stoi(test::ReadFile(dir_ + "/port"));
    }
  }
  int port() const { return port_; }
  std::string Request(int connection) const {
    const std::string path = dir_ + "/conn" + std::to_string(connection) + ".req";
    return test::FileExists(path) ? test::ReadFile(path) : std::string();
  }
  int Connections() const {
    const std::string path = dir_ + "/connections";
    return test::FileExists(path) ? std::stoi(test::ReadFile(path)) : 0;
  }

 private:
  std::string dir_;
  std::unique_ptr<test::ChildProcess> process_;
  int port_ = 0;
};

std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "[{\"read\":1},{\"send\":" + JsonText("HTTP/1.0 " + status + "\r\n" + headers + "\r\n" + body) +
         "},{\"close\":1}]";
}

class EdgeOriginProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    root_ = dir_.File("origin");
    // Viewer sessions are bound to their "/app/stream": the VOD sits in a
    // stream folder of its own.
    std::filesystem::create_directories(root_ + "/x");
    const std::string source = dir_.File("source.mkv");
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc=duration=6:size=160x120:rate=25",
                                     "-f", "lavfi", "-i", "sine=duration=6", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-g", "25", "-c:a", "aac"},
                                    "mkv", source, &error))
        << error;
    const test::RunResult segmented =
        test::Run("/usr/bin/ffmpeg",
                  {"-v", "error", "-i", source, "-map", "0", "-c", "copy", "-f", "hls", "-hls_time", "2",
                   "-hls_playlist_type", "vod", root_ + "/x/list.m3u8"},
                  120s);
    ASSERT_EQ(segmented.exit_code, 0) << segmented.output;
    do origin_port_ = test::FreeTcpPort();
    while (origin_port_ == port_);
    origin_log_ = dir_.File("origin.log");
    origin_ = std::make_unique<test::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "exec /usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory '" +
                                                      root_ + "' " + std::to_string(origin_port_) + " >'" + origin_log_ +
                                                      "' 2>&1"});
    ASSERT_TRUE(test::WaitFor(
        [&] { return test::Run("/usr/bin/curl", {"-s", "-o", "/dev/null", Origin() + "/x/list.m3u8"}, 10s).exit_code == 0; },
        20s));
  }

  void TearDown() override {
    StopServer();
    origin_.reset();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(origin_port_); }

  // routes: extra route objects, each ending with ",".
  void StartServer(const std::string& routes, const std::string& extra_config = std::string()) {
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"v1\",\"Routes\":[" + routes +
                               "{\"path\":\"/edge/\",\"origin\":\"127.0.0.1:" + std::to_string(origin_port_) +
                               "\",\"origin_path\":\"/\"}]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nmax_cache_size = 64\nmax_disk_cache_size = 64\nlogging = debug\n"
                                                "user_agent = EdgeTest/1\n" +
                                                extra_config);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }

  void StopServer() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    server_.reset();
  }

  Answer Get(const std::string& path, std::vector<std::string> extra = {}) {
    const int n = ++fetches_;
    const std::string body = dir_.File("body" + std::to_string(n));
    const std::string headers = dir_.File("head" + std::to_string(n));
    std::vector<std::string> args = {"-s", "--path-as-is", "-m", "30", "-o", body, "-D", headers, "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path.rfind("http", 0) == 0 ? path : base_ + path);
    const test::RunResult run = test::Run("/usr/bin/curl", args, 40s);
    Answer answer;
    answer.status = std::atoi(run.output.c_str());
    answer.headers = test::FileExists(headers) ? test::ReadFile(headers) : std::string();
    answer.body = test::FileExists(body) ? test::ReadFile(body) : std::string();
    return answer;
  }

  // GET requests A logged for names containing needle.
  size_t OriginGets(const std::string& needle) const {
    const std::string log = test::FileExists(origin_log_) ? test::ReadFile(origin_log_) : std::string();
    size_t count = 0;
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      if (line.find("\"GET ") != std::string::npos && line.find(needle) != std::string::npos) ++count;
      start = end + 1;
    }
    return count;
  }

  // "tarvexsessionid=N" of the first chunk URI of a playlist.
  static std::string SessionOf(const std::string& playlist) {
    const size_t at = playlist.find("tarvexsessionid=");
    if (at == std::string::npos) return std::string();
    size_t end = at + 16;
    while (end < playlist.size() && std::isdigit(static_cast<unsigned char>(playlist[end]))) ++end;
    return playlist.substr(at, end - at);
  }

  std::string Stubs(const std::string& name) const { return dir_.File("stub-" + name); }
  // The server with an HTTP/2 TLS port besides the plain one; the TLS base.
  std::string StartHttp2Server(const std::string& routes, const std::string& extra_config) {
    SetUpRtmpInterfaces();  // the self-signed certificate of the TLS port
    int ssl_port = 0;
    do ssl_port = test::FreeTcpPort();
    while (ssl_port == port_ || ssl_port == origin_port_ || ssl_port == rtmp_plain_ || ssl_port == rtmp_tls_);
    StartServer(routes, extra_config + "ssl_port = " + std::to_string(ssl_port) +
                            "\nssl_http2_enabled = true\nssl_certificate = " + rtmp_cert_ +
                            ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n");
    EXPECT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port) + "' (SSL)"); }, 20s));
    return "https://127.0.0.1:" + std::to_string(ssl_port);
  }
  static std::string FirstUri(const std::string& playlist) {
    size_t start = 0;
    while (start < playlist.size()) {
      size_t end = playlist.find('\n', start);
      if (end == std::string::npos) end = playlist.size();
      const std::string line = playlist.substr(start, end - start);
      if (!line.empty() && line[0] != '#') return line;
      start = end + 1;
    }
    return std::string();
  }

  static std::string Route(const std::string& path, int port, const std::string& more = std::string()) {
    return "{\"path\":\"" + path + "\",\"origin\":\"127.0.0.1:" + std::to_string(port) + "\",\"origin_path\":\"/\"" +
           more + "},";
  }

  std::string root_;
  std::string base_;
  std::string origin_log_;
  int origin_port_ = 0;
  // Viewers fetch from several threads at once: each needs its own files.
  std::atomic<int> fetches_{0};
  std::unique_ptr<test::ChildProcess> origin_;
  std::unique_ptr<test::ChildProcess> server_;
};

// The VOD plays through the edge with the viewer's session on every chunk
// URI; a second playback and a restart on the same cache_path ask the
// origin for no chunk again.
TEST_F(EdgeOriginProgramTest, HlsVodPlaysAndChunksAreFetchedOnce) {
  StartServer("");
  const Answer playlist = Get("/edge/x/list.m3u8");
  ASSERT_EQ(playlist.status, 200) << MainLog();
  EXPECT_NE(playlist.body.find("list0.ts?tarvexsessionid="), std::string::npos) << playlist.body;
  EXPECT_NE(playlist.headers.find("Content-Type: application/vnd.apple.mpegurl"), std::string::npos);

  const test::RunResult probe =
      test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                     base_ + "/edge/x/list.m3u8"},
                60s);
  EXPECT_EQ(probe.exit_code, 0) << probe.output;
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  for (int round = 0; round < 2; ++round) {
    const test::RunResult play =
        test::Run("/bin/sh", {"-c", "/usr/bin/ffmpeg -v error -i '" + base_ + "/edge/x/list.m3u8' -f null - 2>&1"}, 120s);
    EXPECT_EQ(play.exit_code, 0);
    EXPECT_EQ(play.output, "") << round;
    if (round == 0) {
      EXPECT_GE(OriginGets(".ts"), 3u);
    }
  }
  // Every chunk was asked for once, whatever the number of playbacks.
  for (const char* chunk : {"list0.ts", "list1.ts", "list2.ts"}) EXPECT_EQ(OriginGets(chunk), 1u) << chunk;

  // The probe of a player is answered here.
  const size_t playlists = OriginGets("list.m3u8");
  const Answer two = Get("/edge/x/list.m3u8", {"-r", "0-1"});
  EXPECT_EQ(two.status, 206);
  EXPECT_EQ(two.body, "#E");
  EXPECT_NE(two.headers.find("Content-Range: bytes 0-1/2"), std::string::npos) << two.headers;
  EXPECT_EQ(OriginGets("list.m3u8"), playlists);

  // Names that would leave the route's origin path reach no origin.
  const size_t before = OriginGets("");
  for (const char* path : {"/edge/x/../x/list.m3u8", "/edge/x/%2e%2E/x/list.m3u8", "/edge/x/a/..%2flist.m3u8"}) {
    EXPECT_EQ(Get(path).status, 404) << path;
  }
  EXPECT_EQ(OriginGets(""), before);

  StopServer();
  std::filesystem::rename(log_ + "/tarvex.log", log_ + "/first-run.log");
  StartServer("");
  const std::string session = SessionOf(Get("/edge/x/list.m3u8").body);
  const Answer chunk = Get("/edge/x/list1.ts?" + session);
  EXPECT_EQ(chunk.status, 200) << MainLog();
  EXPECT_TRUE(chunk.body == test::ReadFile(root_ + "/x/list1.ts"));
  EXPECT_EQ(OriginGets("list1.ts"), 1u);
}

// What the origin receives, coalescing of parallel viewers, redirects and
// the errors an origin can give.
TEST_F(EdgeOriginProgramTest, ScriptedOrigins) {
  const std::string big(2000000, 'z');
  Stub exact(Stubs("exact"), "[" + Reply("200 OK", "Content-Length: 3\r\nContent-Type: video/mp2t\r\n", "abc") + "]");
  Stub slow(Stubs("slow"),
            "[[{\"read\":1},{\"send\":" +
                JsonText("HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\nContent-Type: video/mp2t\r\n\r\n") +
                "},{\"sleep\":1},{\"send\":\"z\",\"repeat\":2000000},{\"close\":1}]]");
  ASSERT_GT(slow.port(), 0);
  const std::string self = "http://127.0.0.1:" + std::to_string(slow.port());
  Stub redirects(Stubs("redirects"),
                 "[" + Reply("302 Found", "Location: /r2.ts\r\n", "") + "," +
                     Reply("302 Found", "Location: r3.ts\r\n", "") + "," +
                     Reply("302 Found", "Location: /r4.ts\r\n", "") + "," +
                     Reply("200 OK", "Content-Length: 2\r\n", "ok") + "]");
  Stub loops(Stubs("loops"), "[" + Reply("302 Found", "Location: /again.ts\r\n", "") + "]");
  Stub errors(Stubs("errors"),
              "[" + Reply("404 Not Found", "Content-Length: 9\r\nContent-Type: text/plain\r\n", "not here!") + "," +
                  "[{\"read\":1},{\"send\":" + JsonText("HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\nabcdef") +
                  "},{\"close\":1}]," +
                  Reply("200 OK", "Content-Length: 13\r\nContent-Type: application/vnd.apple.mpegurl\r\n",
                        "#EXTM4U\nx.ts\n") +
                  "]");
  // The first download stops short; the viewers waiting for it then ask
  // the origin themselves, each with its own Range.
  const std::string whole(1000000, 'w');
  Stub cancel(Stubs("cancel"),
              "[[{\"read\":1},{\"send\":" + JsonText("HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n") +
                  "},{\"send\":\"w\",\"repeat\":1000},{\"sleep\":1},{\"close\":1}]," +
                  Reply("200 OK", "Content-Length: 1000000\r\n", whole) + "]");
  // One viewer session (from A's playlist) used on every stub route.
  StartServer(Route("/exact/", exact.port()) + Route("/slow/", slow.port()) + Route("/redir/", redirects.port()) +
                  Route("/loop/", loops.port()) + Route("/err/", errors.port()) + Route("/cancel/", cancel.port()),
              "restrict_session_url = false\n");
  const std::string session = SessionOf(Get("/edge/x/list.m3u8").body);
  ASSERT_FALSE(session.empty()) << MainLog();
  const std::string q = "?" + session;

  const Answer first = Get("/exact/x/seg1.ts" + q + "&qorAuthSign=abc");
  EXPECT_EQ(first.status, 200) << MainLog();
  EXPECT_EQ(first.body, "abc");
  EXPECT_EQ(exact.Request(0), "GET /x/seg1.ts HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(exact.port()) +
                                  "\r\nUser-Agent: EdgeTest/1\r\nX-Forwarded-For: 127.0.0.1\r\nAccept: */*\r\n\r\n");

  // Twenty viewers while the origin holds the body back: one origin GET.
  std::vector<std::future<Answer>> viewers;
  for (int i = 0; i < 20; ++i) {
    viewers.push_back(std::async(std::launch::async, [&, i] {
      if (i == 0) return Get("/slow/x/big.ts" + q);
      std::this_thread::sleep_for(200ms);
      return Get("/slow/x/big.ts" + q);
    }));
  }
  for (auto& viewer : viewers) {
    const Answer answer = viewer.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == big) << answer.body.size();
  }
  EXPECT_EQ(slow.Connections(), 1);

  const Answer redirected = Get("/redir/r1.ts" + q);
  EXPECT_EQ(redirected.status, 200) << MainLog();
  EXPECT_EQ(redirected.body, "ok");
  EXPECT_EQ(redirects.Request(1).rfind("GET /r2.ts HTTP/1.0\r\n", 0), 0u) << redirects.Request(1);
  EXPECT_EQ(redirects.Request(2).rfind("GET /r3.ts HTTP/1.0\r\n", 0), 0u) << redirects.Request(2);
  EXPECT_EQ(Get("/loop/a.ts" + q).status, 500);
  EXPECT_TRUE(Logged("reached maximum number of origin redirections (or=4 max=3)"));
  EXPECT_EQ(loops.Connections(), 4);

  const Answer missing = Get("/err/missing.ts" + q);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not here!");
  EXPECT_EQ(Get("/err/nolength.ts" + q).status, 500);
  EXPECT_TRUE(Logged("missing Content-Length from origin url='127.0.0.1:" + std::to_string(errors.port()) +
                     "/nolength.ts'"))
      << MainLog();
  EXPECT_EQ(Get("/err/bad.m3u8" + q).status, 406);

  auto first_viewer = std::async(std::launch::async, [&] { return Get("/cancel/x/c.ts" + q); });
  std::this_thread::sleep_for(300ms);
  const Answer ranged = Get("/cancel/x/c.ts" + q, {"-r", "0-9"});
  const Answer plain = first_viewer.get();
  EXPECT_EQ(plain.status, 200) << MainLog();
  EXPECT_TRUE(plain.body == whole) << plain.body.size();
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(cancel.Connections(), 3);
  const std::string asked = cancel.Request(1) + cancel.Request(2);
  EXPECT_EQ(test::CountOccurrences(asked, "Range: bytes=0-9\r\n"), 1u) << asked;
  EXPECT_EQ(cancel.Request(0).find("Range:"), std::string::npos);
}

// A closed main origin gives way to the fallback; with every origin down
// the viewer hears 500. Playlists are shared within a time bucket only
// when the route caches them.
TEST_F(EdgeOriginProgramTest, FailoverAndPlaylistBuckets) {
  int closed = 0;
  do closed = test::FreeTcpPort();
  while (closed == port_ || closed == origin_port_);
  int closed2 = 0;
  do closed2 = test::FreeTcpPort();
  while (closed2 == port_ || closed2 == origin_port_ || closed2 == closed);
  const std::string a = "127.0.0.1:" + std::to_string(origin_port_);
  StartServer("{\"path\":\"/fo/\",\"origin\":\"127.0.0.1:" + std::to_string(closed) +
                  "\",\"origin_path\":\"/\",\"fallback_origins\":[{\"origin\":\"" + a + "\"}]}," +
                  "{\"path\":\"/down/\",\"origin\":\"127.0.0.1:" + std::to_string(closed) +
                  "\",\"fallback_origins\":[{\"origin\":\"127.0.0.1:" + std::to_string(closed2) + "\"}]}," +
                  Route("/pc6/", origin_port_, ",\"playlist_caching_interval\":\"6\"") +
                  Route("/pc0/", origin_port_, ",\"playlist_caching_interval\":\"0\""));
  const Answer served = Get("/fo/x/list.m3u8");
  EXPECT_EQ(served.status, 200) << MainLog();
  EXPECT_NE(served.body.find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_TRUE(Logged("failed to connect to origin='127.0.0.1:" + std::to_string(closed) + "'")) << MainLog();
  EXPECT_EQ(Get("/down/x/list.m3u8").status, 500);

  // Two requests inside one 6-second bucket: one origin GET.
  ASSERT_TRUE(test::WaitFor([] { return time(nullptr) % 6 < 4; }, 10s));
  const size_t before = OriginGets("list.m3u8");
  EXPECT_EQ(Get("/pc6/x/list.m3u8").status, 200);
  EXPECT_EQ(Get("/pc6/x/list.m3u8").status, 200);
  EXPECT_EQ(OriginGets("list.m3u8"), before + 1);
  EXPECT_EQ(Get("/pc0/x/list.m3u8").status, 200);
  EXPECT_EQ(Get("/pc0/x/list.m3u8").status, 200);
  EXPECT_EQ(OriginGets("list.m3u8"), before + 3);
}


// An edge viewer's sessions-log line carries what the origin answered to
// the request that opened the session, not the edge's default 200, over
// HTTP/1.1 and HTTP/2 alike, with the route caching its playlists or not.
// A viewer whose first list failed gets its line too: nothing else of the
// session would ever be logged.
TEST_F(EdgeOriginProgramTest, SessionsLogCarriesTheOriginsStatus) {
  // Each stub answers once per protocol and caching setting.
  const auto answers = [](const std::string& status) {
    const std::string one = Reply(status, "Content-Length: 2\r\n", "no");
    return "[" + one + "," + one + "," + one + "," + one + "]";
  };
  Stub missing(Stubs("log404"), answers("404 Not Found"));
  Stub failing(Stubs("log500"), answers("500 Internal Server Error"));
  int closed = 0;
  do closed = test::FreeTcpPort();
  while (closed == port_ || closed == origin_port_ || closed == missing.port() || closed == failing.port());
  const std::string cached = ",\"playlist_caching_interval\":\"6\"";
  // The request line is kept for the logs only with the access log on.
  const std::string secure = StartHttp2Server(
      Route("/m404/", missing.port()) + Route("/m500/", failing.port()) + Route("/gone/", closed) +
          Route("/c404/", missing.port(), cached) + Route("/c500/", failing.port(), cached) +
          Route("/cgone/", closed, cached) + Route("/cedge/", origin_port_, cached),
      "log_sessions = file\nlog_access = true\n");
  const struct {
    const char* path;
    int status;
  } cases[] = {
      {"/m404/x/list.m3u8", 404},  {"/m500/x/list.m3u8", 500},  {"/gone/x/list.m3u8", 500},
      {"/c404/x/list.m3u8", 404},  {"/c500/x/list.m3u8", 500},  {"/cgone/x/list.m3u8", 500},
      {"/edge/x/list.m3u8", 200},  {"/cedge/x/list.m3u8", 200},
  };
  const struct {
    const char* name;
    std::string base;
    std::vector<std::string> options;
    const char* version;
  } protocols[] = {
      {"HTTP/1.1", base_, {}, "HTTP/1.1"},
      {"HTTP/2", secure, {"--http2", "-k"}, "HTTP/2"},
  };
  for (const auto& protocol : protocols) {
    for (const auto& c : cases) {
      const Answer answer = Get(protocol.base + c.path, protocol.options);
      EXPECT_EQ(answer.status, c.status) << protocol.name << " " << c.path;
      // A list the route does not cache counts its viewer by itself; the
      // viewer of a cached one counts once it fetches a chunk.
      if (c.status == 200 && std::string(c.path).rfind("/cedge/", 0) == 0) {
        const std::string uri = FirstUri(answer.body);
        ASSERT_NE(uri.find("tarvexsessionid="), std::string::npos) << answer.body;
        const std::string dir = std::string(c.path).substr(0, std::string(c.path).rfind('/') + 1);
        EXPECT_EQ(Get(protocol.base + dir + uri, protocol.options).status, 200) << protocol.name << " " << uri;
        // A missing chunk of a playing session leaves its line at 200.
        EXPECT_EQ(Get(protocol.base + dir + "none.ts?" + SessionOf(answer.body), protocol.options).status, 404);
      }
    }
  }
  StopServer();
  const std::string lines = test::ReadFile(log_ + "/sessions.log");
  for (const auto& protocol : protocols) {
    for (const auto& c : cases) {
      EXPECT_EQ(test::CountOccurrences(lines, std::string("\"GET ") + c.path + " " + protocol.version + "\" " +
                                                  std::to_string(c.status) + " "),
                1u)
          << protocol.name << " " << c.path << "\n"
          << lines;
    }
  }
}

// Progressive download: a viewer without a session id is sent to its own
// URL with one; a range beyond what the shared download holds comes
// straight from the origin (with that Range) while the whole object is
// stored, and later ranges come from the stored object.
TEST_F(EdgeOriginProgramTest, ProgressiveDownloadRangesAndStoredObject) {
  std::string movie;
  for (int i = 0; i < 100000; ++i) movie += "0123456789";
  Stub pd(Stubs("pd"),
          "[[{\"read\":1},{\"send\":" +
              JsonText("HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\nContent-Type: video/mp4\r\n\r\n") +
              "},{\"sleep\":0.5},{\"send\":\"0123456789\",\"repeat\":100000},{\"close\":1}]," +
              Reply("206 Partial Content",
                    "Content-Length: 100\r\nContent-Range: bytes 100-199/1000000\r\nContent-Type: video/mp4\r\n",
                    movie.substr(100, 100)) +
              "]");
  StartServer(Route("/pd/", pd.port()));
  const Answer redirect = Get("/pd/x/movie.mp4");
  EXPECT_EQ(redirect.status, 302) << MainLog();
  const size_t at = redirect.headers.find("Location: ");
  ASSERT_NE(at, std::string::npos) << redirect.headers;
  std::string location = redirect.headers.substr(at + 10, redirect.headers.find("\r\n", at) - at - 10);
  EXPECT_NE(location.find("/pd/x/movie.mp4?tarvexsessionid="), std::string::npos) << location;

  const Answer middle = Get(location, {"-r", "100-199"});
  EXPECT_EQ(middle.status, 206) << MainLog();
  EXPECT_EQ(middle.body, movie.substr(100, 100));
  EXPECT_NE(pd.Request(1).find("Range: bytes=100-199\r\n"), std::string::npos) << pd.Request(1);
  EXPECT_EQ(pd.Request(0).find("Range:"), std::string::npos) << pd.Request(0);
  // The stored object answers once the download completed. Until then a
  // range beyond what it holds would open another origin connection, which
  // a loaded machine showed: the downloader's own line marks the last byte.
  ASSERT_TRUE(test::WaitFor([&] { return DownloadCompleted(MainLog()); }, 10s)) << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Get(location, {"-r", "999990-999999"}).status == 206; }, 10s));
  const Answer start = Get(location, {"-r", "0-99"});
  EXPECT_EQ(start.status, 206);
  EXPECT_EQ(start.body, movie.substr(0, 100));
  const Answer whole = Get(location);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == movie) << whole.body.size();
  EXPECT_EQ(pd.Connections(), 2);
}

// Answers that are not cached (an HTTP-origin application): relayed
// through the ring to a slow reader byte for byte with the server's memory
// flat; HEAD answers, passed headers, the playlist size limit and an origin
// that stops in the middle of a relayed body.
TEST_F(EdgeOriginProgramTest, RelayedAnswers) {
  const size_t big_size = 5u << 20;
  Stub big(Stubs("big"), "[[{\"read\":1},{\"send\":" +
                             JsonText("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(big_size) +
                                      "\r\nContent-Type: application/octet-stream\r\n\r\n") +
                             "},{\"send\":\"relay-bytes-\",\"repeat\":" + std::to_string(big_size / 12) +
                             "},{\"send\":\"" + std::string(big_size % 12, 'r') + "\"},{\"close\":1}]]");
  Stub head(Stubs("head"), "[" + Reply("200 OK", "Content-Length: 1000\r\nX-Origin: yes\r\nContent-Type: video/mp4\r\n", "") + "]");
  Stub passed(Stubs("passed"), "[" + Reply("200 OK", "Content-Length: 2\r\n", "ok") + "]");
  Stub cut(Stubs("cut"), "[[{\"read\":1},{\"send\":" +
                             JsonText("HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n") +
                             "},{\"send\":\"c\",\"repeat\":300000},{\"sleep\":0.5},{\"close\":1}]]");
  // Playlists of exactly the limit (header included) and one byte over.
  const size_t limit = 40000;
  auto playlist_answer = [](size_t total) {
    for (size_t body = total; body > 0; --body) {
      const std::string head_text = "HTTP/1.0 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: " +
                                    std::to_string(body) + "\r\n\r\n";
      if (head_text.size() + body == total) {
        // One long comment line fills the body up to the chunk's line.
        return head_text + "#EXTM3U\n#" + std::string(body - 15, 'c') + "\na.ts\n";
      }
    }
    return std::string();
  };
  Stub exact(Stubs("exact-limit"), "[[{\"read\":1},{\"send\":" + JsonText(playlist_answer(limit)) + "},{\"close\":1}]]");
  Stub over(Stubs("over-limit"), "[[{\"read\":1},{\"send\":" + JsonText(playlist_answer(limit + 1)) + "},{\"close\":1}]]");
  StartServer(Route("/big/", big.port()) + Route("/head/", head.port()) + Route("/passed/", passed.port()) +
                  Route("/cut/", cut.port()) + Route("/exact/", exact.port()) + Route("/over/", over.port()),
              "http_origin = true\npass_headers = true\nmax_origin_playlist_size = " + std::to_string(limit) + "\n");

  const Answer headers = Get("/head/app/movie.mp4", {"-I"});
  EXPECT_EQ(headers.status, 200);
  EXPECT_NE(headers.headers.find("X-Origin: yes"), std::string::npos) << headers.headers;
  EXPECT_NE(headers.headers.find("Content-Length: 1000"), std::string::npos) << headers.headers;
  EXPECT_EQ(headers.headers.find("Access-Control"), std::string::npos) << headers.headers;
  EXPECT_EQ(head.Request(0).rfind("HEAD /app/movie.mp4 HTTP/1.0\r\n", 0), 0u) << head.Request(0);

  EXPECT_EQ(Get("/passed/app/file.bin", {"-H", "Accept-Language: x"}).body, "ok");
  EXPECT_NE(passed.Request(0).find("\r\nX-Peer-Header-Accept-Language: x\r\n"), std::string::npos)
      << passed.Request(0);
  EXPECT_EQ(passed.Request(0).find("\r\nAccept-Language: x"), std::string::npos);

  // Measured after the answers above warmed the server up, every worker
  // thread included (parallel answers land on all of them).
  {
    std::vector<std::future<Answer>> warm;
    for (int i = 0; i < 8; ++i) warm.push_back(std::async(std::launch::async, [&] { return Get("/passed/app/w.bin"); }));
    for (auto& answer : warm) EXPECT_EQ(answer.get().status, 200);
  }
  auto rss_kb = [&] {
    const std::string status = test::ReadFile("/proc/" + std::to_string(server_->pid()) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0L : std::atol(status.c_str() + at + 6);
  };
  // Start-up goes on after the port listens (the codec libraries load
  // later): the baseline is taken once the size stays put.
  long settled = rss_kb();
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::this_thread::sleep_for(300ms);
        const long now = rss_kb();
        const bool still = now == settled;
        settled = now;
        return still;
      },
      15s));
  const long before = rss_kb();
  long peak = before;
  auto download = std::async(std::launch::async, [&] { return Get("/big/app/file.bin", {"--limit-rate", "1M"}); });
  while (download.wait_for(100ms) != std::future_status::ready) peak = std::max(peak, rss_kb());
  const Answer relayed = download.get();
  EXPECT_EQ(relayed.status, 200) << MainLog();
  ASSERT_EQ(relayed.body.size(), big_size);
  std::string expected;
  for (size_t i = 0; i < big_size / 12; ++i) expected += "relay-bytes-";
  expected += std::string(big_size % 12, 'r');
  EXPECT_TRUE(relayed.body == expected);
  if (test::kMemoryBoundsApply) {
    EXPECT_LT(peak - before, 2048) << "VmRSS before " << before << " kB, peak " << peak << " kB";
  }

  const Answer fitting = Get("/exact/app/list.m3u8");
  EXPECT_EQ(fitting.status, 200) << MainLog();
  EXPECT_NE(fitting.body.find("a.ts"), std::string::npos);
  EXPECT_EQ(Get("/over/app/list.m3u8").status, 500);
  EXPECT_TRUE(Logged("origin response length is too big l=" + std::to_string(limit + 1)));

  const Answer stopped = Get("/cut/app/file.bin");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body.size(), 300000u);
}


// A master playlist naming its variant by absolute URL: the viewer gets an
// encrypted entry that leads back here; the variant fetched through it has
// its relative chunks made absolute and encrypted too, and all of it plays.
TEST_F(EdgeOriginProgramTest, AbsoluteUrlsPlayBackThroughTheEdge) {
  test::WriteFile(root_ + "/x/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000\n" + Origin() +
                                                "/x/list.m3u8\n");
  StartServer("");
  const Answer master = Get("/edge/x/master.m3u8");
  ASSERT_EQ(master.status, 200) << MainLog();
  const size_t entry = master.body.find("tarvex-absolute-url-list.m3u8?tarvexsessionid=");
  ASSERT_NE(entry, std::string::npos) << master.body;
  const std::string line = master.body.substr(entry, master.body.find('\n', entry) - entry);
  for (const char* part : {"&tarvexabsoluteurl=", "&tarvexurlhash=", "&tarvexurliv="}) {
    EXPECT_NE(line.find(part), std::string::npos) << line;
  }
  EXPECT_EQ(line.find(Origin()), std::string::npos) << line;

  const Answer variant = Get("/edge/x/" + line);
  ASSERT_EQ(variant.status, 200) << MainLog();
  EXPECT_NE(variant.body.find("tarvex-absolute-url-list0.ts?tarvexsessionid="), std::string::npos) << variant.body;
  const test::RunResult play = test::Run(
      "/bin/sh", {"-c", "/usr/bin/ffmpeg -v error -i '" + base_ + "/edge/x/master.m3u8' -f null - 2>&1"}, 120s);
  EXPECT_EQ(play.exit_code, 0);
  EXPECT_EQ(play.output, "");
  EXPECT_GE(OriginGets("list0.ts"), 1u);
}


// A TLS origin (test CA): the relative chunks of a playlist reached through
// an encrypted absolute URL are fetched over TLS again, not in clear.
TEST_F(EdgeOriginProgramTest, TlsOriginKeepsHttpsForRelativeEntries) {
  const std::string pki = dir_.File("pki");
  std::filesystem::create_directories(pki);
  ASSERT_EQ(test::Run("/bin/sh",
                      {"-c", "cd '" + pki +
                                 "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=EdgeTestCA "
                                 "-keyout ca.key -out ca.crt && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost "
                                 "-keyout srv.key -out srv.csr && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' "
                                 ">ext && openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                                 "-days 2 -extfile ext -out srv.crt 2>&1"},
                      60s)
                .exit_code,
            0);
  setenv("SSL_CERT_FILE", (pki + "/ca.crt").c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  const std::string dir = Stubs("tls");
  std::filesystem::create_directories(dir);
  // master (absolute https variant), the variant (relative chunk), the chunk.
  const std::string stub_script_path = dir + "/script.json";
  auto script = [&](int port) {
    const std::string self = "https://127.0.0.1:" + std::to_string(port);
    return "{\"connections\": [" +
           Reply("200 OK", "Content-Type: application/vnd.apple.mpegurl\r\nContent-Length: " +
                               std::to_string(std::string("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + self +
                                                          "/x/list.m3u8\n")
                                                  .size()) +
                               "\r\n",
                 "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + self + "/x/list.m3u8\n") +
           "," +
           Reply("200 OK", "Content-Type: application/vnd.apple.mpegurl\r\nContent-Length: 66\r\n",
                 "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n#EXT-X-ENDLIST\n") +
           "," + Reply("200 OK", "Content-Length: 3\r\nContent-Type: video/mp2t\r\n", "tls") + "]}";
  };
  // The script names the stub's own port: a free port is chosen first and
  // the stub is asked to listen there through its port file name only.
  const int stub_port = test::FreeTcpPort();
  test::WriteFile(stub_script_path, script(stub_port));
  // http_stub.py binds port 0; a small wrapper makes it bind stub_port.
  test::WriteFile(dir + "/run.py",
                  "import runpy, socket, sys\n"
                  "orig = socket.socket.bind\n"
                  "def bind(self, address):\n"
                  "    return orig(self, (address[0], " + std::to_string(stub_port) + "))\n"
                  "socket.socket.bind = bind\n"
                  "sys.argv = sys.argv[1:]\n"
                  "runpy.run_path(sys.argv[0], run_name='__main__')\n");
  test::ChildProcess stub("/usr/bin/python3",
                          {dir + "/run.py", std::string(TARVEX_SOURCE_DIR) + "/tests/core/client/http_stub.py",
                           "--port-file", dir + "/port", "--record-dir", dir, "--script", stub_script_path, "--cert",
                           pki + "/srv.crt", "--key", pki + "/srv.key"},
                          dir + "/out");
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(dir + "/port"); }, 20s));
  ASSERT_EQ(std::stoi(test::ReadFile(dir + "/port")), stub_port);
  StartServer("{\"path\":\"/tls/\",\"origin\":\"127.0.0.1:" + std::to_string(stub_port) +
              "\",\"origin_path\":\"/\",\"use_ssl\":\"true\"},");
  const Answer master = Get("/tls/x/master.m3u8");
  ASSERT_EQ(master.status, 200) << MainLog();
  const size_t entry = master.body.find("tarvex-absolute-url-list.m3u8");
  ASSERT_NE(entry, std::string::npos) << master.body;
  const Answer variant = Get("/tls/x/" + master.body.substr(entry, master.body.find('\n', entry) - entry));
  ASSERT_EQ(variant.status, 200) << MainLog();
  const size_t chunk = variant.body.find("tarvex-absolute-url-seg0.ts");
  ASSERT_NE(chunk, std::string::npos) << variant.body;
  const Answer bytes = Get("/tls/x/" + variant.body.substr(chunk, variant.body.find('\n', chunk) - chunk));
  EXPECT_EQ(bytes.status, 200) << MainLog();
  EXPECT_EQ(bytes.body, "tls");
  EXPECT_EQ(test::ReadFile(dir + "/connections"), "3");
}


// HTTP/1.1 and HTTP/2 viewers of one chunk while the origin holds its body
// back: one origin GET, identical bodies on both protocols.
TEST_F(EdgeOriginProgramTest, Http2AndHttp11ViewersShareOneDownload) {
  Stub slow(Stubs("h2slow"),
            "[[{\"read\":1},{\"send\":" +
                JsonText("HTTP/1.0 200 OK\r\nContent-Length: 2000000\r\nContent-Type: video/mp2t\r\n\r\n") +
                "},{\"sleep\":1},{\"send\":\"y\",\"repeat\":2000000},{\"close\":1}]]");
  const std::string secure = StartHttp2Server(Route("/slow/", slow.port()), "restrict_session_url = false\n");
  const std::string q = "?" + SessionOf(Get("/edge/x/list.m3u8").body);
  const std::string h2 = secure + "/slow/x/big.ts" + q;
  std::vector<std::future<Answer>> viewers;
  for (int i = 0; i < 10; ++i) {
    viewers.push_back(std::async(std::launch::async, [&, i] {
      std::this_thread::sleep_for(i == 0 ? 0ms : 200ms);
      return i % 2 == 0 ? Get("/slow/x/big.ts" + q) : Get(h2, {"--http2", "-k"});
    }));
  }
  for (auto& viewer : viewers) {
    const Answer answer = viewer.get();
    EXPECT_EQ(answer.status, 200) << MainLog();
    EXPECT_TRUE(answer.body == std::string(2000000, 'y')) << answer.body.size();
  }
  EXPECT_EQ(slow.Connections(), 1);
}

// HTTP/2 viewers get the origin's playlist rewritten for their own session
// (the HTTP/1.1 text with another session id), chunks byte-equal to the
// origin's, playlist buckets shared with HTTP/1.1 viewers, and the
// playlist size limit and origin errors as statuses.
TEST_F(EdgeOriginProgramTest, Http2ViewersGetRewrittenPlaylists) {
  Stub over(Stubs("h2over"), "[" + Reply("200 OK", "Content-Type: application/vnd.apple.mpegurl\r\nContent-Length: 50000\r\n",
                                         "#EXTM3U\n#" + std::string(49990, 'c') + "\na.ts\n") + "]");
  Stub missing(Stubs("h2missing"), "[" + Reply("404 Not Found", "Content-Length: 2\r\n", "no") + "]");
  const std::string secure = StartHttp2Server(Route("/pc6/", origin_port_, ",\"playlist_caching_interval\":\"6\"") +
                                                  Route("/over/", over.port()) + Route("/missing/", missing.port()),
                                              "max_origin_playlist_size = 40000\n");
  const std::vector<std::string> h2 = {"--http2", "-k"};
  const Answer list = Get(secure + "/edge/x/list.m3u8", h2);
  ASSERT_EQ(list.status, 200) << MainLog();
  EXPECT_NE(list.headers.find("content-type: application/vnd.apple.mpegurl"), std::string::npos) << list.headers;
  EXPECT_NE(list.body.find("#EXT-X-ENDLIST"), std::string::npos) << list.body;
  const std::string session = SessionOf(list.body);
  ASSERT_FALSE(session.empty()) << list.body;

  std::string plain = Get("/edge/x/list.m3u8").body;
  const std::string other = SessionOf(plain);
  ASSERT_FALSE(other.empty());
  for (size_t at = plain.find(other); at != std::string::npos; at = plain.find(other, at + session.size())) {
    plain.replace(at, other.size(), session);
  }
  EXPECT_EQ(list.body, plain);

  const std::string uri = FirstUri(list.body);
  ASSERT_NE(uri.find(session), std::string::npos) << list.body;
  const Answer chunk = Get(secure + "/edge/x/" + uri, h2);
  EXPECT_EQ(chunk.status, 200) << MainLog();
  EXPECT_TRUE(chunk.body == test::ReadFile(root_ + "/x/" + uri.substr(0, uri.find('?')))) << chunk.body.size();

  // One 6-second bucket: HTTP/2 and HTTP/1.1 viewers share one origin GET.
  ASSERT_TRUE(test::WaitFor([] { return time(nullptr) % 6 < 4; }, 10s));
  const size_t before = OriginGets("list.m3u8");
  EXPECT_EQ(Get(secure + "/pc6/x/list.m3u8", h2).status, 200);
  EXPECT_EQ(Get(secure + "/pc6/x/list.m3u8", h2).status, 200);
  EXPECT_EQ(Get("/pc6/x/list.m3u8").status, 200);
  EXPECT_EQ(OriginGets("list.m3u8"), before + 1);

  EXPECT_EQ(Get(secure + "/over/x/list.m3u8", h2).status, 500);
  EXPECT_TRUE(Logged("origin response length is too big")) << MainLog();
  EXPECT_EQ(Get(secure + "/missing/x/list.m3u8", h2).status, 404);
}

}  // namespace
