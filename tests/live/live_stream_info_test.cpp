// The registry's streams as live packaging makes them: the ring lives as
// long as the stream, flags and description, and what the registry hands on.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "drm/drm_manager.h"
#include "formats/scte35.h"
#include "core/live/chunk_list_observer.h"
#include "live/live_stream_info.h"
#include "live/live_test_media.h"
#include "rtmp/amf0/amf0.h"

namespace {

struct RingEvents : LiveStreamObserver {
  void OnStreamAdded(const RtmpStreamBufferPtr& ring) override { events += "+" + ring->GetKey() + " "; }
  void OnStreamRemoved(const RtmpStreamBufferPtr& ring) override { events += "-" + ring->GetKey() + " "; }
  std::string events;
};

TEST(LiveStreamInfo, RingFollowsTheStreamsLife) {
  // Observers stay registered for the process's life.
  static RingEvents rings;
  RtmpStreamBufferRegistry::Instance().AddObserver(&rings);
  rings.events.clear();
  LiveStreamManager registry;
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);

  LiveStreamInfoPtr info = registry.registerStream("live", "s1", kLiveProtocolRtmp, false, false, "k=v",
                                                   "127.0.0.1", "");
  ASSERT_TRUE(info);
  std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(info);
  ASSERT_TRUE(stream);
  RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Find("live", "s1");
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring, stream->GetRing());
  EXPECT_EQ(ring->GetSource(), "k=v");
  EXPECT_FALSE(ring->IsTranscoderOutput());
  EXPECT_EQ(rings.events, "+" + ring->GetKey() + " ");

  // Unregistered but still held by its ingest: stopped, ring still there.
  registry.unregisterStream(info);
  EXPECT_TRUE(stream->IsStopped());
  EXPECT_FALSE(ring->IsRemoved());
  info.reset();
  stream.reset();
  EXPECT_TRUE(ring->IsRemoved());
  EXPECT_FALSE(RtmpStreamBufferRegistry::Instance().Find("live", "s1"));
  EXPECT_EQ(rings.events, "+" + ring->GetKey() + " -" + ring->GetKey() + " ");
}

TEST(LiveStreamInfo, FlagsSettingsAndDescription) {
  LiveStreamManager registry;
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  LiveStreamSettings settings;
  settings.interleaving = InterleavedCompensation{true, 10, 20, 30};
  settings.protocols = LiveProtocolFlags::kHls;
  registry.SetRtmpSettings("h", {}, settings, {}, AbrSettings());

  LiveStreamInfoPtr info =
      registry.registerStream("tc", "out", kLiveProtocolEncoder, true, true, "", "", "rtmp://a/b");
  std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(info);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->GetRing()->IsTranscoderOutput());
  EXPECT_TRUE(stream->IsNotRemovable());
  EXPECT_TRUE(stream->IsPulled());
  EXPECT_EQ(stream->GetProtocol(), kLiveProtocolEncoder);
  EXPECT_EQ(stream->GetInterleavingSettings(), (InterleavedCompensation{true, 10, 20, 30}));
  EXPECT_EQ(stream->GetParams().protocols, LiveProtocolFlags::kHls);
  EXPECT_EQ(registry.FindStreamByDashId(stream->GetDashStreamId()), info);

  const int64_t before = static_cast<int64_t>(time(nullptr));
  LiveStreamDescription description;
  stream->GetStreamDescription(description);
  EXPECT_EQ(description.app, "tc");
  EXPECT_EQ(description.stream, "out");
  EXPECT_EQ(description.protocol, kLiveProtocolEncoder);
  EXPECT_EQ(description.source_url, "rtmp://a/b");
  EXPECT_LE(description.publish_time, before);
  EXPECT_GT(description.publish_time, before - 60);

  std::string status;
  registry.WriteStatusJson(status);
  EXPECT_EQ(status, R"([{"app":"tc","streams":[{"strm":"out","publish_time":")" +
                        std::to_string(description.publish_time) +
                        R"(","protocol":"ENCODER","source_url":"rtmp:\/\/a\/b"}]}])");

  // The operator's cue waits for the feeding thread, which applies it once.
  EXPECT_EQ(registry.AddSpliceCommand("tc/out", SpliceRequest()), 1);
  EXPECT_EQ(test::CountItems(stream->GetRing(), RtmpBufferItemType::SpliceInfo), 0u);
  stream->ApplyPendingSplices();
  stream->ApplyPendingSplices();
  EXPECT_EQ(test::CountItems(stream->GetRing(), RtmpBufferItemType::SpliceInfo), 1u);
  EXPECT_TRUE(stream->TakeIcecastMetadata().empty());
  EXPECT_EQ(registry.SetIcecastMetadata("tc/out", "Now", "http://u"), 1);
  const std::string body = stream->TakeIcecastMetadata();
  std::string title;
  std::string url;
  ASSERT_TRUE(rtmp_read_stream_title(reinterpret_cast<const uint8_t*>(body.data()), body.size(), title, url));
  EXPECT_EQ(title, "Now");
  EXPECT_EQ(url, "http://u");
  EXPECT_TRUE(stream->TakeIcecastMetadata().empty());
  registry.unregisterStream(info);
}

TEST(LiveStreamInfo, ProtocolFlagsAndDrmRegistration) {
  struct Case {
    uint32_t flags;
    bool hls, hls_mpegts, hls_fmp4, mpegts, dash, icecast, kwiq;
  } cases[] = {
      {1 | 2 | 4, true, false, false, false, false, false, false},
      {2 | 4, false, true, false, false, false, false, false},
      {4, false, false, true, false, false, false, false},
      {0x40, false, false, false, true, false, false, false},
      {0x20, false, false, false, false, false, false, false},
      {0x100, false, false, false, false, true, false, false},
      {0x80 | 0x400, false, false, false, false, false, true, true},
      {0, false, false, false, false, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(n++);
    SCOPED_TRACE(name);
    auto stream = test::MakeTestStream(name, c.flags);
    EXPECT_EQ(stream->IsHlsEnabled(), c.hls || c.hls_mpegts || c.hls_fmp4);
    EXPECT_EQ(stream->IsHlsFmp4Enabled(), c.hls_fmp4);
    EXPECT_EQ(stream->IsMpegtsEnabled(), c.mpegts);
    EXPECT_EQ(stream->IsDashEnabled(), c.dash);
    EXPECT_EQ(stream->IsIcecastEnabled(), c.icecast);
    EXPECT_EQ(stream->IsKwiqEnabled(), c.kwiq);
    // Every stream, lists or not: a reload protecting its application
    // reaches (and names) it.
    EXPECT_TRUE(DrmManager::Instance().IsStreamRegistered("live", name));
    // Only the lowest HLS bit packages MPEG-TS chunks of HLS bit 1.
    if (c.hls) {
      std::ostringstream out;
      EXPECT_EQ(stream->WriteFmp4VideoChunklist(out, ""), 1);
    }
    if (c.hls_fmp4) {
      std::ostringstream out;
      EXPECT_EQ(stream->WriteFmp4VideoChunklist(out, ""), 2);
      EXPECT_EQ(stream->WriteFmp4AudioChunklist(out, ""), 2);
    }
    stream->Stop();
    EXPECT_FALSE(DrmManager::Instance().IsStreamRegistered("live", name));
  }
  EXPECT_EQ(DrmManager::Instance().GetRegisteredStreamCount(), 0u);
}

TEST(LiveStreamInfo, StopRefusesWorkButKeepsTheRing) {
  auto stream = test::MakeTestStream("stopped", LiveProtocolFlags::kHlsMpegts);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  const std::vector<uint8_t> frame(100, 0x21);
  ASSERT_TRUE(stream->PushAudio(frame.data(), 100, 0));
  const uint64_t written = stream->GetRing()->GetWriteCounter();
  stream->Stop();
  EXPECT_TRUE(stream->IsStopped());

  EXPECT_FALSE(stream->SetAudioAac(test::kAacLc44Stereo.data(), 2, 1000));
  stream->SetAudioMp3(44100, 1000);
  stream->SetAudioAc3(48000, 4, 1000);
  stream->SetAudioOpus(nullptr, 0, 48000);
  EXPECT_EQ(stream->GetAudioType(), LiveCodec::kAac);
  EXPECT_EQ(stream->GetAudioCodecText(), "mp4a.40.2");
  EXPECT_FALSE(stream->SetVideoVp8(1000));
  EXPECT_FALSE(stream->SetVideoMpeg2(2));
  EXPECT_FALSE(stream->SetVideoHevc({}, {}, {}, 1000));
  EXPECT_EQ(stream->GetVideoType(), LiveCodec::kNone);
  EXPECT_FALSE(stream->PushAudio(frame.data(), 100, 21));
  EXPECT_FALSE(stream->ProcessAudioAacMp3(frame.data(), 100, 21));
  EXPECT_FALSE(stream->ProcessAudioOpus(frame.data(), 100, 21));
  EXPECT_FALSE(stream->ProcessVideoAvc(frame.data(), 100, 0, 0, 1, nullptr));
  EXPECT_FALSE(stream->ProcessVideoMpeg2(frame.data(), 100, 0, 0, 0, 1));
  EXPECT_EQ(stream->GetRing()->GetWriteCounter(), written);
  // The lists still answer.
  EXPECT_FALSE(stream->IsHlsReady());
  EXPECT_TRUE(stream->GetHlsChunkList().IsClosed());

  // The ring leaves the ring registry with the last reference only.
  RtmpStreamBufferPtr ring = stream->GetRing();
  EXPECT_EQ(RtmpStreamBufferRegistry::Instance().Find("live", "stopped"), ring);
  stream.reset();
  EXPECT_TRUE(ring->IsRemoved());
  EXPECT_FALSE(RtmpStreamBufferRegistry::Instance().Find("live", "stopped"));
}

TEST(LiveStreamInfo, FragmentersAndDashId) {
  std::istringstream config("dash_hard_reset_enabled = true\n");
  ASSERT_EQ(LoadConfigFile(config, GetConfig()), 0);
  auto first = test::MakeTestStream("a", LiveProtocolFlags::kDash);
  auto second = test::MakeTestStream("b", LiveProtocolFlags::kDash);
  EXPECT_EQ(second->GetDashStreamId(), first->GetDashStreamId() + 1);
  const Fmp4TrackFragmenter& dash = first->GetDashVideoFragmenter();
  EXPECT_TRUE(dash.IsVideo());
  EXPECT_EQ(dash.GetStreamName(), "live/a");
  EXPECT_STREQ(dash.GetLogKind(), "dash");
  EXPECT_TRUE(dash.IsHardResetEnabled());
  ASSERT_NE(dash.GetPartner(), nullptr);
  EXPECT_EQ(dash.GetPartner()->GetPartner(), &dash);
  EXPECT_STREQ(first->GetHlsVideoFragmenter().GetLogKind(), "hls");
  EXPECT_TRUE(first->GetHlsVideoFragmenter().IsHardResetEnabled());
}

TEST(LiveStreamInfo, DescriptionTextsAndPublishers) {
  auto stream = test::MakeTestStream("d", LiveProtocolFlags::kHlsMpegts);
  test::TempDir dir;
  const std::vector<uint8_t> avcc = test::BaselineLevel30Avcc(dir);
  ASSERT_TRUE(stream->SetAudioAac(test::kAacLc48Stereo.data(), 2, 1000));
  ASSERT_TRUE(stream->SetVideoAvc(avcc.data(), static_cast<uint32_t>(avcc.size()), 1000));
  stream->SetPublisherIp("10.0.0.1");
  LiveStreamDescription description;
  stream->GetStreamDescription(description);
  EXPECT_EQ(description.audio_codec, "mp4a.40.2");
  EXPECT_EQ(description.video_codec, "avc1.42001e");
  EXPECT_EQ(description.resolution, "320x240");
  EXPECT_EQ(description.bandwidth, "0");
  EXPECT_EQ(description.publisher_ip, "10.0.0.1");
  EXPECT_EQ(stream->GetHlsChunkList().GetAttribute("BANDWIDTH"), "0");

  // Nominal rates of 2 Mbit/s and 128 kbit/s before the first chunk.
  stream->SetResolutionAndBitrates(1280, 720, 2000000, 128000);
  EXPECT_EQ(stream->GetBandwidthText(), "2128000");
  EXPECT_EQ(stream->GetHlsChunkList().GetAttribute("RESOLUTION"), "1280x720");
  EXPECT_EQ(stream->GetRing()->GetVideoStreamType(), 27);
  uint64_t width = 0;
  uint64_t height = 0;
  stream->GetRing()->GetResolution(width, height);
  EXPECT_EQ(width, 1280u);

  struct Publisher : IChunkListObserver {
    void OnChunkAdded(const std::string& name) override { heard += name + ";"; }
    std::string heard;
  } publisher;
  stream->AddHlsPublisher(&publisher);
  stream->AddHlsPublisher(&publisher);
  stream->NotifyHlsPublishers();
  stream->RemoveHlsPublisher(&publisher);
  stream->NotifyHlsPublishers();
  EXPECT_EQ(publisher.heard, "live/d;");
}

}  // namespace
