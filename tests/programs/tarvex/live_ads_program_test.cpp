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
  void StartWithAds() {
    const std::string ad = dir_.File("ad.mp4");
    ASSERT_EQ(test::Run("/usr/bin/ffmpeg",
                        {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4",
                         "-f", "lavfi", "-i", "sine=duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                         "yuv420p", "-g", "25", "-c:a", "aac", ad},
                        60s)
                  .exit_code,
              0);
    const std::string ads = dir_.File("ads.json");
    test::WriteFile(ads, "{\"contents\":[{\"id\":\"ad1\",\"uri\":\"file://" + ad +
                             "\"}],\"rules\":[{\"id\":\"r1\",\"protocols\":[\"hls\",\"rtmp\"],\"type\":\"app\","
                             "\"app\":\"live\",\"time_offset\":\"6\",\"time_interval\":\"60\",\"contents\":[{\"id\":"
                             "\"ad1\"}]}]}");
    extra_conf_ = "advertising_url = file://" + ads + "\nlog_advertisements = true\n";
    ASSERT_NO_FATAL_FAILURE(Start("debug"));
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

  // Codec, width and height of each stream of the bytes.
  std::string ProbeBytes(const std::string& bytes) {
    const std::string file = dir_.File("probe" + std::to_string(++probes_) + ".ts");
    test::WriteFile(file, bytes);
    return test::Run("/usr/bin/ffprobe",
                     {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", file}, 30s)
        .output;
  }

  int probes_ = 0;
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
