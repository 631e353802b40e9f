// The chunk a stream is filling, written by the stream's frame thread and
// read by HTTP workers at once: readers see whole bytes below its size,
// the entries beside them, and a closed chunk naming its ring chunk, while
// chunks are stored, begun again and the stream goes and comes. Built again
// under the thread sanitizer (label tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/live/http_live_manager.h"
#include "live_test_fakes.h"

namespace {

// Byte at a stream position: readers can check every byte they see.
uint8_t ByteAt(uint64_t position) { return static_cast<uint8_t>(position * 13 + position / 97); }

TEST(HttpLiveOpenChunkRaces, WriterAndReadersOfTheChunkBeingFilled) {
  test::InstallMemoryChunkRings();
  BaseHTTPLiveManager manager(kHttpLiveKindIcecast);
  test::RecordingHttpObserver worker;
  manager.AddObserver("live/r", &worker);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> checked{0};
  std::atomic<int> wrong{0};

  std::thread writer([&] {
    uint64_t position = 0;
    uint64_t sequence = 0;
    std::vector<uint8_t> frame(400);
    for (int chunk = 0; chunk < 60; ++chunk) {
      const uint64_t first = position;
      uint32_t offset = 0;
      std::vector<std::pair<uint64_t, std::string>> entries;
      for (int f = 0; f < 40; ++f) {
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = ByteAt(position + i);
        if (f % 10 == 0) entries.emplace_back(position, std::string(1, '\1') + std::string(16, 'a' + f / 10));
        manager.AppendOpenChunk("live", "r", frame.data(), static_cast<uint32_t>(frame.size()), offset, first, 5,
                                &entries);
        offset += static_cast<uint32_t>(frame.size());
        position += frame.size();
      }
      if (chunk % 7 == 6) {
        // Abandoned: its positions are written again.
        position = first;
        continue;
      }
      manager.AddChunk("live", "r", ++sequence, 1, 0, frame.data(), 4, 5);
      if (chunk % 20 == 19) manager.UnregisterStream("live/r");
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::shared_ptr<const LiveOpenChunk> held;
      while (!done) {
        std::shared_ptr<const LiveOpenChunk> open = manager.GetOpenChunk("live/r");
        if (open == nullptr) open = held;
        if (open == nullptr) continue;
        const uint32_t size = open->Size();
        const uint8_t* data = open->Data();
        for (uint32_t i = 0; i < size; i += 37) {
          if (data[i] != ByteAt(open->GetFirstPosition() + i)) ++wrong;
        }
        uint64_t at = 0;
        std::string block;
        if (size > 0 && open->FindMetadata(open->GetFirstPosition() + size - 1, at, block) &&
            (block.size() != 17 || at < open->GetFirstPosition())) {
          ++wrong;
        }
        if (open->IsClosed() && open->GetSequence() < open->GetPrevious()) ++wrong;
        checked += size;
        // A listener finishing a closed chunk holds it after the store let
        // go.
        held = open->IsClosed() ? nullptr : open;
      }
    });
  }
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(checked.load(), 0u);
  EXPECT_FALSE(worker.Events().empty());
  manager.UnregisterStream("live/r");
}

}  // namespace
