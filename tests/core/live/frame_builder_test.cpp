// Frames assembled in the block their ring item keeps: growth, the
// maximum, the hand-over to an item and the builder's next frame, items
// equal to the copied ones, the first room following recent frames, and
// blocks going back to the thread's pool with their size.
#include "core/live/frame_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/live/frame_block_pool.h"
#include "core/live/ring_test_util.h"
#include "core/live/rtmp_stream_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using T = RtmpBufferItemType;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

Bytes Held(const FrameBuilder& builder) { return Bytes(builder.Data(), builder.Data() + builder.Size()); }
Bytes PayloadOf(const RtmpBufferItem& item) {
  return Bytes(item.GetPayload(), item.GetPayload() + item.GetPayloadSize());
}
bool TailIsZero(const RtmpBufferItem& item) {
  for (uint32_t i = 0; i < RtmpBufferItem::kFrameTail; ++i) {
    if (item.GetData()[item.GetSize() + i] != 0) return false;
  }
  return true;
}

// A frame item from a builder against the one Make (or the pointer entry)
// made of the same bytes: everything a reader sees.
void ExpectSameFrameItem(const RtmpBufferItem& built, const RtmpBufferItem& copied, const Bytes& payload) {
  EXPECT_EQ(built.GetType(), copied.GetType());
  EXPECT_EQ(built.GetSize(), copied.GetSize());
  EXPECT_EQ(ringtest::Header(built), ringtest::Header(copied));
  EXPECT_EQ(PayloadOf(built), payload);
  EXPECT_TRUE(TailIsZero(built));
  EXPECT_EQ(built.GetTimestamp(), copied.GetTimestamp());
  EXPECT_EQ(built.GetTimestampMs64(), copied.GetTimestampMs64());
  EXPECT_EQ(built.GetCompositionOffset(), copied.GetCompositionOffset());
  EXPECT_EQ(built.GetSequence(), copied.GetSequence());
  EXPECT_EQ(built.GetSteadyTime(), copied.GetSteadyTime());
  EXPECT_EQ(built.GetExtraData(), nullptr);
  EXPECT_EQ(built.GetExtraDataSize(), 0u);
}

// A frame as the RTP session assembles one: pieces of a packet's size,
// some appended, some copied into reserved room as fragments are.
void Assemble(FrameBuilder& builder, const Bytes& frame, size_t piece = 1400) {
  for (size_t at = 0; at < frame.size(); at += piece) {
    const size_t n = std::min(piece, frame.size() - at);
    if ((at / piece) % 2 == 0) {
      ASSERT_TRUE(builder.Append(frame.data() + at, n));
    } else {
      const uint32_t size = builder.Size();
      ASSERT_TRUE(builder.Reserve(uint64_t{size} + n));
      std::memcpy(builder.Data() + size, frame.data() + at, n);
      builder.SetSize(static_cast<uint32_t>(size + n));
    }
  }
}

RtmpBufferItemPtr MakeAvc(FrameBuilder& builder, uint64_t time = 1000) {
  static const uint8_t kHeader[5] = {0x27, 0x01, 0, 0, 40};
  return RtmpBufferItem::MakeFromBuilder(builder, kHeader, 5, time, time, 40, T::AvcInterFrame, 0);
}

TEST(FrameBuilder, GrowthKeepsTheBytes) {
  FrameBuilder builder(1 << 20, 256);
  EXPECT_EQ(builder.Data(), nullptr);
  EXPECT_EQ(builder.Capacity(), 0u);
  const Bytes frame = Pattern(100000, 3);
  const uint8_t* first_block = nullptr;
  size_t blocks = 0;
  for (size_t at = 0; at < frame.size(); at += 1000) {
    ASSERT_TRUE(builder.Append(frame.data() + at, 1000));
    if (builder.Data() != first_block) {
      first_block = builder.Data();
      ++blocks;
    }
    ASSERT_GE(builder.Capacity(), builder.Size());
  }
  EXPECT_GT(blocks, 2u) << "the frame outgrew its first blocks";
  EXPECT_EQ(Held(builder), frame);

  // Cut back (a fragment dropped) and carried on from there.
  builder.SetSize(5000);
  ASSERT_TRUE(builder.Append(frame.data() + 90000, 3000));
  Bytes expected(frame.begin(), frame.begin() + 5000);
  expected.insert(expected.end(), frame.begin() + 90000, frame.begin() + 93000);
  EXPECT_EQ(Held(builder), expected);
  // SetSize never reaches past the block.
  builder.SetSize(builder.Capacity() + 100);
  EXPECT_EQ(builder.Size(), builder.Capacity());

  builder.Clear();
  EXPECT_EQ(builder.Size(), 0u);
}

TEST(FrameBuilder, MaximumIsRefused) {
  FrameBuilder builder(10000, 256);
  const Bytes frame = Pattern(10001, 9);
  ASSERT_TRUE(builder.Append(frame.data(), 9000));
  EXPECT_LE(builder.Capacity(), builder.MaxSize());
  EXPECT_FALSE(builder.Append(frame.data() + 9000, 1001));
  EXPECT_FALSE(builder.Reserve(10001));
  EXPECT_FALSE(builder.Append(frame.data(), uint64_t{1} << 33)) << "no wrap of size + length";
  EXPECT_EQ(Held(builder), Bytes(frame.begin(), frame.begin() + 9000)) << "a refusal changes nothing";
  ASSERT_TRUE(builder.Append(frame.data() + 9000, 1000));
  EXPECT_EQ(builder.Size(), 10000u);
  EXPECT_TRUE(builder.Reserve(10000));
  EXPECT_LE(builder.Capacity(), builder.MaxSize());
}

TEST(FrameBuilder, ItemTakesTheBlockAndTheBuilderStartsAfresh) {
  const Bytes a = Pattern(3000, 1);
  const Bytes b = Pattern(3000, 2);
  RtmpBufferItemPtr first;
  RtmpBufferItemPtr second;
  {
    FrameBuilder builder(1 << 20, 3000);
    Assemble(builder, a);
    const uint8_t* assembled = builder.Data();
    first = MakeAvc(builder);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetPayload(), assembled) << "made where it was assembled";
    EXPECT_EQ(builder.Data(), nullptr);
    EXPECT_EQ(builder.Size(), 0u);
    EXPECT_EQ(builder.Capacity(), 0u);

    // The next frame goes into a block of its own.
    Assemble(builder, b);
    EXPECT_NE(builder.Data(), first->GetPayload());
    EXPECT_EQ(PayloadOf(*first), a);
    second = MakeAvc(builder, 1040);
    ASSERT_TRUE(second);
    // A builder refused later, or gone, leaves its items alone.
    EXPECT_FALSE(builder.Reserve(uint64_t{1} << 21));
  }
  EXPECT_EQ(PayloadOf(*first), a);
  EXPECT_EQ(PayloadOf(*second), b);
  EXPECT_TRUE(TailIsZero(*first));
  EXPECT_TRUE(TailIsZero(*second));
  EXPECT_EQ(second->GetTimestamp(), 1040u);
}

// Whether made in place or copied, an item from a builder is the item Make
// makes of the same bytes, tail zeroed over whatever the block held there.
TEST(FrameBuilder, ItemEqualsTheCopiedOne) {
  struct Case {
    const char* name;
    Bytes header;
    size_t payload;
    uint32_t first_room;
    bool in_place;
  };
  const Case cases[] = {
      {"avc", ringtest::Bytes({0x17, 0x01, 0, 0, 40}), 3000, 3000, true},
      {"enhanced hevc with composition time", ringtest::Bytes({0xA1, 'h', 'v', 'c', '1', 0, 0, 80}), 5000, 4000,
       true},
      {"no header", {}, 3000, 3000, true},
      {"a block far larger than the frame", ringtest::Bytes({0x27, 0x01, 0, 0, 0}), 100, 65536, false},
      {"a header beyond the head room's", Bytes(FrameBuilder::kMaxHeader + 1, 0x11), 3000, 3000, false},
      {"one byte in a small block", ringtest::Bytes({0x27, 0x01, 0, 0, 0}), 1, 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = Pattern(c.payload, 5);
    FrameBuilder builder(1 << 20, c.first_room);
    // Old bytes where the tail goes: fill the room, then cut back.
    ASSERT_TRUE(builder.Reserve(c.payload + 1));
    std::memset(builder.Data(), 0xEE, builder.Capacity());
    builder.SetSize(builder.Capacity());
    builder.SetSize(0);
    Assemble(builder, payload);
    const uint8_t* assembled = builder.Data();
    const uint8_t* header = c.header.empty() ? nullptr : c.header.data();
    const auto header_size = static_cast<uint32_t>(c.header.size());
    RtmpBufferItemPtr built =
        RtmpBufferItem::MakeFromBuilder(builder, header, header_size, 0x123456789, 0x1234567, 77, T::HevcKeyFrame, 9);
    RtmpBufferItemPtr copied = RtmpBufferItem::Make(header, header_size, payload.data(), c.payload, 0x123456789,
                                                    0x1234567, 77, T::HevcKeyFrame, 9, RtmpBufferItem::kFrameTail);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->GetPayload() == assembled, c.in_place);
    if (c.in_place) {
      EXPECT_EQ(builder.Size(), 0u);
    } else {
      EXPECT_EQ(Held(builder), payload) << "a copy leaves the builder its frame";
    }
    ExpectSameFrameItem(*built, *copied, payload);
  }
}

// Frames of a stream: inter frames of varying size with a key frame now and
// then, then a still scene of small frames. Nearly every frame is made in
// its block without growing; the room follows the sizes down as well.
TEST(FrameBuilder, FirstRoomFollowsRecentFrames) {
  FrameBuilder builder(2 << 20);
  struct Phase {
    const char* name;
    std::vector<size_t> sizes;  // repeated in turn
    size_t key_every;           // a 12 KB frame every so many (0: none)
    size_t frames;
  };
  const Phase phases[] = {
      {"video", {4500, 3000, 2900, 5200, 3300, 3100}, 50, 400},
      {"a still scene", {300, 180, 220}, 0, 600},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    size_t in_place = 0;
    size_t grown = 0;
    size_t counted = 0;
    for (size_t i = 0; i < phase.frames; ++i) {
      const bool key = phase.key_every != 0 && i % phase.key_every == 0;
      const size_t size = key ? 12000 : phase.sizes[i % phase.sizes.size()];
      const Bytes frame = Pattern(size, static_cast<uint8_t>(i));
      const uint8_t* block = nullptr;
      bool grew = false;
      for (size_t at = 0; at < size; at += 1400) {
        ASSERT_TRUE(builder.Append(frame.data() + at, std::min<size_t>(1400, size - at)));
        grew |= block != nullptr && builder.Data() != block;
        block = builder.Data();
      }
      RtmpBufferItemPtr item = MakeAvc(builder);
      ASSERT_TRUE(item);
      ASSERT_EQ(PayloadOf(*item), frame);
      const bool taken = builder.Size() == 0;
      builder.Clear();
      // Once the sizes of the phase are known (a fall from larger frames
      // takes a few hundred frames to follow; they are copies meanwhile).
      if (i < phase.frames / 2 || key) continue;
      ++counted;
      in_place += taken ? 1 : 0;
      grown += grew ? 1 : 0;
    }
    EXPECT_GE(in_place * 10, counted * 9) << in_place << " of " << counted;
    EXPECT_LE(grown * 10, counted) << grown << " of " << counted;
  }
}

// The item gives its block back with the size it was taken with: the pool
// holds it again, and the builder's next frame of that size is assembled in
// it. Blocks beyond the largest class go to the heap and back.
TEST(FrameBuilder, BlocksGoBackWithTheirSize) {
  const Bytes frame = Pattern(6000, 4);
  FrameBuilder builder(8 << 20, 6000);
  frame_blocks::ReleaseKept();
  Assemble(builder, frame);
  const uint8_t* assembled = builder.Data();
  // The room it was given is all of its block but the head room and tail.
  const size_t block_size = size_t{FrameBuilder::kHeadRoom} + builder.Capacity() + FrameBuilder::kTail;
  RtmpBufferItemPtr item = MakeAvc(builder);
  ASSERT_EQ(item->GetPayload(), assembled);
  const size_t kept = frame_blocks::KeptBytes();
  item.reset();
  if (frame_blocks::Pooled()) {
    EXPECT_EQ(frame_blocks::KeptBytes(), kept + block_size);
    Assemble(builder, frame);
    EXPECT_EQ(builder.Data(), assembled) << "the same block again";
    builder.Clear();
  }

  // Larger than every class.
  const Bytes large = Pattern(5 << 20, 6);
  FrameBuilder big(8 << 20, 5 << 20);
  Assemble(big, large, 65536);
  const uint8_t* large_at = big.Data();
  item = MakeAvc(big);
  ASSERT_EQ(item->GetPayload(), large_at);
  EXPECT_EQ(PayloadOf(*item), large);
  EXPECT_TRUE(TailIsZero(*item));
  item.reset();
  frame_blocks::ReleaseKept();
}

TEST(FrameBlockPool, AllocateTellsTheBlockSize) {
  for (size_t bytes : {size_t{1}, size_t{64}, size_t{65}, size_t{700}, size_t{6000}, size_t{1} << 22,
                       (size_t{1} << 22) + 1}) {
    size_t size = 0;
    void* block = frame_blocks::Allocate(bytes, size);
    EXPECT_GE(size, bytes);
    // Every byte of it is the caller's, and it goes back with either size.
    std::memset(block, 0x5A, size);
    frame_blocks::Free(block, size);
    if (frame_blocks::Pooled() && bytes <= (size_t{1} << 22)) {
      EXPECT_LE(size, bytes + bytes / 4 + 64) << bytes;
      size_t again_size = 0;
      void* again = frame_blocks::Allocate(size, again_size);
      EXPECT_EQ(again, block) << "the same class " << bytes;
      EXPECT_EQ(again_size, size);
      frame_blocks::Free(again, bytes);
    } else {
      EXPECT_EQ(size, bytes);
    }
  }
  frame_blocks::ReleaseKept();
}

// The ring's builder entries store what the pointer entries store, and
// hand back the stored item.
TEST(FrameBuilder, RingEntriesStoreTheSameItems) {
  struct Case {
    const char* name;
    bool hevc;
    bool enhanced;
    uint32_t timescale;
    uint64_t time;
    uint32_t offset;
    int frame_type;
  };
  const Case cases[] = {
      {"avc key", false, true, 1000, 1000, 40, 1},
      {"avc inter 90 kHz", false, true, 90000, 180000, 3600, 2},
      {"hevc enhanced, composition time", true, true, 1000, 2000, 80, 2},
      {"hevc enhanced, 0 ms", true, true, 90000, 180000, 45, 1},
      {"hevc legacy", true, false, 1000, 2000, 80, 1},
  };
  const Bytes frame = Pattern(3500, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ringtest::FakeClock clock;
    clock.now = 5000000;
    auto by_pointer = ringtest::MakeRing(16, c.enhanced, true);
    auto by_builder = ringtest::MakeRing(16, c.enhanced, true);
    for (auto* ring : {by_pointer.get(), by_builder.get()}) {
      ring->SetMonotonicClock(&clock);
      ring->SetVideoTimescale(c.timescale);
    }
    FrameBuilder builder(1 << 20, 3500);
    RtmpBufferItemPtr returned;
    // Twice: the second with the steady clock anchored.
    for (int round = 0; round < 2; ++round) {
      Assemble(builder, frame);
      const uint64_t time = c.time + round * c.timescale;
      if (c.hevc) {
        by_pointer->AddHevcFrame(frame.data(), static_cast<uint32_t>(frame.size()), time, c.offset, c.frame_type);
        returned = by_builder->AddHevcFrame(builder, time, c.offset, c.frame_type);
      } else {
        by_pointer->AddAvcFrame(frame.data(), static_cast<uint32_t>(frame.size()), time, c.offset, c.frame_type);
        returned = by_builder->AddAvcFrame(builder, time, c.offset, c.frame_type);
      }
      EXPECT_EQ(builder.Size(), 0u) << "made in place";
      builder.Clear();
      clock.now += 40000;
    }
    int64_t position = -1;
    RtmpBufferItemPtr expected;
    RtmpBufferItemPtr stored;
    ASSERT_EQ(by_pointer->GetLast(position, expected), kRingItem);
    position = -1;
    ASSERT_EQ(by_builder->GetLast(position, stored), kRingItem);
    EXPECT_EQ(returned, stored);
    ExpectSameFrameItem(*stored, *expected, frame);
    EXPECT_NE(stored->GetSteadyTime(), 0u);
  }
}

}  // namespace
