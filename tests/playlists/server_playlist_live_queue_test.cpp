// The live queue of playlist live entries, fed with ring items made here and
// a clock the test moves: which track it decides on, when held headers go
// out, the order of interleaved frames, epochs at jumps and stalls, and that
// a track that stops does not make the queue hold the other one for good.
#include "playlists/server_playlist_live_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000;

struct FakeTime final : ServerPlaylistLiveQueueTimeSourceInterface {
  std::shared_ptr<int64_t> clock;
  int64_t cached = 0;
  int64_t Update() override { return cached = *clock; }
  int64_t Now() const override { return cached; }
};

RtmpBufferItemPtr Make(RtmpBufferItemType type, int64_t ms, uint8_t fill = 1) {
  static uint64_t sequence = 0;
  uint8_t header[5] = {0x17, 0x01, 0, 0, 0};
  uint32_t header_size = 5;
  if (type == RtmpBufferItemType::AudioFrame || type == RtmpBufferItemType::AacSequenceHeader) {
    header[0] = 0xAF;
    header[1] = type == RtmpBufferItemType::AudioFrame ? 1 : 0;
    header_size = 2;
  }
  const uint8_t payload[4] = {fill, fill, fill, fill};
  return RtmpBufferItem::Make(header, header_size, payload, sizeof(payload), static_cast<uint64_t>(ms),
                              static_cast<uint64_t>(ms), 0, type, ++sequence, 0);
}
RtmpBufferItemPtr Audio(int64_t ms) { return Make(RtmpBufferItemType::AudioFrame, ms); }
RtmpBufferItemPtr Video(int64_t ms, bool key = false) {
  return Make(key ? RtmpBufferItemType::AvcKeyFrame : RtmpBufferItemType::AvcInterFrame, ms);
}

struct Fixture {
  std::shared_ptr<int64_t> clock = std::make_shared<int64_t>(1000 * kMs);
  std::unique_ptr<ServerPlaylistLiveQueue> queue;
  ServerPlaylistLiveQueue::Output out;
  std::vector<LiveQueueOutputItem> all;

  Fixture(bool audio_hint, bool video_hint, ItemsAndTimeout skip = {}) {
    auto time = std::make_unique<FakeTime>();
    time->clock = clock;
    queue = std::make_unique<ServerPlaylistLiveQueue>(std::move(time));
    queue->init(audio_hint, video_hint, skip);
  }
  const ServerPlaylistLiveQueue::Output& Push(const RtmpBufferItemPtr& item) {
    queue->Push(item, out);
    all.insert(all.end(), out.begin(), out.end());
    return out;
  }
  // Media time and the clock move together.
  const ServerPlaylistLiveQueue::Output& PushAt(const RtmpBufferItemPtr& item, int64_t base_ms) {
    *clock = (1000 + base_ms + static_cast<int64_t>(item->GetTimestampMs64())) * kMs;
    return Push(item);
  }
};

bool IsAudio(const LiveQueueOutputItem& out) { return out.item->GetType() == RtmpBufferItemType::AudioFrame; }

// Frames of each epoch come out in decode order; returns the frame count.
size_t ExpectOrderedWithinEpochs(const std::vector<LiveQueueOutputItem>& items) {
  size_t frames = 0;
  for (size_t i = 1; i < items.size(); ++i) {
    const RtmpBufferItemType type = items[i].item->GetType();
    if (type == RtmpBufferItemType::AacSequenceHeader || IsLiveQueueVideoHeader(type)) continue;
    ++frames;
    const RtmpBufferItemType before = items[i - 1].item->GetType();
    if (before == RtmpBufferItemType::AacSequenceHeader || IsLiveQueueVideoHeader(before)) continue;
    if (items[i].epoch != items[i - 1].epoch) continue;
    EXPECT_GE(items[i].item->GetTimestampMs64(), items[i - 1].item->GetTimestampMs64()) << "at " << i;
  }
  return frames;
}

TEST(ServerPlaylistLiveQueue, AudioOnlyWithoutHintsSendsTheHeldHeaderOnceBeforeTheFirstFrame) {
  Fixture f(false, false);
  EXPECT_TRUE(f.Push(Make(RtmpBufferItemType::AacSequenceHeader, 0, 7)).empty());
  const auto& first = f.Push(Audio(0));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].item->GetType(), RtmpBufferItemType::AacSequenceHeader);
  EXPECT_EQ(first[0].epoch, 0u);
  EXPECT_TRUE(IsAudio(first[1]));
  EXPECT_EQ(f.queue->GetState(), ServerPlaylistLiveQueue::kAudioOnly);
  // The same configuration again: not repeated. Another one: sent.
  struct Case {
    uint8_t fill;
    size_t expected;
  } cases[] = {{7, 1}, {7, 1}, {9, 2}, {9, 1}};
  int64_t t = 21;
  for (const Case& c : cases) {
    f.Push(Make(RtmpBufferItemType::AacSequenceHeader, t, c.fill));
    EXPECT_EQ(f.Push(Audio(t)).size(), c.expected) << int(c.fill);
    t += 21;
  }
}

TEST(ServerPlaylistLiveQueue, BothHintsWithAudioOnlyWaitForTheSkipLimit) {
  struct Case {
    const char* name;
    ItemsAndTimeout skip;
    int64_t step_ms;  // media and clock step per frame
    size_t held;      // frames held before the release
  } cases[] = {
      {"default items", {}, 5, 49},
      {"default timeout", {true, 1000, 2000}, 21, 96},
      {"block items", {true, 10, 2000}, 21, 9},
  };
  for (const Case& c : cases) {
    Fixture f(true, true, c.skip);
    f.Push(Make(RtmpBufferItemType::AacSequenceHeader, 0));
    size_t pushed = 0;
    for (; pushed < 500 && f.all.empty(); ++pushed) f.PushAt(Audio(static_cast<int64_t>(pushed) * c.step_ms), 0);
    EXPECT_EQ(pushed, c.held + 1) << c.name;
    // The header, then every frame held so far.
    EXPECT_EQ(f.all.size(), pushed + 1) << c.name;
    EXPECT_EQ(f.queue->GetState(), ServerPlaylistLiveQueue::kAudioOnly) << c.name;
    EXPECT_EQ(f.Push(Audio(static_cast<int64_t>(pushed) * c.step_ms)).size(), 1u) << c.name;
  }
}

TEST(ServerPlaylistLiveQueue, VideoAfterAudioGoesOutWithTheHeldAudioInTimestampOrder) {
  Fixture f(true, true);
  f.Push(Make(RtmpBufferItemType::AacSequenceHeader, 0));
  f.Push(Make(RtmpBufferItemType::AvcSequenceHeader, 0));
  for (int64_t t = 0; t < 300; t += 21) f.PushAt(Audio(t), 0);
  EXPECT_TRUE(f.all.empty());
  EXPECT_EQ(f.queue->GetState(), ServerPlaylistLiveQueue::kAudioWaitsForVideo);
  int64_t audio = 315;
  for (int64_t v = 300; v < 2000; v += 40) {
    f.PushAt(Video(v, v == 300), 0);
    for (; audio < v + 40; audio += 21) f.PushAt(Audio(audio), 0);
  }
  EXPECT_EQ(f.queue->GetState(), ServerPlaylistLiveQueue::kInterleaving);
  const size_t frames = ExpectOrderedWithinEpochs(f.all);
  // Both headers and nearly everything pushed: only the newest frames wait.
  EXPECT_GE(frames, 15u + 40u + 70u);
  // Each header goes ahead of its track's first frame.
  EXPECT_EQ(f.all[0].item->GetType(), RtmpBufferItemType::AacSequenceHeader);
  size_t video_header = f.all.size(), first_video = f.all.size();
  for (size_t i = 0; i < f.all.size(); ++i) {
    const RtmpBufferItemType type = f.all[i].item->GetType();
    if (type == RtmpBufferItemType::AvcSequenceHeader && video_header == f.all.size()) video_header = i;
    if (type == RtmpBufferItemType::AvcKeyFrame && first_video == f.all.size()) first_video = i;
    if (i > 0) {
      EXPECT_EQ(f.all[i].epoch, f.all[1].epoch) << i;
    }
  }
  EXPECT_LT(video_header, first_video);
  EXPECT_LT(first_video, f.all.size());
  EXPECT_LE(f.queue->HeldItemCount(), 3u);
}

TEST(ServerPlaylistLiveQueue, AJumpStartsAnEpochInTheOtherLaneAfterTheOldOneDrains) {
  Fixture f(false, false);
  for (int64_t t = 0; t < 1000; t += 20) {
    f.PushAt(t % 40 == 0 ? Video(t, t == 0) : Audio(t), 0);
  }
  const uint64_t first_epoch = f.all.back().epoch;
  const size_t before = f.all.size();
  // 31 s later in media time, but without a pause on the clock.
  for (int64_t t = 32000; t < 33000; t += 20) {
    f.PushAt(t % 40 == 0 ? Video(t, t == 32000) : Audio(t), -31000);
  }
  ExpectOrderedWithinEpochs(f.all);
  bool in_new = false;
  for (size_t i = before; i < f.all.size(); ++i) {
    const bool new_epoch = f.all[i].epoch != first_epoch;
    // Nothing of the old run after the new one began.
    EXPECT_FALSE(in_new && !new_epoch) << i;
    in_new = in_new || new_epoch;
    if (new_epoch) {
      EXPECT_GE(f.all[i].item->GetTimestampMs64(), 32000u);
    }
  }
  EXPECT_TRUE(in_new);
  // The old run's leftovers went out: every frame below 1000 ms did.
  size_t old_frames = 0;
  for (const LiveQueueOutputItem& item : f.all) old_frames += item.item->GetTimestampMs64() < 1000 ? 1 : 0;
  EXPECT_EQ(old_frames, 50u);
}

TEST(ServerPlaylistLiveQueue, APauseOfASecondFlushesAndStartsNewEpochs) {
  for (bool hints : {false, true}) {
    Fixture f(hints, hints);
    for (int64_t t = 0; t < 500; t += 20) f.PushAt(t % 40 == 0 ? Video(t, t == 0) : Audio(t), 0);
    const uint64_t last_epoch = f.all.back().epoch;
    const size_t before = f.all.size();
    // The clock moves a second further than the media.
    f.PushAt(Video(500, true), 1000);
    EXPECT_GE(f.all.size(), before) << hints;
    for (int64_t t = 520; t < 1000; t += 20) f.PushAt(t % 40 == 0 ? Video(t) : Audio(t), 1000);
    ASSERT_GT(f.all.size(), before + 5) << hints;
    EXPECT_GT(f.all.back().epoch, last_epoch) << hints;
    // Every frame given before the pause went out with the flush.
    size_t early = 0;
    for (const LiveQueueOutputItem& item : f.all) early += item.item->GetTimestampMs64() < 500 ? 1 : 0;
    EXPECT_EQ(early, 25u) << hints;
  }
}

TEST(ServerPlaylistLiveQueue, ATrackThatStopsDoesNotHoldTheOtherForGood) {
  struct Case {
    const char* name;
    bool drop_audio;  // else video stops
    ItemsAndTimeout skip;
  } cases[] = {
      {"audio stops", true, {}},
      {"video stops", false, {}},
      {"audio stops, block skip", true, {true, 5, 500}},
  };
  for (const Case& c : cases) {
    Fixture f(false, false, c.skip);
    int64_t t = 0;
    for (; t < 2000; t += 20) f.PushAt(t % 40 == 0 ? Video(t, t % 1000 == 0) : Audio(t), 0);
    ASSERT_EQ(f.queue->GetState(), ServerPlaylistLiveQueue::kInterleaving) << c.name;
    size_t most_held = 0;
    const size_t before = f.all.size();
    for (; t < 12000; t += 20) {
      const bool video = t % 40 == 0;
      if (video == c.drop_audio) f.PushAt(video ? Video(t, t % 1000 == 0) : Audio(t), 0);
      most_held = std::max(most_held, f.queue->HeldItemCount());
    }
    EXPECT_LE(most_held, static_cast<size_t>(c.skip.items) + 2) << c.name;
    EXPECT_EQ(f.queue->GetState(),
              c.drop_audio ? ServerPlaylistLiveQueue::kVideoOnly : ServerPlaylistLiveQueue::kAudioOnly)
        << c.name;
    // Nearly all of the remaining track went out, in order.
    EXPECT_GE(f.all.size() - before, 240u) << c.name;
    ExpectOrderedWithinEpochs(f.all);
    // The other track returns: both interleave again.
    for (int64_t end = t + 1000; t < end; t += 20) f.PushAt(t % 40 == 0 ? Video(t, t % 1000 == 0) : Audio(t), 0);
    EXPECT_EQ(f.queue->GetState(), ServerPlaylistLiveQueue::kInterleaving) << c.name;
  }
}

TEST(ServerPlaylistLiveQueue, FlushSendsWhatMayGoAndStartsOver) {
  Fixture f(true, true);
  for (int64_t t = 0; t < 200; t += 20) f.PushAt(Video(t, t == 0), 0);
  EXPECT_TRUE(f.all.empty());
  f.queue->Flush(f.out);
  EXPECT_EQ(f.out.size(), 10u);
  EXPECT_EQ(f.queue->HeldItemCount(), 0u);
  EXPECT_EQ(f.queue->GetState(), ServerPlaylistLiveQueue::kBothExpected);
  // Items of other kinds are ignored.
  EXPECT_TRUE(f.Push(Make(RtmpBufferItemType::Metadata, 0)).empty());
  EXPECT_TRUE(f.Push(nullptr).empty());
}

TEST(LiveEpochMapper, ANewEpochContinuesAtThePreviousEndUnlessItRunsOnFromIt) {
  struct Case {
    const char* name;
    int64_t next_ms;        // first frame of the second epoch (video)
    uint64_t expected_ms;   // where it lands on the timeline
  } cases[] = {
      // Video at 1000, 1040, 1080: the epoch ends 120 ms after its start.
      {"31-s jump", 32120, 120},
      {"1-s pause", 2120, 120},
      {"jump back", 500, 120},
      // A split where the source runs on keeps the offset: presentation
      // order inside a GOP stays as it was.
      {"split, same timeline", 1100, 100},
      {"split, next frame", 1120, 120},
  };
  for (const Case& c : cases) {
    LiveEpochMapper mapper;
    uint64_t position = 9000;
    uint64_t decode = 0, presentation = 0;
    for (uint64_t ms : {1000, 1040, 1080}) {
      mapper.Map(1, false, ms * 90, ms * 90 + 3600, position, decode, presentation);
    }
    EXPECT_EQ(decode, 9000u + 80 * 90) << c.name;
    EXPECT_EQ(presentation, decode + 3600) << c.name;
    const uint64_t ts = static_cast<uint64_t>(c.next_ms) * 90;
    mapper.Map(2, false, ts, ts, position, decode, presentation);
    EXPECT_EQ(decode, 9000u + c.expected_ms * 90) << c.name;
    mapper.Close(position);
    EXPECT_EQ(position, decode) << c.name;  // no frame interval seen in the new epoch yet
  }
}

}  // namespace
