// Time-shifted playback over HTTP/2 with the real server: an RTMP stream
// (ffmpeg) recorded into its DVR archive, then every kind of DVR answer
// fetched over HTTP/2 and over HTTP/1.1 on the same TLS port for the same
// viewer session, byte for byte; lists made once per name and second for
// the streams of one connection (nghttp); refusals.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
  std::string version;
  int status = 0;
  std::string type;
  std::string body;
};

// The names of a list's entries (queries dropped) and of its EXT-X-MAP.
std::vector<std::string> ListNames(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  std::string line;
  static const std::regex map_uri("#EXT-X-MAP:URI=\"([^\"?]*)");
  while (std::getline(in, line)) {
    std::smatch match;
    if (std::regex_search(line, match, map_uri)) names.push_back(match[1]);
    if (!line.empty() && line[0] != '#') names.push_back(line.substr(0, line.find('?')));
  }
  return names;
}

std::string FirstWith(const std::vector<std::string>& names, const std::string& prefix, const std::string& end) {
  for (const std::string& name : names) {
    if (name.rfind(prefix, 0) == 0 && name.size() > end.size() &&
        name.compare(name.size() - end.size(), end.size(), end) == 0) {
      return name;
    }
  }
  return std::string();
}

class DvrH2ProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(SetUpRtmpInterfaces());
    do ssl_port_ = test::FreeTcpPort();
    while (ssl_port_ == port_ || ssl_port_ == rtmp_plain_ || ssl_port_ == rtmp_tls_);
    archive_ = dir_.File("dvr");
    base_ = "https://127.0.0.1:" + std::to_string(ssl_port_) + "/live/cam/";
  }
  void TearDown() override {
    if (publisher_) {
      publisher_->Signal(SIGKILL);
      publisher_->Wait(10s);
    }
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  void Start() {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                    "\"127.0.0.1\",\"port\":" +
                        std::to_string(rtmp_plain_) +
                        "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":["
                        "{\"app\":\"live\",\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"]}]},"
                        "\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[{\"app\":\"live\",\"stream\":\"cam\",\"path\":"
                        "\"" + archive_ + "\",\"segment_duration\":2,\"iframe_playlist\":true,"
                        "\"jpg_thumbnails\":true}]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf",
                    "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                        "\nlogging = verbose\nmax_cache_size = 128\ndvr_transmuxer_threads = 2\n"
                        "dvr_thumbnails_enabled = true\nabsolute_path = cdn.example\n"
                        "ssl_port = " + std::to_string(ssl_port_) + "\nssl_http2_enabled = true\nssl_certificate = " +
                        rtmp_cert_ + ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port_) + "' (SSL)"); }, 20s))
        << MainLog();
  }
  void Publish(int seconds) {
    publisher_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                                   "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-sc_threshold", "0", "-c:a",
                                   "aac", "-t", std::to_string(seconds)},
                                  {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/cam"}),
        dir_.File("ffmpeg.out"));
  }
  Answer Fetch(const std::string& name, bool h2) {
    const int n = ++fetches_;
    const std::string out = dir_.File("body" + std::to_string(n));
    const test::RunResult run =
        test::Run("/usr/bin/curl", {"-sk", "--path-as-is", h2 ? "--http2" : "--http1.1", "-m", "20", "-o", out, "-w",
                                    "%{http_version} %{http_code} %{content_type}", base_ + name},
                  30s);
    Answer answer;
    std::istringstream in(run.output);
    in >> answer.version >> answer.status >> answer.type;
    answer.body = test::FileExists(out) ? test::ReadFile(out) : std::string();
    std::filesystem::remove(out);
    return answer;
  }
  // name over HTTP/2 and over HTTP/1.1: the same status, type and bytes.
  // Made lists carry their second: a pair fetched across a second
  // boundary is fetched again.
  void ExpectSame(const std::string& name, const std::string& type) {
    Answer h2;
    Answer h1;
    for (int attempt = 0; attempt < 3; ++attempt) {
      h2 = Fetch(name, true);
      h1 = Fetch(name, false);
      if (h2.body == h1.body) break;
    }
    EXPECT_EQ(h2.version, "2") << name;
    EXPECT_EQ(h1.version, "1.1") << name;
    EXPECT_EQ(h2.status, 200) << name;
    EXPECT_EQ(h1.status, 200) << name;
    EXPECT_EQ(h2.type, type) << name;
    EXPECT_EQ(h1.type, type) << name;
    EXPECT_FALSE(h2.body.empty()) << name;
    EXPECT_TRUE(h2.body == h1.body) << name << ": " << h2.body.size() << " bytes over h2, " << h1.body.size()
                                    << " over HTTP/1.1";
  }
  // Main-log lines of the DVR transmuxer for list, by cache key.
  std::map<std::string, int> MadeKeys(const std::string& list) const {
    std::map<std::string, int> keys;
    const std::string log = MainLog();
    const std::regex made("ProcessRequest app_stream='live/cam' chunk_name='" + list + "' cache_item_key='([^']*)'");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), made); it != std::sregex_iterator(); ++it) {
      ++keys[(*it)[1]];
    }
    return keys;
  }

  int ssl_port_ = 0;
  int fetches_ = 0;
  std::string archive_;
  std::string base_;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
};

TEST_F(DvrH2ProgramTest, EveryDvrAnswerHasTheBytesOfHttp11) {
  Start();
  Publish(14);
  ASSERT_TRUE(test::WaitFor([&] { return ListNames(Fetch("video_fmp4_dvr.m3u8", false).body).size() >= 4; }, 40s))
      << MainLog();

  // One viewer session for both protocols: the lists carry its id.
  const Answer master = Fetch("playlist_fmp4_dvr.m3u8", false);
  ASSERT_EQ(master.status, 200) << master.body;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(master.body, match, std::regex("tarvexsessionid=[0-9]+"))) << master.body;
  const std::string viewer = "?" + match.str();

  for (const char* list : {"playlist_dvr.m3u8", "playlist_fmp4_dvr.m3u8", "chunks_dvr.m3u8", "video_fmp4_dvr.m3u8"}) {
    ExpectSame(list + viewer, "application/vnd.apple.mpegurl");
  }
  const std::vector<std::string> fmp4 = ListNames(Fetch("video_fmp4_dvr.m3u8" + viewer, true).body);
  const std::string init = FirstWith(fmp4, "dvr_iv_", ".mp4");
  const std::string media = FirstWith(fmp4, "dvr_v_", ".mp4");
  ASSERT_FALSE(init.empty() || media.empty()) << fmp4.size();
  ExpectSame(init + viewer, "application/octet-stream");
  ExpectSame(media + viewer, "application/octet-stream");
  const std::string chunk = FirstWith(ListNames(Fetch("chunks_dvr.m3u8" + viewer, true).body), "dvr_", ".ts");
  ASSERT_FALSE(chunk.empty());
  ExpectSame(chunk + viewer, "video/mpegts");

  ExpectSame("manifest_dvr.mpd" + viewer, "application/dash+xml");
  const Answer manifest = Fetch("manifest_dvr.mpd" + viewer, true);
  EXPECT_NE(manifest.body.find("<Location>https://cdn.example/live/cam/manifest_dvr.mpd"), std::string::npos)
      << manifest.body;

  // Stored pictures exist once the thumbnail encoder threads made one;
  // without them both protocols find none.
  const Answer picture = Fetch("dvr_thumbnail.jpg", false);
  if (picture.status == 200) {
    ExpectSame("dvr_thumbnail.jpg", "image/jpeg");
  } else {
    EXPECT_EQ(picture.status, 404);
    EXPECT_EQ(Fetch("dvr_thumbnail.jpg", true).status, 404);
  }

  // Refusals: unknown names and segments, names that would leave the
  // cache directory.
  for (const char* name : {"unknown_dvr.m3u8", "dvr_v_p1_99999999999.mp4", "dvr_v_p1_99999999999.ts",
                           "../../../../etc/dvr_v_p1_0.ts", "%2e%2e/%2e%2e/dvr_v_p1_0.ts", "x%01y/dvr_v_p1_0.ts"}) {
    EXPECT_EQ(Fetch(name, true).status, 404) << name;
  }
}

TEST_F(DvrH2ProgramTest, StreamsOfOneSecondShareOneMadeList) {
  Start();
  Publish(12);
  ASSERT_TRUE(test::WaitFor([&] { return ListNames(Fetch("chunks_dvr.m3u8", false).body).size() >= 3; }, 40s))
      << MainLog();
  // Two streams of one connection for a list nobody asked for yet; a pair
  // that straddles a second is sent again.
  const std::string list = "chunks_i_dvr.m3u8";
  bool shared = false;
  for (int attempt = 0; attempt < 3 && !shared; ++attempt) {
    const size_t before = MadeKeys(list).size();
    const test::RunResult run =
        test::Run("/usr/bin/nghttp", {"-n", "-t", "20", base_ + list, base_ + list}, 30s);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(test::WaitFor([&] { return MadeKeys(list).size() > before; }, 10s)) << MainLog();
    const std::map<std::string, int> keys = MadeKeys(list);
    for (const auto& [key, count] : keys) EXPECT_EQ(count, 1) << key;
    shared = keys.size() == before + 1;
  }
  EXPECT_TRUE(shared) << MainLog();
  // A second later the list is made anew.
  const size_t made = MadeKeys(list).size();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(Fetch(list, true).status, 200);
  EXPECT_TRUE(test::WaitFor([&] { return MadeKeys(list).size() == made + 1; }, 10s)) << MainLog();
}

}  // namespace
