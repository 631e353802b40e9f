// An ffmpeg publish into the in-process RTMP listener and registry: the
// stream's codecs, size and ring contents while it publishes, and its line
// in the status JSON.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "live/live_stream_info.h"
#include "rtmp_listener_test.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(RtmpPublishInProcess, FfmpegStreamReachesThePackager) {
  test::MainLog log(kLogVerbose);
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
                                 "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-c:v",
                                 "libx264", "-g", "50", "-sc_threshold", "0", "-c:a", "aac", "-ac", "2", "-t", "90"},
                                {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/t"}));
  std::shared_ptr<LiveStreamInfo> live;
  // Key frames of the ring, in ms; audio items; both headers.
  std::vector<uint32_t> keys;
  size_t audio = 0;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        live = std::dynamic_pointer_cast<LiveStreamInfo>(registry.FindStream("live/t"));
        if (!live) return false;
        keys.clear();
        audio = 0;
        int64_t position = -1;
        RtmpBufferItemPtr item;
        while (live->GetRing()->NextChecked(position, item) == kRingItem) {
          if (item->GetType() == RtmpBufferItemType::AvcKeyFrame) keys.push_back(item->GetTimestampMs());
          if (item->GetType() == RtmpBufferItemType::AudioFrame) ++audio;
        }
        return keys.size() >= 3;
      },
      30s))
      << log.Text();
  EXPECT_EQ(live->GetVideoCodecText(), "avc1.64001e");
  EXPECT_EQ(live->GetAudioCodecText(), "mp4a.40.2");
  EXPECT_EQ(live->GetResolutionText(), "640x360");
  EXPECT_GT(audio, 50u);
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(keys[i] - keys[i - 1], 2000u) << i;
  ASSERT_NE(live->GetRing()->GetAudioSequenceHeader(), nullptr);
  ASSERT_NE(live->GetRing()->GetVideoSequenceHeader(), nullptr);
  // ffmpeg's own onMetaData, not a generated one: it names its encoder.
  RtmpBufferItemPtr metadata = live->GetRing()->GetMetadata();
  ASSERT_NE(metadata, nullptr);
  const std::string text(reinterpret_cast<const char*>(metadata->GetData()), metadata->GetSize());
  EXPECT_EQ(text.rfind(std::string("\x02\x00\x0AonMetaData", 13), 0), 0u);
  EXPECT_NE(text.find("encoder"), std::string::npos);
  EXPECT_NE(text.find("Lavf"), std::string::npos);

  std::string status;
  registry.WriteStatusJson(status);
  EXPECT_NE(status.find("\"strm\":\"t\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"protocol\":\"RTMP\",\"publisher_ip\":\"127.0.0.1\""), std::string::npos) << status;

  // The third key frame is in the ring some two seconds before an 8-s
  // publish would end: the publisher runs far longer than a slow (sanitizer)
  // run needs to get here, so the stream is still registered for the status
  // line above; it stops now.
  ffmpeg.Signal(SIGTERM);
  EXPECT_NE(ffmpeg.Wait(20s), -1);
  EXPECT_TRUE(test::WaitFor([&] { return registry.FindStream("live/t") == nullptr; }, 10s)) << log.Text();
  live.reset();
  server.Stop();
  thread.Join();
}

}  // namespace
