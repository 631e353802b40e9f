// MP4 thumbnails of a stream published into the real server, fetched with
// curl and read by ffprobe and ffmpeg: the picture, its capture time, a
// newer one an interval later, If-Modified-Since, and none without the
// interval.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "formats/media_fixtures.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class LiveThumbnailProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":["
                           "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                               "}],\"duration\":2,\"chunk_count\":5,\"mp4_thumbnails_interval\":2,"
                               "\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[{\"app\":\"plain\",\"duration\":2,"
                               "\"protocols\":[\"HLS\",\"RTMP\"]}]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 64\nenable_ims_processing = "
                                                "true\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s))
        << MainLog();
  }
  void TearDown() override {
    publishers_.clear();
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
    }
  }
  void Publish(const std::string& app) {
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-c:v",
                                   "libx264", "-preset", "veryfast", "-g", "25", "-c:a", "aac", "-ac", "2", "-t", "40"},
                                  {"-f", "flv",
                                   "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/" + app + "/t"})));
  }
  struct Fetched {
    int status = 0;
    std::string headers;
    std::string body;
  };
  Fetched Fetch(const std::string& path, const std::string& if_modified_since = std::string()) {
    std::vector<std::string> args = {"-s", "-D", dir_.File("h"), "-o", dir_.File("t.mp4"), "--max-time", "10"};
    if (!if_modified_since.empty()) args.insert(args.end(), {"-H", "If-Modified-Since: " + if_modified_since});
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    Fetched fetched;
    if (test::Run("/usr/bin/curl", args, 20s).exit_code != 0) return fetched;
    fetched.headers = test::ReadFile(dir_.File("h"));
    fetched.body = test::FileExists(dir_.File("t.mp4")) ? test::ReadFile(dir_.File("t.mp4")) : std::string();
    std::smatch match;
    if (std::regex_search(fetched.headers, match, std::regex("^HTTP/1\\.1 ([0-9]{3})"))) {
      fetched.status = std::stoi(match[1]);
    }
    return fetched;
  }
  static std::string Header(const std::string& headers, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(headers, match, std::regex(name + ": ([^\r\n]*)\r\n"))) return std::string();
    return match[1];
  }

  std::unique_ptr<test::ChildProcess> server_;
  std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
};

TEST_F(LiveThumbnailProgramTest, Mp4ThumbnailOfAPublishedStream) {
  Publish("live");
  Fetched first;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        first = Fetch("/live/t/thumbnail.mp4");
        return first.status == 200;
      },
      60s))
      << first.headers << MainLog();
  EXPECT_EQ(Header(first.headers, "Content-Type"), "video/mp4") << first.headers;
  const std::string time_text = Header(first.headers, "Tarvex-Thumbnail-Utc-Time");
  ASSERT_FALSE(time_text.empty()) << first.headers;
  const long long first_time = std::stoll(time_text);
  EXPECT_GT(first_time, 1700000000);
  const std::string probe = test::Shell("ffprobe -v error -show_entries stream=codec_name,width,height,nb_frames "
                                        "-of default=nw=1 " + test::Quote(dir_.File("t.mp4")))
                                .output;
  EXPECT_EQ(probe, "codec_name=h264\nwidth=640\nheight=360\nnb_frames=1\n");
  const test::RunResult png = test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(dir_.File("t.mp4")) +
                                          " -frames:v 1 " + test::Quote(dir_.File("t.png")));
  EXPECT_EQ(png.exit_code, 0);
  EXPECT_EQ(png.output, "");

  // The thumbnail of a later slot: newer and another picture.
  Fetched later;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        later = Fetch("/live/t/thumbnail.mp4");
        const std::string text = Header(later.headers, "Tarvex-Thumbnail-Utc-Time");
        return later.status == 200 && !text.empty() && std::stoll(text) >= first_time + 2;
      },
      30s))
      << later.headers;
  EXPECT_NE(later.body, first.body);

  // Not modified since its own time; a thumbnail taken in between is newer
  // and comes whole.
  std::string since = Header(later.headers, "Last-Modified");
  ASSERT_FALSE(since.empty()) << later.headers;
  long long since_time = std::stoll(Header(later.headers, "Tarvex-Thumbnail-Utc-Time"));
  int status = 0;
  for (int attempt = 0; attempt < 5 && status != 304; ++attempt) {
    const Fetched conditional = Fetch("/live/t/thumbnail.mp4", since);
    status = conditional.status;
    if (status != 200) continue;
    const long long time = std::stoll(Header(conditional.headers, "Tarvex-Thumbnail-Utc-Time"));
    EXPECT_GT(time, since_time);
    since_time = time;
    since = Header(conditional.headers, "Last-Modified");
  }
  EXPECT_EQ(status, 304);

  // An application without the interval makes none.
  Publish("plain");
  ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='plain/t'"); }, 20s)) << MainLog();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Fetch("/plain/t/thumbnail.mp4").status, 404);
  // And JPEGs are not made without the transcoder.
  EXPECT_EQ(Fetch("/live/t/thumbnail.jpg").status, 404);
}

}  // namespace
