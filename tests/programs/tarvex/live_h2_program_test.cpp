// Live HLS, LL-HLS and DASH over HTTP/2 with the real server: the live
// rules and ffmpeg encoder of the HTTP/1.x live checks, plus a TLS port with
// ssl_http2_enabled. curl, nghttp and h2load speak HTTP/2; ffmpeg speaks
// none, so media is compared byte for byte with what HTTP/1.1 serves.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_http_fixture.h"
#include "program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

using test::HttpAnswer;

struct H2Answer {
  std::string version;
  int status = 0;
  std::string type;
  std::string body;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string Unescape(std::string text) {
  for (size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;", at + 1)) {
    text.replace(at, 5, "&");
  }
  return text;
}

class LiveH2Test : public test::LiveHttpTest {
 protected:
  void SetUp() override {
    LiveHttpTest::SetUp();
    do ssl_port_ = test::FreeTcpPort();
    while (ssl_port_ == port_ || ssl_port_ == rtmp_plain_ || ssl_port_ == rtmp_tls_);
    extra_conf_ = "ssl_port = " + std::to_string(ssl_port_) + "\nssl_http2_enabled = true\nssl_certificate = " +
                  rtmp_cert_ + ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\nlog_access = true\n";
    s_ = "https://127.0.0.1:" + std::to_string(ssl_port_);
  }
  void StartH2(const std::string& logging = "verbose") {
    ASSERT_NO_FATAL_FAILURE(Start(logging));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port_) + "' (SSL)"); }, 20s))
        << MainLog();
  }
  H2Answer H2(const std::string& path, std::chrono::seconds timeout = 30s) {
    const std::string body = dir_.File("h2b" + std::to_string(++h2_fetches_));
    const test::RunResult run =
        test::Run("/usr/bin/curl", {"-sk", "--http2", "-m", std::to_string(timeout.count()), "-o", body, "-w",
                                    "%{http_version} %{http_code} %{content_type}", s_ + path},
                  timeout + 10s);
    H2Answer answer;
    std::istringstream in(run.output);
    in >> answer.version >> answer.status >> answer.type;
    answer.body = test::ReadFile(body);
    return answer;
  }
  test::RunResult Bash(const std::string& command, std::chrono::seconds timeout = 60s) {
    return test::Run("/bin/bash", {"-c", command}, timeout);
  }
  // The viewer session of a playlist answer: "?tarvexsessionid=N".
  static std::string SessionQuery(const std::string& body) {
    std::smatch match;
    if (!std::regex_search(body, match, std::regex("tarvexsessionid=([0-9]+)"))) return "?";
    return "?tarvexsessionid=" + match[1].str();
  }
  // Fetches path over HTTP/2 and HTTP/1.1, back to back.
  void ExpectSameBytes(const std::string& path, size_t min_size = 1) {
    const H2Answer h2 = H2(path);
    const HttpAnswer h1 = Get(path);
    EXPECT_EQ(h2.version, "2") << path;
    EXPECT_EQ(h2.status, 200) << path;
    EXPECT_EQ(h1.status, 200) << path;
    EXPECT_GE(h2.body.size(), min_size) << path;
    EXPECT_TRUE(h2.body == h1.body) << path << ": " << h2.body.size() << " vs " << h1.body.size();
  }
  // An nghttp -v run of several URIs on one connection.
  std::string Nghttp(const std::vector<std::string>& paths, const std::string& options = "-v",
                     std::chrono::seconds timeout = 60s) {
    std::string command = "nghttp " + options + " -t " + std::to_string(timeout.count() - 10);
    for (const std::string& path : paths) command += " '" + s_ + path + "'";
    return Bash(command + " 2>&1", timeout).output;
  }
  // The stream id nghttp gave the request for path, and where the answer's
  // HEADERS frame shows in its output (npos: none).
  static size_t AnswerAt(const std::string& out, const std::string& path) {
    const std::regex request("send HEADERS frame <[^>]*stream_id=([0-9]+)>[^\\[]*:path: ([^\n]*)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), request); it != std::sregex_iterator(); ++it) {
      if ((*it)[2] != path) continue;
      return out.find("recv (stream_id=" + (*it)[1].str() + ") :status:");
    }
    return std::string::npos;
  }
  static std::string StatusOf(const std::string& out, size_t at) {
    if (at == std::string::npos) return std::string();
    const size_t start = out.find(":status: ", at);
    return start == std::string::npos ? std::string() : out.substr(start + 9, 3);
  }

  int ssl_port_ = 0;
  std::string s_;
  int h2_fetches_ = 0;
};

TEST_F(LiveH2Test, MpegtsHlsAndDashMatchHttp11) {
  ASSERT_NO_FATAL_FAILURE(StartH2());
  Publish("live");
  Publish("live", 50, {}, "", "s2");
  ASSERT_EQ(WaitFor200("/live/s1/playlist.m3u8").status, 200) << MainLog();

  const H2Answer master = H2("/live/s1/playlist.m3u8");
  EXPECT_EQ(master.version + " " + std::to_string(master.status) + " " + master.type,
            "2 200 application/vnd.apple.mpegurl");
  const std::string q = SessionQuery(master.body);
  ASSERT_NE(q, "?") << master.body;
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::ReadFile(log_ + "/access.log").find("\"GET /live/s1/playlist.m3u8 HTTP/2\" 200") !=
                   std::string::npos; },
      10s))
      << test::ReadFile(log_ + "/access.log");
  const std::string seen = Nghttp({"/live/s1/playlist.m3u8"}, "-nv");
  for (const char* expected : {"(niv=4)", ":status: 200", "content-type: application/vnd.apple.mpegurl",
                               "cache-control: no-cache"}) {
    EXPECT_NE(seen.find(expected), std::string::npos) << expected << "\n" << seen;
  }

  // The chunk list, fetched back to back (again once if it moved on).
  ASSERT_TRUE(test::WaitFor([&] { return Get("/live/s1/chunks.m3u8" + q).Has("#EXTINF"); }, 30s));
  H2Answer list;
  HttpAnswer list1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    list = H2("/live/s1/chunks.m3u8" + q);
    list1 = Get("/live/s1/chunks.m3u8" + q);
    if (list.body == list1.body) break;
  }
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, list1.body);
  std::vector<std::string> chunks;
  const std::regex chunk_line("\n(l_[^\n]+\\.ts[^\n]*)");
  for (auto it = std::sregex_iterator(list.body.begin(), list.body.end(), chunk_line); it != std::sregex_iterator();
       ++it) {
    chunks.push_back((*it)[1]);
  }
  ASSERT_FALSE(chunks.empty()) << list.body;
  ExpectSameBytes("/live/s1/" + chunks.back(), 188);

  // Many requests multiplexed on few connections.
  const std::string load = Bash("h2load -n 2000 -c 20 -m 10 '" + s_ + "/live/s1/chunks.m3u8" + q + "' 2>&1", 120s).output;
  EXPECT_NE(load.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << load;
  EXPECT_NE(load.find("status codes: 2000 2xx"), std::string::npos) << load;
  // The largest chunk through small windows: its bytes, whole.
  std::string largest;
  size_t largest_size = 0;
  for (const std::string& chunk : chunks) {
    const HttpAnswer answer = Get("/live/s1/" + chunk);
    if (answer.status == 200 && answer.body.size() > largest_size) {
      largest = chunk;
      largest_size = answer.body.size();
    }
  }
  ASSERT_GT(largest_size, 0u);
  const std::string small_window = dir_.File("small-window.ts");
  Bash("nghttp -w 10 -W 16 -t 50 '" + s_ + "/live/s1/" + largest + "' > " + small_window, 60s);
  EXPECT_EQ(test::ReadFile(small_window), Get("/live/s1/" + largest).body);

  // DASH: the manifest, its init and a segment named in its timeline.
  ASSERT_EQ(WaitFor200("/live/s1/manifest.mpd").status, 200);
  const H2Answer mpd = H2("/live/s1/manifest.mpd");
  EXPECT_EQ(mpd.version + " " + std::to_string(mpd.status) + " " + mpd.type, "2 200 application/dash+xml");
  std::smatch media;
  ASSERT_TRUE(std::regex_search(mpd.body, media, std::regex("media=\"v_([0-9]+)_\\$Time\\$\\.m4s([^\"]*)\"")))
      << mpd.body;
  const std::string id = media[1];
  const std::string dq = Unescape(media[2]);
  std::smatch time;
  const std::string after = mpd.body.substr(static_cast<size_t>(media.position(0)));
  ASSERT_TRUE(std::regex_search(after, time, std::regex("<S t=\"([0-9]+)\""))) << mpd.body;
  ExpectSameBytes("/live/s1/y_" + id + ".m4s" + dq, 8);
  ExpectSameBytes("/live/s1/v_" + id + "_" + time[1].str() + ".m4s" + dq, 8);
  const std::string sep = dq.empty() ? "" : dq;
  for (const char* name : {"y_0.m4s", "y_.m4s", "y_abc.m4s"}) {
    EXPECT_EQ(H2("/live/s1/" + std::string(name) + sep).status, 404) << name;
  }
  // An unknown name ends its own stream; the connection serves the next.
  const std::string both = Nghttp({"/live/s1/manifest_number.mpd" + sep, "/live/s1/manifest.mpd" + sep});
  EXPECT_EQ(StatusOf(both, AnswerAt(both, "/live/s1/manifest_number.mpd" + sep)), "404") << both;
  EXPECT_EQ(StatusOf(both, AnswerAt(both, "/live/s1/manifest.mpd" + sep)), "200") << both;
  EXPECT_EQ(Count(both, "recv GOAWAY"), 0u) << both;

  // A segment of the second stream is not served under the first's name.
  ASSERT_EQ(WaitFor200("/live/s2/manifest.mpd").status, 200);
  const H2Answer mpd2 = H2("/live/s2/manifest.mpd");
  std::smatch media2;
  ASSERT_TRUE(std::regex_search(mpd2.body, media2, std::regex("media=\"v_([0-9]+)_\\$Time\\$\\.m4s([^\"]*)\"")))
      << mpd2.body;
  const std::string after2 = mpd2.body.substr(static_cast<size_t>(media2.position(0)));
  std::smatch time2;
  ASSERT_TRUE(std::regex_search(after2, time2, std::regex("<S t=\"([0-9]+)\"")));
  const std::string segment2 = "v_" + media2[1].str() + "_" + time2[1].str() + ".m4s";
  EXPECT_NE(media2[1].str(), id);
  EXPECT_EQ(H2("/live/s1/" + segment2 + sep).status, 404);
  EXPECT_EQ(H2("/live/s2/" + segment2 + Unescape(media2[2])).status, 200);
}

TEST_F(LiveH2Test, Fmp4HlsMatchesHttp11) {
  ASSERT_NO_FATAL_FAILURE(StartH2());
  Publish("fmp4");
  HttpAnswer master;
  ASSERT_TRUE(test::WaitFor([&] {
    master = Get("/fmp4/s1/playlist.m3u8", 10s);
    return master.status == 200 && master.Has("video.m3u8");
  }, 40s)) << master.status << master.body;
  ASSERT_TRUE(test::WaitFor([&] { return Get("/fmp4/s1/video.m3u8").Has("#EXTINF"); }, 30s));
  const H2Answer list = H2("/fmp4/s1/video.m3u8");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.type, "application/vnd.apple.mpegurl");
  std::smatch map;
  ASSERT_TRUE(std::regex_search(list.body, map, std::regex("#EXT-X-MAP:URI=\"(video_[0-9]+\\.mp4)([^\"]*)\"")))
      << list.body;
  ExpectSameBytes("/fmp4/s1/" + map[1].str() + map[2].str(), 8);
  EXPECT_EQ(H2("/fmp4/s1/" + map[1].str() + map[2].str()).type, "video/mp4");
  std::smatch segment;
  ASSERT_TRUE(std::regex_search(list.body, segment, std::regex("#EXTINF:[^\n]*\n([^#\n][^\n]*)")))
      << list.body;
  ExpectSameBytes("/fmp4/s1/" + segment[1].str(), 8);
}

TEST_F(LiveH2Test, LowLatencyReloadsAndPartsOnOneConnection) {
  ASSERT_NO_FATAL_FAILURE(StartH2());
  Publish("ll");
  ASSERT_EQ(WaitFor200("/ll/s1/playlist.m3u8").status, 200) << MainLog();
  const std::string q = SessionQuery(H2("/ll/s1/playlist.m3u8").body);
  ASSERT_NE(q, "?");
  HttpAnswer list;
  std::string part_name;
  int64_t segment = 0;
  int64_t part = 0;
  ASSERT_TRUE(test::WaitFor([&] {
    list = Get("/ll/s1/chunks.m3u8" + q);
    return test::LastPart(list.body, part_name, segment, part);
  }, 30s)) << list.body;
  // A stored part: the same bytes both ways.
  ExpectSameBytes("/ll/s1/" + part_name, 188);

  // The master is answered while the reload is held; then the reload
  // lists the segment asked for. Two segments ahead (the most a reload may
  // ask): one ahead can be stored before a slow client's request arrives,
  // and then nothing is held.
  const std::string next = std::to_string(segment + 2);
  const std::string reload = "/ll/s1/chunks.m3u8" + q + "&_HLS_msn=" + next + "&_HLS_part=0";
  const std::string out = Nghttp({reload, "/ll/s1/playlist.m3u8" + q});
  const size_t reload_at = AnswerAt(out, reload);
  const size_t master_at = AnswerAt(out, "/ll/s1/playlist.m3u8" + q);
  EXPECT_EQ(StatusOf(out, master_at), "200") << out;
  EXPECT_EQ(StatusOf(out, reload_at), "200") << out;
  EXPECT_LT(master_at, reload_at) << out;
  EXPECT_NE(out.find("_" + next + "_0.ts"), std::string::npos) << out;
  EXPECT_EQ(H2("/ll/s1/chunks.m3u8" + q + "&_HLS_msn=" + std::to_string(segment + 5)).status, 400);
  EXPECT_EQ(H2("/ll/s1/chunks.m3u8" + q + "&_HLS_msn=abc").status, 400);

  // The hinted part, asked before it exists, comes once stored; a made-up
  // one is 404 at once.
  const H2Answer current = H2("/ll/s1/chunks.m3u8" + q);
  std::smatch hint;
  ASSERT_TRUE(std::regex_search(current.body, hint,
                                std::regex("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"(l_[0-9_]+\\.ts)([^\"]*)\"")))
      << current.body;
  const H2Answer hinted = H2("/ll/s1/" + hint[1].str() + hint[2].str());
  EXPECT_EQ(hinted.status, 200);
  ASSERT_FALSE(hinted.body.empty());
  EXPECT_EQ(hinted.body.size() % 188, 0u);
  EXPECT_EQ(static_cast<uint8_t>(hinted.body[0]), 0x47);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(H2("/ll/s1/l_1_2_3_4.ts" + q).status, 404);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

  // Many held reloads multiplexed; a master on another connection is
  // answered meanwhile.
  const std::string then = std::to_string(segment + 1);
  std::string load;
  std::thread loader([&] {
    load = Bash("h2load -n 300 -c 10 -m 10 '" + s_ + "/ll/s1/chunks.m3u8" + q + "&_HLS_msn=" + then +
                    "&_HLS_part=0' 2>&1",
                120s)
               .output;
  });
  std::this_thread::sleep_for(200ms);
  const auto started = std::chrono::steady_clock::now();
  const H2Answer during = H2("/ll/s1/playlist.m3u8" + q);
  const auto took = std::chrono::steady_clock::now() - started;
  loader.join();
  EXPECT_EQ(during.status, 200);
  EXPECT_LT(took, 5s);
  EXPECT_NE(load.find("300 succeeded, 0 failed, 0 errored"), std::string::npos) << load;
  EXPECT_NE(load.find("status codes: 300 2xx"), std::string::npos) << load;
}

TEST_F(LiveH2Test, PlaylistsAskedBeforeTheFirstChunkAreHeldOnOneConnection) {
  ASSERT_NO_FATAL_FAILURE(StartH2("debug"));
  EXPECT_EQ(H2("/slow/nobody/chunks.m3u8").status, 404);
  Publish("slow", 150);
  ASSERT_EQ(WaitFor200("/slow/s1/playlist.m3u8").status, 200) << MainLog();
  const std::string q = SessionQuery(H2("/slow/s1/playlist.m3u8").body);
  const std::string line = "WorkerThread::AddStreamObserver stream='slow/s1'";
  const size_t before = Count(MainLog(), line);
  const std::string out = Nghttp({"/slow/s1/chunks.m3u8" + q, "/slow/s1/manifest.mpd" + q}, "-nv", 60s);
  EXPECT_EQ(StatusOf(out, AnswerAt(out, "/slow/s1/chunks.m3u8" + q)), "200") << out;
  EXPECT_EQ(StatusOf(out, AnswerAt(out, "/slow/s1/manifest.mpd" + q)), "200") << out;
  EXPECT_EQ(Count(MainLog(), line), before + 1) << MainLog();
}

}  // namespace
