// The ring's writers and stream state: repeated configuration items, codec
// switches, resolution observers, steady times and the side channels.
#include "core/live/rtmp_stream_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/base/wake_list.h"
#include "core/live/ring_test_util.h"
#include "core/base/socket_buffer.h"
#include "formats/mpeg2ts_descriptor.h"

namespace {

using ringtest::Bytes;

const std::vector<uint8_t> kAvcC = Bytes({0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1F});

TEST(RtmpStreamBuffer, IdentityAndDefaults) {
  LiveRingSettings settings;
  settings.capacity = 500;
  RtmpStreamBuffer ring("app", "cam", "token=1", true, 7, settings);
  EXPECT_EQ(ring.GetKey(), "7/app/cam");
  EXPECT_EQ(ring.GetSource(), "token=1");
  EXPECT_TRUE(ring.IsTranscoderOutput());
  EXPECT_EQ(ring.GetCapacity(), 500u);
  EXPECT_EQ(ring.GetVideoTimescale(), 1000u);
  EXPECT_EQ(ring.GetAudioTimescale(), 1000u);
  EXPECT_FALSE(ring.HasAudio());
  EXPECT_FALSE(ring.HasVideo());
  EXPECT_FALSE(ring.IsRemoved());
  uint32_t rate = 1;
  uint8_t code = 0;
  ring.GetAudioFormatWithChannelCode(rate, code);
  EXPECT_EQ(rate, 0u);
  EXPECT_EQ(code, 4);
}

TEST(RtmpStreamBuffer, RepeatedSequenceHeaders) {
  auto ring = ringtest::MakeRing();
  ring->SetAvcSequenceHeader(kAvcC.data(), 12, kAvcC.data(), 12);
  ring->SetAvcSequenceHeader(kAvcC.data(), 12, kAvcC.data(), 12);
  EXPECT_EQ(ring->GetWriteCounter(), 1u);
  EXPECT_TRUE(ring->IsVideoAvc());
  // A changed configuration is stored.
  auto changed = kAvcC;
  changed.back() = 0x20;
  ring->SetAvcSequenceHeader(changed.data(), 12, changed.data(), 12);
  EXPECT_EQ(ring->GetWriteCounter(), 2u);

  ring->SetHevcSequenceHeader(nullptr, kAvcC.data(), 12, kAvcC.data(), 12);
  ring->SetHevcSequenceHeader(nullptr, kAvcC.data(), 12, kAvcC.data(), 12);
  EXPECT_EQ(ring->GetWriteCounter(), 4u);
  EXPECT_TRUE(ring->IsVideoHevc());

  ring->SetAv1SequenceHeader(kAvcC.data(), 12);
  ring->SetAv1SequenceHeader(kAvcC.data(), 12);
  EXPECT_EQ(ring->GetWriteCounter(), 6u);
  EXPECT_TRUE(ring->IsVideoAv1());

  // Back to AVC with the first configuration: the current header is AV1, so
  // it is news.
  ring->SetAvcSequenceHeader(kAvcC.data(), 12, kAvcC.data(), 12);
  EXPECT_EQ(ring->GetWriteCounter(), 7u);
  EXPECT_EQ(ring->GetVideoSequenceHeader()->GetType(), RtmpBufferItemType::AvcSequenceHeader);
}

TEST(RtmpStreamBuffer, AacHeaderAfterCodecSwitch) {
  auto ring = ringtest::MakeRing();
  const auto tag = Bytes({0xAF, 0x00});
  const auto asc = Bytes({0x12, 0x10});
  ring->SetAacSequenceHeader(tag.data(), asc.data(), 2, 2, 4, 2);
  ring->SetAacSequenceHeader(tag.data(), asc.data(), 2, 2, 4, 2);
  EXPECT_EQ(ring->GetWriteCounter(), 1u);
  EXPECT_TRUE(ring->IsAudioAac());

  ring->SetAudioMp3(44100);
  EXPECT_TRUE(ring->IsAudioMp3());
  EXPECT_FALSE(ring->IsAudioAac());
  EXPECT_FALSE(ring->GetAudioSequenceHeader());
  ring->SetAacSequenceHeader(tag.data(), asc.data(), 2, 2, 4, 2);
  EXPECT_EQ(ring->GetWriteCounter(), 2u);
  EXPECT_TRUE(ring->IsAudioAac());

  // Opus drops the AAC header too and keeps its own.
  const auto head = Bytes({'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2});
  ring->SetOpusHeader(head.data(), 10);
  EXPECT_TRUE(ring->IsAudioOpus());
  EXPECT_FALSE(ring->GetAudioSequenceHeader());
  ASSERT_TRUE(ring->GetOpusHeader());
  EXPECT_EQ(ring->GetOpusHeader()->GetSize(), 10u);
  ring->SetAudioSpeex();
  EXPECT_TRUE(ring->IsAudioSpeex());
  EXPECT_FALSE(ring->GetOpusHeader());
}

TEST(RtmpStreamBuffer, AudioFormats) {
  auto ring = ringtest::MakeRing();
  uint32_t rate = 0, channels = 0;
  uint8_t code = 0;
  ring->SetAudioAc3(48000, 15);
  EXPECT_TRUE(ring->IsAudioAc3());
  ring->GetAudioFormat(rate, channels);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(channels, 6u);
  ring->GetAudioFormatWithChannelCode(rate, code);
  EXPECT_EQ(code, 15);
  ring->SetAudioEac3(44100, 8);
  EXPECT_TRUE(ring->IsAudioEac3());
  ring->GetAudioFormat(rate, channels);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(channels, 3u);
  ring->SetAudioMulaw(8000, 1);
  EXPECT_TRUE(ring->IsAudioMulaw());
  ring->GetAudioFormat(rate, channels);
  EXPECT_EQ(rate, 8000u);
  EXPECT_EQ(channels, 1u);
  ring->SetAudioAlaw(16000, 2);
  EXPECT_TRUE(ring->IsAudioAlaw());
  EXPECT_FALSE(ring->IsAudioMulaw());
  // Speex leaves the rate alone.
  ring->SetAudioSpeex();
  ring->GetAudioFormat(rate, channels);
  EXPECT_EQ(rate, 16000u);
}

TEST(RtmpStreamBuffer, VideoStreamTypes) {
  auto ring = ringtest::MakeRing();
  const std::pair<void (RtmpStreamBuffer::*)(), uint8_t> setters[] = {
      {&RtmpStreamBuffer::SetVideoMpeg2, 2},
      {&RtmpStreamBuffer::SetVideoVp6, 86},
      {&RtmpStreamBuffer::SetVideoVp8, 88},
      {&RtmpStreamBuffer::SetVideoVp9, 249},
  };
  for (const auto& [setter, type] : setters) {
    (ring.get()->*setter)();
    EXPECT_EQ(ring->GetVideoStreamType(), type);
    EXPECT_TRUE(ring->HasVideo());
  }
}

TEST(RtmpStreamBuffer, MetadataOnlyIfChanged) {
  auto ring = ringtest::MakeRing();
  const auto meta = Bytes({2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'});
  ring->setMetadata(meta.data(), 13, true);
  ring->setMetadata(meta.data(), 13, true);
  EXPECT_EQ(ring->GetWriteCounter(), 1u);
  ring->setMetadata(meta.data(), 13, false);
  EXPECT_EQ(ring->GetWriteCounter(), 2u);
  ring->setMetadata(meta.data(), 12, true);
  EXPECT_EQ(ring->GetWriteCounter(), 3u);
  EXPECT_EQ(ring->GetMetadata()->GetSize(), 12u);
  RtmpBufferItemPtr metadata, audio, video;
  ring->GetSequenceHeaders(metadata, audio, video);
  EXPECT_EQ(metadata, ring->GetMetadata());
  EXPECT_FALSE(audio);
  EXPECT_FALSE(video);
}

struct RecordingObserver : StreamResolutionObserver {
  void OnResolutionChanged(int kind) override { kinds.push_back(kind); }
  std::vector<int> kinds;
};

TEST(RtmpStreamBuffer, ResolutionObservers) {
  auto ring = ringtest::MakeRing();
  RecordingObserver both, audio_only, video_only, removed;
  ring->AddResolutionObserver(&both, true);
  ring->AddResolutionObserver(&both, false);
  ring->AddResolutionObserver(&audio_only, false);
  ring->AddResolutionObserver(&video_only, true);
  ring->AddResolutionObserver(&removed, true);
  ring->RemoveResolutionObserver(&removed, true);

  ring->SetResolution(1280, 720);
  EXPECT_EQ(both.kinds, std::vector<int>{2});
  EXPECT_EQ(audio_only.kinds, std::vector<int>{0});
  EXPECT_EQ(video_only.kinds, std::vector<int>{1});
  EXPECT_TRUE(removed.kinds.empty());
  uint64_t width = 0, height = 0;
  ring->GetResolution(width, height);
  EXPECT_EQ(width, 1280u);
  EXPECT_EQ(height, 720u);

  ring->SetResolution(1280, 720);
  EXPECT_EQ(both.kinds.size(), 1u);
  EXPECT_EQ(audio_only.kinds.size(), 1u);
  EXPECT_EQ(video_only.kinds.size(), 1u);

  ring->SetResolution(1280, 1080);
  EXPECT_EQ(both.kinds, (std::vector<int>{2, 2}));
}

// An observer that reads the ring back from its call: it runs after the
// lock is released.
struct ReentrantObserver : StreamResolutionObserver {
  void OnResolutionChanged(int) override { ring->GetResolution(width, height); }
  RtmpStreamBuffer* ring = nullptr;
  uint64_t width = 0, height = 0;
};

TEST(RtmpStreamBuffer, ResolutionObserverCalledOutsideLock) {
  auto ring = ringtest::MakeRing();
  ReentrantObserver observer;
  observer.ring = ring.get();
  ring->AddResolutionObserver(&observer, true);
  ring->SetResolution(640, 360);
  EXPECT_EQ(observer.width, 640u);
  EXPECT_EQ(observer.height, 360u);
}

TEST(RtmpStreamBuffer, SteadyTimesFollowTheClock) {
  ringtest::FakeClock clock;
  auto ring = ringtest::MakeRing(1024, true, true);
  ring->SetMonotonicClock(&clock);
  const uint8_t frame[3] = {1, 2, 3};
  auto last = [&] {
    int64_t position = -1;
    RtmpBufferItemPtr item;
    ring->GetLast(position, item);
    return item->GetSteadyTime();
  };

  clock.now = 10000000;
  ring->AddAvcFrame(frame, 3, 0, 0, 1);
  EXPECT_EQ(last(), 10000000u);  // the first frame anchors

  // 400 ms of media while the clock moved 500 ms: within 1 s, the anchor
  // holds and the frame gets its mapped time.
  clock.now = 10500000;
  ring->AddAvcFrame(frame, 3, 360, 40, 2);
  EXPECT_EQ(last(), 10400000u);

  // Mapped 1.5 s ahead of the clock: re-anchor to now.
  ring->AddAvcFrame(frame, 3, 2000, 0, 2);
  EXPECT_EQ(last(), 10500000u);
  // The new anchor holds: 40 ms later in media time.
  clock.now = 10540000;
  ring->AddAvcFrame(frame, 3, 2040, 0, 2);
  EXPECT_EQ(last(), 10540000u);

  // Media time going back 100 ms maps before the anchor.
  ring->AddAvcFrame(frame, 3, 1900, 0, 2);
  EXPECT_EQ(last(), 10400000u);
  // Audio 2 s back in media time maps 2.1 s before the clock: re-anchor.
  clock.now = 10600000;
  const uint8_t tag[2] = {0xAF, 0x01};
  ring->SetAudioTimescale(48000);
  ring->AddAudioFrame(tag, 2, frame, 3, 0);
  EXPECT_EQ(last(), 10600000u);
}

TEST(RtmpStreamBuffer, SteadyTimesOffByDefault) {
  ringtest::FakeClock clock;
  clock.now = 5000000;
  auto ring = ringtest::MakeRing();
  ring->SetMonotonicClock(&clock);
  const uint8_t frame[3] = {1, 2, 3};
  ring->AddAvcFrame(frame, 3, 0, 0, 1);
  int64_t position = -1;
  RtmpBufferItemPtr item;
  ring->GetLast(position, item);
  EXPECT_EQ(item->GetSteadyTime(), 0u);
}

TEST(RtmpStreamBuffer, SideChannels) {
  auto ring = ringtest::MakeRing();
  const auto data = Bytes({1, 2, 3});
  EXPECT_FALSE(ring->HasSpliceInfo());
  ring->AddSpliceInfo(data.data(), 3);
  EXPECT_TRUE(ring->HasSpliceInfo());

  ring->AddKlv(2, data.data(), 3, 0, 0);
  ring->AddKlv(5, data.data(), 3, 0, 0);
  ring->AddKlv(2, data.data(), 3, 0, 0);
  EXPECT_EQ(ring->GetKlvStreamCount(), 2u);
  EXPECT_EQ(ring->GetKlvStreams(), (std::set<int>{2, 5}));

  auto subtitles = std::make_shared<Mpeg2tsDescriptor>(Bytes({0x59, 0x01, 0x00}).data(), 3);
  ring->AddSubtitle(subtitles, data.data(), 3, 100, 0);
  EXPECT_EQ(ring->GetSubtitleDescriptor(), subtitles);

  uint64_t version = 0;
  std::shared_ptr<Mpeg2tsDescriptor> descriptor;
  EXPECT_FALSE(ring->HasMpeg2tsDescriptorChanged(version));
  EXPECT_FALSE(ring->GetMpeg2tsDescriptorIfChanged(descriptor, version));
  ring->SetMpeg2tsDescriptor(subtitles);
  EXPECT_TRUE(ring->HasMpeg2tsDescriptorChanged(version));
  EXPECT_TRUE(ring->GetMpeg2tsDescriptorIfChanged(descriptor, version));
  EXPECT_EQ(descriptor, subtitles);
  EXPECT_EQ(version, 1u);
  EXPECT_FALSE(ring->GetMpeg2tsDescriptorIfChanged(descriptor, version));

  // Timed ID3: a copy is published once per change.
  SocketBuffer id3(64, 1024);
  id3.Append("ID3\x04\x00", 5);
  std::shared_ptr<const SocketBuffer> id3_data;
  uint64_t id3_version = 0;
  EXPECT_FALSE(ring->GetId3DataIfChanged(id3_data, id3_version));
  ring->SetId3Data(id3);
  ASSERT_TRUE(ring->GetId3DataIfChanged(id3_data, id3_version));
  EXPECT_EQ(id3_version, 1u);
  ASSERT_EQ(id3_data->Size(), 5u);
  EXPECT_EQ(std::memcmp(id3_data->Data(), "ID3\x04\x00", 5), 0);
  EXPECT_NE(id3_data->Data(), id3.Data());
  ring->SetId3Data(id3);  // same bytes: nothing new
  EXPECT_FALSE(ring->HasId3DataChanged(id3_version));
  id3.AppendUInt8(7);
  ring->SetId3Data(id3);
  ASSERT_TRUE(ring->GetId3DataIfChanged(id3_data, id3_version));
  EXPECT_EQ(id3_version, 2u);
  EXPECT_EQ(id3_data->Size(), 6u);

  EXPECT_FALSE(ring->IsMpeg2VideoItemsEnabled());
  ring->EnableMpeg2VideoItems();
  EXPECT_TRUE(ring->IsMpeg2VideoItemsEnabled());
  ring->MarkRemoved();
  EXPECT_TRUE(ring->IsRemoved());
}

// Sender threads sleep until a ring stores an item: every path that stores
// must wake them, and a configuration item the ring ignores must not. One
// wake per video frame: a frame of a stream with audio wakes them with the
// audio frame after it (what a player interleaving by decode time waits
// for), or with the next video frame when no audio came; the other audio
// frames ride along, unless three come in a row or the stream has no video.
// The end of the stream wakes them too, for a frame still waiting.
TEST(RtmpStreamBuffer, StoresWakeTheSenderThreads) {
  struct Counter final : IWakeable {
    void WakeFromList() override { ++wakes; }
    int wakes = 0;
  } counter;
  LiveItemWakers().Add(&counter);
  const std::vector<uint8_t> frame = Bytes({0x00, 0x00, 0x00, 0x02, 0x09, 0xF0});
  const uint8_t aac[2] = {0x12, 0x10};
  // Stores one frame per letter (V video, A audio) and gives the wakes
  // after each.
  auto wakes_after = [&](RtmpStreamBuffer& ring, const std::string& frames) {
    std::vector<int> wakes;
    for (const char kind : frames) {
      if (kind == 'V') {
        ring.AddAvcFrame(frame.data(), static_cast<uint32_t>(frame.size()), 0, 0, 1);
      } else {
        ring.AddAudioFrame(nullptr, 0, aac, 2, 0);
      }
      wakes.push_back(counter.wakes);
    }
    return wakes;
  };
  using Ints = std::vector<int>;

  auto audio_only = ringtest::MakeRing();
  audio_only->SetAacSequenceHeader(nullptr, aac, 2, 2, 4, 2);
  EXPECT_EQ(wakes_after(*audio_only, "AA"), (Ints{2, 3}));

  counter.wakes = 0;
  auto video_only = ringtest::MakeRing();
  video_only->SetAvcSequenceHeader(kAvcC.data(), 12, kAvcC.data(), 12);
  EXPECT_EQ(wakes_after(*video_only, "VV"), (Ints{2, 3}));

  counter.wakes = 0;
  auto ring = ringtest::MakeRing();
  ring->SetAvcSequenceHeader(kAvcC.data(), 12, kAvcC.data(), 12);
  ring->SetAvcSequenceHeader(kAvcC.data(), 12, kAvcC.data(), 12);  // the same: ignored
  ring->SetAacSequenceHeader(nullptr, aac, 2, 2, 4, 2);
  ring->setMetadata(kAvcC.data(), 12, false);
  ring->AddIcyMetadata(kAvcC.data(), 12);
  ring->AddKlv(1, aac, 2, 0, 0);
  EXPECT_EQ(counter.wakes, 5);
  // Video, then the audio after it; the second audio frame rides on the
  // next wake.
  EXPECT_EQ(wakes_after(*ring, "VAAVA"), (Ints{5, 6, 6, 6, 7}));
  // The audio stopped: each video frame wakes for the one before it, and
  // the audio that comes back wakes for the last one.
  EXPECT_EQ(wakes_after(*ring, "VVVA"), (Ints{7, 8, 9, 10}));
  // The third audio frame in a row wakes.
  EXPECT_EQ(wakes_after(*ring, "AAA"), (Ints{10, 10, 11}));
  // A frame still waiting when the stream ends.
  EXPECT_EQ(wakes_after(*ring, "V"), (Ints{11}));
  ring->MarkRemoved();
  EXPECT_EQ(counter.wakes, 12);

  LiveItemWakers().Remove(&counter);
  ring->AddIcyMetadata(kAvcC.data(), 12);  // removed: not called
  EXPECT_EQ(counter.wakes, 12);
}

}  // namespace
