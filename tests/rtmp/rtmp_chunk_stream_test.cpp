// Chunk parsing, message dispatch and protocol control of an accepted
// connection, driven through an in-memory seam. The messages are of a type
// no handler takes (19), so only the chunk layer's work is seen.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "rtmp_test_seam.h"
#include "support/main_log.h"

namespace {

using test::Bytes;
using test::Chunked;
using test::Control;
using test::SeamCamera;
using test::U32;

struct Seen {
  uint16_t cs;
  uint8_t type;
  uint32_t timestamp;
  Bytes body;
};

struct ObservedCamera : SeamCamera {
  ObservedCamera() {
    camera.SetMessageObserver([this](const RtmpChunkStream& stream, const uint8_t* body, uint32_t length) {
      seen.push_back({stream.GetChunkStreamId(), stream.GetMessageType(), stream.GetTimestamp(),
                      Bytes(body, body + length)});
    });
    Handshake();
  }
  std::vector<Seen> seen;
};

Bytes Pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  return out;
}

TEST(RtmpChunkStream, MessageAcrossChunksIsDispatchedOnceWithItsTimestamp) {
  ObservedCamera c;
  ASSERT_EQ(c.camera.GetState(), RtmpConnectionState::Established);
  const Bytes body = Pattern(300);
  const Bytes wire = Chunked(3, 19, 1234, body, 128);
  ASSERT_EQ(wire.size(), 12 + 128 + 1 + 128 + 1 + 44u);
  c.Feed(wire);
  ASSERT_EQ(c.seen.size(), 1u);
  EXPECT_EQ(c.seen[0].cs, 3);
  EXPECT_EQ(c.seen[0].timestamp, 1234u);
  EXPECT_EQ(c.seen[0].body, body);
  EXPECT_EQ(c.camera.GetPartialMessages(), 0);
}

TEST(RtmpChunkStream, EveryCutOfTheInputGivesTheSameMessages) {
  // Two messages on two chunk streams, interleaved, then a header split at
  // every position across two reads: nothing is processed twice.
  Bytes wire = Chunked(4, 19, 40, Pattern(200), 128);
  const Bytes second = Chunked(40, 19, 50, Pattern(10), 128);
  wire.insert(wire.end(), second.begin(), second.end());
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    ObservedCamera c;
    c.Feed(Bytes(wire.begin(), wire.begin() + cut));
    c.Feed(Bytes(wire.begin() + cut, wire.end()));
    ASSERT_EQ(c.seen.size(), 2u) << cut;
    EXPECT_EQ(c.seen[0].body, Pattern(200)) << cut;
    EXPECT_EQ(c.seen[1].timestamp, 50u) << cut;
  }
}

TEST(RtmpChunkStream, BasicHeaderForms) {
  ObservedCamera c;
  // 01 10 02: three-byte form, 2 x 256 + 16 + 64 = 592; then 00 05: 69.
  Bytes wire = {0x01, 0x10, 0x02, 0, 0, 5, 0, 0, 1, 19, 0, 0, 0, 0, 0xAA};
  const Bytes two = {0x00, 0x05, 0, 0, 6, 0, 0, 1, 19, 0, 0, 0, 0, 0xBB};
  wire.insert(wire.end(), two.begin(), two.end());
  c.Feed(wire);
  ASSERT_EQ(c.seen.size(), 2u);
  EXPECT_EQ(c.seen[0].cs, 592);
  EXPECT_EQ(c.seen[0].timestamp, 5u);
  EXPECT_EQ(c.seen[1].cs, 69);
  // Chunk stream ids 0 and 1 cannot be named: a basic header naming id 1
  // through the three-byte form with wrap-around closes.
  ObservedCamera bad;
  bad.Feed({0x01, 0xC1, 0xFF, 0, 0, 0, 0, 0, 1, 19, 0, 0, 0, 0, 0});  // 255*256+193+64 = 65536+1 -> 1
  EXPECT_TRUE(bad.camera.IsClosed());
}

TEST(RtmpChunkStream, TimestampDeltasAndExtendedTimestamps) {
  ObservedCamera c;
  // Format 0 at 1000, then a format-3 chunk starting a new message: +1000.
  Bytes wire = Chunked(5, 19, 1000, Pattern(4), 128);
  wire.insert(wire.end(), {0xC5, 1, 2, 3, 4});
  // Format 1 with delta 40, then format 3: +40 each.
  wire.insert(wire.end(), {0x45, 0, 0, 40, 0, 0, 2, 19, 7, 7, 0xC5, 8, 8});
  c.Feed(wire);
  ASSERT_EQ(c.seen.size(), 4u);
  EXPECT_EQ(c.seen[0].timestamp, 1000u);
  EXPECT_EQ(c.seen[1].timestamp, 2000u);
  EXPECT_EQ(c.seen[2].timestamp, 2040u);
  EXPECT_EQ(c.seen[3].timestamp, 2080u);

  // Extended timestamp: every format-3 chunk of the message carries it too.
  ObservedCamera e;
  const Bytes body = Pattern(300);
  e.Feed(Chunked(6, 19, 0x01000000, body, 128));
  ASSERT_EQ(e.seen.size(), 1u);
  EXPECT_EQ(e.seen[0].timestamp, 0x01000000u);
  EXPECT_EQ(e.seen[0].body, body);
}

TEST(RtmpChunkStream, ZeroLengthMessageIsSkipped) {
  ObservedCamera c;
  c.Feed({0x03, 0, 0, 1, 0, 0, 0, 19, 0, 0, 0, 0});
  c.Feed(Chunked(3, 19, 2, {1}, 128));
  ASSERT_EQ(c.seen.size(), 1u);
  EXPECT_FALSE(c.camera.IsClosed());
}

TEST(RtmpChunkStream, SetChunkSizeIsClamped) {
  struct Case {
    uint32_t value;
    int32_t expected;
  };
  for (const Case& t : {Case{1, 1}, Case{0x7FFFFFFFu, 16777215}, Case{4096, 4096}, Case{0x01000000u, 16777215}}) {
    ObservedCamera c;
    c.Feed(Control(1, U32(t.value)));
    EXPECT_EQ(c.camera.GetPeerChunkSize(), t.expected) << t.value;
    EXPECT_FALSE(c.camera.IsClosed()) << t.value;
  }
  ObservedCamera wrong;
  wrong.Feed(Control(1, {0, 0, 1}));
  EXPECT_TRUE(wrong.camera.IsClosed());
}

// No message could follow a chunk size of 0, and one with the top bit set
// is no chunk size: the connection closes with a line instead of waiting
// for bytes that can never be read.
TEST(RtmpChunkStream, SetChunkSizeZeroOrTopBitCloses) {
  for (const uint32_t value : {0u, 0x80000000u, 0x80001000u, 0xFFFFFFFFu}) {
    test::MainLog log;
    ObservedCamera c;
    c.Feed(Control(1, U32(value)));
    EXPECT_TRUE(c.camera.IsClosed()) << value;
    EXPECT_NE(log.Text().find("sent Set Chunk Size " + std::to_string(value) + ", closing"), std::string::npos)
        << log.Text();
  }
}

TEST(RtmpChunkStream, ChunkSizeOneCarriesMessagesByteByByte) {
  ObservedCamera c;
  c.Feed(Control(1, U32(1)));
  const Bytes body = Pattern(20);
  c.Feed(Chunked(3, 19, 9, body, 1));
  ASSERT_EQ(c.seen.size(), 2u);
  EXPECT_EQ(c.seen[1].body, body);
}

TEST(RtmpChunkStream, PingIsAnsweredOnChunkStreamTwo) {
  ObservedCamera c;
  c.Feed(Control(4, {0x00, 0x06, 0x00, 0x00, 0x12, 0x34}));
  const Bytes expected = {0x02, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0x00, 0x07, 0x00, 0x00, 0x12, 0x34};
  EXPECT_EQ(c.seen.size(), 1u);
  EXPECT_EQ(c.seen.back().type, 4);
  EXPECT_EQ(c.seen.back().body.size(), 6u);
  EXPECT_EQ(c.seen.size(), 1u);
  EXPECT_EQ(c.camera.GetState(), RtmpConnectionState::Established);
  EXPECT_EQ(c.seam.output, expected);
  // A ping of the wrong length and other events get no answer.
  c.seam.output.clear();
  c.Feed(Control(4, {0x00, 0x06, 0x00, 0x00, 0x12}));
  c.Feed(Control(4, {0x00, 0x09}));
  c.Feed(Control(4, {0x00}));
  EXPECT_TRUE(c.seam.output.empty());
  EXPECT_FALSE(c.camera.IsClosed());
}

TEST(RtmpChunkStream, SetBufferLengthNeedsAnExistingMessageStream) {
  ObservedCamera c;
  const Bytes event = {0, 3, 0, 0, 0, 1, 0, 0, 0x0B, 0xB8};
  c.Feed(Control(4, event));
  EXPECT_EQ(c.camera.GetClientBufferMs(), 0u);
  ASSERT_TRUE(c.camera.CreateMessageStream(0));
  c.Feed(Control(4, event));
  EXPECT_EQ(c.camera.GetClientBufferMs(), 3000u);
}

TEST(RtmpChunkStream, AbortClosesAndAcknowledgementsAreIgnored) {
  ObservedCamera c;
  c.Feed(Control(3, U32(5)));
  EXPECT_FALSE(c.camera.IsClosed());
  c.Feed(Control(2, U32(3)));
  EXPECT_TRUE(c.camera.IsClosed());
}

TEST(RtmpChunkStream, AcknowledgementsFollowTheWindow) {
  ObservedCamera c;
  // No window: none, however much arrives.
  c.Feed(Chunked(3, 3, 0, Pattern(6000), 128));
  EXPECT_TRUE(c.seam.output.empty());

  ObservedCamera w;
  w.Feed(Control(5, U32(5000)));
  EXPECT_EQ(w.camera.GetAckWindow(), 5000u);
  EXPECT_TRUE(w.seam.output.empty());
  Bytes traffic;
  for (int i = 0; i < 50; ++i) {
    const Bytes message = Chunked(3, 3, 0, Pattern(100), 128);
    traffic.insert(traffic.end(), message.begin(), message.end());
  }
  w.Feed(traffic);
  ASSERT_EQ(w.seam.output.size(), 16u);
  const uint64_t received = 2 * 1536 + 1 + Control(5, U32(5000)).size() + traffic.size();
  EXPECT_EQ(ReadUInt32BE(w.seam.output.data() + 12), received);
  EXPECT_EQ(w.seam.output[0], 0x02);
  EXPECT_EQ(w.seam.output[7], 3);
}

TEST(RtmpChunkStream, AcknowledgementCountRebasesNearThirtyTwoBits) {
  ObservedCamera w;
  w.Feed(Control(5, U32(0xFFFFFFFF)));
  EXPECT_TRUE(w.seam.output.empty());
}

TEST(RtmpChunkStream, RepliesWaitWhileAnotherChunkStreamHoldsHalfAMessage) {
  ObservedCamera c;
  const Bytes big = Chunked(6, 19, 0, Pattern(300), 128);
  // First chunk of the video message, then a ping, then the rest.
  const size_t first = 12 + 128;
  Bytes wire(big.begin(), big.begin() + first);
  const Bytes ping = Control(4, {0, 6, 0, 0, 0, 1});
  wire.insert(wire.end(), ping.begin(), ping.end());
  c.Feed(wire);
  EXPECT_EQ(c.camera.GetPartialMessages(), 1);
  EXPECT_TRUE(c.seam.output.empty());
  c.Feed(Bytes(big.begin() + first, big.end()));
  EXPECT_EQ(c.camera.GetPartialMessages(), 0);
  EXPECT_EQ(c.seam.output.size(), 18u);
}

TEST(RtmpChunkStream, ProtocolControlOnOtherChunkStreamsFollowsTheChecks) {
  {
    test::MainLog log;
    ObservedCamera c;
    c.Feed(Chunked(3, 1, 0, U32(4096), 128));
    EXPECT_EQ(c.camera.GetPeerChunkSize(), 128);
    EXPECT_NE(log.Text().find("Encoder violates the standard and sends cs_id=3 msg_id=0 for RTMP_CHUNK_SIZE_TYPE"),
              std::string::npos);
    c.Feed(Chunked(2, 1, 0, U32(4096), 128, 1));
    EXPECT_EQ(c.camera.GetPeerChunkSize(), 128);
    EXPECT_NE(log.Text().find("sends msg_id=1 for RTMP_CHUNK_SIZE_TYPE"), std::string::npos);
  }
  std::istringstream conf(
      "rtmp_check_chunk_id_for_protocol_control_messages = false\n"
      "rtmp_check_stream_id_for_protocol_control_messages = false\n");
  ASSERT_EQ(LoadConfigFile(conf), 0);
  ObservedCamera c;
  c.Feed(Chunked(3, 1, 0, U32(4096), 128));
  EXPECT_EQ(c.camera.GetPeerChunkSize(), 4096);
  c.Feed(Chunked(2, 1, 0, U32(8192), 4096, 1));
  EXPECT_EQ(c.camera.GetPeerChunkSize(), 8192);
}

TEST(RtmpChunkStream, PeerChunkSizeBeyondTheReceiveCeiling) {
  test::MainLog log;
  ObservedCamera ok;
  ok.Feed(Control(1, U32(4128750)));
  ok.Feed(Chunked(3, 19, 0, Pattern(10), 4128750));
  EXPECT_FALSE(ok.camera.IsClosed());
  EXPECT_EQ(ok.seen.size(), 2u);

  ObservedCamera big;
  big.Feed(Control(1, U32(4128751)));
  big.Feed(Chunked(3, 19, 0, Pattern(10), 4128751));
  EXPECT_TRUE(big.camera.IsClosed());
  EXPECT_NE(log.Text().find("failed to allocate RTMP buffer for stream='' s=1000 size=4194305"), std::string::npos)
      << log.Text();
}

TEST(RtmpChunkStream, HostileInputIsCapped) {
  test::MainLog log;
  // More than 64 chunk streams (two-byte basic headers, ids 64..127).
  ObservedCamera many;
  Bytes wire;
  for (int id = 64; id < 128; ++id) {
    wire.insert(wire.end(), {0x00, static_cast<uint8_t>(id - 64), 0, 0, 0, 0, 0, 1, 19, 0, 0, 0, 0, 1});
  }
  many.Feed(wire);
  EXPECT_FALSE(many.camera.IsClosed());
  EXPECT_EQ(many.camera.GetChunkStreamCount(), 64u);
  EXPECT_EQ(many.seen.size(), 64u);
  many.Feed({0x00, 63, 0, 0, 0, 0, 0, 1, 19, 0, 0, 0, 0, 1});  // id 127 again
  EXPECT_FALSE(many.camera.IsClosed());
  many.Feed({0x00, 64, 0, 0, 0, 0, 0, 1, 19, 0, 0, 0, 0, 1});  // id 128: one too many
  EXPECT_TRUE(many.camera.IsClosed());
  EXPECT_NE(log.Text().find("opens more than 64 chunk streams"), std::string::npos);

  // Body storage follows the bytes received: a header that announces 10
  // MiB and one byte hold a few KiB. Two messages of 10 MiB may be under
  // way; the third one's bytes pass the connection's cap.
  ObservedCamera probe;
  probe.Feed(Control(1, U32(1 << 20)));
  probe.Feed({3, 0, 0, 0, 0xA0, 0, 0, 9, 1, 0, 0, 0, 7});
  EXPECT_LE(probe.camera.GetBodyBytes(), 8192u);
  ObservedCamera partial;
  partial.Feed(Control(1, U32(1 << 20)));
  const Bytes megabyte(1 << 20, 0x55);
  auto send_message_start = [&](uint8_t cs, int megabytes) {
    Bytes header = {cs, 0, 0, 0, 0xA0, 0, 0, 9, 1, 0, 0, 0};
    partial.seam.input.push_back(header);
    for (int i = 0; i < megabytes; ++i) {
      if (i > 0) partial.seam.input.push_back({static_cast<uint8_t>(0xC0 | cs)});
      partial.seam.input.push_back(megabyte);
    }
    partial.Pump();
  };
  send_message_start(4, 9);
  send_message_start(5, 9);
  EXPECT_FALSE(partial.camera.IsClosed());
  EXPECT_GT(partial.camera.GetBodyBytes(), 18ull << 20);
  send_message_start(6, 4);
  EXPECT_TRUE(partial.camera.IsClosed());
  EXPECT_NE(log.Text().find("holds too many partly received message bytes"), std::string::npos);

  // A message longer than 10 MiB is refused at its header.
  ObservedCamera longer;
  longer.Feed({3, 0, 0, 0, 0xA0, 0, 1, 9, 1, 0, 0, 0});
  EXPECT_TRUE(longer.camera.IsClosed());
}

}  // namespace
