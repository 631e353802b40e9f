// Live entries of the block processor in process: a source ring the test
// fills with ffmpeg's frames at timestamps of its own, a live queue clock
// the test moves, and the output stream's ring read back: where each epoch
// lands on the output timeline, how block limits end a live entry, the
// recursion guard, and stream titles from ICY items.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "live/live_test_media.h"
#include "playlists/server_block_processor.h"
#include "playlists/server_playlist_status.h"
#include "rtmp/amf0/amf0.h"
#include "rtmp/rtmp_publish_test_helpers.h"
#include "support/main_log.h"

namespace {

constexpr int64_t kMsNs = 1000000;

struct FakeTime final : ServerPlaylistLiveQueueTimeSourceInterface {
  std::shared_ptr<int64_t> clock;
  int64_t cached = 0;
  int64_t Update() override { return cached = *clock; }
  int64_t Now() const override { return cached; }
};

struct Frame {
  std::vector<uint8_t> data;
  bool key = false;
};

// ffmpeg's frames, once per test program.
struct Media {
  std::vector<uint8_t> avcc;
  std::vector<uint8_t> asc;
  std::vector<Frame> video;  // a key frame every 10
  std::vector<Frame> audio;
};

const Media& GetMedia() {
  static Media media = [] {
    test::TempDir dir;
    test::FlvMedia flv = test::MakeFlv(dir,
                                       "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=r=48000 -t 2 "
                                       "-c:v libx264 -g 10 -keyint_min 10 -sc_threshold 0 -bf 0 -c:a aac");
    Media out;
    out.avcc = flv.avcc;
    out.asc = flv.asc;
    for (const test::FlvTag& tag : flv.tags) {
      if (tag.type == test::kFlvTagVideo) {
        test::FlvVideoTag video;
        if (test::ParseFlvVideoTag(tag.body, video) && video.packet_type == 1) {
          out.video.push_back({std::vector<uint8_t>(video.data, video.data + video.size), video.key_frame()});
        }
      } else if (tag.type == test::kFlvTagAudio) {
        test::FlvAudioTag audio;
        if (test::ParseFlvAudioTag(tag.body, audio) && audio.packet_type == 1) {
          out.audio.push_back({std::vector<uint8_t>(audio.data, audio.data + audio.size), false});
        }
      }
    }
    return out;
  }();
  return media;
}

class LiveEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UsePackagerStreams();
    ASSERT_FALSE(GetMedia().video.empty());
    ASSERT_TRUE(GetMedia().video[0].key);
    Fresh();
  }
  void TearDown() override { Release(); }
  // A new source ring and processor (the output is registered anew).
  void Fresh() {
    ring_ = RtmpStreamBufferRegistry::Instance().Create("in", "src", "", false);
    processor_ = std::make_unique<ServerBlockProcessor>(nullptr, &status_);
    auto time = std::make_unique<FakeTime>();
    time->clock = clock_;
    processor_->SetLiveQueueTimeSource(std::move(time));
    ASSERT_TRUE(processor_->SetOutputName("live", "out"));
  }
  void Release() {
    processor_.reset();
    if (ring_) RtmpStreamBufferRegistry::Instance().Remove(ring_);
    ring_.reset();
  }

  static ServerPlaylistBlock Block(const std::string& source = "in/src") {
    ServerPlaylistBlock block;
    block.Id = "b1";
    ServerPlaylistStream entry;
    entry.Type = kPlaylistStreamLive;
    entry.Source = source;
    block.Streams.push_back(entry);
    return block;
  }
  void Headers(bool audio) {
    const Media& media = GetMedia();
    ring_->SetAvcSequenceHeader(media.avcc.data(), static_cast<uint32_t>(media.avcc.size()), media.avcc.data(),
                                static_cast<uint32_t>(media.avcc.size()));
    if (audio) {
      static const uint8_t kTag[2] = {0xAF, 0x00};
      ring_->SetAacSequenceHeader(kTag, media.asc.data(), static_cast<uint32_t>(media.asc.size()), 2, 3, 1);
    }
  }
  // Video frame n (a key frame every 10) at ms, with the audio frames up to
  // the next video frame when audio is on.
  void AddVideo(size_t n, int64_t ms) {
    const Media& media = GetMedia();
    const Frame& frame = media.video[n % media.video.size()];
    ring_->AddAvcFrame(frame.data.data(), static_cast<uint32_t>(frame.data.size()), static_cast<uint64_t>(ms), 0,
                       frame.key ? 1 : 2);
  }
  void AddAudio(size_t n, int64_t ms) {
    static const uint8_t kTag[2] = {0xAF, 0x01};
    const Media& media = GetMedia();
    const Frame& frame = media.audio[n % media.audio.size()];
    ring_->AddAudioFrame(kTag, 2, frame.data.data(), static_cast<uint32_t>(frame.data.size()),
                         static_cast<uint64_t>(ms));
  }
  int64_t Step() {
    now_ += 20 * kMsNs;
    return processor_->Process(now_);
  }
  // Video frames media_ms apart (from frame index first); the queue clock
  // moves with the media unless frozen.
  void Feed(size_t first, size_t count, int64_t start_ms, int64_t clock_start_ms, bool audio = false) {
    for (size_t i = 0; i < count; ++i) {
      const int64_t ms = start_ms + static_cast<int64_t>(i) * 40;
      *clock_ = (clock_start_ms + static_cast<int64_t>(i) * 40) * kMsNs;
      AddVideo(first + i, ms);
      if (audio) {
        AddAudio(first + i, ms + 5);
        AddAudio(first + i + 1, ms + 26);
      }
      Step();
      // The owner does not step an idle processor.
      if (processor_->IsIdle()) return;
    }
  }
  RtmpStreamBufferPtr Output() {
    LiveStreamInfoPtr info = LiveStreamManager::GetInstance().FindStream("live/out");
    auto* live = dynamic_cast<LiveStreamInfo*>(info.get());
    return live != nullptr ? live->GetRing() : nullptr;
  }
  // Decode times (90 kHz) of the output's video frames.
  std::vector<uint64_t> OutputVideo() {
    std::vector<uint64_t> times;
    RtmpStreamBufferPtr out = Output();
    if (!out) return times;
    for (const RtmpBufferItemPtr& item : test::RingItems(out)) {
      const RtmpBufferItemType type = item->GetType();
      if (type != RtmpBufferItemType::AvcKeyFrame && type != RtmpBufferItemType::AvcInterFrame) continue;
      times.push_back(item->GetTimestamp() * 90000 / out->GetVideoTimescale());
    }
    return times;
  }

  std::shared_ptr<int64_t> clock_ = std::make_shared<int64_t>(5000 * kMsNs);
  int64_t now_ = 100 * 1000 * kMsNs;
  test::MainLog log_;
  ServerPlaylistStatus status_;
  RtmpStreamBufferPtr ring_;
  std::unique_ptr<ServerBlockProcessor> processor_;
};

TEST_F(LiveEntryTest, EpochsContinueAtThePreviousEndPlusTheLastFrameInterval) {
  struct Case {
    const char* name;
    int64_t media_jump_ms;  // added to the media times after the first run
    int64_t clock_pause_ms; // added to the queue clock
  } cases[] = {
      {"31 s jump", 31000, 0},
      {"1 s pause", 1000, 1000},
  };
  for (const Case& c : cases) {
    Release();
    Fresh();
    Headers(false);
    processor_->SetNextBlock(Block());
    Feed(0, 30, 100000, 5000);
    const int64_t second_ms = 100000 + 30 * 40 + c.media_jump_ms;
    const int64_t second_clock = 5000 + 30 * 40 + c.clock_pause_ms;
    Feed(30, 30, second_ms, second_clock);
    const std::vector<uint64_t> times = OutputVideo();
    // The first frame read waits for nothing (a key frame); the last one
    // may still be held by the queue.
    ASSERT_GE(times.size(), 55u) << c.name;
    for (size_t i = 1; i < times.size(); ++i) {
      EXPECT_EQ(times[i] - times[i - 1], 3600u) << c.name << " at " << i;
    }
    EXPECT_FALSE(processor_->IsFailed()) << c.name;
  }
}

TEST_F(LiveEntryTest, BlockTotalDurationEndsAtTheNextKeyFrameWithoutWhatTheQueueHolds) {
  Headers(true);
  ServerPlaylistBlock block = Block();
  block.TotalDuration = 1000;
  block.AudioExistsHint = block.VideoExistsHint = true;
  processor_->SetNextBlock(block);
  Feed(0, 60, 100000, 5000, true);
  EXPECT_TRUE(processor_->IsIdle()) << processor_->GetState();
  const std::vector<uint64_t> times = OutputVideo();
  ASSERT_FALSE(times.empty());
  // Reading starts at the newest item (audio at 26 ms), so the output
  // begins there and video at the key frame of 400 ms. The key frame at
  // 1200 ms is the first at or past 1000 ms of output: it and everything
  // after it stays out, held audio included.
  EXPECT_EQ(times.back() - times.front(), 760u * 90);
  uint64_t first_video_ms = 0, last_audio_ms = 0;
  for (const RtmpBufferItemPtr& item : test::RingItems(Output())) {
    const RtmpBufferItemType type = item->GetType();
    if (type == RtmpBufferItemType::AvcKeyFrame && first_video_ms == 0) first_video_ms = item->GetTimestampMs64();
    if (type == RtmpBufferItemType::AudioFrame) last_audio_ms = item->GetTimestampMs64();
  }
  EXPECT_LT(last_audio_ms, first_video_ms + 800);
  EXPECT_GE(last_audio_ms + 60, first_video_ms + 760);
}

TEST_F(LiveEntryTest, FiftyNestedLiveEntriesFailTheStep) {
  ServerPlaylistBlock block = Block("in/missing0");
  for (int i = 1; i < 60; ++i) block.Streams.push_back(Block("in/missing" + std::to_string(i)).Streams[0]);
  processor_->SetNextBlock(block);
  Step();
  EXPECT_TRUE(processor_->IsFailed());
  // Fewer entries than the guard: the block waits for its sources.
  Release();
  Fresh();
  block.Streams.resize(10);
  processor_->SetNextBlock(block);
  EXPECT_EQ(Step(), 1000);
  EXPECT_FALSE(processor_->IsFailed());
}

TEST_F(LiveEntryTest, IcyTitleClearsTheUrlAndGoesOutAsId3AndOnMetaData) {
  Headers(true);
  ServerPlaylistBlock block = Block();
  block.Streams[0].StreamTitle = "Old";
  block.Streams[0].StreamUrl = "u";
  processor_->SetNextBlock(block);
  Feed(0, 5, 100000, 5000, true);
  const std::string icy = "StreamTitle='Song';";
  ring_->AddIcyMetadata(reinterpret_cast<const uint8_t*>(icy.data()), static_cast<uint32_t>(icy.size()));
  Feed(5, 5, 100200, 5200, true);
  RtmpStreamBufferPtr out = Output();
  ASSERT_NE(out, nullptr);
  RtmpBufferItemPtr metadata = out->GetMetadata();
  ASSERT_NE(metadata, nullptr);
  std::string title = "x", url = "x";
  ASSERT_TRUE(rtmp_read_stream_title(metadata->GetData(), metadata->GetSize(), title, url));
  EXPECT_EQ(title, "Song");
  EXPECT_EQ(url, "");
  std::shared_ptr<const SocketBuffer> id3;
  uint64_t version = 0;
  ASSERT_TRUE(out->GetId3DataIfChanged(id3, version));
  const std::string tag(reinterpret_cast<const char*>(id3->Data()), id3->Size());
  EXPECT_NE(tag.find("TIT2"), std::string::npos);
  EXPECT_NE(tag.find("Song"), std::string::npos);
}

TEST_F(LiveEntryTest, SourceLeavingEndsTheEntryAfterWhatItStillHad) {
  Headers(false);
  ServerPlaylistBlock block = Block();
  block.MaxIterations = 1;
  processor_->SetNextBlock(block);
  Feed(0, 20, 100000, 5000);
  const size_t before = OutputVideo().size();
  AddVideo(20, 100000 + 20 * 40);
  RtmpStreamBufferRegistry::Instance().Remove(ring_);
  ring_.reset();
  Step();
  // What the ring still had went out; no default stream, so the block
  // waits for its source.
  EXPECT_EQ(OutputVideo().size(), before + 1);
  EXPECT_FALSE(processor_->IsFailed());
}

}  // namespace

namespace {

TEST_F(LiveEntryTest, TitleIsSentAgainEveryResendInterval) {
  Headers(true);
  ServerPlaylistBlock block = Block();
  block.Streams[0].StreamTitle = "Song";
  block.Streams[0].ResendMetadaInterval = 1;
  processor_->SetNextBlock(block);
  // 150 steps of 20 ms: 3 s on the processor's clock.
  Feed(0, 150, 100000, 5000, true);
  size_t sent = 0;
  for (const RtmpBufferItemPtr& item : test::RingItems(Output())) {
    std::string title, url;
    if (item->GetType() == RtmpBufferItemType::Metadata &&
        rtmp_read_stream_title(item->GetData(), item->GetSize(), title, url) && title == "Song") {
      ++sent;
    }
  }
  // The first at the first frame, then one a second.
  EXPECT_GE(sent, 3u);
  EXPECT_LE(sent, 4u);
}

}  // namespace

namespace {

// An MP3 source has no configuration item: the output takes the sample
// rate from the ring's audio format.
TEST_F(LiveEntryTest, Mp3SourceTakesItsRateFromTheRing) {
  test::TempDir dir;
  const test::FlvMedia flv = test::MakeFlv(dir, "-f lavfi -i sine=r=44100 -t 1 -c:a libmp3lame", "mp3.flv");
  std::vector<std::vector<uint8_t>> frames;
  uint8_t tag_header = 0;
  for (const test::FlvTag& tag : flv.tags) {
    test::FlvAudioTag audio;
    if (tag.type != test::kFlvTagAudio || !test::ParseFlvAudioTag(tag.body, audio) || audio.sound_format != 2) continue;
    tag_header = tag.body[0];
    frames.emplace_back(audio.data, audio.data + audio.size);
  }
  ASSERT_GT(frames.size(), 20u);
  ring_->SetAudioMp3(44100);
  processor_->SetNextBlock(Block());
  for (size_t i = 0; i < frames.size(); ++i) {
    const int64_t ms = 100000 + static_cast<int64_t>(i) * 26;
    *clock_ = (5000 + static_cast<int64_t>(i) * 26) * kMsNs;
    ring_->AddAudioFrame(&tag_header, 1, frames[i].data(), static_cast<uint32_t>(frames[i].size()),
                         static_cast<uint64_t>(ms));
    Step();
  }
  RtmpStreamBufferPtr out = Output();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->IsAudioMp3());
  uint32_t rate = 0, channels = 0;
  out->GetAudioFormat(rate, channels);
  EXPECT_EQ(rate, 44100u);
  // Every frame but the one read first (the newest when reading began).
  EXPECT_GE(test::CountItems(out, RtmpBufferItemType::AudioFrame), frames.size() - 1);
}

}  // namespace
