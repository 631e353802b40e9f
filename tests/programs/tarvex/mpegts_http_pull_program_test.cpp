// The real server pulling an endless MPEG-TS over HTTP from ffmpeg's own
// HTTP server (camera protocol "http"), and falling back from a primary url
// that answers 404.
#include <gtest/gtest.h>

#include "mpegts_http_and_hls_pull_fixture.h"

namespace {

using namespace std::chrono_literals;

class MpegtsHttpPullTest : public test::PullCameraTest {
 protected:
  // ffmpeg serving one MPEG-TS client on a free port; returns its url once
  // it listens (a probe request would take its only client slot).
  std::string ListeningSource() {
    const int port = test::FreeTcpPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/a.ts";
    Source({"-f", "mpegts", "-listen", "1", url});
    EXPECT_TRUE(test::WaitFor(
        [&] {
          return !test::Run("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(port)}).output.empty();
        },
        20s));
    return url;
  }
};

}  // namespace

TEST_F(MpegtsHttpPullTest, PlaysFfmpegsHttpOutput) {
  const std::string url = ListeningSource();
  StartWith(R"({"id":"c1","protocol":"http","url":")" + url + R"("})");
  ExpectPlays();
  EXPECT_TRUE(Logged("LiveStreamManager::registerStream name='live/p1' proto=3")) << MainLog();
}

TEST_F(MpegtsHttpPullTest, FailingPrimaryFallsBackToTheNextUrl) {
  // An origin without the file: 404.
  const int empty_port = test::FreeTcpPort();
  const std::string empty_dir = dir_.File("empty");
  ASSERT_TRUE(test::Run("/bin/mkdir", {"-p", empty_dir}).exit_code == 0);
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/python3",
      std::vector<std::string>{"-m", "http.server", "-b", "127.0.0.1", std::to_string(empty_port), "-d", empty_dir},
      dir_.File("empty.out")));
  ASSERT_TRUE(test::WaitFor([&] {
    return !test::Run("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(empty_port)}).output.empty();
  }));
  const std::string primary = "http://u:secret@127.0.0.1:" + std::to_string(empty_port) + "/b.ts";
  const std::string fallback = ListeningSource();
  StartWith(R"({"id":"c1","protocol":"http","url":")" + primary + R"(","fallback_urls":[{"url":")" + fallback +
            R"(","protocol":"http"}]})");
  ExpectPlays();
  EXPECT_TRUE(Logged("http error code=404 for url='http://u:***@127.0.0.1:" + std::to_string(empty_port) + "/b.ts'"))
      << MainLog();
  EXPECT_FALSE(Logged("secret")) << "credentials never reach the log";
}
