// A real publisher feeds a scenario input: ffmpeg publishes into the
// in-process RTMP listener and the manager, observing the real registry,
// hands the stream out when it comes, when the packager learns its size and
// when it goes.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/server/server.h"
#include "live/live_stream_info.h"
#include "rtmp/rtmp_listener_test.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "transcoder/settings/transcoder_manager.h"
#include "transcoder/settings/registered_manager.h"

namespace {

using namespace std::chrono_literals;

TEST(TranscoderManagerPublish, FfmpegStreamFeedsAVideoInput) {
  test::MainLog log(kLogError);
  TranscoderManager* manager = NewRegisteredManager();
  ScenarioElementInfo element;
  element.id = "e";
  element.hash = "eh";
  ScenarioInputInfo input;
  input.id = "i";
  input.app = "live";
  input.stream = "cam";
  element.inputs.push_back(input);
  ScenarioOutputInfo output;
  output.id = "o";
  output.stream = "{STREAM}_360p";
  output.codec = "h264";
  output.encoder = "libx264";
  element.outputs.push_back(output);
  ASSERT_TRUE(element.Finalize());
  ASSERT_TRUE(manager->StoreEncodersInfo("h1", {element}, true));

  std::string hash;
  std::vector<RtmpStreamBufferPtr> rings;
  std::vector<ScenarioElementInfo> delivered;
  // Delivered once before any stream: the list without streams.
  ASSERT_TRUE(manager->GetScenariosIfChanged(hash, true, rings, delivered));
  EXPECT_TRUE(rings.empty());
  EXPECT_FALSE(manager->GetScenariosIfChanged(hash, true, rings, delivered));

  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  const int port = test::FreeTcpPort();
  LiveStreamSettings global;
  global.protocols = LiveProtocolFlags::kRtmp;  // a publish needs somewhere to go
  registry.SetRtmpSettings("h1", RtmpInterfaceList{RtmpInterface{"127.0.0.1", port, false}}, global, {},
                           AbrSettings());
  Server server;
  test::ManualClock clock;
  RtmpContextQueue queue{16};
  RTMPCameraThread thread(&server, &clock, &queue, &registry, nullptr);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] { return thread.GetBoundCount() == 1; }));

  test::ChildProcess ffmpeg(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=size=640x360:rate=25", "-c:v", "libx264", "-preset", "veryfast", "-g",
                                 "25", "-t", "6"},
                                {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam"}));
  // Polled without pause, so the stream's arrival is seen before the
  // packager has read its size from the first video header.
  bool arrived = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    arrived = manager->GetScenariosIfChanged(hash, true, rings, delivered);
    if (!arrived) std::this_thread::yield();
  }
  ASSERT_TRUE(arrived) << log.Text();
  uint64_t width = 0;
  uint64_t height = 0;
  ASSERT_EQ(rings.size(), 1u);
  const RtmpStreamBufferPtr cam = rings[0];
  cam->GetResolution(width, height);
  const bool sized_before_delivery = width != 0;
  EXPECT_EQ(cam, RtmpStreamBufferRegistry::Instance().Find("live", "cam"));
  EXPECT_EQ(hash, "h1");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], element);
  if (sized_before_delivery) {
    // The size came first (rare): the delivery above already carried it.
    std::cerr << "the packager knew the size before the first delivery\n";
  } else {
    EXPECT_FALSE(manager->GetScenariosIfChanged(hash, true, rings, delivered));
  }

  ASSERT_TRUE(test::WaitFor(
      [&] {
        cam->GetResolution(width, height);
        return width != 0;
      },
      30s));
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 360u);
  if (!sized_before_delivery) {
    ASSERT_TRUE(manager->GetScenariosIfChanged(hash, true, rings, delivered));
    EXPECT_EQ(hash, "h1");
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0], cam);
  }
  EXPECT_FALSE(manager->GetScenariosIfChanged(hash, true, rings, delivered));

  EXPECT_EQ(ffmpeg.Wait(30s), 0);
  ASSERT_TRUE(test::WaitFor([&] { return manager->GetScenariosIfChanged(hash, true, rings, delivered); }, 10s))
      << log.Text();
  EXPECT_TRUE(rings.empty());
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(registry.FindStream("live/cam"), nullptr);
  server.Stop();
  thread.Join();
}

}  // namespace
