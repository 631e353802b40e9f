// Subtitles beside local VOD files through the real server: the masters'
// subtitle group, the cues read back by ffmpeg over HTTP, the first chunk
// probed as WebVTT, the TTML companion preferred, and a noise file that
// gives no cues while the movie still plays.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "programs/tarvex/program_fixture.h"

namespace {

using namespace std::chrono_literals;

const char kSrt[] =
    "1\n00:00:00,500 --> 00:00:01,500\nFirst cue\n\n"
    "2\n00:00:02,000 --> 00:00:03,250\nSecond\ncue\n\n";

class SubtitlesVodProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(test::MakeShortVodMovie(root_ + "/movie.mp4"));
    ASSERT_EQ(Shell("cd '" + root_ + "' && cp movie.mp4 other.mp4 && cp movie.mp4 noise.mp4"), 0);
    test::WriteFile(root_ + "/movie.srt", kSrt);
    test::WriteFile(root_ + "/other.srt", kSrt);
    test::WriteFile(root_ + "/other.webvtt", "WEBVTT\n\n00:00.500 --> 00:01.500\nfrom webvtt\n\n");
    test::WriteFile(root_ + "/other.ttml",
                    "<?xml version=\"1.0\"?><tt xmlns=\"http://www.w3.org/ns/ttml\"><body><div>"
                    "<p begin=\"00:00:00.500\" end=\"00:00:01.500\">from ttml</p></div><div xml:lang=\"fre\">"
                    "<p begin=\"00:00:00.500\" end=\"00:00:01.500\">en fran&#231;ais</p></div></body></tt>\n");
    std::mt19937 random(54);
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    test::WriteFile(root_ + "/noise.srt", noise);
    Start();
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  static int Shell(const std::string& command, std::string* output = nullptr, std::chrono::seconds limit = 120s) {
    const test::RunResult run = test::Run("/bin/sh", {"-c", command + " 2>&1"}, limit);
    if (output != nullptr) *output = run.output;
    return run.exit_code;
  }

  void Start() {
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"v1\",\"Routes\":[{\"path\":"
                           "\"/vod/\",\"origin\":\"file://" + root_ + "/\"}]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nmax_cache_size = 64\nmax_disk_cache_size = 64\nlogging = debug\n"
                                                "enable_vod_subtitles = true\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }

  std::string Get(const std::string& url, int* status = nullptr) {
    const std::string body = dir_.File("body" + std::to_string(++fetches_));
    const test::RunResult run =
        test::Run("/usr/bin/curl", {"-s", "-m", "20", "-o", body, "-w", "%{http_code}", url}, 30s);
    if (status != nullptr) *status = std::atoi(run.output.c_str());
    return test::FileExists(body) ? test::ReadFile(body) : std::string();
  }

  // The first chunk a list names, as a URL.
  std::string FirstChunk(const std::string& list_url) {
    const std::string list = Get(list_url);
    const size_t at = list.find("\nn_");
    EXPECT_NE(at, std::string::npos) << list;
    if (at == std::string::npos) return std::string();
    const std::string uri = list.substr(at + 1, list.find('\n', at + 1) - at - 1);
    return list_url.substr(0, list_url.rfind('/') + 1) + uri;
  }

  std::string root_;
  std::string base_;
  int fetches_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(SubtitlesVodProgramTest, CompanionSrtIsServedAsWebVtt) {
  int status = 0;
  const std::string master = Get(base_ + "/vod/movie.mp4/playlist.m3u8", &status);
  ASSERT_EQ(status, 200);
  EXPECT_NE(master.find("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\","), std::string::npos) << master;
  EXPECT_NE(master.find(",SUBTITLES=\"subs\""), std::string::npos) << master;

  std::string output;
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -extension_picky 0 -i " + base_ +
                      "/vod/movie.mp4/subtitle.m3u8 -f webvtt -",
                  &output),
            0)
      << output;
  EXPECT_NE(output.find("00:00.500 --> 00:01.500\nFirst cue\n"), std::string::npos) << output;
  EXPECT_NE(output.find("00:02.000 --> 00:03.250\nSecond\ncue\n"), std::string::npos) << output;

  const std::string chunk_url = FirstChunk(base_ + "/vod/movie.mp4/subtitle.m3u8");
  const std::string chunk = Get(chunk_url, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(chunk.rfind("WEBVTT", 0), 0u) << chunk;
  ASSERT_EQ(Shell("ffprobe -v error -extension_picky 0 -show_entries stream=codec_name -of csv=p=0 '" + chunk_url +
                      "'",
                  &output),
            0)
      << output;
  EXPECT_EQ(output, "webvtt\n");

  // The whole master, subtitle group and all, plays to the end.
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -extension_picky 0 -i " + base_ + "/vod/movie.mp4/playlist.m3u8 -f null -",
                  &output),
            0)
      << output;
  EXPECT_EQ(output, "");
}

TEST_F(SubtitlesVodProgramTest, TtmlIsPreferredAndNoiseGivesNoCues) {
  const std::string chunk = Get(FirstChunk(base_ + "/vod/other.mp4/subtitle.m3u8"));
  EXPECT_NE(chunk.find("from ttml"), std::string::npos) << chunk;

  // Each language's list is a subtitle list of the viewer's session.
  int status = 0;
  const std::string master = Get(base_ + "/vod/other.mp4/playlist.m3u8", &status);
  ASSERT_EQ(status, 200);
  const size_t id_at = master.find("tarvexsessionid=");
  ASSERT_NE(id_at, std::string::npos) << master;
  const std::string query = master.substr(id_at, master.find_first_of("\"\n&", id_at) - id_at);
  EXPECT_NE(master.find("LANGUAGE=\"fre\",URI=\"fresubtitle.m3u8?" + query + "\""), std::string::npos) << master;
  const std::string french = Get(base_ + "/vod/other.mp4/fresubtitle.m3u8?" + query, &status);
  EXPECT_EQ(status, 200);
  EXPECT_NE(french.find("\nn_fre_0.webvtt?" + query), std::string::npos) << french;
  EXPECT_NE(Get(base_ + "/vod/other.mp4/n_fre_0.webvtt?" + query).find("en fran\xC3\xA7" "ais"), std::string::npos);

  const std::string noise_master = Get(base_ + "/vod/noise.mp4/playlist.m3u8", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(noise_master.find("SUBTITLES"), std::string::npos) << noise_master;
  const std::string list = Get(base_ + "/vod/noise.mp4/subtitle.m3u8", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(list.find("#EXTINF"), std::string::npos) << list;
  std::string output;
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -i " + base_ + "/vod/noise.mp4/playlist.m3u8 -f null -", &output), 0)
      << output;
  EXPECT_EQ(output, "");
  EXPECT_TRUE(Logged(ListeningLine()));
  EXPECT_EQ(server_->Wait(0ms), -1) << "the server is still running";
}

}  // namespace
