// Advertisement chunks on a live route of the real server: made once by the
// "adtmux" threads from the rules document's content, whoever asks first,
// and served from the cache to every later viewer; names that give no
// chunk answer 500.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

class LiveAdsTest : public test::LiveHttpTest {
 protected:
  void SetUp() override {
    LiveHttpTest::SetUp();
    do ssl_port_ = test::FreeTcpPort();
    while (ssl_port_ == port_ || ssl_port_ == rtmp_plain_ || ssl_port_ == rtmp_tls_);
    extra_conf_ = "ssl_port = " + std::to_string(ssl_port_) +
                  "\nssl_http2_enabled = true\nssl_certificate = " + rtmp_cert_ +
                  ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n";
  }
  void StartWithAds() {
    const std::string ad = dir_.File("ad.mp4");
    ASSERT_EQ(test::Run("/usr/bin/ffmpeg", {"-nostdin", "-v",      "error",   "-y",
                                            "-f",       "lavfi",   "-i",      "testsrc=size=320x240:rate=25:duration=4",
                                            "-f",       "lavfi",   "-i",      "sine=duration=4",
                                            "-c:v",     "libx264", "-preset", "ultrafast",
                                            "-pix_fmt", "yuv420p", "-g",      "25",
                                            "-c:a",     "aac",     ad},
                        60s)
                  .exit_code,
              0);
    const std::string ads = dir_.File("ads.json");
    test::WriteFile(ads, "{\"contents\":[{\"id\":\"ad1\",\"uri\":\"file://" + ad +
                             "\"}],\"rules\":[{\"id\":\"r1\",\"protocols\":[\"hls\",\"rtmp\"],\"type\":\"app\","
                             "\"app\":\"live\",\"time_offset\":\"6\",\"time_interval\":\"60\",\"contents\":[{\"id\":"
                             "\"ad1\"}]}]}");
    extra_conf_ += "advertising_url = file://" + ads + "\nlog_advertisements = true\n";
    ASSERT_NO_FATAL_FAILURE(Start("debug"));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port_) + "' (SSL)"); }, 20s));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("loaded cached content id='ad1'"); }, 20s)) << MainLog();
  }

  // A fetch of its own files, safe beside other threads' fetches.
  test::HttpAnswer Fetch(const std::string& path, const std::string& tag) {
    const std::string body = dir_.File("viewer-" + tag);
    const test::RunResult run =
        test::Run("/usr/bin/curl", {"-s", "-m", "30", "-o", body, "-w", "%{http_code}", base_ + path}, 40s);
    test::HttpAnswer answer;
    answer.status = std::atoi(run.output.c_str());
    answer.body = test::ReadFile(body);
    return answer;
  }

  // Every path over one HTTP/2 connection at once: the bodies, or empty
  // strings for answers that were not HTTP/2 200.
  std::vector<std::string> H2Parallel(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"-sk", "--http2", "-Z", "--parallel-max", "50", "-m", "60"};
    for (size_t i = 0; i < paths.size(); ++i) {
      args.insert(args.end(),
                  {"-o", dir_.File("h2-" + std::to_string(++h2_fetches_)), "-w", "%{http_version}:%{http_code}\n",
                   "https://127.0.0.1:" + std::to_string(ssl_port_) + paths[i]});
    }
    const int first = h2_fetches_ - static_cast<int>(paths.size()) + 1;
    const test::RunResult run = test::Run("/usr/bin/curl", args, 80s);
    std::vector<std::string> bodies;
    for (size_t i = 0; i < paths.size(); ++i)
      bodies.push_back(test::ReadFile(dir_.File("h2-" + std::to_string(first + static_cast<int>(i)))));
    // Completion order is free; every line must be "2:200".
    if (test::CountOccurrences(run.output, "2:200\n") != paths.size()) bodies.assign(paths.size(), std::string());
    return bodies;
  }

  // Codec, width and height of each stream of the bytes.
  std::string ProbeBytes(const std::string& bytes) {
    const std::string file = dir_.File("probe" + std::to_string(++probes_) + ".ts");
    test::WriteFile(file, bytes);
    return test::Run("/usr/bin/ffprobe",
                     {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", file}, 30s)
        .output;
  }

  int probes_ = 0;
  int ssl_port_ = 0;
  int h2_fetches_ = 0;
};

TEST_F(LiveAdsTest, AdChunksAreMadeOnceAndServedToEveryViewer) {
  ASSERT_NO_FATAL_FAILURE(StartWithAds());
  Publish("live");
  const test::HttpAnswer master = WaitFor200("/live/s1/playlist.m3u8");
  ASSERT_EQ(master.status, 200) << MainLog();
  // Chunks are asked for with the viewer's session, as its list names them.
  std::smatch session;
  ASSERT_TRUE(std::regex_search(master.body, session, std::regex("\\?(tarvexsessionid=[0-9]+)"))) << master.body;
  const std::string q = "?" + session[1].str();

  // The first viewer of a chunk waits for its playlist and the chunk.
  const test::HttpAnswer first = Get("/live/s1/ad_ad1_2_0_0.ts" + q);
  ASSERT_EQ(first.status, 200) << MainLog();
  const std::string streams = ProbeBytes(first.body);
  EXPECT_NE(streams.find("h264,320,240"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;

  // Twenty viewers at once, with other playlist counters: one job.
  std::vector<test::HttpAnswer> answers(20);
  std::vector<std::thread> viewers;
  for (size_t i = 0; i < answers.size(); ++i) {
    viewers.emplace_back([this, &answers, &q, i] {
      answers[i] = Fetch("/live/s1/ad_ad1_2_1_" + std::to_string(i) + ".ts" + q, std::to_string(i));
    });
  }
  for (std::thread& viewer : viewers) viewer.join();
  for (const test::HttpAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, answers[0].body);
  }
  EXPECT_FALSE(answers[0].body.empty());
  EXPECT_NE(answers[0].body, first.body);
  const std::string log = MainLog();
  EXPECT_EQ(test::CountOccurrences(log, "[AdChR::Process] key='ad_ad1_2_1.ts'"), 1u) << log;
  EXPECT_EQ(test::CountOccurrences(log, "[AdChR::Process] key='ad_ad1_2_0.ts'"), 1u);
  // Served again from the cache.
  EXPECT_EQ(Get("/live/s1/ad_ad1_2_0_9.ts" + q).body, first.body);

  // Over HTTP/2 the same: five requests of one connection for a chunk of
  // a playlist not built yet wait for it together; one job makes the
  // chunk, and HTTP/1.1 then serves the same bytes.
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) paths.push_back("/live/s1/ad_ad1_3_1_" + std::to_string(i) + ".ts" + q);
  const std::vector<std::string> h2 = H2Parallel(paths);
  ASSERT_FALSE(h2[0].empty()) << MainLog();
  for (const std::string& body : h2) EXPECT_EQ(body, h2[0]);
  EXPECT_EQ(Get("/live/s1/ad_ad1_3_1_7.ts" + q).body, h2[0]);
  EXPECT_EQ(test::CountOccurrences(MainLog(), "[AdChR::Process] key='ad_ad1_3_1.ts'"), 1u);
  EXPECT_EQ(H2Parallel({"/live/s1/ad_ad1_2_0_5.ts" + q})[0], first.body);
  EXPECT_TRUE(H2Parallel({"/live/s1/ad_nobody_2_0_0.ts" + q})[0].empty());

  // Names that give no chunk.
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/live/s1/ad_nobody_2_0_0.ts", 500},  // unknown content
      {"/live/s1/ad_ad1.ts", 500},           // no numbers
      {"/live/s1/ad_ad1_2_99_0.ts", 500},    // past the playlist's end
      {"/live/s1/ad_ad1_2_x_0.ts", 500},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.path + q).status, c.status) << c.path;
  // The server goes on serving.
  EXPECT_EQ(Get("/live/s1/ad_ad1_2_0_1.ts" + q).status, 200);
}

}  // namespace
