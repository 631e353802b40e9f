// The frame handlers: audio PES grouping and timing read back from the
// chunk buffer's packets, the Opus access unit, refusals, a timescale of 0,
// and the bit-rate windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/frame_builder.h"
#include "live/live_test_media.h"
#include "support/main_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<uint64_t> AudioPts(const SocketBuffer& buffer) {
  std::vector<uint64_t> pts;
  for (const auto& pes : test::PesOf(test::ChunkPes(buffer), 0x101)) pts.push_back(pes.pts);
  return pts;
}

// ADTS frames of a PES payload, by their frame_length fields.
size_t AdtsFrameCount(const Bytes& payload) { return test::AdtsPayloads(payload).size(); }

TEST(LiveFrameHandlers, AacFramesGroupThreeToAPes) {
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  const Bytes frame(100, 0x21);
  for (uint64_t ts : {0, 21, 43, 64, 85, 107}) ASSERT_TRUE(stream->PushAudio(frame.data(), 100, ts)) << ts;
  const auto pes = test::PesOf(test::ChunkPes(stream->GetHlsChunkBuffer()), 0x101);
  ASSERT_EQ(pes.size(), 2u);
  EXPECT_EQ(pes[0].pts, 0u);
  EXPECT_EQ(pes[1].pts, 5760u);
  EXPECT_EQ(pes[0].stream_id, 0xC0);
  EXPECT_EQ(AdtsFrameCount(pes[0].payload), 3u);
  EXPECT_EQ(AdtsFrameCount(pes[1].payload), 3u);
  EXPECT_EQ(Bytes(pes[0].payload.begin(), pes[0].payload.begin() + 4), (Bytes{0xFF, 0xF1, 0x4C, 0x80}));
  // Audio alone carries the clock.
  const auto ts = test::ChunkPes(stream->GetHlsChunkBuffer());
  EXPECT_TRUE(ts.packets[pes[0].packets[0]].has_pcr);
}

TEST(LiveFrameHandlers, AacGapWritesThePendingPes) {
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  const Bytes frame(100, 0x21);
  for (uint64_t ts : {0, 21, 43, 64}) ASSERT_TRUE(stream->PushAudio(frame.data(), 100, ts));
  EXPECT_EQ(AudioPts(stream->GetHlsChunkBuffer()), (std::vector<uint64_t>{0}));
  ASSERT_TRUE(stream->PushAudio(frame.data(), 100, 564));
  // The one frame at 64 goes out at 5760; the next PES opens at 564 x 90.
  const auto pes = test::PesOf(test::ChunkPes(stream->GetHlsChunkBuffer()), 0x101);
  ASSERT_EQ(pes.size(), 2u);
  EXPECT_EQ(pes[1].pts, 5760u);
  EXPECT_EQ(AdtsFrameCount(pes[1].payload), 1u);
  for (uint64_t ts : {585, 607}) ASSERT_TRUE(stream->PushAudio(frame.data(), 100, ts));
  EXPECT_EQ(AudioPts(stream->GetHlsChunkBuffer()), (std::vector<uint64_t>{0, 5760, 50760}));
}

TEST(LiveFrameHandlers, Mp3FramesCountTheirOwnSamples) {
  test::MainLog log;
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kMpeg2ts);
  stream->SetAudioMp3(48000, 1000);
  // MPEG-1 Layer III at 48 kHz: 1152 samples, 24 ms a frame.
  Bytes frame(288, 0);
  frame[0] = 0xFF;
  frame[1] = 0xFB;
  frame[2] = 0x94;
  for (uint64_t ts : {0, 24, 48, 72}) ASSERT_TRUE(stream->PushAudio(frame.data(), 288, ts));
  EXPECT_EQ(AudioPts(stream->GetMpegtsChunkBuffer()), (std::vector<uint64_t>{0}));
  const Bytes short_frame = {0xFF, 0xFB};
  EXPECT_FALSE(stream->PushAudio(short_frame.data(), 2, 96));
  EXPECT_NE(log.Text().find("[AM] wrong mp3 message size 2"), std::string::npos);
}

TEST(LiveFrameHandlers, OpusAccessUnitOnTheContinuousOutput) {
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kMpeg2ts | LiveProtocolFlags::kHlsMpegts);
  const Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0};
  stream->SetAudioOpus(head.data(), static_cast<uint32_t>(head.size()), 48000);
  Bytes packet(600);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(stream->PushAudioOpus(packet.data(), 600, 960));
  const auto pes = test::PesOf(test::ChunkPes(stream->GetMpegtsChunkBuffer()), 0x101);
  ASSERT_EQ(pes.size(), 1u);
  EXPECT_EQ(pes[0].pts, 1800u);
  ASSERT_EQ(pes[0].payload.size(), 5u + 600u);
  EXPECT_EQ(Bytes(pes[0].payload.begin(), pes[0].payload.begin() + 5), (Bytes{0x7F, 0xE0, 0xFF, 0xFF, 0x5A}));
  EXPECT_EQ(Bytes(pes[0].payload.begin() + 5, pes[0].payload.end()), packet);
  // Opus is not carried in HLS chunks.
  EXPECT_EQ(stream->GetHlsChunkBuffer().Size(), 0u);
  EXPECT_EQ(test::CountItems(stream->GetRing(), RtmpBufferItemType::OpusFrame), 1u);
}

TEST(LiveFrameHandlers, TimescaleZeroFeedsTheRingOnly) {
  test::MainLog log;
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 0));
  const Bytes frame(100, 0x21);
  for (uint64_t ts : {0, 21, 43, 64}) ASSERT_TRUE(stream->PushAudio(frame.data(), 100, ts));
  stream->SetAudioAc3(48000, 0x0F, 0);
  ASSERT_TRUE(stream->PushAudioAc3(frame.data(), 100, 32, 0));

  test::TempDir dir;
  const Bytes avcc = test::BaselineLevel30Avcc(dir);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 0));
  const Bytes key = {0, 0, 0, 3, 0x65, 0x88, 0x84};
  ASSERT_TRUE(stream->PushVideoAvc(key.data(), 7, 0, 0, 1));
  ASSERT_TRUE(stream->PushVideoAvc(key.data(), 7, 40, 0, 1));

  const RtmpStreamBufferPtr& ring = stream->GetRing();
  EXPECT_EQ(test::CountItems(ring, RtmpBufferItemType::AudioFrame), 4u);
  EXPECT_EQ(test::CountItems(ring, RtmpBufferItemType::Ac3Frame), 1u);
  EXPECT_EQ(test::CountItems(ring, RtmpBufferItemType::AvcKeyFrame), 2u);
  EXPECT_TRUE(test::ChunkPes(stream->GetHlsChunkBuffer()).pes.empty());
  EXPECT_FALSE(stream->GetHlsDuration().IsStarted());
  const std::string text = log.Text();
  const size_t first = text.find("timescale 0, frames not written to MPEG-TS for [live/t]");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("timescale 0", first + 1), std::string::npos) << "one line per stream";
}

TEST(LiveFrameHandlers, ShortNalLengthsAreRewrittenForMpegts) {
  test::MainLog log;
  test::TempDir dir;
  Bytes avcc = test::BaselineLevel30Avcc(dir);
  ASSERT_GE(avcc.size(), 12u);
  avcc[4] = (avcc[4] & 0xFC) | 1;  // 2-byte NAL lengths
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kHlsMpegts);
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  const Bytes key = {0x00, 0x03, 0x65, 0x88, 0x84, 0x00, 0x02, 0x06, 0x05};
  ASSERT_TRUE(stream->PushVideoAvc(key.data(), static_cast<uint32_t>(key.size()), 0, 0, 1));
  // The ring keeps the source's form; the transport stream gets start codes.
  EXPECT_EQ(test::CountItems(stream->GetRing(), RtmpBufferItemType::AvcKeyFrame), 1u);
  const auto video = test::PesOf(test::ChunkPes(stream->GetHlsChunkBuffer()), 0x100);
  ASSERT_EQ(video.size(), 1u);
  const Bytes tail = {0x65, 0x88, 0x84, 0x00, 0x00, 0x00, 0x01, 0x06, 0x05};
  ASSERT_GE(video[0].payload.size(), tail.size());
  EXPECT_EQ(Bytes(video[0].payload.end() - tail.size(), video[0].payload.end()), tail);

  // A length running past the frame is refused before anything is written.
  const uint32_t size = stream->GetHlsChunkBuffer().Size();
  const Bytes broken = {0x00, 0x09, 0x41, 0x9A};
  EXPECT_FALSE(stream->PushVideoAvc(broken.data(), 4, 40, 0, 2));
  EXPECT_EQ(stream->GetHlsChunkBuffer().Size(), size);
  EXPECT_NE(log.Text().find("[VM] wrong NAL unit lengths in frame for [live/t], ts=40"), std::string::npos);

  // An access unit of delimiters only has nothing for the chunk.
  const Bytes delimiter = {0x00, 0x02, 0x09, 0xF0};
  EXPECT_TRUE(stream->PushVideoAvc(delimiter.data(), 4, 80, 0, 2));
  EXPECT_EQ(stream->GetHlsChunkBuffer().Size(), size);
}

TEST(LiveFrameHandlers, RefusalsAndOnlyTheRing) {
  // RTMP only: every handler stops after the ring.
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kRtmp);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  const Bytes frame(100, 0x21);
  ASSERT_TRUE(stream->PushAudio(frame.data(), 100, 0));
  EXPECT_EQ(stream->GetHlsChunkBuffer().Size(), 0u);
  EXPECT_EQ(stream->GetMpegtsChunkBuffer().Size(), 0u);

  // No video codec: every video entry refuses.
  EXPECT_FALSE(stream->PushVideoAvc(frame.data(), 100, 0, 0, 1));
  EXPECT_FALSE(stream->PushVideoHevc(frame.data(), 100, 0, 0, 1));
  EXPECT_FALSE(stream->PushVideoMpeg2(frame.data(), 100, 0, 0, 0, 1));
  EXPECT_FALSE(stream->PushVideoVp8(frame.data(), 100, 0, 1));
  EXPECT_FALSE(stream->PushVideoAv1(frame.data(), 100, 0, 1));
  // MPEG-2 frames are taken with any video codec.
  ASSERT_TRUE(stream->SetVideoVp9(1000));
  EXPECT_TRUE(stream->PushVideoMpeg2(frame.data(), 100, 0, 0, 0, 1));
  EXPECT_FALSE(stream->PushVideoVp8(frame.data(), 100, 0, 1));
}

TEST(LiveFrameHandlers, Vp8AndVp9ResolutionFromTheFirstKeyFrame) {
  test::TempDir dir;
  const auto vp8 = test::IvfFrames(test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc2=s=176x144:r=25 -frames:v 2 -c:v libvpx -f ivf", "a.ivf"));
  const auto vp9 = test::IvfFrames(test::MakeFixtureWithFfmpeg(
      dir, "-f lavfi -i testsrc2=s=208x120:r=25 -frames:v 2 -c:v libvpx-vp9 -f ivf", "b.ivf"));
  ASSERT_EQ(vp8.size(), 2u);
  ASSERT_EQ(vp9.size(), 2u);

  auto broken = test::MakeTestStream("b", LiveProtocolFlags::kRtmp);
  ASSERT_TRUE(broken->SetVideoVp8(1000));
  const Bytes junk(20, 0);
  ASSERT_TRUE(broken->PushVideoVp8(junk.data(), 20, 0, 1));
  ASSERT_TRUE(broken->PushVideoVp8(vp8[0].data(), static_cast<uint32_t>(vp8[0].size()), 40, 1));
  EXPECT_EQ(broken->GetResolutionText(), "") << "inspected once";

  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kRtmp);
  ASSERT_TRUE(stream->SetVideoVp8(1000));
  ASSERT_TRUE(stream->PushVideoVp8(vp8[0].data(), static_cast<uint32_t>(vp8[0].size()), 0, 1));
  EXPECT_EQ(stream->GetResolutionText(), "176x144");
  EXPECT_EQ(stream->GetVideoCodecText(), "vp8");
  ASSERT_TRUE(stream->SetVideoVp9(1000));
  ASSERT_TRUE(stream->PushVideoVp9(vp9[0].data(), static_cast<uint32_t>(vp9[0].size()), 40, 1));
  EXPECT_EQ(stream->GetResolutionText(), "208x120");
  EXPECT_EQ(stream->GetVideoCodecText(), "vp9");
}

TEST(LiveFrameHandlers, BitRateWindows) {
  auto stream = test::MakeTestStream("t", LiveProtocolFlags::kRtmp);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  ASSERT_TRUE(stream->SetVideoVp8(1000));
  const Bytes audio(1000, 0x21);
  const Bytes video(5000, 0x11);
  // Ten seconds of media: the bandwidth changes at the first frame of the
  // second window, and covers the first ten seconds.
  for (uint64_t ts = 0; ts < 10000; ts += 100) {
    ASSERT_TRUE(stream->PushAudio(audio.data(), 1000, ts));
    ASSERT_TRUE(stream->PushVideoVp8(video.data(), 5000, ts, ts == 0 ? 1 : 2));
  }
  EXPECT_EQ(stream->GetBandwidthText(), "");
  ASSERT_TRUE(stream->PushAudio(audio.data(), 1000, 10000));
  // 101 audio frames (the opening frame of the new window counts in the old).
  EXPECT_EQ(stream->GetBandwidthText(), std::to_string(101 * 1000 * 8 / 10));
  ASSERT_TRUE(stream->PushVideoVp8(video.data(), 5000, 10000, 2));
  EXPECT_EQ(stream->GetBandwidthText(), std::to_string(101 * 1000 * 8 / 10 + 101 * 5000 * 8 / 10));

  // 90 kHz timestamps far from 0: the first frame closes a window at once.
  auto mpegts = test::MakeTestStream("m", LiveProtocolFlags::kRtmp);
  ASSERT_TRUE(mpegts->SetAudioAac(test::kAacLc48Stereo.data(), 2, 90000));
  ASSERT_TRUE(mpegts->PushAudio(audio.data(), 1000, 8100000000ull));
  EXPECT_EQ(mpegts->GetBandwidthText(), "800");
}

// Frames handed over in a FrameBuilder become what the same bytes make
// through the pointer entry: ring items, both MPEG-TS outputs, the DASH
// timeline, fMP4 segments and the MP4 thumbnail, though the ring item may
// take the builder's block before the other outputs read the frame. With
// the interleaving queues the bytes are copied and the builder keeps them.
class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

std::chrono::system_clock::time_point FixedUtc() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489045ull));
}

TEST(LiveFrameHandlers, BuiltFramesMatchCopiedOnes) {
  // Segments go to the media cache; wall-clock times are the same for both.
  FixedClock clock;
  DataCache cache(64 << 20, &clock);
  DataCache::SetInstance(&cache);
  LiveStreamInfo::SetUtcClock(FixedUtc);
  struct Restore {
    ~Restore() {
      DataCache::SetInstance(nullptr);
      LiveStreamInfo::SetUtcClock(nullptr);
    }
  } restore;
  test::TempDir dir;
  const test::FlvMedia media =
      test::MakeFlv(dir,
                    "-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 "
                    "-c:v libx264 -g 25 -bf 2 -c:a aac -ar 48000 -ac 2");
  ASSERT_FALSE(media.avcc.empty());
  struct Case {
    const char* name;
    uint32_t outputs;
    bool interleaving;
  };
  const uint32_t mpegts = LiveProtocolFlags::kHlsMpegts | LiveProtocolFlags::kMpeg2ts | LiveProtocolFlags::kDash;
  const Case cases[] = {
      {"MPEG-TS and DASH", mpegts, false},
      {"HLS fMP4", LiveProtocolFlags::kHlsFmp4, false},
      {"interleaved", mpegts, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool interleaving = c.interleaving;
    std::shared_ptr<LiveStreamInfo> streams[2];
    for (auto& stream : streams) {
      LiveStreamInfoParams params;
      params.app = "live";
      params.stream = &stream == &streams[0] ? "copied" : "built";
      params.protocols = c.outputs;
      params.chunk_duration = 1;
      params.mp4_thumbnail_interval = 1;
      stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
      InterleavedCompensation compensation;
      compensation.enabled = interleaving;
      stream->SetInterleavingSettings(compensation);
    }
    FrameBuilder builder(1 << 20);
    size_t in_place = 0;
    for (const test::FlvTag& tag : media.tags) {
      for (int which = 0; which < 2; ++which) {
        LiveStreamInfo& stream = *streams[which];
        if (tag.type == test::kFlvTagAudio) {
          test::FlvAudioTag audio;
          ASSERT_TRUE(test::ParseFlvAudioTag(tag.body, audio));
          const auto size = static_cast<uint32_t>(audio.size);
          if (audio.packet_type == 0) {
            ASSERT_TRUE(stream.SetAudioAac(audio.data, size, 1000));
          } else {
            ASSERT_TRUE(stream.PushAudio(audio.data, size, tag.timestamp));
          }
          continue;
        }
        if (tag.type != test::kFlvTagVideo) continue;
        test::FlvVideoTag video;
        ASSERT_TRUE(test::ParseFlvVideoTag(tag.body, video));
        const auto size = static_cast<uint32_t>(video.size);
        if (video.packet_type == 0) {
          ASSERT_TRUE(stream.SetVideoAvc(video.data, size, 1000));
          continue;
        }
        if (video.packet_type != 1) continue;
        const auto offset = static_cast<uint32_t>(video.composition_time);
        const uint8_t key = video.key_frame() ? 1 : 2;
        if (which == 0) {
          ASSERT_TRUE(stream.PushVideoAvc(video.data, size, tag.timestamp, offset, key));
          continue;
        }
        ASSERT_TRUE(builder.Append(video.data, size));
        ASSERT_TRUE(stream.PushVideoAvc(builder, tag.timestamp, offset, key));
        if (interleaving) {
          EXPECT_EQ(builder.Size(), size) << "the queues copy";
        } else if (builder.Size() == 0) {
          ++in_place;
        }
        builder.Clear();
      }
    }
    // Small frames in a block sized for larger ones are copied.
    if (!interleaving) {
      EXPECT_GT(in_place, 25u);
    }

    const auto expected = test::RingItems(streams[0]->GetRing());
    const auto items = test::RingItems(streams[1]->GetRing());
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(i);
      const RtmpBufferItem& a = *expected[i];
      const RtmpBufferItem& b = *items[i];
      ASSERT_EQ(b.GetType(), a.GetType());
      ASSERT_EQ(Bytes(b.GetData(), b.GetData() + b.GetSize()), Bytes(a.GetData(), a.GetData() + a.GetSize()));
      EXPECT_EQ(b.GetTimestamp(), a.GetTimestamp());
      EXPECT_EQ(b.GetTimestampMs64(), a.GetTimestampMs64());
      EXPECT_EQ(b.GetCompositionOffset(), a.GetCompositionOffset());
    }
    if (c.outputs == mpegts) {
      const auto held = [](const SocketBuffer& buffer) { return Bytes(buffer.Data(), buffer.Data() + buffer.Size()); };
      EXPECT_GT(streams[0]->GetHlsChunkBuffer().Size(), 376u);
      EXPECT_EQ(held(streams[1]->GetHlsChunkBuffer()), held(streams[0]->GetHlsChunkBuffer()));
      EXPECT_GT(streams[0]->GetMpegtsChunkBuffer().Size(), 376u);
      EXPECT_EQ(held(streams[1]->GetMpegtsChunkBuffer()), held(streams[0]->GetMpegtsChunkBuffer()));
      EXPECT_GT(streams[0]->GetDashSegmentList().GetVideoSegmentCount(), 0u);
      EXPECT_EQ(streams[1]->GetDashSegmentList().GetVideoTimeline(), streams[0]->GetDashSegmentList().GetVideoTimeline());
    } else {
      const HlsLiveSegmentStore* store = streams[0]->GetFmp4SegmentList().GetStore(true);
      ASSERT_NE(store, nullptr);
      size_t segments = 0;
      for (uint64_t number = store->GetMediaSequence(); number < store->GetNextSequence(); ++number) {
        std::vector<uint8_t> a;
        std::vector<uint8_t> b;
        const bool found = streams[0]->GetFmp4Segment(true, number, a);
        EXPECT_EQ(streams[1]->GetFmp4Segment(true, number, b), found) << number;
        EXPECT_EQ(b, a) << number;
        segments += found ? 1 : 0;
      }
      EXPECT_GT(segments, 0u);
    }
    const LiveThumbnail thumbnail = streams[0]->GetThumbnail(LiveThumbnailKind::kMp4);
    const LiveThumbnail built_thumbnail = streams[1]->GetThumbnail(LiveThumbnailKind::kMp4);
    ASSERT_TRUE(thumbnail);
    ASSERT_TRUE(built_thumbnail);
    EXPECT_EQ(built_thumbnail->bytes, thumbnail->bytes);
  }
}

}  // namespace
