// Reader cursors over the item ring: moving on, overruns and the start
// positions each kind of reader picks.
#include <gtest/gtest.h>

#include "core/live/ring_test_util.h"
#include "core/live/rtmp_stream_buffer.h"

namespace {

using ringtest::AddAudioFrames;
using ringtest::MakeRing;

TEST(RingCursor, OverrunAfterWrapAround) {
  auto ring = MakeRing(1024);
  AddAudioFrames(*ring, 1500);
  RtmpBufferItemPtr item;

  // 1500 - 1024 = 476 is the oldest item still present.
  int64_t position = 400;
  EXPECT_EQ(ring->NextChecked(position, item), kRingOverrun);
  EXPECT_EQ(position, 400);
  EXPECT_FALSE(item);

  position = 475;
  ASSERT_EQ(ring->NextChecked(position, item), kRingItem);
  EXPECT_EQ(position, 476);
  EXPECT_EQ(item->GetSequence(), 476u);

  // A new reader with NextChecked alone is overrun too.
  position = -1;
  EXPECT_EQ(ring->NextChecked(position, item), kRingOverrun);
}

TEST(RingCursor, NextStartsLagItemsBack) {
  struct Case {
    int written;
    int32_t lag;
    int64_t start;
  } cases[] = {
      {10, 75, 0},
      {100, 75, 25},
      {100, 0, 99},
      {75, 75, 0},
      {1, 75, 0},
  };
  for (const Case& c : cases) {
    auto ring = MakeRing(1024);
    AddAudioFrames(*ring, c.written);
    int64_t position = -1;
    RtmpBufferItemPtr item;
    ASSERT_EQ(ring->Next(position, item, c.lag), kRingItem) << c.written << " " << c.lag;
    EXPECT_EQ(position, c.start) << c.written << " " << c.lag;
    EXPECT_EQ(item->GetSequence(), static_cast<uint64_t>(c.start));
  }
}

TEST(RingCursor, NextMovesOnFromAStartedPosition) {
  auto ring = MakeRing(1024);
  AddAudioFrames(*ring, 100);
  RtmpBufferItemPtr item;
  int64_t position = 50;
  ASSERT_EQ(ring->Next(position, item, 75), kRingItem);
  EXPECT_EQ(position, 51);
  position = 10;  // before the start: jumps to it
  ASSERT_EQ(ring->Next(position, item, 75), kRingItem);
  EXPECT_EQ(position, 25);
  position = 10;  // lag 0 always goes to the newest
  ASSERT_EQ(ring->Next(position, item, 0), kRingItem);
  EXPECT_EQ(position, 99);
}

TEST(RingCursor, LagOfAWholeRingStartsAfterTheOldestItem) {
  // rtmp_buffer_items 500 with the default DVR lag of 512.
  LiveRingSettings settings;
  settings.capacity = 500;
  RtmpStreamBuffer ring("live", "s1", "", false, 0, settings);
  AddAudioFrames(ring, 2000);
  struct Case {
    int32_t lag;
    int64_t start;
  } cases[] = {{512, 1501}, {500, 1501}, {499, 1501}, {498, 1502}, {100000, 1501}};
  for (const Case& c : cases) {
    int64_t position = -1;
    RtmpBufferItemPtr item;
    ASSERT_EQ(ring.Next(position, item, c.lag), kRingItem);
    EXPECT_EQ(position, c.start) << c.lag;
    EXPECT_EQ(item->GetSequence(), static_cast<uint64_t>(c.start)) << c.lag;
    // The reader reads on without an overrun.
    ASSERT_EQ(ring.NextChecked(position, item), kRingItem) << c.lag;
    EXPECT_EQ(item->GetSequence(), static_cast<uint64_t>(c.start + 1));
  }
  int64_t position = -1;
  RtmpBufferItemPtr item;
  ASSERT_EQ(ring.NextForDvr(position, item), kRingItem);
  EXPECT_EQ(position, 1501);
  position = -1;
  ASSERT_EQ(ring.NextForDecoder(position, item), kRingItem);
  EXPECT_EQ(position, 2000 - 75);
}

TEST(RingCursor, ReaderAtTheNewestItemGetsNothingNew) {
  auto ring = MakeRing(1024);
  RtmpBufferItemPtr item;
  int64_t position = -1;
  EXPECT_EQ(ring->GetLast(position, item), kRingNothingNew);
  EXPECT_EQ(ring->Next(position, item, 0), kRingNothingNew);
  EXPECT_EQ(ring->FindStart(position, item, 1000, -1), kRingNothingNew);
  EXPECT_EQ(ring->FindVideoStart(position, item, 1000, -1, 10000), kRingNothingNew);
  EXPECT_EQ(position, -1);

  AddAudioFrames(*ring, 30);
  ASSERT_EQ(ring->GetLast(position, item), kRingItem);
  ASSERT_EQ(position, 29);
  EXPECT_FALSE(ring->HasNext(position));
  EXPECT_EQ(ring->NextChecked(position, item), kRingNothingNew);
  EXPECT_EQ(ring->Next(position, item, 0), kRingNothingNew);
  EXPECT_EQ(ring->Next(position, item, 10), kRingNothingNew);
  EXPECT_EQ(ring->NextForDecoder(position, item), kRingNothingNew);
  EXPECT_EQ(ring->NextForDvr(position, item), kRingNothingNew);
  EXPECT_EQ(position, 29);

  AddAudioFrames(*ring, 1, 1000);
  EXPECT_TRUE(ring->HasNext(position));
  ASSERT_EQ(ring->NextChecked(position, item), kRingItem);
  EXPECT_EQ(item->GetTimestampMs(), 1000u);
}

TEST(RingCursor, TinyRingsStillWork) {
  for (uint32_t capacity : {0u, 1u, 2u}) {
    auto ring = MakeRing(capacity);
    AddAudioFrames(*ring, 5);
    int64_t position = -1;
    RtmpBufferItemPtr item;
    ASSERT_EQ(ring->Next(position, item, 75), kRingItem) << capacity;
    EXPECT_EQ(item->GetSequence(), static_cast<uint64_t>(position));
    ASSERT_EQ(ring->FindStart(position, item, 1000, -1), kRingItem);
    ASSERT_EQ(ring->FindVideoStart(position, item, 1000, -1, 10000), kRingItem);
    EXPECT_EQ(position, 4);
    position = -1;
    EXPECT_EQ(ring->NextChecked(position, item), kRingOverrun);
  }
}

TEST(RingCursor, FindStartByAge) {
  auto ring = MakeRing(1024);
  AddAudioFrames(*ring, 200);  // 20 .. 4000 ms
  RtmpBufferItemPtr item;
  int64_t position = -1;
  // 1000 ms before the newest (4000 ms) is the item at 3000 ms: position 149.
  ASSERT_EQ(ring->FindStart(position, item, 1000, -1), kRingItem);
  EXPECT_EQ(position, 149);
  EXPECT_EQ(item->GetTimestampMs(), 3000u);

  // The floor stops the walk: the oldest item above it is taken.
  ASSERT_EQ(ring->FindStart(position, item, 1000, 170), kRingItem);
  EXPECT_EQ(position, 170);

  // A metadata item bounds the start: never before it.
  const uint8_t meta[3] = {2, 0, 0};
  ring->setMetadata(meta, 3, false);  // position 200
  AddAudioFrames(*ring, 10, 4020);    // 201 .. 210
  ASSERT_EQ(ring->FindStart(position, item, 1000, -1), kRingItem);
  EXPECT_EQ(position, 201);
}

TEST(RingCursor, FindStartNeverMoreThanHalfARingBack) {
  auto ring = MakeRing(100);
  AddAudioFrames(*ring, 300);
  int64_t position = -1;
  RtmpBufferItemPtr item;
  ASSERT_EQ(ring->FindStart(position, item, 1000000, -1), kRingItem);
  EXPECT_EQ(position, 299 - 50);

  // Untimed items only: the newest.
  auto untimed = MakeRing(100);
  const uint8_t meta[1] = {0};
  for (int i = 0; i < 5; ++i) untimed->AddSpliceInfo(meta, 1);
  ASSERT_EQ(untimed->FindStart(position, item, 1000, -1), kRingItem);
  EXPECT_EQ(position, 4);
}

// 25 fps AVC with a key frame every 25 frames, 40 ms apart from 40 ms, plus
// audio in between.
void AddAvcStream(RtmpStreamBuffer& ring, int frames) {
  const uint8_t frame[4] = {0, 0, 0, 1};
  const uint8_t tag[2] = {0xAF, 0x01};
  for (int i = 0; i < frames; ++i) {
    uint64_t t = 40 + 40 * static_cast<uint64_t>(i);
    ring.AddAvcFrame(frame, 4, t, 0, i % 25 == 0 ? 1 : 2);
    ring.AddAudioFrame(tag, 2, frame, 4, t + 5);
  }
}

TEST(RingCursor, FindVideoStartAtAKeyFrame) {
  auto ring = MakeRing(1024);
  AddAvcStream(*ring, 150);  // key frames at 40, 1040, 2040, 3040, 4040, 5040 ms; newest 6005 ms
  RtmpBufferItemPtr item;
  int64_t position = -1;
  ASSERT_EQ(ring->FindVideoStart(position, item, 1500, -1, 10000), kRingItem);
  EXPECT_EQ(item->GetType(), RtmpBufferItemType::AvcKeyFrame);
  EXPECT_EQ(item->GetTimestampMs(), 4040u);
  EXPECT_EQ(position, 200);

  // No key frame old enough within the maximum age: the newest item.
  ASSERT_EQ(ring->FindVideoStart(position, item, 3000, -1, 2500), kRingItem);
  EXPECT_EQ(position, 299);
  // None old enough at all.
  ASSERT_EQ(ring->FindVideoStart(position, item, 100000, -1, 200000), kRingItem);
  EXPECT_EQ(position, 299);

  // Audio only: no AVC key frame, the newest item.
  auto audio = MakeRing(1024);
  AddAudioFrames(*audio, 200);
  ASSERT_EQ(audio->FindVideoStart(position, item, 1000, -1, 10000), kRingItem);
  EXPECT_EQ(position, 199);
}

}  // namespace
