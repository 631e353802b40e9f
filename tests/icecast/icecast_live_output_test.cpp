// The Icecast output of a stream that ffmpeg publishes into the in-process
// RTMP listener: the chunks the Icecast manager keeps are framed, carry the
// publisher's title at their first byte and follow each other without
// gaps, and their audio decodes.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "formats/media_fixtures.h"
#include "icecast/icecast_http_live_manager.h"
#include "live/live_stream_info.h"
#include "rtmp/rtmp_listener_test.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct Chunks {
  std::mutex mutex;
  std::vector<Bytes> list;
};

class KeepingRing final : public ILiveChunkRing {
 public:
  explicit KeepingRing(Chunks* chunks) : chunks_(chunks) {}
  void AddChunk(const std::string&, const std::string&, uint64_t, uint64_t, uint64_t, const uint8_t* data,
                uint32_t size, int) override {
    std::lock_guard<std::mutex> guard(chunks_->mutex);
    chunks_->list.emplace_back(data, data + size);
  }
  void GetOldestChunkName(std::string&, uint64_t&) const override {}
  void GetNewestChunkName(std::string&, uint64_t&) const override {}
  void FindNextChunk(uint64_t after, std::string&, uint64_t& sequence) const override { sequence = after; }

 private:
  Chunks* chunks_;
};

uint64_t Le(const Bytes& bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[at + i];
  return value;
}

TEST(IcecastLiveOutput, FfmpegPublisherTitleInFramedChunks) {
  test::MainLog log(kLogError);
  std::istringstream conf("icecast_chunk_duration_sec = 2\n");
  ASSERT_EQ(LoadConfigFile(conf, GetConfig()), 0);
  Chunks chunks;
  SetLiveChunkRingFactory([&](uint64_t, bool, uint8_t) { return std::make_unique<KeepingRing>(&chunks); });
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  registry.SetIcecastLiveManager(&IcecastHttpLiveManager::Instance());
  const int port = test::FreeTcpPort();
  LiveStreamSettings global;
  global.protocols = LiveProtocolFlags::kIcecast;
  global.icecast_metadata = true;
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
                                 "libx264", "-preset", "veryfast", "-g", "25", "-c:a", "aac", "-ac", "2", "-t", "90"},
                                {"-metadata", "StreamTitle=Artist - Song", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(port) + "/live/t"}));
  ASSERT_TRUE(test::WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(chunks.mutex);
        return chunks.list.size() >= 3;
      },
      30s))
      << log.Text();
  // Described while it publishes (the description goes with the stream).
  IcecastStreamInfo info;
  ASSERT_EQ(IcecastHttpLiveManager::Instance().GetStreamSettings("live/t", info), 1);
  EXPECT_EQ(info.metadata_interval, 8192u);
  // The third chunk comes about a second before an 8-s publish would end:
  // the publisher runs far longer than a slow (sanitizer) run needs to get
  // here, so the stream is still there for the check above; it stops now.
  ffmpeg.Signal(SIGTERM);
  EXPECT_NE(ffmpeg.Wait(20s), -1);

  std::vector<Bytes> kept;
  {
    std::lock_guard<std::mutex> guard(chunks.mutex);
    kept = chunks.list;
  }
  const std::string title("StreamTitle='Artist - Song';StreamUrl='';\0\0\0\0\0\0\0", 48);
  uint64_t next_position = Le(kept[0], 0, 8);
  EXPECT_EQ(next_position, 0u);
  test::TempDir dir;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Bytes& chunk = kept[i];
    ASSERT_GT(chunk.size(), 12u) << i;
    const uint64_t position = Le(chunk, 0, 8);
    const uint64_t index = Le(chunk, 8, 4);
    ASSERT_LE(index + 9, chunk.size()) << i;
    EXPECT_EQ(position, next_position) << i;
    next_position = position + (index - 12);
    // The title block at the chunk's first byte.
    EXPECT_EQ(Le(chunk, index, 8), position) << i;
    EXPECT_EQ(chunk[index + 8], 3) << i;
    ASSERT_GE(chunk.size(), index + 9 + 48) << i;
    EXPECT_EQ(std::string(chunk.begin() + static_cast<std::ptrdiff_t>(index + 9),
                          chunk.begin() + static_cast<std::ptrdiff_t>(index + 57)),
              title)
        << i;
  }
  const Bytes& newest = kept.back();
  const uint64_t index = Le(newest, 8, 4);
  test::WriteFile(dir.File("a.aac"), std::string(newest.begin() + 12, newest.begin() + static_cast<std::ptrdiff_t>(index)));
  const test::RunResult decoded = test::Shell("ffmpeg -nostdin -v error -f aac -i " + test::Quote(dir.File("a.aac")) +
                                              " -f null -");
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.output, "");

  server.Stop();
  thread.Join();
  SetLiveChunkRingFactory(nullptr);
}

}  // namespace
