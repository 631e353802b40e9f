// Frames made on threads that come and go and let go on others: every
// frame keeps its bytes until its last holder drops it. Run also in the
// thread-sanitizer build, where a race on the returned lists fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/live/rtmp_buffer_item.h"

namespace {

TEST(FrameBlockPoolRaces, MakersComeAndGoWhileReadersLetFramesGo) {
  constexpr int kMakers = 4;
  constexpr int kFramesPerMaker = 3000;
  constexpr int kReaders = 4;
  std::mutex mutex;
  std::deque<RtmpBufferItemPtr> queue;
  std::atomic<int> makers_left{kMakers};
  std::atomic<int> damaged{0};
  std::atomic<uint64_t> read{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        RtmpBufferItemPtr item;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (!queue.empty()) {
            item = std::move(queue.front());
            queue.pop_front();
          } else if (makers_left.load() == 0) {
            return;
          }
        }
        if (!item) {
          std::this_thread::yield();
          continue;
        }
        const uint8_t mark = uint8_t(item->GetTimestamp());
        const uint8_t* data = item->GetData();
        for (uint32_t i = 0; i < item->GetSize(); i += 97) {
          if (data[i] != mark) {
            damaged.fetch_add(1);
            break;
          }
        }
        read.fetch_add(1);
      }
    });
  }
  // One maker after the other, each leaving frames behind for the readers.
  for (int m = 0; m < kMakers; ++m) {
    std::thread maker([&, m] {
      std::vector<uint8_t> payload;
      for (int i = 0; i < kFramesPerMaker; ++i) {
        const uint8_t mark = uint8_t(m * 31 + i);
        payload.assign(100 + (i * 7919) % 60000, mark);
        auto item = RtmpBufferItem::Make(nullptr, 0, payload.data(), uint32_t(payload.size()), mark, 0, 0,
                                         RtmpBufferItemType::AvcInterFrame, 0, RtmpBufferItem::kFrameTail);
        if (i % 3 == 0) continue;  // dropped here, as a ring drops its oldest
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(item));
      }
    });
    maker.join();
    makers_left.fetch_sub(1);
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(read.load(), uint64_t(kMakers) * (kFramesPerMaker - kFramesPerMaker / 3));
}

}  // namespace
