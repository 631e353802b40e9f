// Frame entry with interleaving: when frames are queued, what releases
// them, and the MPEG-TS video header a queued frame is written with.
#include <gtest/gtest.h>

#include <vector>

#include "live/live_test_media.h"

namespace {

using Bytes = std::vector<uint8_t>;

const InterleavedCompensation kInterleaving{true, 1000, 2500, 100};

TEST(LiveInterleaving, OneTrackGoesStraightThrough) {
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts, 6, kInterleaving);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  const Bytes frame(100, 0x21);
  for (uint64_t ts = 0; ts < 2000; ts += 21) ASSERT_TRUE(stream->PushAudio(frame.data(), 100, ts));
  EXPECT_EQ(stream->GetAudioQueue().GetSize(), 0u);
  EXPECT_EQ(test::CountItems(stream->GetRing(), RtmpBufferItemType::AudioFrame), 96u);
}

TEST(LiveInterleaving, AudioWaitsForTheFirstVideoFrame) {
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts, 6, kInterleaving);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  const auto& ring = stream->GetRing();

  Bytes frame(100, 0);
  for (int i = 0; i < 100; ++i) {
    frame[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(stream->PushAudio(frame.data(), 100, static_cast<uint64_t>(i) * 21));
  }
  EXPECT_EQ(stream->GetAudioQueue().GetSize(), 100u);
  EXPECT_EQ(test::CountItems(ring, RtmpBufferItemType::AudioFrame), 0u);

  // The 101st push releases the oldest, which kept its own bytes while the
  // caller's buffer changed.
  frame[0] = 100;
  ASSERT_TRUE(stream->PushAudio(frame.data(), 100, 2100));
  EXPECT_EQ(stream->GetAudioQueue().GetSize(), 100u);
  auto items = test::RingItems(ring);
  ASSERT_EQ(test::CountItems(ring, RtmpBufferItemType::AudioFrame), 1u);
  const RtmpBufferItemPtr& released = items.back();
  EXPECT_EQ(released->GetTimestampMs(), 0u);
  EXPECT_EQ(released->GetData()[2], 0) << "the first frame's own bytes";

  // Video arrives: the earlier heads go first, in time order.
  const Bytes key = {0, 0, 0, 3, 0x65, 0x88, 0x84};
  ASSERT_TRUE(stream->PushVideoAvc(key.data(), 7, 1000, 0, 1));
  items = test::RingItems(ring);
  uint32_t last = 0;
  bool video_seen = false;
  for (const auto& item : items) {
    if (item->GetType() == RtmpBufferItemType::AvcKeyFrame) video_seen = true;
    if (item->GetType() != RtmpBufferItemType::AudioFrame && item->GetType() != RtmpBufferItemType::AvcKeyFrame) {
      continue;
    }
    EXPECT_GE(item->GetTimestampMs(), last);
    last = item->GetTimestampMs();
  }
  EXPECT_TRUE(video_seen);
  EXPECT_LT(stream->GetAudioQueue().GetSize(), 100u);
}

TEST(LiveInterleaving, QueuedFrameKeepsTheHeaderOfItsTime) {
  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts, 6, kInterleaving);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  const Mpeg2tsVideoHeaderPtr old_header = stream->GetMpeg2tsVideoHeader();
  ASSERT_TRUE(old_header);

  // Nothing of the audio track yet: the key frame waits.
  const Bytes key = {0, 0, 0, 3, 0x65, 0x88, 0x84};
  ASSERT_TRUE(stream->PushVideoAvc(key.data(), 7, 0, 0, 1));
  ASSERT_EQ(stream->GetVideoQueue().GetSize(), 1u);

  // New parameter sets while it waits.
  Bytes changed = avcc;
  changed.back() ^= 0x01;
  ASSERT_TRUE(stream->SetVideoAvc(changed.data(), static_cast<uint32_t>(changed.size()), 1000));
  ASSERT_NE(stream->GetMpeg2tsVideoHeader(), old_header);

  const Bytes frame(100, 0x21);
  for (uint64_t ts = 0; ts <= 42; ts += 21) ASSERT_TRUE(stream->PushAudio(frame.data(), 100, ts));
  const auto video = test::PesOf(test::ChunkPes(stream->GetHlsChunkBuffer()), 0x100);
  ASSERT_EQ(video.size(), 1u);
  const Bytes old_bytes(old_header->Data(), old_header->Data() + old_header->Size());
  ASSERT_GE(video[0].payload.size(), old_bytes.size());
  EXPECT_EQ(Bytes(video[0].payload.begin(), video[0].payload.begin() + old_bytes.size()), old_bytes);
  // The frame of its own time: no discontinuity yet.
  EXPECT_FALSE(stream->IsDiscontinuityPending());
}

TEST(LiveInterleaving, StopRefusesEveryEntry) {
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts, 6, kInterleaving);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  stream->Stop();
  const Bytes frame(100, 0x21);
  EXPECT_FALSE(stream->PushAudio(frame.data(), 100, 0));
  EXPECT_FALSE(stream->PushAudioSpeex(frame.data(), 100, 0));
  EXPECT_FALSE(stream->PushAudioAc3(frame.data(), 100, 0, 0));
  EXPECT_FALSE(stream->PushAudioEac3(frame.data(), 100, 0, 0));
  EXPECT_FALSE(stream->PushAudioG711(frame.data(), 100, 0));
  EXPECT_FALSE(stream->PushAudioOpus(frame.data(), 100, 0));
  EXPECT_EQ(test::CountItems(stream->GetRing(), RtmpBufferItemType::AudioFrame), 0u);
}

}  // namespace
