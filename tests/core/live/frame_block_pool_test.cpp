// Frame memory kept per thread: which sizes share a block, the bounds of
// what a thread keeps, and threads that only let frames go.
#include "core/live/frame_block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "core/live/rtmp_buffer_item.h"

namespace {

void Drain() { frame_blocks::ReleaseKept(); }

TEST(FrameBlockPool, SizesOfOneClassShareABlock) {
  if (!frame_blocks::Pooled()) GTEST_SKIP() << "sanitizer build: every block comes from the heap";
  struct Case {
    size_t first;
    size_t second;
    bool shared;
  };
  const Case cases[] = {
      {1, 64, true},          {64, 65, false},       {500, 512, true},
      {513, 640, true},       {640, 641, false},     {3000, 3072, true},
      {3072, 3073, false},    {(size_t{1} << 22) - 1000, size_t{1} << 22, true},
  };
  for (const Case& c : cases) {
    Drain();
    void* first = frame_blocks::Allocate(c.first);
    std::memset(first, 0xA5, c.first);
    frame_blocks::Free(first, c.first);
    void* second = frame_blocks::Allocate(c.second);
    // Every byte asked for is there.
    std::memset(second, 0x5A, c.second);
    EXPECT_EQ(second == first, c.shared) << c.first << " then " << c.second;
    frame_blocks::Free(second, c.second);
  }
  // Past the largest class: the heap's.
  const size_t kept = frame_blocks::KeptBytes();
  const size_t huge = (size_t{1} << 22) + 1;
  frame_blocks::Free(frame_blocks::Allocate(huge), huge);
  EXPECT_EQ(frame_blocks::KeptBytes(), kept);
  Drain();
}

TEST(FrameBlockPool, WhatAThreadKeepsIsBounded) {
  if (!frame_blocks::Pooled()) GTEST_SKIP() << "sanitizer build: every block comes from the heap";
  Drain();
  std::vector<void*> large;
  for (int i = 0; i < 4; ++i) large.push_back(frame_blocks::Allocate(size_t{1} << 22));
  for (void* block : large) frame_blocks::Free(block, size_t{1} << 22);
  EXPECT_EQ(frame_blocks::KeptBytes(), size_t{8} << 20);

  Drain();
  std::vector<void*> small;
  for (int i = 0; i < 200; ++i) small.push_back(frame_blocks::Allocate(100));
  for (void* block : small) frame_blocks::Free(block, 100);
  EXPECT_EQ(frame_blocks::KeptBytes(), 64u * 128);
  Drain();
}

TEST(FrameBlockPool, BlocksLetGoElsewhereComeBackToTheirMaker) {
  if (!frame_blocks::Pooled()) GTEST_SKIP() << "sanitizer build: every block comes from the heap";
  Drain();
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(frame_blocks::Allocate(20000));
  size_t kept = 1;
  std::thread reader([&] {
    for (void* block : blocks) frame_blocks::Free(block, 20000);
    kept = frame_blocks::KeptBytes();
  });
  reader.join();
  // The reader keeps nothing; the maker finds them on its next frame.
  EXPECT_EQ(kept, 0u);
  EXPECT_EQ(frame_blocks::KeptBytes(), 0u);
  void* again = frame_blocks::Allocate(20000);
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), again), blocks.end());
  EXPECT_EQ(frame_blocks::KeptBytes(), 9u * 20480);
  frame_blocks::Free(again, 20000);
  Drain();
}

TEST(FrameBlockPool, FramesOutliveTheThreadThatMadeThem) {
  // A thread that made frames ends; others let its frames go later, and
  // the next thread that makes frames takes its lists over.
  for (int round = 0; round < 3; ++round) {
    std::vector<RtmpBufferItemPtr> made;
    std::thread maker([&] {
      const std::vector<uint8_t> payload(5000, uint8_t(round + 1));
      for (int i = 0; i < 8; ++i) {
        auto item = RtmpBufferItem::Make(nullptr, 0, payload.data(), uint32_t(payload.size()), i, i, 0,
                                         RtmpBufferItemType::AvcInterFrame, 0, RtmpBufferItem::kFrameTail);
        if (i % 2 == 0) made.push_back(item);
      }
    });
    maker.join();
    ASSERT_EQ(made.size(), 4u);
    for (const auto& item : made) {
      ASSERT_EQ(item->GetSize(), 5000u);
      EXPECT_EQ(item->GetData()[4999], round + 1);
      EXPECT_EQ(item->GetData()[5000], 0);
    }
    std::thread reader([&] { made.clear(); });
    reader.join();
  }
}

TEST(FrameBlockPool, RingItemsReuseTheMemoryOfDroppedOnes) {
  if (!frame_blocks::Pooled()) GTEST_SKIP() << "sanitizer build: every block comes from the heap";
  Drain();
  const std::vector<uint8_t> a(30000, 1), b(29000, 2);
  auto first = RtmpBufferItem::Make(nullptr, 0, a.data(), uint32_t(a.size()), 1, 1, 0, RtmpBufferItemType::AvcInterFrame, 0,
                                    RtmpBufferItem::kFrameTail);
  const uint8_t* memory = first->GetData();
  first.reset();
  auto second = RtmpBufferItem::Make(nullptr, 0, b.data(), uint32_t(b.size()), 2, 2, 0, RtmpBufferItemType::AvcInterFrame,
                                     0, RtmpBufferItem::kFrameTail);
  EXPECT_EQ(second->GetData(), memory);
  EXPECT_EQ(second->GetSize(), 29000u);
  EXPECT_EQ(second->GetData()[28999], 2);
  for (uint32_t i = 0; i < RtmpBufferItem::kFrameTail; ++i) ASSERT_EQ(second->GetData()[29000 + i], 0);
  second.reset();
  Drain();
}

}  // namespace
