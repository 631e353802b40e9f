// Advertisements in VOD playlists over HTTP/2 with the real server: a
// "file://" route, a "file://" ad and a rule at stream second 6, a TLS port
// with ssl_http2_enabled, curl as the HTTP/2 peer. The HTTP/2 list is the
// HTTP/1.x one for another viewer (session ids aside), plays in ffmpeg, and
// names an ad chunk that HTTP/2 serves.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
  std::string version;
  int status = 0;
  std::string headers;
  std::string body;
  std::vector<std::string> bodies;  // one per url
  std::vector<int> connects;        // new connections each transfer made
};

class VodAdsH2Test : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
    ASSERT_NO_FATAL_FAILURE(SetUpRtmpInterfaces());
    do ssl_port_ = test::FreeTcpPort();
    while (ssl_port_ == port_ || ssl_port_ == rtmp_plain_ || ssl_port_ == rtmp_tls_);
    std::string error;
    ASSERT_TRUE(test::MakeLongVodMovie(root_ + "/movie.mp4"));
    ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-f",
                                     "lavfi", "-i", "sine=duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                                     "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac"},
                                    "mp4", dir_.File("ad.mp4"), &error))
        << error;
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  static int Shell(const std::string& command, std::string* output = nullptr, std::chrono::seconds limit = 120s) {
    const test::RunResult run = test::Run("/bin/bash", {"-c", command + " 2>&1"}, limit);
    if (output != nullptr) *output = run.output;
    return run.exit_code;
  }

  // Remote storage on the stub at storage_port (0: none) is route /s3/.
  void Start(int storage_port = 0) {
    h1_ = "http://127.0.0.1:" + std::to_string(port_);
    h2_ = "https://127.0.0.1:" + std::to_string(ssl_port_);
    const std::string ads = dir_.File("ads.json");
    test::WriteFile(ads, "{\"contents\":[{\"id\":\"ad1\",\"uri\":\"file://" + dir_.File("ad.mp4") +
                             "\"}],\"rules\":[{\"id\":\"r1\",\"protocols\":[\"hls\"],\"type\":\"app\",\"app\":\"vod\","
                             "\"time_offset\":\"6\",\"contents\":[{\"id\":\"ad1\"}]},{\"id\":\"r2\",\"protocols\":"
                             "[\"hls\"],\"type\":\"app\",\"app\":\"s3\",\"time_offset\":\"6\",\"contents\":[{\"id\":"
                             "\"ad1\"}]}]}");
    std::string routes = "{\"path\":\"/vod/\",\"origin\":\"file://" + root_ + "/\"}";
    if (storage_port != 0) {
      routes += ",{\"path\":\"/s3/\",\"origin\":\"file_http://127.0.0.1:" + std::to_string(storage_port) +
                "/root\",\"aws_access_key_id\":\"AK\",\"aws_secret_access_key\":\"SK\",\"aws_region\":"
                "\"us-east-1\",\"aws_signature_version\":\"v4\"}";
    }
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"v1\",\"Routes\":[" + routes +
                               "]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf",
                    "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                        "\nmax_cache_size = 64\nmax_disk_cache_size = 64\nlogging = debug\nvod_chunk_duration = 6\n"
                        "advertising_url = file://" + ads + "\nlog_advertisements = true\nssl_port = " +
                        std::to_string(ssl_port_) + "\nssl_http2_enabled = true\nssl_certificate = " + rtmp_cert_ +
                        ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port_) + "' (SSL)"); }, 20s))
        << MainLog();
    ASSERT_TRUE(test::WaitFor([&] { return Logged("loaded cached content id='ad1'"); }, 20s)) << MainLog();
  }

  // Each url in turn, on one connection when curl can keep it; status and
  // version of the first.
  Answer Fetch(const std::vector<std::string>& urls, std::vector<std::string> extra) {
    const int n = ++fetches_;
    const std::string headers = dir_.File("head" + std::to_string(n));
    std::vector<std::string> args = {"-sk", "-m", "30", "-D", headers, "-w",
                                     "%{http_version} %{http_code} %{num_connects}\n"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> bodies;
    for (size_t i = 0; i < urls.size(); ++i) {
      bodies.push_back(dir_.File("body" + std::to_string(n) + "_" + std::to_string(i)));
      args.insert(args.end(), {"-o", bodies.back(), urls[i]});
    }
    const test::RunResult run = test::Run("/usr/bin/curl", args, 40s);
    Answer answer;
    std::istringstream in(run.output);
    std::string version;
    int status = 0;
    int connects = 0;
    while (in >> version >> status >> connects) {
      if (answer.version.empty()) {
        answer.version = version;
        answer.status = status;
      }
      answer.connects.push_back(connects);
    }
    answer.headers = test::FileExists(headers) ? test::ReadFile(headers) : std::string();
    for (const std::string& body : bodies) {
      answer.bodies.push_back(test::FileExists(body) ? test::ReadFile(body) : std::string());
    }
    answer.body = answer.bodies.front();
    return answer;
  }
  Answer H2(const std::vector<std::string>& paths, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--http2");
    std::vector<std::string> urls;
    for (const std::string& path : paths) urls.push_back(h2_ + path);
    return Fetch(urls, extra);
  }
  Answer H1(const std::string& path) { return Fetch({h1_ + path}, {}); }

  // A new viewer's session query, through the title's master playlist.
  std::string Viewer(bool http2, const std::string& route = "vod") {
    const std::string path = "/" + route + "/movie.mp4/playlist.m3u8";
    const Answer master = http2 ? H2({path}) : H1(path);
    std::smatch match;
    if (master.status != 200 || !std::regex_search(master.body, match, std::regex("tarvexsessionid=[0-9]+"))) {
      return std::string();
    }
    return "?" + match[0].str();
  }
  // ffmpeg's errors playing a list as an HTTP/2 viewer got it: its URIs
  // are fetched from the plain port (ffmpeg speaks HTTP/1.1) for that viewer.
  std::string Play(const std::string& list) {
    std::string played;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
      const std::string map = "#EXT-X-MAP:URI=\"";
      if (line.rfind(map, 0) == 0) {
        line.insert(map.size(), h1_ + "/vod/movie.mp4/");
      } else if (!line.empty() && line[0] != '#') {
        line.insert(0, h1_ + "/vod/movie.mp4/");
      }
      played += line + "\n";
    }
    const std::string file = dir_.File("played" + std::to_string(++fetches_) + ".m3u8");
    test::WriteFile(file, played);
    std::string out;
    const int code =
        Shell("ffmpeg -nostdin -v error -protocol_whitelist file,http,tcp -i '" + file +
                  "' -f null -",
              &out, 120s);
    return code == 0 && out.empty() ? out : "exit " + std::to_string(code) + ": " + out + "\nplaying:\n" + played;
  }
  static std::string Plain(const std::string& list) {
    return std::regex_replace(list, std::regex("\\?tarvexsessionid=[0-9]+"), "");
  }

  std::string root_;
  int ssl_port_ = 0;
  std::string h1_;
  std::string h2_;
  int fetches_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(VodAdsH2Test, ListAndAdChunkOverHttp2) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string q2 = Viewer(true);
  const std::string q1 = Viewer(false);
  ASSERT_FALSE(q2.empty()) << MainLog();
  ASSERT_FALSE(q1.empty()) << MainLog();
  ASSERT_NE(q1, q2);

  // Two requests on one connection: each numbers its ads from 1.
  const std::string list_path = "/vod/movie.mp4/chunk.m3u8" + q2;
  const Answer twice = H2({list_path, list_path});
  ASSERT_EQ(twice.version, "2") << twice.headers;
  ASSERT_EQ(twice.status, 200) << MainLog();
  ASSERT_EQ(twice.connects, (std::vector<int>{1, 0})) << "one connection for both";
  const std::string& list = twice.bodies[0];
  EXPECT_EQ(twice.bodies[1], list);
  EXPECT_TRUE(std::regex_search(list, std::regex("\n#EXTINF:6[.0-9]*,\n[^\n]+\n#EXT-X-DISCONTINUITY\n#EXTINF:4[.0-9]*,\n"
                                                 "ad_ad1_6_0_1\\.ts\\" + q2 + "\n#EXT-X-DISCONTINUITY\n#EXTINF:6")))
      << list;
  EXPECT_EQ(test::CountOccurrences(list, "ad_"), 1u) << list;
  EXPECT_NE(list.find("#EXT-X-TARGETDURATION:6\n"), std::string::npos) << list;
  EXPECT_NE(list.find("\n#EXT-X-ENDLIST\n"), std::string::npos) << list;

  // The HTTP/1.x list of the other viewer is the same list.
  const Answer h1 = H1("/vod/movie.mp4/chunk.m3u8" + q1);
  ASSERT_EQ(h1.status, 200);
  EXPECT_EQ(Plain(h1.body), Plain(list));

  // HEAD: the whole list's length, no body.
  const Answer head = H2({list_path}, {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("content-length: " + std::to_string(list.size()) + "\r\n"), std::string::npos)
      << head.headers;

  // The ad chunk over HTTP/2: the ad's picture and sound, the bytes the
  // HTTP/1.x viewer gets.
  const Answer chunk = H2({"/vod/movie.mp4/ad_ad1_6_0_1.ts" + q2});
  ASSERT_EQ(chunk.status, 200) << MainLog();
  const std::string chunk_file = dir_.File("ad.ts");
  test::WriteFile(chunk_file, chunk.body);
  std::string probe;
  Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + chunk_file + "'", &probe);
  EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
  EXPECT_EQ(H1("/vod/movie.mp4/ad_ad1_6_0_1.ts" + q1).body, chunk.body);

  EXPECT_EQ(Play(list), "");

  // The fMP4 video list: the HTTP/1.x one too, its ad run under the ad's
  // own map, and its ad segments served over HTTP/2.
  const Answer video = H2({"/vod/movie.mp4/video.m3u8" + q2});
  ASSERT_EQ(video.status, 200) << MainLog();
  EXPECT_EQ(Plain(video.body), Plain(H1("/vod/movie.mp4/video.m3u8" + q1).body));
  EXPECT_NE(video.body.find("#EXT-X-MAP:URI=\"ad_ad1_video.mp4" + q2 + "\"\n#EXTINF:4"), std::string::npos)
      << video.body;
  EXPECT_NE(video.body.find("\nad_ad1_6_v_0_1.mp4" + q2 + "\n"), std::string::npos) << video.body;
  // Played across both map switches without a decoder complaint.
  EXPECT_EQ(Play(video.body), "");
  const Answer parts = H2({"/vod/movie.mp4/ad_ad1_video.mp4" + q2, "/vod/movie.mp4/ad_ad1_6_v_0_1.mp4" + q2});
  ASSERT_EQ(parts.status, 200);
  const std::string parts_file = dir_.File("ad.mp4.parts");
  test::WriteFile(parts_file, parts.bodies[0] + parts.bodies[1]);
  Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + parts_file + "'", &probe);
  EXPECT_EQ(probe, "h264,320,240\n");
  // One advertisement line for the HTTP/2 viewer's break.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const std::string log = log_ + "/advertisements.log";
        return test::FileExists(log) && test::ReadFile(log).find("ad1") != std::string::npos;
      },
      10s));
}

// A title on remote storage (the storage stub) gets the list of the same
// title on a local route, and its ad chunk, over HTTP/2.
TEST_F(VodAdsH2Test, RemoteRouteGivesTheSameList) {
  const std::string stub_dir = dir_.File("stub");
  std::filesystem::create_directories(stub_dir);
  test::ChildProcess stub("/usr/bin/python3",
                          {std::string(TARVEX_SOURCE_DIR) + "/tests/core/server/storage_stub.py", "--root",
                           dir_.path(), "--port-file", stub_dir + "/port", "--log", stub_dir + "/requests.log",
                           "--access-key", "AK", "--secret", "SK"},
                          stub_dir + "/out");
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(stub_dir + "/port"); }, 20s));
  ASSERT_NO_FATAL_FAILURE(Start(std::stoi(test::ReadFile(stub_dir + "/port"))));
  const Answer local = H2({"/vod/movie.mp4/chunk.m3u8" + Viewer(true)});
  ASSERT_EQ(local.status, 200) << MainLog();
  const std::string q = Viewer(true, "s3");
  ASSERT_FALSE(q.empty()) << MainLog();
  const Answer remote = H2({"/s3/movie.mp4/chunk.m3u8" + q});
  ASSERT_EQ(remote.status, 200) << MainLog();
  EXPECT_NE(remote.body.find("\nad_ad1_6_0_1.ts" + q + "\n"), std::string::npos) << remote.body;
  EXPECT_EQ(Plain(remote.body), Plain(local.body));
  const Answer chunk = H2({"/s3/movie.mp4/ad_ad1_6_0_1.ts" + q});
  ASSERT_EQ(chunk.status, 200);
  const std::string chunk_file = dir_.File("remote_ad.ts");
  test::WriteFile(chunk_file, chunk.body);
  std::string probe;
  Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + chunk_file + "'", &probe);
  EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
}

}  // namespace
