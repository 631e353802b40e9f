// One producer writing the same frames into three buffers while one reader
// per buffer drains it: every reader sees its frames in order, each frame
// once, and accounts for every frame it lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "transcoder/transcoder_frame_buffer.h"

namespace {

TEST(TranscoderFrameBufferRace, OneWriterThreeBuffersOneReaderEach) {
  constexpr int kFrames = 20000;
  FrameBufferLimits limits;
  limits.items = 200;
  std::vector<TranscoderFrameBufferPtr> buffers;
  for (int i = 0; i < 3; ++i) buffers.push_back(std::make_shared<TranscoderFrameBuffer>("live/cam", limits));

  std::atomic<bool> done{false};
  struct Seen {
    uint64_t read = 0;
    uint64_t skipped = 0;
    bool ordered = true;
  };
  std::vector<Seen> seen(buffers.size());
  std::vector<std::thread> readers;
  for (size_t b = 0; b < buffers.size(); ++b) {
    readers.emplace_back([&, b] {
      uint64_t position = 0;
      int64_t last = -1;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        AVFrameWrapperPtr frame;
        uint64_t remaining = 0, skipped = 0;
        // Read after looking at the flag: nothing new then means nothing more.
        const bool finished = done.load();
        const int result = buffers[b]->Read(position, frame, remaining, &skipped);
        if (result == kFrameNothingNew) {
          if (finished) break;
          std::this_thread::yield();
          continue;
        }
        if (result == kFrameReadAfterSkip) seen[b].skipped += skipped;
        ++seen[b].read;
        const int64_t index = frame != nullptr ? frame->time_base.num : -1;
        if (index <= last || static_cast<uint64_t>(index) != position - 1) seen[b].ordered = false;
        last = index;
      }
    });
  }
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      auto frame = std::make_shared<AVFrameWrapper>(nullptr, AVRational{i, 1000});
      for (auto& buffer : buffers) buffer->Write(frame);
      if (i % 64 == 0) std::this_thread::yield();
    }
    done.store(true);
  });
  writer.join();
  for (auto& reader : readers) reader.join();
  for (size_t b = 0; b < buffers.size(); ++b) {
    SCOPED_TRACE(b);
    EXPECT_TRUE(seen[b].ordered);
    EXPECT_EQ(seen[b].read + seen[b].skipped, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(buffers[b]->GetWriteCount(), static_cast<uint64_t>(kFrames));
  }
}

}  // namespace
