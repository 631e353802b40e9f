// The pull client on an in-memory seam: its commands (with and without
// FCSubscribe), SetBufferLength for a registered stream, the play status
// variants and the media it feeds into the local stream.
#include <gtest/gtest.h>

#include <sstream>

#include "core/base/config_loader.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "live/live_stream_info.h"
#include "rtmp/rtmp_player.h"
#include "rtmp_client_seam.h"
#include "rtmp_publish_test_helpers.h"
#include "support/main_log.h"

namespace {

using test::Amf;
using test::Bytes;
using test::FirstString;
using Message = test::SeamMessage;

void Configure(const std::string& text) {
  std::istringstream conf(text);
  ASSERT_EQ(LoadConfigFile(conf), 0);
}

struct SeamPlayer {
  explicit SeamPlayer(LiveStreamInfoPtr live = nullptr, const std::string& task_key = std::string())
      : player(nullptr, 1000, std::move(live), "rtmp://127.0.0.1:1935/live/t", "127.0.0.1", 1935, "live", "t",
               "pulled", "", nullptr, task_key) {
    player.SetIoSeam(&seam);
  }
  void Step() {
    for (int i = 0; i < 4 && !player.IsClosed(); ++i) {
      switch (player.GetState()) {
        case RtmpConnectionState::ClientSendingCreateStream:
        case RtmpConnectionState::ClientSendingPlay:
        case RtmpConnectionState::Sending: player.OnWritable(); break;
        default: break;
      }
    }
    std::vector<Message> got = reader.Read(seam.output, offset, chunk_size);
    sent.insert(sent.end(), got.begin(), got.end());
  }
  void Handshake() {
    player.OnWritable();
    Bytes reply(1 + 2 * kRtmpHandshakeSize, 0);
    reply[0] = 3;
    seam.input.push_back(reply);
    player.OnReadable();
    player.OnWritable();
    offset = 1 + 2 * kRtmpHandshakeSize;
    Step();
  }
  void Reply(const Bytes& body, uint32_t stream_id = 0) {
    seam.input.push_back(test::Command(body, stream_id));
    player.OnReadable();
    Step();
  }
  void Media(uint8_t type, uint32_t timestamp, const Bytes& body, uint32_t stream_id = 1) {
    seam.input.push_back(test::Chunked(6, type, timestamp, body, 128, stream_id));
    player.OnReadable();
    Step();
  }
  void ToPlaySent() {
    Handshake();
    Reply(Amf().S("_result").N(1).Null().Obj().Key("code").S("NetConnection.Connect.Success").End().Body());
    Reply(Amf().S("_result").N(2).Null().N(1).Body());
  }
  const Message* Find(const std::string& command) const {
    for (const Message& message : sent) {
      if (message.type == 20 && FirstString(message.body) == command) return &message;
    }
    return nullptr;
  }

  test::MemorySeam seam;
  RTMPPlayer player;
  test::ChunkReader reader;
  size_t offset = 0;
  uint32_t chunk_size = 128;
  std::vector<Message> sent;
};

Bytes PlayStatus(const std::string& code) {
  return Amf().S("onStatus").N(0).Null().Obj().Key("level").S("status").Key("code").S(code).End().Body();
}

double Transaction(const Message& message) {
  size_t position = 0;
  double value = -1;
  rtmp_skip_value(message.body.data(), message.body.size(), position);
  rtmp_read_number(message.body.data(), message.body.size(), position, value);
  return value;
}

TEST(RtmpPullClient, CommandsWithAndWithoutFcSubscribe) {
  for (bool fcsubscribe : {false, true}) {
    SCOPED_TRACE(fcsubscribe);
    Configure(std::string("rtmp_fcsubscribe_enabled = ") + (fcsubscribe ? "true" : "false") + "\n");
    SeamPlayer client;
    client.ToPlaySent();
    ASSERT_EQ(client.player.GetState(), RtmpConnectionState::ClientPlaySent);
    const Message* connect = client.Find("connect");
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(test::Property(connect->body, "flashVer"), "LNX 10,0,0,1");
    EXPECT_EQ(test::Property(connect->body, "app"), "live");
    EXPECT_EQ(client.chunk_size, 65535u);
    const Message* play = client.Find("play");
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->cs, 8);
    EXPECT_EQ(play->stream_id, 1u);
    EXPECT_EQ(FirstString(play->body, 3), "t");
    EXPECT_EQ(Transaction(*play), fcsubscribe ? 4 : 3);
    const Message* subscribe = client.Find("FCSubscribe");
    EXPECT_EQ(subscribe != nullptr, fcsubscribe);
    if (subscribe != nullptr) {
      EXPECT_EQ(Transaction(*subscribe), 3);
    }
  }
}

TEST(RtmpPullClient, PlayStatusVariants) {
  Configure("rtmp_fcsubscribe_enabled = false\n");
  LiveStreamManager::GetInstance().SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  {
    // Reset first, then Start: the pull starts at the second status and
    // registers the local stream only then.
    SeamPlayer client;
    client.ToPlaySent();
    client.Reply(PlayStatus("NetStream.Play.Reset"), 1);
    EXPECT_EQ(client.player.GetState(), RtmpConnectionState::ClientPlaySent);
    EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("pulled/t"), nullptr);
    client.Reply(PlayStatus("NetStream.Play.Start"), 1);
    EXPECT_EQ(client.player.GetState(), RtmpConnectionState::Established);
    EXPECT_NE(LiveStreamManager::GetInstance().FindStream("pulled/t"), nullptr);
  }
  EXPECT_EQ(LiveStreamManager::GetInstance().FindStream("pulled/t"), nullptr);
  {
    test::MainLog log(kLogVerbose);
    SeamPlayer client;
    client.ToPlaySent();
    client.Reply(PlayStatus("NetStream.Play.StreamNotFound"), 1);
    EXPECT_TRUE(client.player.IsClosed());
    EXPECT_NE(log.Text().find("command[0] failed for client: 1000, 127.0.0.1:1935/pulled/t"), std::string::npos)
        << log.Text();
  }
  {
    // An onStatus for another message stream than createStream's.
    SeamPlayer client;
    client.ToPlaySent();
    client.Reply(PlayStatus("NetStream.Play.Start"), 2);
    EXPECT_TRUE(client.player.IsClosed());
  }
  {
    test::MainLog log(kLogVerbose);
    SeamPlayer client;
    client.ToPlaySent();
    client.Reply(Amf().S("_error").N(3).Null().Obj().End().Body());
    EXPECT_TRUE(client.player.IsClosed());
    EXPECT_NE(log.Text().find("_error response received for 'rtmp://127.0.0.1:1935/live/t'"), std::string::npos);
  }
}

TEST(RtmpPullClient, InstantRemoveOnStreamNotFoundWhileRunning) {
  LiveStreamManager::GetInstance().SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  for (bool instant : {false, true}) {
    SCOPED_TRACE(instant);
    Configure(std::string("rtmp_instant_pull_remove = ") + (instant ? "true" : "false") + "\n");
    SeamPlayer client;
    client.ToPlaySent();
    client.Reply(PlayStatus("NetStream.Play.Start"), 1);
    ASSERT_EQ(client.player.GetState(), RtmpConnectionState::Established);
    client.Reply(PlayStatus("NetStream.Play.StreamNotFound"), 1);
    EXPECT_EQ(client.player.IsClosed(), instant);
  }
}

TEST(RtmpPullClient, RegisteredStreamGetsSetBufferLengthAndTheMedia) {
  Configure("rtmp_fcsubscribe_enabled = false\nrtmp_instant_pull_remove = false\n");
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  LiveStreamInfoPtr live = registry.registerStream("pulled", "t", 0, false, true, "", "", "rtmp://x");
  ASSERT_NE(live, nullptr);
  {
    SeamPlayer client(live);
    client.ToPlaySent();
    // SetBufferLength 30000 ms for message stream 1, right after "play".
    bool found = false;
    for (const Message& message : client.sent) {
      if (message.type == 4 && message.body == Bytes{0, 3, 0, 0, 0, 1, 0, 0, 0x75, 0x30}) found = true;
    }
    EXPECT_TRUE(found);
    client.Reply(PlayStatus("NetStream.Play.Start"), 1);
    ASSERT_EQ(client.player.GetState(), RtmpConnectionState::Established);
    const Bytes header = {0x17, 0, 0, 0, 0, 1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 9, 0x67, 0x42, 0xC0, 0x1E,
                          0xDA, 0x02, 0x80, 0xBF, 0xE5, 1, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
    client.Media(9, 0, header);
    client.Media(9, 40, Bytes{0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88});
    ASSERT_FALSE(client.player.IsClosed());
    RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Find("pulled", "t");
    ASSERT_NE(ring, nullptr);
    EXPECT_NE(ring->GetVideoSequenceHeader(), nullptr);
    EXPECT_GE(ring->GetWriteCounter(), 1u);
  }
  // The player's end unregisters the stream it fed.
  EXPECT_EQ(registry.FindStream("pulled/t"), nullptr);
}

// A second player takes the running one's stream over: the registry never
// sees the stream go, and what the new player held reaches it.
TEST(RtmpPullClient, TakeoverKeepsTheStreamRegistered) {
  Configure("rtmp_fcsubscribe_enabled = false\nrtmp_instant_pull_remove = false\n");
  test::MainLog log(kLogVerbose);
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  LiveStreamInfoPtr live = registry.registerStream("pulled", "t", 0, false, true, "", "", "rtmp://x");
  ASSERT_NE(live, nullptr);
  RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Find("pulled", "t");
  auto first = std::make_unique<SeamPlayer>(live);
  first->ToPlaySent();
  first->Reply(PlayStatus("NetStream.Play.Start"), 1);
  ASSERT_EQ(first->player.GetState(), RtmpConnectionState::Established);
  live.reset();

  SeamPlayer second(nullptr, "pulled/t");
  second.ToPlaySent();
  second.Reply(PlayStatus("NetStream.Play.Start"), 1);
  ASSERT_EQ(second.player.GetState(), RtmpConnectionState::Established);
  EXPECT_EQ(second.player.GetTaskKey(), "pulled/t");
  const Bytes aac_header = {0xAF, 0, 0x12, 0x10};
  second.Media(8, 0, aac_header);
  for (uint32_t i = 0; i < 5; ++i) second.Media(8, 23 * i, Bytes{0xAF, 1, 0x21, 0x10, 0x04});
  EXPECT_EQ(second.player.OnStreamStart(), 6u);
  // Held, not yet in the stream.
  EXPECT_EQ(ring->GetAudioSequenceHeader(), nullptr);

  ASSERT_TRUE(second.player.ProcessMessages(&first->player));
  first.reset();
  EXPECT_TRUE(second.player.GetTaskKey().empty());
  EXPECT_EQ(second.player.OnStreamStart(), 0u);
  EXPECT_EQ(RtmpStreamBufferRegistry::Instance().Find("pulled", "t"), ring);
  EXPECT_FALSE(ring->IsRemoved());
  EXPECT_NE(ring->GetAudioSequenceHeader(), nullptr);
  EXPECT_EQ(log.Text().find("unregisterStream name='pulled/t'"), std::string::npos) << log.Text();
}

}  // namespace
