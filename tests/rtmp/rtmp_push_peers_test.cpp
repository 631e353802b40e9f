// Re-publishing to real RTMP servers: an ffmpeg publish into the in-process
// listener is pushed by a re-publisher thread to nginx with the RTMP module
// (also across an nginx restart) and to "ffmpeg -listen", and read back
// with ffprobe.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/base/time_service.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/server/server.h"
#include "live/live_publish_manager.h"
#include "live/live_stream_info.h"
#include "rtmp/rtmp_publisher_thread.h"
#include "rtmp_listener_test.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "nginx_rtmp.h"

namespace {

using namespace std::chrono_literals;

// The in-process listener (the source side) and one re-publisher thread.
struct PushBench {
  PushBench() : log(kLogVerbose), registry(LiveStreamManager::GetInstance()) {
    registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    port = test::FreeTcpPort();
    LiveStreamSettings global;
    global.protocols = LiveProtocolFlags::kRtmp;  // a publish needs somewhere to go
    registry.SetRtmpSettings("h1", RtmpInterfaceList{RtmpInterface{"127.0.0.1", port, false}}, global, {},
                             AbrSettings());
    RtmpStreamBufferRegistry::Instance().AddObserver(&GetRtmpPublishManager());
    listener = std::make_unique<RTMPCameraThread>(&server, &clock, &queue, &registry, nullptr);
    publisher = std::make_unique<RtmpPublisherThread>(&server, &clock, 0);
  }
  ~PushBench() {
    server.Stop();
    if (publisher) publisher->Join();
    if (listener) listener->Join();
  }
  bool Start() {
    return listener->Start() && test::WaitFor([&] { return listener->GetBoundCount() == 1; }) && publisher->Start();
  }
  void Rule(int dest_port) {
    LivePublishRouteConfig rule;
    rule.id = "r1";
    rule.src_app = "live";
    rule.dest_addr = "127.0.0.1";
    rule.dest_port = dest_port;
    rule.dest_app = "relay";
    GetRtmpPublishManager().ApplySettings("h-" + std::to_string(dest_port), {{rule.id, rule}});
  }
  std::unique_ptr<test::ChildProcess> Publish(int seconds) {
    return std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=44100", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-ac", "2", "-t",
                                   std::to_string(seconds)},
                                  {"-metadata", "title=T", "-f", "flv",
                                   "rtmp://127.0.0.1:" + std::to_string(port) + "/live/t"}));
  }

  test::MainLog log;
  LiveStreamManager& registry;
  int port = 0;
  Server server;
  TimeService clock;
  RtmpContextQueue queue{16};
  std::unique_ptr<RTMPCameraThread> listener;
  std::unique_ptr<RtmpPublisherThread> publisher;
};

// ffprobe's streams of url as "codec WxH" lines; empty when it failed.
std::string Probe(const std::string& url) {
  const test::RunResult run =
      test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                                     url},
                8s);
  return run.exit_code == 0 ? run.output : std::string();
}

bool ProbeShowsBoth(const std::string& url, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string streams = Probe(url);
    if (streams.find("h264,640,360") != std::string::npos && streams.find("aac") != std::string::npos) return true;
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

TEST(RtmpPushPeers, PushToNginxSurvivesItsRestart) {
  if (!test::NginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module or ffmpeg missing";
  test::TempDir dir;
  const int nginx_port = test::FreeTcpPort();
  test::Nginx nginx(dir, nginx_port);
  ASSERT_TRUE(nginx.Start());
  PushBench bench;
  ASSERT_TRUE(bench.Start());
  bench.Rule(nginx_port);
  auto source = bench.Publish(40);
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(nginx_port) + "/relay/t";
  ASSERT_TRUE(ProbeShowsBoth(url, 15s)) << bench.log.Text();
  EXPECT_NE(bench.log.Text().find("start publishing stream='live/t' to '" + url + "' (127.0.0.1)"), std::string::npos)
      << bench.log.Text();

  nginx.Stop();
  ASSERT_TRUE(nginx.Start());
  ASSERT_TRUE(ProbeShowsBoth(url, 15s)) << bench.log.Text();
  const std::string text = bench.log.Text();
  EXPECT_NE(text.find("[127.0.0.1:" + std::to_string(nginx_port) + "/relay/t]"), std::string::npos) << text;
  EXPECT_NE(text.find("connection closed for s="), std::string::npos) << text;
  EXPECT_GE(test::CountOccurrences(text, "start publishing stream='live/t'"), 2u) << text;
  source->Signal(SIGTERM);
  source->Wait(10s);
}

TEST(RtmpPushPeers, PushToFfmpegListenerKeepsKeyFrameStartAndTitle) {
  if (!test::NginxRtmpAvailable()) GTEST_SKIP() << "ffmpeg missing";
  test::TempDir dir;
  const int listen_port = test::FreeTcpPort();
  const std::string output = dir.File("o.flv");
  const std::string errors = dir.File("listener.err");
  // Its messages go to a file, for the failure report.
  test::ChildProcess listener("/bin/sh", {"-c", "exec /usr/bin/ffmpeg -v error -nostdin -listen 1 -i rtmp://127.0.0.1:" +
                                                    std::to_string(listen_port) + "/relay/t -c copy -t 5 '" + output +
                                                    "' -y 2>'" + errors + "'"});
  // A target that is not listening yet is simply tried again.
  PushBench bench;
  ASSERT_TRUE(bench.Start());
  bench.Rule(listen_port);
  auto source = bench.Publish(30);
  ASSERT_EQ(listener.Wait(60s), 0) << test::ReadFile(errors) << bench.log.Text();
  const std::string packets =
      test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "packet=codec_type,flags", "-of", "csv=p=0",
                                     output})
          .output;
  const size_t first_video = packets.find("video");
  ASSERT_NE(first_video, std::string::npos) << packets << test::ReadFile(errors) << bench.log.Text();
  EXPECT_EQ(packets.substr(first_video, 7), "video,K") << packets.substr(0, 200);
  EXPECT_NE(packets.find("audio"), std::string::npos);
  const std::string format =
      test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_format", output}).output;
  EXPECT_NE(format.find("TAG:title=T"), std::string::npos) << format << bench.log.Text();
  source->Signal(SIGTERM);
  source->Wait(10s);
}

}  // namespace
