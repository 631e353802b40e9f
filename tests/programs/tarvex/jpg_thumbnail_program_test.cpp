// JPEG thumbnails from the real server: a stream published with ffmpeg
// gets "/thumbnail.jpg" from the thumbnail threads, a DVR recording stores
// one picture per video segment, and without threads the queue stays
// closed. Pictures are fetched with curl and read by ffprobe.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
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

class JpgThumbnailProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
  }
  void TearDown() override {
    publisher_.reset();
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait(20s);
    }
  }
  // dvr: a DvrSettings entry for app live, or none.
  void Start(const std::string& dvr, const std::string& extra_conf = std::string()) {
    const std::string rules = dir_.File("rules.json");
    std::string text =
        "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":\"127.0.0."
        "1\",\"port\":" + std::to_string(rtmp_plain_) +
        "}],\"duration\":2,\"chunk_count\":5,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[{\"app\":\"live\","
        "\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"],\"jpg_thumbnails_interval\":2,\"jpg_thumbnail_width\":320}]}";
    if (!dvr.empty()) text += ",\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[" + dvr + "]}";
    test::WriteFile(rules, text + "}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 64\n" + extra_conf);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    // The RTMP interfaces open once the rules are applied: a publisher
    // started before then is refused.
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s))
        << MainLog();
  }
  void Publish() {
    publisher_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=s=1280x720:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-t", "60"},
                                  {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/cam"}));
  }
  struct Fetched {
    int status = 0;
    std::string headers;
    std::string body;
  };
  Fetched Fetch(const std::string& name) {
    Fetched fetched;
    const std::string body = dir_.File("t.jpg");
    std::remove(body.c_str());
    if (test::Run("/usr/bin/curl", {"-s", "-D", dir_.File("h"), "-o", body, "--max-time", "10",
                                    "http://127.0.0.1:" + std::to_string(port_) + "/live/cam/" + name},
                  20s)
            .exit_code != 0) {
      return fetched;
    }
    fetched.headers = test::ReadFile(dir_.File("h"));
    fetched.body = test::FileExists(body) ? test::ReadFile(body) : std::string();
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
  std::string Probe() {
    return test::Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                       test::Quote(dir_.File("t.jpg")))
        .output;
  }
  bool Registered() { return Logged("registerStream name='live/cam'"); }

  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
};

TEST_F(JpgThumbnailProgramTest, LiveStreamGetsAFreshJpeg) {
  ASSERT_NO_FATAL_FAILURE(Start(""));
  EXPECT_EQ(Fetch("thumbnail.jpg").status, 404);
  Publish();
  ASSERT_TRUE(test::WaitFor([&] { return Registered(); }, 20s)) << MainLog();
  Fetched first;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        first = Fetch("thumbnail.jpg");
        return first.status == 200;
      },
      5s))
      << first.headers << MainLog();
  EXPECT_EQ(Header(first.headers, "Content-Type"), "image/jpeg") << first.headers;
  const std::string time_text = Header(first.headers, "Tarvex-Thumbnail-Utc-Time");
  ASSERT_FALSE(time_text.empty()) << first.headers;
  const long long first_time = std::stoll(time_text);
  EXPECT_LE(first_time, static_cast<long long>(std::time(nullptr)));
  EXPECT_GE(first_time, static_cast<long long>(std::time(nullptr)) - 10);
  EXPECT_EQ(Probe(), "mjpeg,320,180\n");

  std::this_thread::sleep_for(3s);
  Fetched later;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        later = Fetch("thumbnail.jpg");
        const std::string text = Header(later.headers, "Tarvex-Thumbnail-Utc-Time");
        return later.status == 200 && !text.empty() && std::stoll(text) > first_time;
      },
      10s))
      << later.headers;
  EXPECT_NE(later.body, first.body);

  server_->Signal(SIGINT);
  EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
  server_.reset();
  EXPECT_TRUE(std::regex_search(MainLog(), std::regex("\\[thumbtmux1\\][^\n]*exit requested"))) << MainLog();
}

TEST_F(JpgThumbnailProgramTest, DvrRecordingStoresAJpegPerSegment) {
  ASSERT_NO_FATAL_FAILURE(Start("{\"app\":\"live\",\"path\":\"" + dir_.File("dvr") +
                                "\",\"segment_duration\":1,\"jpg_thumbnails\":true,\"jpg_thumbnail_width\":320}"));
  Publish();
  ASSERT_TRUE(test::WaitFor([&] { return Registered(); }, 20s)) << MainLog();
  std::this_thread::sleep_for(6s);
  ASSERT_TRUE(test::WaitFor([&] { return Logged("added thumbnail seg str='live/cam'"); }, 10s)) << MainLog();
  const Fetched picture = Fetch("dvr_thumbnail.jpg");
  EXPECT_EQ(picture.status, 200) << picture.headers;
  EXPECT_EQ(Header(picture.headers, "Content-Type"), "image/jpeg") << picture.headers;
  EXPECT_EQ(Probe(), "mjpeg,320,180\n");
  EXPECT_FALSE(Logged("failed to create jpg thumbnail")) << MainLog();
}

// A negative thread count starts no thread and leaves the queue closed:
// live streams get no JPEG and the DVR writer's requests are refused.
TEST_F(JpgThumbnailProgramTest, NegativeThreadCountKeepsTheQueueClosed) {
  ASSERT_NO_FATAL_FAILURE(Start("{\"app\":\"live\",\"path\":\"" + dir_.File("dvr") +
                                    "\",\"segment_duration\":1,\"jpg_thumbnails\":true}",
                                "thumbnail_transmuxer_threads = -1\n"));
  Publish();
  ASSERT_TRUE(test::WaitFor([&] { return Registered(); }, 20s)) << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Logged("failed to request jpg thumbnail generation for stream='live/cam'"); },
                            20s))
      << MainLog();
  EXPECT_EQ(Fetch("thumbnail.jpg").status, 404);
  EXPECT_FALSE(Logged("[thumbtmux")) << MainLog();
}

}  // namespace
