// The registry's streams as live packaging makes them: the ring lives as
// long as the stream, flags and description, and what the registry hands on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "formats/scte35.h"
#include "live/live_stream_info.h"

namespace {

struct RingEvents : LiveStreamObserver {
  void OnStreamAdded(const RtmpStreamBufferPtr& ring) override { events += "+" + ring->GetKey() + " "; }
  void OnStreamRemoved(const RtmpStreamBufferPtr& ring) override { events += "-" + ring->GetKey() + " "; }
  std::string events;
};

TEST(LiveStreamInfo, RingFollowsTheStreamsLife) {
  RingEvents rings;
  RtmpStreamBufferRegistry::Instance().AddObserver(&rings);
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

  EXPECT_EQ(registry.AddSpliceCommand("tc/out", std::make_shared<SpliceOutContCommand>(nullptr, 0, 0, 0)), 1);
  EXPECT_EQ(stream->TakeSpliceCommands().size(), 1u);
  EXPECT_TRUE(stream->TakeSpliceCommands().empty());
  std::string title;
  std::string url;
  EXPECT_FALSE(stream->GetIcecastMetadata(title, url));
  EXPECT_EQ(registry.SetIcecastMetadata("tc/out", "Now", "http://u"), 1);
  ASSERT_TRUE(stream->GetIcecastMetadata(title, url));
  EXPECT_EQ(title, "Now");
  EXPECT_EQ(url, "http://u");
  registry.unregisterStream(info);
}

}  // namespace
