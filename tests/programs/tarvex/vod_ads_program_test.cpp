// Advertisements in VOD playlists through the real server: per-viewer
// MPEG-TS and fMP4 lists with the breaks of the rules document, played by
// ffmpeg; the ad chunks they name; local and remote (storage stub) routes;
// ad contents that come late, never, or stop the list.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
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

class VodAdsProgramTest : public test::ProgramDirsTest {
 protected:
  // The movie and the ad are put in place once for the suite.
  static void SetUpTestSuite() {
    media_dir_ = new test::TempDir();
    media_ = media_dir_->File("media");
    std::filesystem::create_directories(media_ + "/bucket");
    std::filesystem::create_directories(media_ + "/origin");
    media_ok_ =
        test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i",
                             "sine=frequency=440", "-t", "20", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                             "-c:a", "aac", "-shortest"},
                            "mp4", media_ + "/bucket/movie.mp4", &media_error_) &&
        test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4", "-f",
                             "lavfi", "-i", "sine=duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                             "yuv420p", "-g", "25", "-c:a", "aac"},
                            "mp4", media_ + "/origin/late.mp4", &media_error_);
  }
  static void TearDownTestSuite() {
    delete media_dir_;
    media_dir_ = nullptr;
  }

  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    ASSERT_TRUE(media_ok_) << media_error_;
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  // Routes /vod/ and more local ones, each an application of its own rule;
  // /s3/ on the storage stub when storage_port is given.
  // handler: the session handler's url for the application vodh (vodfail
  // has one that never answers).
  void Start(int storage_port = 0, const std::string& handler = std::string()) {
    origin_port_file_ = dir_.File("origin.port");
    origin_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/ads/ad_origin_stub.py", media_ + "/origin",
                                 dir_.File("origin.log"), origin_port_file_});
    ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(origin_port_file_); }, 10s));
    const std::string origin = "http://127.0.0.1:" + test::ReadFile(origin_port_file_);
    auto rule = [](const std::string& id, const std::string& app, const std::string& offset,
                   const std::string& content) {
      return "{\"id\":\"" + id + "\",\"protocols\":[\"hls\"],\"type\":\"app\",\"app\":\"" + app +
             "\",\"time_offset\":\"" + offset + "\",\"contents\":[" + content + "]}";
    };
    const std::string ads = dir_.File("ads.json");
    test::WriteFile(
        ads, "{\"contents\":[{\"id\":\"ad1\",\"uri\":\"file://" + media_ + "/origin/late.mp4\"},"
                 "{\"id\":\"late\",\"uri\":\"" + origin + "/hold/late.mp4\"},"
                 "{\"id\":\"never\",\"uri\":\"http://127.0.0.1:9/never.mp4\"}],"
                 "\"rules\":[" +
                 rule("r1", "vod", "6", "{\"id\":\"ad1\"}") + "," + rule("r1s", "s3", "6", "{\"id\":\"ad1\"}") + "," +
                 rule("r2", "vodpre", "0", "{\"id\":\"ad1\"}") + "," + rule("r2b", "vodpre", "3", "{\"id\":\"ad1\"}") +
                 "," + rule("r3", "vodwait", "6", "{\"id\":\"late\",\"wait\":5}") + "," +
                 rule("r4", "vodskip", "6", "{\"id\":\"never\",\"wait\":1}") + "," +
                 rule("r5", "vodstop", "6", "{\"id\":\"never\",\"wait\":1,\"onerror\":\"stop\"}") + "," +
                 rule("r6", "vodfail", "6", "{\"id\":\"ad1\"}") +
                 "],\"session_handler\":{\"url\":\"" + (handler.empty() ? "http://127.0.0.1:9/rules" : handler) +
                 "\",\"apps\":[\"" + (handler.empty() ? "vodfail" : "vodh") + "\"],\"onerror\":\"stop\"}}");
    std::string routes;
    for (const char* app : {"vod", "vodpre", "vodwait", "vodskip", "vodstop", "vodfail", "vodh", "plain"}) {
      routes += std::string(routes.empty() ? "" : ",") + "{\"path\":\"/" + app + "/\",\"origin\":\"file://" + media_ +
                "/bucket/\"}";
    }
    if (storage_port != 0) {
      routes += ",{\"path\":\"/s3/\",\"origin\":\"file_http://127.0.0.1:" + std::to_string(storage_port) +
                "/bucket\",\"aws_access_key_id\":\"AK\",\"aws_secret_access_key\":\"SK\",\"aws_region\":"
                "\"us-east-1\",\"aws_signature_version\":\"v4\"}";
    }
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"v1\",\"Routes\":[" + routes + "]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf",
                    "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                        "\nmax_cache_size = 64\nmax_disk_cache_size = 64\nlogging = debug\nvod_chunk_duration = 6\n"
                        "advertising_url = file://" + ads + "\nlog_advertisements = true\n");
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
    ASSERT_TRUE(test::WaitFor([&] { return Logged("loaded cached content id='ad1'"); }, 20s)) << MainLog();
  }

  static int Shell(const std::string& command, std::string* output = nullptr, std::chrono::seconds limit = 120s) {
    const test::RunResult run = test::Run("/bin/sh", {"-c", command + " 2>&1"}, limit);
    if (output != nullptr) *output = run.output;
    return run.exit_code;
  }

  // Each url on one connection; the answers' bodies one after the other.
  Answer Get(const std::vector<std::string>& paths, std::vector<std::string> extra = {}) {
    const int n = ++fetches_;
    const std::string headers = dir_.File("head" + std::to_string(n));
    std::vector<std::string> args = {"-s", "-m", "30", "-D", headers, "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> bodies;
    for (const std::string& path : paths) {
      bodies.push_back(dir_.File("body" + std::to_string(n) + "-" + std::to_string(bodies.size())));
      args.insert(args.end(), {"-o", bodies.back(), base_ + path});
    }
    const test::RunResult run = test::Run("/usr/bin/curl", args, 40s);
    Answer answer;
    answer.status = std::atoi(run.output.substr(run.output.size() < 3 ? 0 : run.output.size() - 3).c_str());
    answer.headers = test::FileExists(headers) ? test::ReadFile(headers) : std::string();
    for (const std::string& body : bodies) {
      if (test::FileExists(body)) answer.body += test::ReadFile(body);
    }
    return answer;
  }
  Answer Get(const std::string& path, std::vector<std::string> extra = {}) {
    return Get(std::vector<std::string>{path}, std::move(extra));
  }

  // A new viewer's session query for the movie on a route.
  std::string Viewer(const std::string& route) {
    const Answer master = Get("/" + route + "/movie.mp4/playlist.m3u8");
    std::smatch match;
    if (master.status != 200 || !std::regex_search(master.body, match, std::regex("tarvexsessionid=[0-9]+"))) {
      return std::string();
    }
    return "?" + match[0].str();
  }

  // The list without its session queries.
  static std::string Plain(const std::string& list) {
    return std::regex_replace(list, std::regex("\\?tarvexsessionid=[0-9]+"), "");
  }

  std::string Probe(const std::string& bytes, const std::string& entries) {
    const std::string file = dir_.File("probe" + std::to_string(++probes_));
    test::WriteFile(file, bytes);
    std::string out;
    Shell("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + file + "'", &out);
    return out;
  }

  static test::TempDir* media_dir_;
  static std::string media_;
  static bool media_ok_;
  static std::string media_error_;
  std::string base_;
  std::string origin_port_file_;
  int fetches_ = 0;
  int probes_ = 0;
  std::unique_ptr<test::ChildProcess> origin_;
  std::unique_ptr<test::ChildProcess> server_;
};

test::TempDir* VodAdsProgramTest::media_dir_ = nullptr;
std::string VodAdsProgramTest::media_;
bool VodAdsProgramTest::media_ok_ = false;
std::string VodAdsProgramTest::media_error_;

const char* const kAdBlock =
    "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nad_ad1_6_0_1.ts\n#EXT-X-DISCONTINUITY\n";

TEST_F(VodAdsProgramTest, MpegtsListsCarryTheBreaksAndPlay) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string q = Viewer("vod");
  ASSERT_FALSE(q.empty()) << MainLog();
  const std::string url = "/vod/movie.mp4/chunk.m3u8" + q;
  const Answer list = Get(url);
  ASSERT_EQ(list.status, 200) << MainLog();
  // The break at 6 s sits between the first two chunks; the header keeps
  // its lines and the end mark stays.
  EXPECT_TRUE(std::regex_search(
      list.body, std::regex("^#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
                            "#EXTINF:6[.0-9]*,\n[^\n]+\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\nad_ad1_6_0_1\\.ts\\?"
                            "tarvexsessionid=[0-9]+\n#EXT-X-DISCONTINUITY\n#EXTINF:6[.0-9]*,\n")))
      << list.body;
  EXPECT_EQ(test::CountOccurrences(list.body, "ad_"), 1u) << list.body;
  EXPECT_NE(list.body.find("\n#EXT-X-ENDLIST\n"), std::string::npos) << list.body;
  std::string out;
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + base_ + url + "' -f null -", &out), 0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + base_ + url + "'", &out), 0);
  EXPECT_NEAR(std::atof(out.c_str()), 24.0, 0.6) << out;

  // The ad chunk: the ad's picture and sound; its break is reported once
  // for this viewer however often it is fetched.
  const Answer chunk = Get("/vod/movie.mp4/ad_ad1_6_0_1.ts" + q);
  ASSERT_EQ(chunk.status, 200);
  const std::string streams = Probe(chunk.body, "stream=codec_name,width,height");
  EXPECT_NE(streams.find("h264,320,240"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
  ASSERT_EQ(Get("/vod/movie.mp4/ad_ad1_6_0_7.ts" + q).body, chunk.body);
  EXPECT_EQ(test::CountOccurrences(test::ReadFile(log_ + "/advertisements.log"), "\"ad1\" \"r1\""), 1u);

  // HEAD: the full length, no body. Two lists on one connection number
  // their ads from 1 each.
  const Answer head = Get(url, {"-I"});
  EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(list.body.size()) + "\r\n"), std::string::npos)
      << head.headers;
  EXPECT_EQ(head.body.find("#EXTM3U"), std::string::npos) << head.body;
  const Answer twice = Get({url, url});
  EXPECT_EQ(twice.body, list.body + list.body);
  EXPECT_EQ(test::CountOccurrences(twice.headers, "HTTP/1.1 200 OK"), 2u);

  // Ad subtitles carry no cues; a name that gives no chunk is 500.
  const Answer vtt = Get("/vod/movie.mp4/ad_ad1_0_1.webvtt" + q);
  EXPECT_EQ(vtt.status, 200);
  EXPECT_EQ(vtt.body, "WEBVTT\n\n");
  EXPECT_NE(vtt.headers.find("Content-Type: text/plain"), std::string::npos) << vtt.headers;
  EXPECT_EQ(Get("/vod/movie.mp4/ad_ad1.ts" + q).status, 500);

  // No rule for the route: the list of the same movie, line for line,
  // without the break.
  const std::string plain_q = Viewer("plain");
  const Answer plain = Get("/plain/movie.mp4/chunk.m3u8" + plain_q);
  ASSERT_EQ(plain.status, 200);
  std::string expected = Plain(list.body);
  expected.erase(expected.find(kAdBlock), std::string(kAdBlock).size());
  EXPECT_EQ(Plain(plain.body), expected);

  // Breaks at 0 and 3: the pre-roll first without a discontinuity, the
  // two back to back.
  const Answer pre = Get("/vodpre/movie.mp4/chunk.m3u8" + Viewer("vodpre"));
  ASSERT_EQ(pre.status, 200);
  EXPECT_TRUE(std::regex_search(
      Plain(pre.body), std::regex("#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:4,\nad_ad1_6_0_1\\.ts\n#EXT-X-DISCONTINUITY\n"
                                  "#EXTINF:4,\nad_ad1_6_0_2\\.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:6")))
      << pre.body;
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + base_ + "/vodpre/movie.mp4/chunk.m3u8" + Viewer("vodpre") +
                      "' -f null -",
                  &out),
            0);
  EXPECT_EQ(out, "");
}

TEST_F(VodAdsProgramTest, Fmp4ListsRepeatTheStreamMapAfterTheAd) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string q = Viewer("vod");
  ASSERT_FALSE(q.empty());
  const Answer list = Get("/vod/movie.mp4/video.m3u8" + q);
  ASSERT_EQ(list.status, 200) << MainLog();
  const std::string body = Plain(list.body);
  EXPECT_TRUE(std::regex_search(body, std::regex("#EXT-X-TARGETDURATION:6\n#EXT-X-MAP:URI=\"video\\.mp4\"\n"
                                                 "#EXTINF:6[.0-9]*,\n[^\n]+\n#EXT-X-DISCONTINUITY\n"
                                                 "#EXT-X-MAP:URI=\"ad_ad1_video\\.mp4\"\n#EXTINF:4,\n"
                                                 "ad_ad1_6_v_0_1\\.mp4\n#EXT-X-DISCONTINUITY\n"
                                                 "#EXT-X-MAP:URI=\"video\\.mp4\"\n#EXTINF:6")))
      << list.body;
  EXPECT_EQ(test::CountOccurrences(body, "#EXT-X-MAP:"), 3u) << body;
  // Played across both map switches without a decoder complaint: each
  // segment's key frame brings its own parameter sets.
  std::string out;
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + base_ + "/vod/movie.mp4/video.m3u8" + q +
                      "' -f null -",
                  &out),
            0);
  EXPECT_EQ(out, "");
  // The ad's init segment and its segment play as the ad's picture.
  const Answer init = Get("/vod/movie.mp4/ad_ad1_video.mp4" + q);
  const Answer segment = Get("/vod/movie.mp4/ad_ad1_6_v_0_1.mp4" + q);
  ASSERT_EQ(init.status, 200);
  ASSERT_EQ(segment.status, 200);
  EXPECT_EQ(Probe(init.body + segment.body, "stream=codec_name,width,height"), "h264,320,240\n");
  // The audio list names the audio ones.
  const Answer audio = Get("/vod/movie.mp4/audio.m3u8" + q);
  EXPECT_NE(audio.body.find("#EXT-X-MAP:URI=\"ad_ad1_audio.mp4" + q + "\"\n"), std::string::npos) << audio.body;
  EXPECT_NE(audio.body.find("\nad_ad1_6_a_0_1.mp4" + q + "\n"), std::string::npos) << audio.body;
}

TEST_F(VodAdsProgramTest, ContentsThatComeLateNeverOrStopTheList) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // "wait":5 parks the list until the content arrives.
  const std::string wait_q = Viewer("vodwait");
  ASSERT_FALSE(wait_q.empty());
  const auto started = std::chrono::steady_clock::now();
  std::future<Answer> parked =
      std::async(std::launch::async, [&] { return Get("/vodwait/movie.mp4/chunk.m3u8" + wait_q); });
  ASSERT_TRUE(test::WaitFor([&] { return Logged("waiting for content late, timeout=5"); }, 20s)) << MainLog();
  std::this_thread::sleep_for(2s);  // the content is delivered while the list waits
  test::WriteFile(media_ + "/origin/late.mp4.release", "");
  const Answer waited = parked.get();
  std::filesystem::remove(media_ + "/origin/late.mp4.release");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_EQ(waited.status, 200) << MainLog();
  EXPECT_NE(waited.body.find("\nad_late_6_0_1.ts" + wait_q + "\n"), std::string::npos) << waited.body;

  // A content that never loads: skipped after the wait, or 404 with
  // "onerror":"stop"; a failed rules request of a session handler's
  // application: 404.
  const Answer skipped = Get("/vodskip/movie.mp4/chunk.m3u8" + Viewer("vodskip"));
  EXPECT_EQ(skipped.status, 200);
  EXPECT_EQ(skipped.body.find("ad_"), std::string::npos) << skipped.body;
  EXPECT_EQ(Get("/vodstop/movie.mp4/chunk.m3u8" + Viewer("vodstop")).status, 404);
  EXPECT_EQ(Get("/vodfail/movie.mp4/chunk.m3u8").status, 404) << MainLog();
}

// The rules of a session handler's application: the viewer's first
// playlist waits for them, and its lists carry the handler's rule.
TEST_F(VodAdsProgramTest, SessionHandlerRulesArriveWhileTheFirstPlaylistWaits) {
  const std::string port_file = dir_.File("handler.port");
  const std::string reply = dir_.File("reply.json");
  // A fresh server numbers its first viewer 1.
  test::WriteFile(reply, "{\"rules\":[{\"id\":\"r7\",\"type\":\"session\",\"protocols\":[\"hls\"],"
                         "\"time_offset\":\"6\",\"contents\":[{\"id\":\"ad1\"}]}],"
                         "\"rules_response\":[{\"session\":1,\"rules\":[\"r7\"]}]}");
  test::ChildProcess handler("/usr/bin/python3",
                             std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/ads/session_handler_stub.py",
                                                      reply, dir_.File("posts.log"), port_file});
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }, 10s));
  ASSERT_NO_FATAL_FAILURE(Start(0, "http://127.0.0.1:" + test::ReadFile(port_file) + "/rules"));
  const std::string q = Viewer("vodh");
  ASSERT_EQ(q, "?tarvexsessionid=1") << MainLog();
  const Answer list = Get("/vodh/movie.mp4/chunk.m3u8" + q);
  ASSERT_EQ(list.status, 200) << MainLog();
  EXPECT_NE(Plain(list.body).find(kAdBlock), std::string::npos) << list.body;
  EXPECT_TRUE(Logged("[WrkT::AddAdsRulRO]")) << MainLog();
  EXPECT_NE(test::ReadFile(dir_.File("posts.log")).find("rules_request"), std::string::npos);
}

TEST_F(VodAdsProgramTest, RemoteRoutesGiveTheSameList) {
  const std::string stub_dir = dir_.File("stub");
  std::filesystem::create_directories(stub_dir);
  test::ChildProcess stub("/usr/bin/python3",
                          {std::string(TARVEX_SOURCE_DIR) + "/tests/core/server/storage_stub.py", "--root", media_,
                           "--port-file", stub_dir + "/port", "--log", stub_dir + "/requests.log", "--access-key",
                           "AK", "--secret", "SK"},
                          stub_dir + "/out");
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(stub_dir + "/port"); }, 20s));
  ASSERT_NO_FATAL_FAILURE(Start(std::stoi(test::ReadFile(stub_dir + "/port"))));
  const Answer local = Get("/vod/movie.mp4/chunk.m3u8" + Viewer("vod"));
  const std::string q = Viewer("s3");
  ASSERT_FALSE(q.empty()) << MainLog();
  const Answer remote = Get("/s3/movie.mp4/chunk.m3u8" + q);
  ASSERT_EQ(remote.status, 200) << MainLog();
  EXPECT_EQ(Plain(remote.body), Plain(local.body));
  const Answer chunk = Get("/s3/movie.mp4/ad_ad1_6_0_1.ts" + q);
  EXPECT_EQ(chunk.status, 200);
  EXPECT_NE(Probe(chunk.body, "stream=codec_name,width,height").find("h264,320,240"), std::string::npos);
}

}  // namespace
