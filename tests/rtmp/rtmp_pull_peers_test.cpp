// On-demand pulls from nginx with the RTMP module: a player's request makes
// the pull task, the pull thread's RTMPPlayer feeds the local stream with
// what ffmpeg publishes to nginx, and the task stops once idle.
#include <gtest/gtest.h>

#include <thread>

#include "core/base/time_service.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/server/server.h"
#include "live/live_pull_manager.h"
#include "live/live_stream_info.h"
#include "nginx_rtmp.h"
#include "rtmp/rtmp_player.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(RtmpPullPeers, PullFromNginxFeedsTheLocalStreamUntilIdle) {
  if (!test::NginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module or ffmpeg missing";
  test::MainLog log(kLogVerbose);
  test::TempDir dir;
  const int nginx_port = test::FreeTcpPort();
  test::Nginx nginx(dir, nginx_port);
  ASSERT_TRUE(nginx.Start());
  test::ChildProcess source(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=44100", "-c:v",
                                 "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-ac", "2", "-t", "30"},
                                {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(nginx_port) + "/live/t"}));

  LiveStreamManager::GetInstance().SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  RtmpPullClient client;
  LivePullManager& pulls = LivePullManager::Instance();
  pulls.SetClient(kPullRtmp, &client);
  LivePullSettingsEntry entry;
  entry.id = "p1";
  entry.protocol = kPullRtmp;
  entry.urls = {"rtmp://127.0.0.1:" + std::to_string(nginx_port) + "/live"};
  entry.app = "pulled";
  entry.multi_streams = true;
  entry.idle_time = 2;
  pulls.ApplySettings("l1", {entry});
  EXPECT_TRUE(pulls.IsPullStream("pulled", "t"));
  EXPECT_FALSE(pulls.IsPullStream("pulled", "../t"));
  EXPECT_FALSE(pulls.IsPullStream("other", "t"));

  Server server;
  TimeService clock;
  LivePullThread thread(&server, &clock, 0);
  ASSERT_TRUE(thread.Start());
  // The player's request registers the stream at once.
  RtmpStreamBufferPtr ring;
  LivePullHandle handle = pulls.RequestOnDemand("pulled", "t", ring);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(ring, nullptr);
  EXPECT_NE(LiveStreamManager::GetInstance().FindStream("pulled/t"), nullptr);
  // A second player shares the task.
  RtmpStreamBufferPtr second;
  LivePullHandle again = pulls.RequestOnDemand("pulled", "t", second);
  EXPECT_EQ(again, handle);
  EXPECT_EQ(second, ring);
  pulls.ReleaseOnDemand(again);

  size_t keys = 0, audio = 0;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        RtmpStreamBufferPtr now = RtmpStreamBufferRegistry::Instance().Find("pulled", "t");
        if (!now) return false;
        int64_t position = -1;
        RtmpBufferItemPtr item;
        keys = audio = 0;
        while (now->NextChecked(position, item) == kRingItem) {
          if (item->GetType() == RtmpBufferItemType::AvcKeyFrame) ++keys;
          if (item->GetType() == RtmpBufferItemType::AudioFrame) ++audio;
        }
        return keys >= 2 && audio > 20;
      },
      30s))
      << log.Text();
  RtmpStreamBufferPtr now = RtmpStreamBufferRegistry::Instance().Find("pulled", "t");
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now->GetVideoSequenceHeader(), nullptr);
  EXPECT_NE(now->GetAudioSequenceHeader(), nullptr);
  EXPECT_EQ(pulls.GetPullState("pulled/t"), 0);

  // The entry's URL changes (same source, other text): a second connection
  // takes over and the stream stays registered throughout.
  entry.urls = {"rtmp://127.0.0.1:" + std::to_string(nginx_port) + "//live"};
  pulls.ApplySettings("l2", {entry});
  ASSERT_TRUE(test::WaitFor([&] { return log.Text().find("pull source of pulled/t changed") != std::string::npos; },
                            10s));
  const uint64_t before = now->GetWriteCounter();
  EXPECT_TRUE(test::WaitFor([&] { return thread.GetConnectionCount() == 1 && now->GetWriteCounter() > before + 50; },
                            20s))
      << log.Text();
  EXPECT_EQ(RtmpStreamBufferRegistry::Instance().Find("pulled", "t"), now);
  EXPECT_FALSE(now->IsRemoved());
  EXPECT_EQ(log.Text().find("unregisterStream name='pulled/t'"), std::string::npos) << log.Text();

  // The last player leaves: after the idle time the task and its stream go.
  pulls.ReleaseOnDemand(handle);
  EXPECT_TRUE(test::WaitFor([&] { return pulls.GetTaskCount() == 0; }, 15s)) << log.Text();
  EXPECT_TRUE(test::WaitFor([&] { return LiveStreamManager::GetInstance().FindStream("pulled/t") == nullptr; }, 5s));
  EXPECT_TRUE(test::WaitFor([&] { return thread.GetConnectionCount() == 0; }, 5s));
  server.Stop();
  thread.Join();
  source.Signal(SIGTERM);
  source.Wait(10s);
}

}  // namespace
