// The HTTP live chunk stores over an in-memory chunk ring: what is kept,
// the chunk lookups, and which observers hear what.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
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

// The chunk a stream is filling: readable as it grows, one object while its
// bytes follow on, closed (naming the ring chunk it became) when the chunk
// is stored, a fresh one after a chunk begun again or the next chunk.
TEST(HttpLiveManager, TheChunkBeingFilledIsReadableUntilItIsStored) {
  test::MainLog log;
  test::InstallMemoryChunkRings();
  BaseHTTPLiveManager manager(kHttpLiveKindIcecast);
  test::RecordingHttpObserver worker;
  manager.AddObserver("live/s", &worker);
  EXPECT_EQ(manager.GetOpenChunk("live/s"), nullptr);
  const std::vector<uint8_t> bytes(300, 0xAB);
  using Entries = std::vector<std::pair<uint64_t, std::string>>;
  const Entries entries = {{1000, "\1A"}, {1100, "\1B"}};
  manager.AppendOpenChunk("live", "s", bytes.data(), 100, 0, 1000, 5, &entries);
  const std::shared_ptr<const LiveOpenChunk> open = manager.GetOpenChunk("live/s");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->Size(), 100u);
  EXPECT_EQ(open->GetPrevious(), -1);
  EXPECT_EQ(open->GetFirstPosition(), 1000u);
  EXPECT_EQ(open->GetFormat(), 5);
  EXPECT_FALSE(open->IsClosed());
  // Woken by the first bytes; more within the wake interval wake nobody.
  EXPECT_EQ(worker.Events(), (std::vector<std::string>{"chunk 6 live/s"}));
  const Entries more = {{1000, "\1A"}, {1100, "\1B"}, {1200, "\1C"}};
  manager.AppendOpenChunk("live", "s", bytes.data(), 50, 100, 1000, 5, &more);
  EXPECT_EQ(manager.GetOpenChunk("live/s"), open);
  EXPECT_EQ(open->Size(), 150u);
  EXPECT_EQ(worker.Events().size(), 1u);
  uint64_t at = 0;
  std::string block;
  EXPECT_FALSE(open->FindMetadata(999, at, block));
  ASSERT_TRUE(open->FindMetadata(1150, at, block));
  EXPECT_EQ(at, 1100u);
  EXPECT_EQ(block, "\1B");
  ASSERT_TRUE(open->FindMetadata(5000, at, block));
  EXPECT_EQ(block, "\1C");

  // Bytes that do not follow on (the chunk was abandoned): the chunk
  // closes, and a chunk begun again is a new one.
  manager.AppendOpenChunk("live", "s", bytes.data(), 10, 40, 1000, 5, nullptr);
  EXPECT_TRUE(open->IsClosed());
  EXPECT_EQ(manager.GetOpenChunk("live/s"), nullptr);
  manager.AppendOpenChunk("live", "s", bytes.data(), 200, 0, 1000, 5, nullptr);
  const std::shared_ptr<const LiveOpenChunk> again = manager.GetOpenChunk("live/s");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, open);
  EXPECT_FALSE(again->FindMetadata(5000, at, block));

  // Stored: its listeners go on with the ring's chunk 7, and the next
  // chunk follows it.
  manager.AddChunk("live", "s", 7, 6, 0, bytes.data(), 200, 5);
  EXPECT_TRUE(again->IsClosed());
  EXPECT_EQ(again->GetSequence(), 7);
  EXPECT_EQ(again->Size(), 200u);
  EXPECT_EQ(manager.GetOpenChunk("live/s"), nullptr);
  manager.AppendOpenChunk("live", "s", bytes.data(), 100, 0, 1200, 5, nullptr);
  const std::shared_ptr<const LiveOpenChunk> next = manager.GetOpenChunk("live/s");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->GetPrevious(), 7);
  // Its buffer holds twice the last chunk; what does not fit is only in
  // the finished chunk.
  EXPECT_EQ(next->Capacity(), 400u);
  manager.AppendOpenChunk("live", "s", bytes.data(), 300, 100, 1200, 5, nullptr);
  EXPECT_FALSE(next->Overflowed());
  manager.AppendOpenChunk("live", "s", bytes.data(), 1, 400, 1200, 5, nullptr);
  manager.AppendOpenChunk("live", "s", bytes.data(), 1, 401, 1200, 5, nullptr);
  EXPECT_TRUE(next->Overflowed());
  EXPECT_EQ(next->Size(), 400u);
  EXPECT_EQ(manager.GetOpenChunk("live/s"), next);

  manager.UnregisterStream("live/s");
  EXPECT_TRUE(next->IsClosed());
  EXPECT_EQ(next->GetSequence(), 7);
  EXPECT_EQ(manager.GetOpenChunk("live/s"), nullptr);
  EXPECT_EQ(log.Text().find("no chunk store"), std::string::npos);

  // Without rings nothing is kept, and nothing is logged per frame.
  SetLiveChunkRingFactory(nullptr);
  manager.AppendOpenChunk("live", "t", bytes.data(), 100, 0, 0, 5, nullptr);
  EXPECT_EQ(manager.GetOpenChunk("live/t"), nullptr);
  EXPECT_EQ(log.Text().find("no chunk store"), std::string::npos);
  test::InstallMemoryChunkRings();
}

TEST(HttpLiveManager, KindFiveIsOneInstance) {
  EXPECT_EQ(&GetMpegtsHttpLiveManager(), &GetMpegtsHttpLiveManager());
  EXPECT_EQ(GetMpegtsHttpLiveManager().GetKind(), 5);
}

}  // namespace
