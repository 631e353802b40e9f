// File entries of the block processor in process, on a clock the test
// moves by exactly the wait each step returns (as the playlist thread
// sleeps): the thread wakes only when a packet is due, never spins through
// the last fraction of a millisecond, and nothing reaches the output
// earlier than the short lead that lets one wake take the packets due just
// after it.
#include "playlists/server_block_processor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "codecs/codec_library_fixture.h"
#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "live/live_test_media.h"
#include "playlists/server_playlist_status.h"
#include "rtmp/rtmp_publish_test_helpers.h"
#include "support/main_log.h"
#include "playlists/playlist_media.h"
#include "support/test_support.h"

namespace {

constexpr int64_t kMsNs = 1000000;

using playlisttest::Ffmpeg;

class ServerBlockProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UsePackagerStreams();
    ASSERT_TRUE(libraries_.Init());
    // 25 frames/s with B-frames, and 48 kHz AAC: 21.3-ms audio frames fall
    // between the video frames, so most waits end in a fraction of a ms.
    ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-t",
                        "2", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "25", "-c:a", "aac",
                        "-shortest", dir_.File("a.mp4")}));
  }

  static RtmpStreamBufferPtr Output(const std::string& name) {
    LiveStreamInfoPtr info = LiveStreamManager::GetInstance().FindStream(name);
    auto* live = dynamic_cast<LiveStreamInfo*>(info.get());
    return live != nullptr ? live->GetRing() : nullptr;
  }

  test::TempDir dir_;
  test::MainLog log_;
  test::TranscoderDir libraries_{true};
  ServerPlaylistStatus status_;
};

TEST_F(ServerBlockProcessorTest, FileEntryWakesOnlyWhenAPacketIsDueAndNeverEarlierThanItsLead) {
  ServerBlockProcessor processor(nullptr, &status_);
  ASSERT_TRUE(processor.SetOutputName("live", "pace"));
  ServerPlaylistBlock block;
  block.Id = "b1";
  block.MaxIterations = 1;
  ServerPlaylistStream entry;
  entry.Type = kPlaylistStreamVod;
  entry.Source = dir_.File("a.mp4");
  entry.MaxIterations = 1;
  block.Streams.push_back(entry);
  processor.SetNextBlock(block);

  const int64_t start = 100000 * kMsNs;
  int64_t now = start;
  int steps = 0;
  int zero_waits = 0;
  size_t seen = 0;
  int64_t played_until = start;
  bool first_timestamp_known = false;
  uint64_t first_timestamp_ms = 0;
  // 2 s of media hold about 50 video and 94 audio packets: with one wake
  // per due time the loop ends well inside its bound.
  for (; steps < 400 && !processor.IsIdle() && !processor.IsFailed(); ++steps) {
    const int64_t wait = processor.Process(now);
    RtmpStreamBufferPtr out = Output("live/pace");
    ASSERT_TRUE(out);
    const std::vector<RtmpBufferItemPtr> items = test::RingItems(out);
    for (; seen < items.size(); ++seen) {
      const RtmpBufferItemType type = items[seen]->GetType();
      if (type != RtmpBufferItemType::AvcKeyFrame && type != RtmpBufferItemType::AvcInterFrame &&
          type != RtmpBufferItemType::AudioFrame) {
        continue;
      }
      const uint64_t ms = items[seen]->GetTimestampMs64();
      played_until = now;
      if (!first_timestamp_known) {
        first_timestamp_known = true;
        first_timestamp_ms = ms;
      }
      // Released no earlier than its time on the clock less the lead
      // (composition offsets aside, which RTMP decode times do not carry).
      EXPECT_LE(static_cast<int64_t>(ms - first_timestamp_ms),
                (now - start) / kMsNs + ServerBlockProcessor::kPaceLeadMs + 1)
          << "step " << steps << " item " << seen;
    }
    if (wait <= 0) ++zero_waits;
    now += wait * kMsNs;
  }
  EXPECT_TRUE(processor.IsIdle()) << steps;
  EXPECT_FALSE(processor.IsFailed());
  // A wait rounded down to 0 ms has the thread step again at once, and
  // again, until the clock reaches the packet: a spin before every packet.
  EXPECT_EQ(zero_waits, 0);
  EXPECT_LE(steps, 150) << "steps that pushed nothing";
  // With the lead, a wake takes a video frame and the audio due around it:
  // one step per frame or so, not one per packet (about 145).
  EXPECT_LE(steps, 80) << "packets due together woke the thread apart";
  // The play took the media's length on the clock.
  EXPECT_GE(played_until - start, 1800 * kMsNs);
  EXPECT_LE(played_until - start, 2300 * kMsNs);
}

}  // namespace
