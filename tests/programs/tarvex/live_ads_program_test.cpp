// Advertisement chunks on a live route of the real server: made once by the
// "adtmux" threads from the rules document's content, whoever asks first,
// and served from the cache to every later viewer; names that give no
// chunk answer 500.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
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
  // rules: the document's rules array (r1 at 6 s of each viewer's timeline
  // unless given).
  // content_uri: ad1's uri instead of the local file (not waited for).
  // document_tail: more members of the rules document, each after a ",".
  void StartWithAds(const std::string& rules = "", const std::string& content_uri = "",
                    const std::string& document_tail = "") {
    const std::string ad = dir_.File("ad.mp4");
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4",
                                     "-f", "lavfi", "-i", "sine=duration=4", "-c:v", "libx264", "-preset", "ultrafast",
                                     "-pix_fmt", "yuv420p", "-g", "25", "-c:a", "aac"},
                                    "mp4", ad, &error))
        << error;
    const std::string ads = dir_.File("ads.json");
    const std::string r1 =
        "{\"id\":\"r1\",\"protocols\":[\"hls\",\"rtmp\"],\"type\":\"app\",\"app\":\"live\",\"time_offset\":\"6\","
        "\"time_interval\":\"60\",\"contents\":[{\"id\":\"ad1\"}]}";
    test::WriteFile(ads, "{\"contents\":[{\"id\":\"ad1\",\"uri\":\"" + (content_uri.empty() ? "file://" + ad : content_uri) +
                             "\"}],\"rules\":[" + (rules.empty() ? r1 : rules) + "]" + document_tail + "}");
    extra_conf_ += "advertising_url = file://" + ads + "\nlog_advertisements = true\n";
    ASSERT_NO_FATAL_FAILURE(Start("debug"));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port_) + "' (SSL)"); }, 20s));
    if (content_uri.empty()) {
      ASSERT_TRUE(test::WaitFor([&] { return Logged("loaded cached content id='ad1'"); }, 20s)) << MainLog();
    }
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

  // The viewer query of a fresh master playlist fetch: a new viewer.
  std::string NewViewer() {
    const test::HttpAnswer master = WaitFor200("/live/s1/playlist.m3u8");
    std::smatch session;
    if (master.status != 200 || !std::regex_search(master.body, session, std::regex("\\?(tarvexsessionid=[0-9]+)")))
      return std::string();
    return "?" + session[1].str();
  }

  // Polls the viewer's list until it shows the whole break and the stream
  // after it (bounded).
  std::string WaitForBreakInList(const std::string& q) {
    std::string list;
    const std::regex back("ad_ad1_2_1_[0-9]+_t[0-9]+\\.ts[^\\n]*\\n(#EXT-X-KEY:[^\\n]*\\n)?#EXT-X-DISCONTINUITY\\n");
    test::WaitFor([&] {
      const test::HttpAnswer answer = Get("/live/s1/chunks.m3u8" + q, 20s);
      list = answer.body;
      return answer.status == 200 && std::regex_search(list, back);
    }, 60s);
    return list;
  }

  // ffmpeg's lines that are not its known complaint about a break: it
  // lines the new timestamps up by the first packet after the jump (the
  // ad's audio), so the ad's first picture can land in the slot of the
  // live chunk's last one.
  static std::string PlayerErrors(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    std::string errors;
    while (std::getline(lines, line)) {
      if (line.find("non monotonically increasing dts") == std::string::npos) errors += line + "\n";
    }
    return errors;
  }

  void ExpectUnloadableAd(const std::string& group, bool fails) {
    ASSERT_NO_FATAL_FAILURE(StartWithAds(
        "{\"id\":\"r1\",\"protocols\":[\"hls\"],\"type\":\"app\",\"app\":\"live\",\"time_offset\":\"4\","
        "\"time_interval\":\"60\",\"contents\":[{\"id\":\"ad1\",\"wait\":0" + group + "}]}",
        "http://127.0.0.1:9/ad.mp4"));
    Publish("live");
    const std::string q = NewViewer();
    ASSERT_FALSE(q.empty()) << MainLog();
    ASSERT_EQ(WaitFor200("/live/s1/chunks.m3u8" + q).status, 200);
    // Past the break.
    test::HttpAnswer answer;
    test::WaitFor([&] {
      answer = Get("/live/s1/chunks.m3u8" + q);
      return answer.status != 200 || test::CountOccurrences(answer.body, "#EXTINF:") >= 5;
    }, 30s);
    if (fails) {
      EXPECT_EQ(answer.status, 404) << answer.body;
      EXPECT_TRUE(Logged("stop on advertising content error")) << MainLog();
    } else {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body.find("ad_"), std::string::npos) << answer.body;
      EXPECT_TRUE(Logged("skip advertising content error")) << MainLog();
    }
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

TEST_F(LiveAdsTest, ViewerListsCarryTheirOwnBreakAndPlayThroughIt) {
  ASSERT_NO_FATAL_FAILURE(StartWithAds());
  Publish("live");
  const std::string q = NewViewer();
  ASSERT_FALSE(q.empty()) << MainLog();
  // The first list starts the viewer's timeline; the break is 6 s into it.
  const test::HttpAnswer first = WaitFor200("/live/s1/chunks.m3u8" + q);
  ASSERT_EQ(first.status, 200) << MainLog();
  EXPECT_NE(first.body.find("#EXT-X-DISCONTINUITY-SEQUENCE:0\n"), std::string::npos) << first.body;
  EXPECT_EQ(first.body.find("ad_ad1_"), std::string::npos) << first.body;

  const std::string list = WaitForBreakInList(q);
  ASSERT_NE(list.find("ad_ad1_"), std::string::npos) << list << MainLog();
  // The break opens with a discontinuity; its segments follow each other
  // with their durations, and the stream comes back after another one.
  std::smatch ad;
  ASSERT_TRUE(std::regex_search(
      list, ad,
      std::regex("#EXT-X-DISCONTINUITY\n#EXTINF:([0-9.]+),\n(ad_ad1_2_0_([0-9]+)_t[0-9]+\\.ts)"
                 "\\?tarvexsessionid=[0-9]+\n")))
      << list;
  const int k = std::stoi(ad[3].str());
  const std::string first_ad = ad[2].str();
  EXPECT_NE(list.find("ad_ad1_2_1_" + std::to_string(k + 1) + "_t"), std::string::npos) << list;
  // Every URI carries the viewer's session; the list is its own.
  EXPECT_EQ(test::CountOccurrences(list, "#EXTINF:"), test::CountOccurrences(list, q.substr(1)));

  // The ad's segment decodes alone: the ad's own picture and sound.
  const test::HttpAnswer chunk = Get("/live/s1/" + first_ad + q);
  ASSERT_EQ(chunk.status, 200) << MainLog();
  const std::string streams = ProbeBytes(chunk.body);
  EXPECT_NE(streams.find("h264,320,240"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;

  // A player follows the live list through the break.
  const test::RunResult play = test::Run(
      "/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", base_ + "/live/s1/chunks.m3u8" + q, "-t",
                          "16", "-f", "null", "-"},
      90s);
  EXPECT_EQ(play.exit_code, 0) << play.output;
  EXPECT_EQ(PlayerErrors(play.output), "") << play.output;

  // Over HTTP/2 the viewer gets its own list and the same ad bytes.
  const std::vector<std::string> h2 = H2Parallel({"/live/s1/chunks.m3u8" + q, "/live/s1/" + first_ad + q});
  EXPECT_NE(h2[0].find("#EXT-X-DISCONTINUITY-SEQUENCE:"), std::string::npos) << h2[0];
  EXPECT_EQ(test::CountOccurrences(h2[0], "#EXTINF:"), test::CountOccurrences(h2[0], q.substr(1))) << h2[0];
  EXPECT_EQ(h2[1], chunk.body);

  // Another viewer has a list of its own, with its own break.
  const std::string other = NewViewer();
  ASSERT_FALSE(other.empty());
  ASSERT_NE(other, q);
  const std::string other_list = WaitForBreakInList(other);
  EXPECT_NE(other_list.find("ad_ad1_2_0_"), std::string::npos) << other_list;
  EXPECT_EQ(other_list.find(q.substr(1)), std::string::npos);
  std::smatch other_ad;
  ASSERT_TRUE(std::regex_search(other_list, other_ad, std::regex("(ad_ad1_2_[0-9]+_[0-9]+_t[0-9]+\\.ts)")));
  ASSERT_EQ(Get("/live/s1/" + other_ad[1].str() + other).status, 200);

  // A live-timeline name is made only as listed to the viewer: another
  // time, another viewer's chunk or no session at all answers 404 over
  // HTTP/1.1 and HTTP/2, and nothing is made for it (each time would be a
  // transmux and a cache item of its own).
  const std::string unlisted_time = std::regex_replace(first_ad, std::regex("_t[0-9]+\\.ts$"), "_t123456789012345.ts");
  ASSERT_NE(unlisted_time, first_ad);
  for (const std::string& path : {"/live/s1/" + unlisted_time + q, "/live/s1/" + other_ad[1].str() + q,
                                  "/live/s1/" + first_ad}) {
    EXPECT_EQ(Get(path).status, 404) << path;
  }
  EXPECT_TRUE(H2Parallel({"/live/s1/" + unlisted_time + q})[0].empty());
  const std::string log = MainLog();
  EXPECT_FALSE(std::regex_search(log, std::regex("AdChR::Process\\] key='[^']*_t123456789012345"))) << log;
  EXPECT_NE(log.find("ad chunk not listed to the viewer: name='" + unlisted_time), std::string::npos) << log;

  // One advertisement line per viewer and break, however many of its
  // chunks were fetched.
  EXPECT_EQ(Get("/live/s1/" + first_ad + q).status, 200);
  std::string ads_log;
  test::WaitFor([&] {
    ads_log = test::ReadFile(log_ + "/advertisements.log");
    return test::CountOccurrences(ads_log, "ad1") >= 2;
  }, 10s);
  EXPECT_EQ(test::CountOccurrences(ads_log, "\n"), 2u) << ads_log;
}

// mpv, whose HLS reader ignores EXT-X-DISCONTINUITY, plays a viewer's
// list through its break: the ad's MPEG-TS segments are stamped where they
// take the stream's place, so its timestamps go on from the stream's and
// the stream's from the ad's. 400 frames are 16 s of the stream's 25 fps,
// the break 6 s into the viewer's timeline.
TEST_F(LiveAdsTest, MpvPlaysThroughALiveBreak) {
  ASSERT_NO_FATAL_FAILURE(StartWithAds());
  Publish("live");
  const std::string q = NewViewer();
  ASSERT_FALSE(q.empty()) << MainLog();
  // Its status line goes to stderr.
  const test::RunResult mpv = test::Run(
      "/bin/sh", {"-c", "exec /usr/bin/mpv --no-config --vo=null --ao=null --frames=400 "
                        "'--term-status-msg=AV ${=time-pos}' '" + base_ + "/live/s1/chunks.m3u8" + q + "' 2>&1"},
      90s);
  EXPECT_EQ(mpv.exit_code, 0) << mpv.output;
  // Its position, from the status line: it never goes back, and ends 16 s
  // on (with the ad at its own 0 it went back to 0 at the break and on to
  // the stream's time after it).
  const std::vector<double> positions = test::StatusPositions(mpv.output);
  ASSERT_FALSE(positions.empty()) << mpv.output;
  int back = 0;
  for (size_t i = 1; i < positions.size(); ++i) back += positions[i] < positions[i - 1] - 0.5 ? 1 : 0;
  EXPECT_EQ(back, 0) << mpv.output;
  EXPECT_NEAR(positions.back() - positions.front(), 16.0, 1.0) << mpv.output;
  // Both segments of the ad were made at their live times: mpv read the break.
  EXPECT_NE(MainLog().find("[AdChR::Process] key='ad_ad1_2_1_t"), std::string::npos) << MainLog();
}

TEST_F(LiveAdsTest, EncryptedListsTagEveryItemWithItsOwnIv) {
  const std::string key = "000102030405060708090a0b0c0d0e0f";
  test::WriteFile(conf_ + "/drm.conf", "drm {\napp = live\ntype = hls_aes128\nkey = " + key + "\n}\n");
  ASSERT_NO_FATAL_FAILURE(StartWithAds());
  Publish("live");
  const std::string q = NewViewer();
  ASSERT_FALSE(q.empty()) << MainLog();
  const std::string list = WaitForBreakInList(q);
  ASSERT_NE(list.find("ad_ad1_2_1_"), std::string::npos) << list << MainLog();
  EXPECT_EQ(test::CountOccurrences(list, "#EXT-X-KEY:METHOD=AES-128,URI=\""), test::CountOccurrences(list, "#EXTINF:"))
      << list;
  // A stream chunk's IV is its sequence.
  std::smatch live;
  const std::regex live_item(
      "IV=0x([0-9a-f]{32})\n(?:#EXT-X-DISCONTINUITY\n)?#EXTINF:[^\n]*\n#EXT-X-PROGRAM-DATE-TIME:[^\n]*\n"
      "l_[0-9_]*_([0-9]+)\\.ts");
  ASSERT_TRUE(std::regex_search(list, live, live_item)) << list;
  EXPECT_EQ(std::stoull(live[1].str(), nullptr, 16), std::stoull(live[2].str()));
  // An ad segment's is its index in the ad, and it decrypts with it.
  std::smatch ad;
  ASSERT_TRUE(std::regex_search(
      list, ad,
      std::regex("IV=0x([0-9a-f]{32})\n#EXT-X-DISCONTINUITY\n#EXTINF:[^\n]*\n(ad_ad1_2_0_[0-9]+_t[0-9]+\\.ts)")))
      << list;
  EXPECT_EQ(ad[1].str(), std::string(32, '0'));
  const test::HttpAnswer chunk = Get("/live/s1/" + ad[2].str() + q);
  ASSERT_EQ(chunk.status, 200);
  const std::string in = dir_.File("ad.enc");
  test::WriteFile(in, chunk.body);
  ASSERT_EQ(test::Run("/usr/bin/openssl", {"aes-128-cbc", "-d", "-K", key, "-iv", ad[1].str(), "-in", in, "-out",
                                           in + ".ts"},
                      30s)
                .exit_code,
            0);
  const std::string streams = ProbeBytes(test::ReadFile(in + ".ts"));
  EXPECT_NE(streams.find("h264,320,240"), std::string::npos) << streams;
  // A player follows it.
  const test::RunResult play = test::Run(
      "/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-allowed_extensions", "ALL", "-i",
                          base_ + "/live/s1/chunks.m3u8" + q, "-t", "12", "-f", "null", "-"},
      90s);
  EXPECT_EQ(play.exit_code, 0) << play.output;
  EXPECT_EQ(PlayerErrors(play.output), "") << play.output;
}

TEST_F(LiveAdsTest, AListWaitsForARemoteAdStillLoadingAndListsIt) {
  const std::string media = std::filesystem::path(dir_.File("ad.mp4")).parent_path().string();
  const std::string port_file = dir_.File("origin.port");
  test::ChildProcess origin("/usr/bin/python3",
                            std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/ads/ad_origin_stub.py",
                                                     media, dir_.File("origin.log"), port_file});
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }, 10s));
  const std::string uri = "http://127.0.0.1:" + test::ReadFile(port_file) + "/hold/ad.mp4";
  ASSERT_NO_FATAL_FAILURE(StartWithAds(
      "{\"id\":\"r1\",\"protocols\":[\"hls\"],\"type\":\"app\",\"app\":\"live\",\"time_offset\":\"6\","
      "\"time_interval\":\"60\",\"contents\":[{\"id\":\"ad1\",\"wait\":5}]}",
      uri));
  Publish("live");
  const std::string q = NewViewer();
  ASSERT_FALSE(q.empty()) << MainLog();
  ASSERT_EQ(WaitFor200("/live/s1/chunks.m3u8" + q).status, 200);
  // The list that reaches the break is parked on the ad, which the origin
  // then delivers: the answer lists it.
  bool parked = false;
  test::HttpAnswer answer;
  for (int i = 0; i < 40 && !parked; ++i) {
    std::atomic<bool> done{false};
    std::thread fetch([this, &answer, &done, &q] {
      answer = Get("/live/s1/chunks.m3u8" + q, 30s);
      done = true;
    });
    std::this_thread::sleep_for(1500ms);
    if (!done) {
      parked = true;
      test::WriteFile(media + "/ad.mp4.release", "go");
    }
    fetch.join();
  }
  ASSERT_TRUE(parked) << answer.body << MainLog();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find("#EXT-X-DISCONTINUITY\n#EXTINF:2,\nad_ad1_2_0_"), std::string::npos)
      << answer.body << MainLog();
  origin.Signal(SIGKILL);
  origin.Wait(10s);
}

// An ad whose origin never answers, not waited for: the break is skipped,
// or with "onerror":"stop" the viewer's list fails.
TEST_F(LiveAdsTest, AnAdThatCannotLoadIsSkipped) { ASSERT_NO_FATAL_FAILURE(ExpectUnloadableAd("", false)); }
TEST_F(LiveAdsTest, AnAdThatCannotLoadFailsTheListWithStopOnError) {
  ASSERT_NO_FATAL_FAILURE(ExpectUnloadableAd(",\"onerror\":\"stop\"", true));
}

TEST_F(LiveAdsTest, OnlyTheViewerWhoseSessionRulesNameTheRuleGetsItsAds) {
  const std::string port_file = dir_.File("handler.port");
  const std::string reply = dir_.File("reply.json");
  test::WriteFile(reply, "{}");
  test::ChildProcess handler("/usr/bin/python3",
                             std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/ads/session_handler_stub.py",
                                                      reply, dir_.File("posts.log"), port_file});
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }, 10s));
  // No main rule for the stream: the handler's r3 alone brings a break.
  extra_conf_ += "advertising_sync_interval = 1\n";
  ASSERT_NO_FATAL_FAILURE(StartWithAds(
      "{\"id\":\"r0\",\"protocols\":[\"hls\"],\"type\":\"app\",\"app\":\"other\",\"time_offset\":\"6\","
      "\"contents\":[{\"id\":\"ad1\"}]}",
      "",
      ",\"session_handler\":{\"url\":\"http://127.0.0.1:" + test::ReadFile(port_file) + "/rules\",\"apps\":[\"live\"]}"));
  Publish("live");
  const std::string chosen = NewViewer();
  const std::string other = NewViewer();
  ASSERT_FALSE(chosen.empty());
  ASSERT_FALSE(other.empty());
  ASSERT_NE(chosen, other);
  test::WriteFile(reply, "{\"rules\":[{\"id\":\"r3\",\"type\":\"session\",\"protocols\":[\"hls\"],"
                         "\"time_offset\":\"6\",\"time_interval\":\"60\",\"contents\":[{\"id\":\"ad1\"}]}],"
                         "\"rules_response\":[{\"session\":" +
                             chosen.substr(chosen.find('=') + 1) + ",\"rules\":[\"r3\"]}]}");
  // The first list of each waits for its rules from the handler.
  const std::string list = WaitForBreakInList(chosen);
  EXPECT_NE(list.find("ad_ad1_2_0_"), std::string::npos) << list << MainLog();
  // The other viewer's first list, over HTTP/2, waits for the handler
  // too, which leaves it the main rules: none for this stream.
  const std::string plain = H2Parallel({"/live/s1/chunks.m3u8" + other})[0];
  EXPECT_NE(plain.find("#EXT-X-DISCONTINUITY-SEQUENCE:0\n"), std::string::npos) << plain << MainLog();
  EXPECT_EQ(plain.find("ad_"), std::string::npos) << plain;
  EXPECT_NE(test::ReadFile(dir_.File("posts.log")).find("rules_request"), std::string::npos);
  // Both first lists waited for the handler's answer through their worker.
  EXPECT_GE(test::CountOccurrences(MainLog(), "[WrkT::AddAdsRulRO]"), 2u) << MainLog();
}

TEST_F(LiveAdsTest, ASpliceOutPutsTheAdIntoTheViewersNextChunks) {
  int manage = 0;
  do manage = test::FreeTcpPort();
  while (manage == port_ || manage == ssl_port_ || manage == rtmp_plain_ || manage == rtmp_tls_);
  extra_conf_ += "management_port = " + std::to_string(manage) +
                 "\nmanagement_listen_interfaces = 127.0.0.1\nscte35_processing_enabled = true\n";
  ASSERT_NO_FATAL_FAILURE(StartWithAds(
      "{\"id\":\"r2\",\"protocols\":[\"hls\"],\"type\":\"app\",\"app\":\"live\",\"time_sync\":\"scte35\","
      "\"contents\":[{\"id\":\"ad1\"}]}"));
  const std::string api = "listening '127.0.0.1:" + std::to_string(manage) + "' (plain)";
  ASSERT_TRUE(test::WaitFor([&] { return Logged(api); }, 30s)) << MainLog();
  Publish("live");
  const std::string q = NewViewer();
  ASSERT_FALSE(q.empty()) << MainLog();
  ASSERT_EQ(WaitFor200("/live/s1/chunks.m3u8" + q).status, 200);
  // No cue, no break: a few chunks go by unchanged.
  std::this_thread::sleep_for(5s);
  const test::HttpAnswer before = Get("/live/s1/chunks.m3u8" + q);
  EXPECT_EQ(before.body.find("ad_"), std::string::npos) << before.body;

  const test::RunResult out = test::Run(
      "/usr/bin/curl",
      {"-s", "-X", "POST", "http://127.0.0.1:" + std::to_string(manage) + "/manage/advertizer/scte35_out/live/s1?duration=30"},
      30s);
  EXPECT_EQ(out.output, R"({"status":"Ok"})");
  const std::string list = WaitForBreakInList(q);
  EXPECT_NE(list.find("#EXT-X-DISCONTINUITY\n#EXTINF:2,\nad_ad1_2_0_"), std::string::npos) << list << MainLog();

  // fMP4 HLS lists take no breaks: the call is refused with a message
  // naming the output that does, and logged, rather than answered Ok with
  // nothing inserted. A splice in (a marker only) is still taken.
  Publish("fmp4");
  ASSERT_EQ(WaitFor200("/fmp4/s1/playlist.m3u8").status, 200) << MainLog();
  const std::string api_base = "http://127.0.0.1:" + std::to_string(manage) + "/manage/advertizer/";
  const test::RunResult refused =
      test::Run("/usr/bin/curl", {"-s", "-X", "POST", api_base + "scte35_out/fmp4/s1?duration=12"}, 30s);
  EXPECT_EQ(refused.output.rfind("{\"status\":\"Failed\",\"message\":\"no ad break in stream ", 0), 0u) << refused.output;
  EXPECT_NE(refused.output.find("live ad breaks are inserted in MPEG-TS HLS lists only"), std::string::npos)
      << refused.output;
  EXPECT_TRUE(Logged("scte35_out refused: no ad break in stream 'fmp4/s1'")) << MainLog();
  EXPECT_EQ(test::Run("/usr/bin/curl", {"-s", "-X", "POST", api_base + "scte35_in/fmp4/s1"}, 30s).output,
            R"({"status":"Ok"})");
}

// Eight plays of the 4-s ad, back to back from the cue-out: without a
// cue-in the break runs 32 s, about the 30 s the cue-out announced. A
// cue-in ends it after the segment it finds current, and the viewer's
// list goes back to the stream long before.
TEST_F(LiveAdsTest, ASpliceInEndsTheBreakAfterTheCurrentSegment) {
  int manage = 0;
  do manage = test::FreeTcpPort();
  while (manage == port_ || manage == ssl_port_ || manage == rtmp_plain_ || manage == rtmp_tls_);
  extra_conf_ += "management_port = " + std::to_string(manage) +
                 "\nmanagement_listen_interfaces = 127.0.0.1\nscte35_processing_enabled = true\n";
  std::string groups;
  for (int i = 0; i < 8; ++i) groups += std::string(i == 0 ? "" : ",") + "{\"id\":\"ad1\"}";
  ASSERT_NO_FATAL_FAILURE(StartWithAds(
      "{\"id\":\"r2\",\"protocols\":[\"hls\"],\"type\":\"app\",\"app\":\"live\",\"time_sync\":\"scte35\","
      "\"contents\":[" + groups + "]}"));
  const std::string api = "http://127.0.0.1:" + std::to_string(manage) + "/manage/advertizer/";
  ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '127.0.0.1:" + std::to_string(manage) + "' (plain)"); }, 30s))
      << MainLog();
  Publish("live");
  const std::string q = NewViewer();
  ASSERT_FALSE(q.empty()) << MainLog();
  ASSERT_EQ(WaitFor200("/live/s1/chunks.m3u8" + q).status, 200);

  const auto cue_out = std::chrono::steady_clock::now();
  const test::RunResult out =
      test::Run("/usr/bin/curl", {"-s", "-m", "20", "-X", "POST", api + "scte35_out/live/s1?duration=30"}, 30s);
  ASSERT_EQ(out.output, R"({"status":"Ok"})");
  std::string list;
  ASSERT_TRUE(test::WaitFor([&] {
    const test::HttpAnswer answer = Get("/live/s1/chunks.m3u8" + q, 20s);
    list = answer.body;
    return answer.status == 200 && list.find("ad_ad1_2_0_") != std::string::npos;
  }, 40s))
      << list << MainLog();

  const test::RunResult in =
      test::Run("/usr/bin/curl", {"-s", "-m", "20", "-X", "POST", api + "scte35_in/live/s1"}, 30s);
  EXPECT_EQ(in.output, R"({"status":"Ok"})");
  // An ad segment, a discontinuity, then a stream chunk.
  const std::regex back(
      "ad_ad1_2_[0-9]+_[0-9]+_t[0-9]+\\.ts[^\\n]*\\n#EXT-X-DISCONTINUITY\\n#EXTINF:[^\\n]*\\n"
      "(#EXT-X-PROGRAM-DATE-TIME:[^\\n]*\\n)?l_[0-9_]+\\.ts");
  std::smatch resume;
  const bool resumed = test::WaitFor([&] {
    const test::HttpAnswer answer = Get("/live/s1/chunks.m3u8" + q, 20s);
    list = answer.body;
    return answer.status == 200 && std::regex_search(list, resume, back);
  }, 60s);
  const auto seen = std::chrono::steady_clock::now() - cue_out;
  ASSERT_TRUE(resumed) << list << MainLog();
  EXPECT_LT(seen, 24s) << list;
  // No ad after it: the break's other plays were dropped with it.
  EXPECT_EQ(list.find("ad_", static_cast<size_t>(resume.position(0) + resume.length(0))), std::string::npos) << list;
  // And it stays so while two more stream chunks come.
  const auto last_number = [](const std::string& text, const std::regex& item) {
    uint64_t last = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), item), end; it != end; ++it)
      last = std::max<uint64_t>(last, std::stoull((*it)[1].str()));
    return last;
  };
  const std::regex chunk("l_[0-9_]*_([0-9]+)\\.ts");
  const std::regex ad("ad_ad1_2_[0-9]+_([0-9]+)_t[0-9]+\\.ts");
  const uint64_t last_ad = last_number(list, ad);
  const uint64_t last_chunk = last_number(list, chunk);
  std::string later;
  ASSERT_TRUE(test::WaitFor([&] {
    const test::HttpAnswer answer = Get("/live/s1/chunks.m3u8" + q, 20s);
    later = answer.body;
    return answer.status == 200 && last_number(later, chunk) >= last_chunk + 2;
  }, 30s))
      << later;
  EXPECT_LE(last_number(later, ad), last_ad) << later;
}

}  // namespace

TEST_F(LiveAdsTest, RtmpPlayersGetTheAdInlineAndComeBackToLive) {
  ASSERT_NO_FATAL_FAILURE(StartWithAds());
  Publish("live");
  ASSERT_EQ(WaitFor200("/live/s1/playlist.m3u8").status, 200) << MainLog();
  // Two plays at once: a player that checks the break message by message,
  // and ffmpeg decoding through it (the ad's smaller picture mid-stream).
  test::RunResult decoded;
  std::thread decoder([&] {
    decoded = test::Run("/usr/bin/ffmpeg",
                        {"-hide_banner", "-nostdin", "-v", "error", "-i",
                         "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/s1", "-t", "16", "-f", "null", "-"},
                        90s);
  });
  const test::RunResult player = test::Run(
      "/usr/bin/python3",
      {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/rtmp_play_client.py", "ads",
       std::to_string(rtmp_plain_), "s1", "320"},
      60s);
  decoder.join();
  EXPECT_EQ(player.output.find("FAIL"), std::string::npos) << player.output << MainLog();
  EXPECT_NE(player.output.find("OK content metadata width 320"), std::string::npos) << player.output;
  EXPECT_NE(player.output.find("OK live video header, then a key frame"), std::string::npos) << player.output;
  EXPECT_EQ(decoded.exit_code, 0) << decoded.output;

  // One advertisement line per play, naming the stream, the content, the
  // rule, its uri, the client, and the player's flashVer.
  std::string ads_log;
  test::WaitFor([&] {
    ads_log = test::ReadFile(log_ + "/advertisements.log");
    return test::CountOccurrences(ads_log, "\n") >= 2;
  }, 10s);
  EXPECT_EQ(test::CountOccurrences(ads_log, "\"/live/s1\" \"ad1\" \"r1\" \"file://"), 2u) << ads_log;
  EXPECT_EQ(test::CountOccurrences(ads_log, " 127.0.0.1 "), 2u) << ads_log;
  EXPECT_EQ(test::CountOccurrences(ads_log, "\"LNX 9,0,124,2\"\n"), 2u) << ads_log;
  EXPECT_EQ(test::CountOccurrences(ads_log, "\n"), 2u) << ads_log;
}
