// One writer and sixteen readers on a small ring that wraps many times,
// while other threads poll the stream state the way senders do. Run also
// in the thread-sanitizer build, where any data race fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/live/ring_test_util.h"
#include "core/live/rtmp_stream_buffer.h"
#include "core/base/socket_buffer.h"

namespace {

constexpr uint32_t kCapacity = 500;
constexpr uint64_t kItems = 20000;
constexpr int kReaders = 16;

struct ReaderStats {
  uint64_t items = 0;
  uint64_t overruns = 0;
  uint64_t restarts = 0;
  bool ordered = true;     // strictly increasing sequences
  bool matching = true;    // every item carries the sequence of its position
};

// Each frame's payload starts with the position it is stored at (the write
// counter before the store: there is one writer). With a gate, the writer
// stores one item and waits (bounded) until the gate opens.
void WriteAll(RtmpStreamBuffer& ring, std::atomic<bool>& done, const std::atomic<bool>* gate = nullptr) {
  const uint8_t tag[2] = {0xAF, 0x01};
  uint8_t payload[400] = {};
  auto stamp = [&] {
    uint64_t position = ring.GetWriteCounter();
    std::memcpy(payload, &position, sizeof(position));
  };
  for (uint64_t i = 0; i < kItems; ++i) {
    stamp();
    if (i % 50 == 0) {
      ring.AddAvcFrame(payload, sizeof(payload), i, 40, 1);
      ring.SetResolution(640 + (i / 50) % 2, 360);
      ring.SetVideoTimescale(i % 100 == 0 ? 1000 : 90000);
      (void)ring.IsMpeg2VideoItemsEnabled();
    } else {
      ring.AddAudioFrame(tag, 2, payload, sizeof(payload), i);
    }
    if (i % 1000 == 0) {
      // Codec switches change the flags readers test without the lock.
      if (i % 2000 == 0) {
        ring.SetAudioMp3(44100);
      } else {
        ring.SetAacSequenceHeader(tag, payload, 2, 2, 4, 2);
      }
      ring.SetAudioTimescale(i % 3000 == 0 ? 48000 : 44100);
    }
    if (i % 500 == 0) {
      SocketBuffer id3(16, 64);
      id3.Append(payload, 8);
      ring.SetId3Data(id3);
    }
    if (i % 100 == 0) std::this_thread::yield();
    if (i == 0 && gate != nullptr) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!gate->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
  }
  ring.MarkRemoved();
  done.store(true);
}

bool PayloadMatches(const RtmpBufferItem& item) {
  if (item.GetType() == RtmpBufferItemType::AacSequenceHeader) return true;  // carries a config, not an index
  uint64_t index = 0;
  if (item.GetPayloadSize() < sizeof(index)) return false;
  std::memcpy(&index, item.GetPayload(), sizeof(index));
  return index == item.GetSequence();
}

void ReadAll(const RtmpStreamBuffer& ring, const std::atomic<bool>& done, int reader, ReaderStats& stats) {
  int64_t position = -1;
  int64_t last_sequence = -1;
  RtmpBufferItemPtr item;
  std::shared_ptr<const SocketBuffer> id3;
  uint64_t id3_version = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (position < 0) {
      int result = reader % 2 == 0 ? ring.Next(position, item, 75) : ring.GetLast(position, item);
      if (result != kRingItem) {
        if (done.load() && !ring.HasNext(position)) break;
        std::this_thread::yield();
        continue;
      }
    } else if (!ring.HasNext(position)) {
      if (done.load() && !ring.HasNext(position)) break;
      std::this_thread::yield();
      continue;
    } else {
      int result = ring.NextChecked(position, item);
      if (result == kRingOverrun) {
        ++stats.overruns;
        ++stats.restarts;
        position = -1;
        continue;
      }
      if (result != kRingItem) continue;
    }
    ++stats.items;
    const int64_t sequence = static_cast<int64_t>(item->GetSequence());
    if (sequence != position || !PayloadMatches(*item)) stats.matching = false;
    if (sequence <= last_sequence) stats.ordered = false;
    last_sequence = sequence;

    // What senders poll besides the items.
    (void)ring.IsAudioAac();
    (void)ring.HasAudio();
    (void)ring.GetVideoTimescale();
    (void)ring.GetAudioTimescale();
    (void)ring.IsRemoved();
    (void)ring.IsVideoAvc();
    uint64_t width = 0, height = 0;
    if (stats.items % 64 == 0) ring.GetResolution(width, height);
    if (ring.GetId3DataIfChanged(id3, id3_version) && id3->Size() != 8) stats.matching = false;
    // Slow readers: some fall behind by more than a ring now and then.
    if (reader % 4 == 3 && stats.items % 200 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

TEST(RingStress, OneWriterSixteenReaders) {
  auto ring = ringtest::MakeRing(kCapacity);
  std::atomic<bool> done{false};
  std::vector<ReaderStats> stats(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] { ReadAll(*ring, done, r, stats[r]); });
  }
  // A consumer that asks for MPEG-2 items while the writer runs.
  std::thread consumer([&] { ring->EnableMpeg2VideoItems(); });
  WriteAll(*ring, done);
  consumer.join();
  for (auto& reader : readers) reader.join();

  EXPECT_TRUE(ring->IsMpeg2VideoItemsEnabled());
  EXPECT_GE(ring->GetWriteCounter(), kItems);
  for (int r = 0; r < kReaders; ++r) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(stats[r].ordered);
    EXPECT_TRUE(stats[r].matching);
    EXPECT_GT(stats[r].items, 0u);
  }
}

// A reader that falls more than a ring behind while the writer runs is told
// so and, restarting, gets the right items again.
TEST(RingStress, OverrunWhileWriting) {
  auto ring = ringtest::MakeRing(kCapacity);
  std::atomic<bool> done{false};
  std::atomic<bool> reader_started{false};
  std::thread writer([&] { WriteAll(*ring, done, &reader_started); });
  struct JoinAtExit {
    std::thread& thread;
    ~JoinAtExit() { thread.join(); }
  } join_writer{writer};

  RtmpBufferItemPtr item;
  int64_t position = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ring->GetLast(position, item) != kRingItem && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  reader_started.store(true);
  ASSERT_GE(position, 0);
  const int64_t stalled_at = position;
  // Wait (bounded) until the ring has gone more than one lap past us.
  while (static_cast<int64_t>(ring->GetWriteCounter()) <= stalled_at + 1 + kCapacity && !done.load() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  bool lapped = static_cast<int64_t>(ring->GetWriteCounter()) > stalled_at + 1 + kCapacity;
  if (lapped) {
    EXPECT_EQ(ring->NextChecked(position, item), kRingOverrun);
    EXPECT_EQ(position, stalled_at);
  }
  // Restart: from here on every item is the right one.
  position = -1;
  ASSERT_EQ(ring->GetLast(position, item), kRingItem);
  int64_t previous = position;
  while (std::chrono::steady_clock::now() < deadline) {
    int result = ring->NextChecked(position, item);
    if (result == kRingNothingNew) {
      if (done.load() && !ring->HasNext(position)) break;
      std::this_thread::yield();
      continue;
    }
    if (result == kRingOverrun) {
      position = -1;
      ASSERT_EQ(ring->GetLast(position, item), kRingItem);
    }
    ASSERT_EQ(static_cast<int64_t>(item->GetSequence()), position);
    ASSERT_TRUE(PayloadMatches(*item));
    ASSERT_GT(position, previous);
    previous = position;
  }
  EXPECT_TRUE(lapped);
}

}  // namespace
