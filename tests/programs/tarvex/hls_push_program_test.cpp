// HLS push on the real server: an "HlsPublishSettings" rule sends a live
// stream's chunks and lists by PUT to nginx's WebDAV module (Debian's
// nginx with dav_methods PUT DELETE), from which ffmpeg plays the stream;
// chunks that leave the list are deleted there; a target that goes away
// shows "disconnected" in the re-publishing status and is pushed to again
// once it is back.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

class HlsPushProgramTest : public test::LiveHttpTest {
 protected:
  void TearDown() override {
    StopNginx();
    LiveHttpTest::TearDown();
  }
  void StartNginx() {
    const std::string prefix = dir_.File("nginx");
    std::filesystem::create_directories(prefix + "/logs");
    std::filesystem::create_directories(prefix + "/root");
    // The workers write the pushed files: as root (how the suite runs) they
    // may be root too; otherwise they are this user anyway.
    const std::string user = geteuid() == 0 ? "user root;\n" : "";
    test::WriteFile(prefix + "/nginx.conf",
                    user + "worker_processes 1;\nerror_log " + prefix + "/logs/error.log;\npid " + prefix +
                        "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                        "  client_body_temp_path " + prefix + "/body;\n  server {\n    listen 127.0.0.1:" +
                        std::to_string(nginx_port_) + ";\n    root " + prefix +
                        "/root;\n    location / { dav_methods PUT DELETE; create_full_put_path on; "
                        "client_max_body_size 64m; }\n  }\n}\n");
    nginx_ = std::make_unique<test::ChildProcess>(
        "/usr/sbin/nginx", std::vector<std::string>{"-p", prefix, "-c", prefix + "/nginx.conf", "-g", "daemon off;"},
        prefix + "/out.txt");
    ASSERT_TRUE(test::WaitFor([&] { return Get(NginxUrl("/")).status != 0; }, 10s));
  }
  void StopNginx() {
    if (!nginx_) return;
    nginx_->Signal(SIGTERM);
    if (nginx_->Wait(10s) < 0) {
      nginx_->Signal(SIGKILL);
      nginx_->Wait(5s);
    }
    nginx_.reset();
  }
  std::string NginxUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_port_) + path;
  }
  std::string PushedDir() const { return dir_.File("nginx") + "/root/push/s1"; }
  size_t PushedChunks() const {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(PushedDir(), error)) {
      if (entry.path().extension() == ".ts") ++count;
    }
    return count;
  }
  std::string Status() {
    return Get("http://127.0.0.1:" + std::to_string(manage_port_) + "/manage/hls/republish/stats").body;
  }

  int nginx_port_ = 0;
  int manage_port_ = 0;
  std::unique_ptr<test::ChildProcess> nginx_;
};

TEST_F(HlsPushProgramTest, ChunksAndListsArePushedToWebDavAndPlay) {
  do nginx_port_ = test::FreeTcpPort();
  while (nginx_port_ == port_ || nginx_port_ == rtmp_plain_ || nginx_port_ == rtmp_tls_);
  do manage_port_ = test::FreeTcpPort();
  while (manage_port_ == port_ || manage_port_ == rtmp_plain_ || manage_port_ == rtmp_tls_ ||
         manage_port_ == nginx_port_);
  StartNginx();
  extra_rules_ = R"(,"HlsPublishSettings":{"hash":"h1","settings":[{"id":"p1","rid":"r1","app":"live",)"
                 R"("stream":"s1","url":")" + NginxUrl("/push/s1/") + R"("}]})";
  extra_conf_ = "management_port = " + std::to_string(manage_port_) + "\nmanagement_listen_interfaces = 127.0.0.1\n";
  Start();
  Publish("live");
  ASSERT_EQ(WaitFor200(NginxUrl("/push/s1/playlist.m3u8"), 60s).status, 200) << MainLog();
  EXPECT_TRUE(Logged("hls push of [live/s1] to '" + NginxUrl("/push/s1/") + "'")) << MainLog();
  EXPECT_NE(Get(NginxUrl("/push/s1/playlist.m3u8")).body.find("chunks.m3u8"), std::string::npos);

  // nginx serves what was pushed: 20 s of it decode with no error.
  const test::RunResult play =
      test::Run("/bin/sh", {"-c", "exec /usr/bin/ffmpeg -hide_banner -nostdin -v error -i '" +
                                      NginxUrl("/push/s1/playlist.m3u8") + "' -t 20 -f null - 2>&1"},
                90s);
  EXPECT_EQ(play.exit_code, 0) << play.output;
  EXPECT_EQ(play.output, "");
  EXPECT_NE(Status().find(R"("rid":"r1","src_app":"live","src_stream":"s1",)"), std::string::npos) << Status();
  EXPECT_NE(Status().find(R"("state":"connected")"), std::string::npos) << Status();
  // The target holds the list's window (6 chunks) and what is on its way;
  // after 20 s of play more than that were pushed, so old ones were deleted.
  EXPECT_GE(PushedChunks(), 3u);
  EXPECT_LE(PushedChunks(), 8u);

  // The target goes away: the status says so; when it is back, new chunks
  // reach it again.
  StopNginx();
  EXPECT_TRUE(test::WaitFor([&] { return Status().find(R"("state":"disconnected")") != std::string::npos; }, 20s))
      << Status();
  EXPECT_TRUE(Logged("hls push of [live/s1] to '" + NginxUrl("/push/s1/") + "' failed")) << MainLog();
  const std::string before = test::ReadFile(PushedDir() + "/chunks.m3u8");
  StartNginx();
  EXPECT_TRUE(test::WaitFor([&] { return Status().find(R"("state":"connected")") != std::string::npos; }, 40s))
      << Status() << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return test::ReadFile(PushedDir() + "/chunks.m3u8") != before; }, 20s));
  EXPECT_TRUE(Logged("connected again")) << MainLog();
}

}  // namespace
