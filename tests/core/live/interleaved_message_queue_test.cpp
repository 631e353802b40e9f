// The interleaving queues: release order across two tracks, holding within
// the delays, going back in time, refusals, and which frames get a copy of
// their bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/live/interleaved_message_queue.h"

namespace {

struct Delivery {
  int32_t kind;
  uint32_t track;
  uint64_t timestamp;
  bool owned;
  bool caller_bytes;  // still pointing at the pusher's buffer
  std::string bytes;
};

class RecordingSink : public IInterleavedMessageStream {
 public:
  bool OnInterleavedMessage(int32_t kind, const InterleavedMessagePtr& message) override {
    if (refuse_from >= 0 && static_cast<int>(deliveries.size()) >= refuse_from) {
      ++refused;
      return false;
    }
    deliveries.push_back(Delivery{kind, message->track, message->timestamp, message->OwnsData(),
                                  message->GetData() == caller_buffer,
                                  std::string(reinterpret_cast<const char*>(message->GetData()), message->GetSize())});
    return true;
  }
  std::vector<uint64_t> Times() const {
    std::vector<uint64_t> times;
    for (const Delivery& d : deliveries) times.push_back(d.timestamp);
    return times;
  }
  std::vector<std::string> Tracks() const {
    std::vector<std::string> tracks;
    for (const Delivery& d : deliveries) {
      tracks.push_back((d.track == kInterleavedTrackVideo ? "v" : "a") + std::to_string(d.timestamp));
    }
    return tracks;
  }

  std::vector<Delivery> deliveries;
  const uint8_t* caller_buffer = nullptr;
  int refuse_from = -1;
  int refused = 0;
};

class QueueTest : public ::testing::Test {
 protected:
  QueueTest() : video_(&sink_), audio_(&sink_) {
    sink_.caller_buffer = buffer_;
    video_.Configure(100, 1000, 2500, kInterleavedAvc, 1000);
    audio_.Configure(100, 1000, 2500, kInterleavedAac, 1000);
  }

  // The same caller buffer for every frame, overwritten before each push,
  // as a feeding thread reuses its buffer.
  bool Push(InterleavedMessageQueue& queue, InterleavedMessageQueue& other, uint32_t track, uint64_t timestamp,
            uint32_t composition = 0) {
    const std::string text = (track == kInterleavedTrackVideo ? "v" : "a") + std::to_string(timestamp);
    std::fill(std::begin(buffer_), std::end(buffer_), 0);
    std::copy(text.begin(), text.end(), buffer_);
    auto message = std::make_shared<InterleavedMessage>();
    message->SetData(buffer_, static_cast<uint32_t>(text.size()));
    message->track = track;
    message->timestamp = timestamp;
    message->composition_offset = composition;
    const bool result = queue.Push(message, other);
    std::fill(std::begin(buffer_), std::end(buffer_), 'X');
    return result;
  }
  bool V(uint64_t t, uint32_t composition = 0) { return Push(video_, audio_, kInterleavedTrackVideo, t, composition); }
  bool A(uint64_t t) { return Push(audio_, video_, kInterleavedTrackAudio, t); }

  void ExpectBytesIntact() {
    for (const Delivery& d : sink_.deliveries) {
      EXPECT_EQ(d.bytes, (d.track == kInterleavedTrackVideo ? "v" : "a") + std::to_string(d.timestamp));
    }
  }

  uint8_t buffer_[32] = {};
  RecordingSink sink_;
  InterleavedMessageQueue video_;
  InterleavedMessageQueue audio_;
};

TEST_F(QueueTest, TracksInStepAreReleasedAtOnceWithoutCopies) {
  for (uint64_t t = 0; t < 200; t += 20) {
    ASSERT_TRUE(A(t));
    ASSERT_TRUE(V(t + 10));
  }
  // The first audio frame waits for video; then each frame goes out as soon
  // as the other track has passed it.
  ASSERT_FALSE(sink_.deliveries.empty());
  for (size_t i = 1; i < sink_.deliveries.size(); ++i) {
    EXPECT_LE(sink_.deliveries[i - 1].timestamp, sink_.deliveries[i].timestamp);
  }
  size_t copies = 0;
  for (const Delivery& d : sink_.deliveries) copies += d.owned ? 1 : 0;
  // Only the first audio frame was held past its push.
  EXPECT_EQ(copies, 1u);
  EXPECT_TRUE(sink_.deliveries[0].owned);
  for (size_t i = 1; i < sink_.deliveries.size(); ++i) EXPECT_TRUE(sink_.deliveries[i].caller_bytes) << i;
  ExpectBytesIntact();
}

TEST_F(QueueTest, HeldFramesKeepTheirOwnBytes) {
  // Video alone: nothing is released yet, every frame must survive the
  // caller's buffer being overwritten.
  for (uint64_t t = 0; t < 5; ++t) ASSERT_TRUE(V(t * 40));
  EXPECT_TRUE(sink_.deliveries.empty());
  ASSERT_TRUE(audio_.FlushAll());
  ASSERT_TRUE(video_.FlushAll());
  EXPECT_EQ(sink_.Times(), (std::vector<uint64_t>{0, 40, 80, 120, 160}));
  ExpectBytesIntact();
  for (const Delivery& d : sink_.deliveries) EXPECT_TRUE(d.owned);
}

TEST_F(QueueTest, MaxItemsOneReleasesTheHeldFrameFirst) {
  video_.Configure(1, 1000, 2500, kInterleavedAvc, 1000);
  ASSERT_TRUE(V(0));
  EXPECT_TRUE(sink_.deliveries.empty());
  ASSERT_TRUE(V(40));
  EXPECT_EQ(sink_.Times(), std::vector<uint64_t>{0});
  ASSERT_TRUE(V(80));
  EXPECT_EQ(sink_.Times(), (std::vector<uint64_t>{0, 40}));
  EXPECT_EQ(video_.GetSize(), 1u);
  ExpectBytesIntact();
}

TEST_F(QueueTest, ZeroMaxItemsKeepsTheDefaultAndEmptyPopDoesNothing) {
  video_.Configure(0, 0, 0, kInterleavedAvc, 1000);
  EXPECT_EQ(video_.GetMaxItems(), 100u);
  EXPECT_TRUE(video_.PopFront());
  EXPECT_TRUE(sink_.deliveries.empty());
}

TEST_F(QueueTest, TiesGoToTheOtherQueue) {
  ASSERT_TRUE(A(0));
  ASSERT_TRUE(V(0));     // pushed to video: audio (the other) goes first
  ASSERT_TRUE(V(1500));  // held: between the delays from audio
  ASSERT_TRUE(A(1500));  // pushed to audio: video goes first
  EXPECT_EQ(sink_.Tracks(), (std::vector<std::string>{"a0", "v0", "v1500", "a1500"}));
}

TEST_F(QueueTest, CompositionOffsetsCountInTheOrder) {
  ASSERT_TRUE(V(0, 80));
  ASSERT_TRUE(A(40));  // audio 40 presents before video 0+80
  EXPECT_EQ(sink_.Tracks(), (std::vector<std::string>{"a40", "v0"}));
}

TEST_F(QueueTest, LoneTrackWithMinDelayZeroWaitsForMaxDelay) {
  video_.Configure(3, 0, 2500, kInterleavedAvc, 1000);
  audio_.Configure(3, 0, 2500, kInterleavedAac, 1000);
  ASSERT_TRUE(A(0));
  ASSERT_TRUE(V(0));  // releases a0; v0 is held, although level with audio
  EXPECT_EQ(sink_.Tracks(), std::vector<std::string>{"a0"});
  // Audio stops. Video piles up to its max items, then each push lets the
  // head go while it stays within the max delay of audio's last frame...
  ASSERT_TRUE(V(1000));
  ASSERT_TRUE(V(2000));
  ASSERT_TRUE(V(3000));
  ASSERT_TRUE(V(4000));
  EXPECT_EQ(sink_.Tracks(), (std::vector<std::string>{"a0", "v0", "v1000"}));
  // ...and once the head is the max delay ahead, audio counts as gone.
  ASSERT_TRUE(V(5000));
  EXPECT_EQ(sink_.Tracks(), (std::vector<std::string>{"a0", "v0", "v1000", "v2000", "v3000", "v4000", "v5000"}));
  ExpectBytesIntact();
}

TEST_F(QueueTest, WithinMinDelayIsReleasedBetweenHeldAndBeyondMaxAgain) {
  ASSERT_TRUE(A(0));
  ASSERT_TRUE(V(0));
  // Audio runs ahead: within 1000 of video's last release it flows...
  ASSERT_TRUE(A(500));
  ASSERT_TRUE(A(1000));
  // ...between 1000 and 2500 ahead it is held...
  ASSERT_TRUE(A(1200));
  ASSERT_TRUE(A(1300));
  EXPECT_EQ(sink_.Tracks(), (std::vector<std::string>{"a0", "v0", "a500", "a1000"}));
  // ...until video catches up.
  ASSERT_TRUE(V(800));
  EXPECT_EQ(sink_.Tracks(), (std::vector<std::string>{"a0", "v0", "a500", "a1000", "v800", "a1200", "a1300"}));
  // 2500 or more ahead, video counts as late: released at once.
  ASSERT_TRUE(A(3300));
  EXPECT_EQ(sink_.Tracks().back(), "a3300");
  EXPECT_EQ(audio_.GetSize(), 0u);
}

TEST_F(QueueTest, VideoGoingBackFlushesAndResetsAudio) {
  ASSERT_TRUE(A(0));
  ASSERT_TRUE(V(1500));  // a0 out, v1500 held
  ASSERT_TRUE(V(1600));  // held
  ASSERT_TRUE(A(3000));  // v1500 and v1600 out, a3000 held
  EXPECT_EQ(sink_.Tracks(), (std::vector<std::string>{"a0", "v1500", "v1600"}));
  ASSERT_TRUE(V(1700));  // v1700 out, a3000 still held (1300 ahead)
  EXPECT_EQ(audio_.GetSize(), 1u);
  ASSERT_TRUE(V(100));  // back in time: the held audio goes out, audio restarts
  EXPECT_EQ(sink_.Tracks(), (std::vector<std::string>{"a0", "v1500", "v1600", "v1700", "a3000"}));
  EXPECT_FALSE(audio_.IsStarted());
  // Until audio comes back, video accumulates.
  ASSERT_TRUE(V(140));
  ASSERT_TRUE(V(180));
  EXPECT_EQ(video_.GetSize(), 3u);
  EXPECT_EQ(sink_.deliveries.size(), 5u);
  ASSERT_TRUE(A(120));
  EXPECT_EQ(sink_.Tracks(),
            (std::vector<std::string>{"a0", "v1500", "v1600", "v1700", "a3000", "v100", "a120", "v140", "v180"}));
  ExpectBytesIntact();
}

TEST_F(QueueTest, RefusedFlushDoesNotDeliverTwice) {
  for (uint64_t t = 0; t < 4; ++t) ASSERT_TRUE(V(t * 40));
  sink_.refuse_from = 2;
  EXPECT_FALSE(video_.FlushAll());
  EXPECT_EQ(sink_.Times(), (std::vector<uint64_t>{0, 40}));
  // The refused frame was handed over; only the rest is left.
  EXPECT_EQ(video_.GetSize(), 1u);
  sink_.refuse_from = -1;
  ASSERT_TRUE(video_.FlushAll());
  EXPECT_EQ(sink_.Times(), (std::vector<uint64_t>{0, 40, 120}));
  // Reset after a refusal keeps the timing.
  ASSERT_TRUE(V(160));
  sink_.refuse_from = static_cast<int>(sink_.deliveries.size());
  EXPECT_FALSE(video_.Reset());
  EXPECT_TRUE(video_.IsStarted());
}

TEST_F(QueueTest, AFrameStillHeldAfterARefusalHasItsOwnBytes) {
  ASSERT_TRUE(A(0));
  ASSERT_TRUE(A(20));
  sink_.refuse_from = 0;
  // Releasing a0 is refused: v100 stays queued behind the refusal.
  EXPECT_FALSE(V(100));
  sink_.refuse_from = -1;
  ASSERT_TRUE(audio_.FlushAll());
  ASSERT_TRUE(video_.FlushAll());
  ExpectBytesIntact();
  EXPECT_EQ(sink_.Tracks(), (std::vector<std::string>{"a20", "v100"}));
}

TEST(InterleavedMessageQueueConfigure, DelaysInTheTimescale) {
  struct Case {
    uint32_t timescale;
    uint64_t min;
    uint64_t max;
    uint32_t stored_timescale;
  };
  const Case cases[] = {
      {48000, 48000, 120000, 48000}, {1000, 1000, 2500, 1000}, {90000, 90000, 225000, 90000},
      {44100, 44100, 110250, 44100}, {0, 1000, 2500, 1000},
  };
  for (const Case& c : cases) {
    InterleavedMessageQueue queue(nullptr);
    queue.Configure(10, 1000, 2500, kInterleavedAac, c.timescale);
    EXPECT_EQ(queue.GetMinDelay(), c.min) << c.timescale;
    EXPECT_EQ(queue.GetMaxDelay(), c.max) << c.timescale;
    EXPECT_EQ(queue.GetTimescale(), c.stored_timescale) << c.timescale;
    EXPECT_TRUE(queue.IsConfigured());
    EXPECT_EQ(queue.GetKind(), kInterleavedAac);
  }
  InterleavedMessageQueue unconfigured(nullptr);
  EXPECT_FALSE(unconfigured.IsConfigured());
}

TEST(InterleavedMessageQueueOrder, MixedTimescalesCompareAt90kHz) {
  RecordingSink sink;
  InterleavedMessageQueue video(&sink);
  InterleavedMessageQueue audio(&sink);
  video.Configure(100, 1000, 2500, kInterleavedAvc, 90000);
  audio.Configure(100, 1000, 2500, kInterleavedAac, 48000);
  auto push = [](InterleavedMessageQueue& queue, InterleavedMessageQueue& other, uint32_t track, uint64_t t) {
    auto message = std::make_shared<InterleavedMessage>();
    message->track = track;
    message->timestamp = t;
    return queue.Push(message, other);
  };
  ASSERT_TRUE(push(audio, video, kInterleavedTrackAudio, 48000));  // 1.0 s
  ASSERT_TRUE(push(video, audio, kInterleavedTrackVideo, 89910));  // 0.999 s
  ASSERT_TRUE(push(video, audio, kInterleavedTrackVideo, 90090));  // 1.001 s
  // Compared raw, 48000 would go before 89910.
  EXPECT_EQ(sink.Tracks(), (std::vector<std::string>{"v89910", "a48000", "v90090"}));
}

}  // namespace
