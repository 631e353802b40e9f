// The HTTP live chunk stores over an in-memory chunk ring: what is kept,
// the chunk lookups, and which observers hear what.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/live/http_live_manager.h"
#include "live_test_fakes.h"
#include "support/main_log.h"

namespace {

const uint8_t kBytes[] = {0x47, 0, 0, 0};

void AddChunks(BaseHTTPLiveManager& manager, const std::string& stream, uint64_t first, uint64_t last) {
  for (uint64_t sequence = first; sequence <= last; ++sequence) {
    manager.AddChunk("live", stream, sequence, 1, 0, kBytes, sizeof(kBytes), 3);
  }
}

TEST(HttpLiveManager, KeepsTheLastFourChunks) {
  test::InstallMemoryChunkRings();
  BaseHTTPLiveManager manager(kHttpLiveKindMpegts);
  AddChunks(manager, "s", 1, 6);
  EXPECT_TRUE(manager.HasStream("live", "s"));
  EXPECT_FALSE(manager.HasStream("live", "t"));

  std::string name;
  uint64_t sequence = 0;
  ASSERT_TRUE(manager.GetFirstChunk("live/s", name, sequence));
  EXPECT_EQ(name, "c3");
  EXPECT_EQ(sequence, 3u);
  ASSERT_TRUE(manager.GetLastChunk("live/s", name, sequence));
  EXPECT_EQ(name, "c6");
  EXPECT_EQ(sequence, 6u);
  // A slow reader skips what was overwritten.
  ASSERT_TRUE(manager.GetNextChunk("live/s", 1, name, sequence));
  EXPECT_EQ(name, "c3");
  EXPECT_EQ(sequence, 3u);
  ASSERT_TRUE(manager.GetNextChunk("live/s", 4, name, sequence));
  EXPECT_EQ(name, "c5");
  EXPECT_EQ(sequence, 5u);
  // Nothing newer: true, the given sequence back, the name as it was.
  name = "unchanged";
  ASSERT_TRUE(manager.GetNextChunk("live/s", 6, name, sequence));
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(sequence, 6u);

  name = "kept";
  sequence = 42;
  EXPECT_FALSE(manager.GetFirstChunk("live/t", name, sequence));
  EXPECT_FALSE(manager.GetLastChunk("live/t", name, sequence));
  EXPECT_FALSE(manager.GetNextChunk("live/t", 1, name, sequence));
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(sequence, 42u);
}

TEST(HttpLiveManager, ObserversHearTheirStreamOnly) {
  test::MainLog log;
  test::InstallMemoryChunkRings();
  BaseHTTPLiveManager manager(kHttpLiveKindIcecast);
  test::RecordingHttpObserver worker;
  test::RecordingHttpObserver other;
  EXPECT_TRUE(manager.AddObserver("live/s", &worker));
  EXPECT_FALSE(manager.AddObserver("live/s", &worker));
  EXPECT_TRUE(manager.AddObserver("live/t", &other));

  AddChunks(manager, "s", 1, 2);
  manager.UnregisterStream("live/s");
  EXPECT_FALSE(manager.HasStream("live", "s"));
  std::string name;
  uint64_t sequence = 0;
  EXPECT_FALSE(manager.GetLastChunk("live/s", name, sequence));
  // A stream without chunks: nobody is told, observers or not.
  manager.UnregisterStream("live/t");
  manager.UnregisterStream("live/never");
  EXPECT_EQ(worker.Events(), (std::vector<std::string>{"chunk 6 live/s", "chunk 6 live/s", "unregistered 6 live/s"}));
  EXPECT_TRUE(other.Events().empty());

  // Observers stay until they remove themselves.
  AddChunks(manager, "s", 3, 3);
  manager.RemoveObserver("live/s", &worker);
  manager.RemoveObserver("live/s", &worker);
  AddChunks(manager, "s", 4, 4);
  EXPECT_EQ(worker.Events().size(), 4u);
  EXPECT_TRUE(manager.AddObserver("live/s", &worker));

  const std::string text = log.Text();
  EXPECT_NE(text.find("BaseHTTPLiveManager::AddObserver stream='live/s' o=0x"), std::string::npos);
  EXPECT_NE(text.find("BaseHTTPLiveManager::NotifyStreamChunkAdded stream='live/s'"), std::string::npos);
  EXPECT_NE(text.find("BaseHTTPLiveManager::NotifyStreamUnregistered stream='live/s'"), std::string::npos);
}

TEST(HttpLiveManager, WithoutChunkRingsNothingIsKept) {
  test::MainLog log;
  SetLiveChunkRingFactory(nullptr);
  BaseHTTPLiveManager manager(kHttpLiveKindMpegts);
  test::RecordingHttpObserver worker;
  manager.AddObserver("live/s", &worker);
  AddChunks(manager, "s", 1, 1);
  EXPECT_FALSE(manager.HasStream("live", "s"));
  EXPECT_TRUE(worker.Events().empty());
  EXPECT_NE(log.Text().find("BaseHTTPLiveManager::AddChunk no chunk store for stream='live/s' kind=5"),
            std::string::npos);
}

TEST(HttpLiveManager, KindFiveIsOneInstance) {
  EXPECT_EQ(&GetMpegtsHttpLiveManager(), &GetMpegtsHttpLiveManager());
  EXPECT_EQ(GetMpegtsHttpLiveManager().GetKind(), 5);
}

}  // namespace
