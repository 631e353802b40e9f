// The rtsp_sender pool serving play sessions handed over on socket pairs: a
// DESCRIBE answered only once the stream has codec information (with the
// DESCRIBE's CSeq), a stream that is gone, and a playing session that an
// SCTE-35 cue in the ring does not end.
#include "rtsp/rtsp_sender.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/base/time_service.h"
#include "core/http_common/http_helpers.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/senders/sender_thread.h"
#include "core/server/server.h"
#include "support/main_log.h"
#include "support/rtsp_reply.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string HexOf(const std::string& bytes) {
  std::string text;
  char cell[4];
  for (unsigned char c : bytes) {
    snprintf(cell, sizeof(cell), "%02x ", c);
    text += cell;
  }
  return text;
}

class RtspSenderPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(thread_.Start()); }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    server_.Stop();
    thread_.Join();
    for (const RtmpStreamBufferPtr& ring : rings_) RtmpStreamBufferRegistry::Instance().Remove(ring);
  }
  RtmpStreamBufferPtr Ring(const std::string& stream) {
    rings_.push_back(RtmpStreamBufferRegistry::Instance().Create("live", stream, "", false));
    return rings_.back();
  }
  // A player whose DESCRIBE (CSeq 7) the server accepted: its end of the pair.
  int Hand(const std::string& stream) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    clients_.push_back(pair[1]);
    RtspContext context;
    context.socket = pair[0];
    context.cseq = "7";
    context.session_id = "S1";
    context.app = "live";
    context.stream = stream;
    context.url = "rtsp://127.0.0.1:554/live/" + stream;
    EXPECT_TRUE(queue_.Push(context));
    return pair[1];
  }
  // Reads until text arrived, the peer closed (closed set) or wait passed.
  static std::string ReadUntil(int fd, const std::string& text, std::chrono::milliseconds wait = 10s,
                               bool* closed = nullptr) {
    std::string data;
    if (closed != nullptr) *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while ((text.empty() || data.find(text) == std::string::npos) && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) continue;
      char bytes[65536];
      const ssize_t got = recv(fd, bytes, sizeof(bytes), 0);
      if (got == 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      if (got > 0) data.append(bytes, static_cast<size_t>(got));
    }
    return data;
  }
  static void Send(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  static void AddHeaders(RtmpStreamBuffer& ring) {
    const uint8_t record[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0x00, 0x1F, 1, 0, 2, 0x68, 0xEB};
    ring.SetAvcSequenceHeader(record, sizeof(record), record, sizeof(record));
    const uint8_t config[] = {0x12, 0x10};
    ring.SetAacSequenceHeader(nullptr, config, 2, 2, 4, 2);
  }
  static void AddKeyFrame(RtmpStreamBuffer& ring, uint64_t time) {
    const uint8_t nal[] = {0, 0, 0, 3, 0x65, 0x88, 0x84};
    ring.AddAvcFrame(nal, sizeof(nal), time, 0, 1);
  }
  static void AddAudio(RtmpStreamBuffer& ring, uint64_t time) {
    const uint8_t tag[2] = {0xAF, 0x01};
    const uint8_t frame[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
    ring.AddAudioFrame(tag, 2, frame, sizeof(frame), time);
  }

  test::MainLog log_;
  Server server_;
  TimeService time_service_;
  SessionContextQueue<RtspContext> queue_{10};
  SenderThread<RTSPSender, RtspContext> thread_{&server_, "rtsp_sender1", &time_service_, queue_, nullptr, 10, nullptr};
  std::vector<int> clients_;
  std::vector<RtmpStreamBufferPtr> rings_;
};

TEST_F(RtspSenderPoolTest, DescribeWaitsForCodecInformation) {
  RtmpStreamBufferPtr ring = Ring("w");
  const uint8_t metadata[] = {2, 0, 1, 'x'};
  ring->setMetadata(metadata, sizeof(metadata), false);
  const int player = Hand("w");
  // Registered, but nothing to describe yet: no answer.
  EXPECT_EQ(ReadUntil(player, "", 500ms), "");
  AddHeaders(*ring);
  AddKeyFrame(*ring, 0);
  const std::string reply = ReadUntil(player, "a=control:streamid=2\r\n");
  EXPECT_EQ(reply.find("RTSP/1.0 200 OK\r\nCSeq: 7\r\n"), 0u) << reply;
  EXPECT_NE(reply.find("\r\nContent-length: "), std::string::npos) << reply;
  // No session exists before a SETUP (RFC 2326 12.37).
  EXPECT_NE(reply.find("\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Session:"), std::string::npos) << reply;
}

TEST_F(RtspSenderPoolTest, StreamThatIsGoneIsAnswered404AndClosed) {
  const int player = Hand("gone");
  bool closed = false;
  EXPECT_EQ(ReadUntil(player, "", 10s, &closed),
            "RTSP/1.0 404 Not Found\r\nCSeq: 7\r\nServer: " + GetServerName() + "\r\n\r\n");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(test::WaitFor([&] { return log_.Text().find("Stream Not Found live gone") != std::string::npos; }))
      << log_.Text();
}

TEST_F(RtspSenderPoolTest, PlayingThroughACueAndRelativeControlUrls) {
  RtmpStreamBufferPtr ring = Ring("c");
  AddHeaders(*ring);
  AddKeyFrame(*ring, 0);
  const int player = Hand("c");
  ASSERT_NE(ReadUntil(player, "a=control:streamid=2\r\n").find("CSeq: 7"), std::string::npos);
  // The control URL resolved as a relative reference (GStreamer's reading)
  // names the same track as the appended one (ffmpeg's).
  Send(player,
       "SETUP rtsp://127.0.0.1:554/live/streamid=1 RTSP/1.0\r\nCSeq: 8\r\n"
       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
  EXPECT_NE(ReadUntil(player, "\r\n\r\n").find("RTSP/1.0 200 OK\r\nCSeq: 8\r\n"), std::string::npos);
  Send(player,
       "SETUP rtsp://127.0.0.1:554/live/c/streamid=2 RTSP/1.0\r\nCSeq: 9\r\nSession: S1\r\n"
       "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
  EXPECT_NE(ReadUntil(player, "\r\n\r\n").find("RTSP/1.0 200 OK\r\nCSeq: 9\r\n"), std::string::npos);
  Send(player, "PLAY rtsp://127.0.0.1:554/live/c RTSP/1.0\r\nCSeq: 10\r\nSession: S1\r\n\r\n");
  // The session starts at the newest item, the key frame, right behind the
  // reply. Then a cue goes between two audio frames.
  const std::string key(std::string("\x65\x88\x84", 3));
  const std::string started = ReadUntil(player, key);
  EXPECT_EQ(started.find("RTSP/1.0 200 OK\r\nCSeq: 10\r\n"), 0u);
  ASSERT_NE(started.find(key), std::string::npos) << HexOf(started);
  AddAudio(*ring, 10);
  const uint8_t cue[] = {0xFC, 0x30, 0x11, 0x00};
  ring->AddSpliceInfo(cue, sizeof(cue));
  AddKeyFrame(*ring, 40);
  AddAudio(*ring, 33);
  // The media after the cue arrives: the key frame's NAL unit on channel 0
  // and audio on channel 2, after the cue.
  bool closed = false;
  std::string wire;
  ASSERT_TRUE(test::WaitFor([&] {
    wire += ReadUntil(player, "", 50ms, &closed);
    return closed || test::CountOccurrences(wire, std::string("$\x02", 2)) >= 2;
  })) << wire.size()
      << " " << HexOf(wire);
  EXPECT_FALSE(closed);
  EXPECT_NE(wire.find(std::string("\x65\x88\x84", 3)), std::string::npos) << HexOf(wire);
  EXPECT_EQ(thread_.GetSessionCount(), 1u);
}

// A player's conversation, request by request on one connection: the
// status each gets (RFC 2326), its CSeq echoed, and whether the connection
// is still open after it.
TEST_F(RtspSenderPoolTest, PlayerRequestTable) {
  RtmpStreamBufferPtr ring = Ring("t");
  AddHeaders(*ring);
  // At 40 ms: 3600 in the 90 kHz clock of the RTP-Info it starts.
  AddKeyFrame(*ring, 40);
  const int player = Hand("t");
  const std::string described = ReadUntil(player, "a=control:streamid=2\r\n");
  ASSERT_NE(described.find("CSeq: 7"), std::string::npos);
  // The base the relative controls resolve against (RFC 2326 C.1.1).
  EXPECT_NE(described.find("\r\nContent-Base: rtsp://127.0.0.1:554/live/t/\r\n"), std::string::npos) << described;
  const std::string base = "rtsp://127.0.0.1:554/live/t";
  auto setup = [&](int cseq, const std::string& transport, const std::string& extra = std::string()) {
    return "SETUP " + base + "/streamid=1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra +
           "Transport: " + transport + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    const char* status;  // the status line
    const char* cseq;    // echoed, or "" for none
    bool open;           // after the answer
    const char* contains = nullptr;
    const char* absent = nullptr;
  };
  const Case cases[] = {
      {"no CSeq", "OPTIONS " + base + " RTSP/1.0\r\n\r\n", "RTSP/1.0 400 Bad Request", "", true},
      {"CSeq not a number", "OPTIONS " + base + " RTSP/1.0\r\nCSeq: x1\r\n\r\n", "RTSP/1.0 400 Bad Request", "",
       true},
      {"options before setup", "OPTIONS " + base + " RTSP/1.0\r\nCSeq: 20\r\n\r\n", "RTSP/1.0 200 OK", "20", true,
       "Public: ", "Session:"},
      {"play before setup", "PLAY " + base + " RTSP/1.0\r\nCSeq: 21\r\nSession: S1\r\n\r\n",
       "RTSP/1.0 454 Session Not Found", "21", true, nullptr, "Session:"},
      {"garbage transport", setup(22, "garbage"), "RTSP/1.0 400 Bad Request", "22", true},
      {"client ports out of range", setup(23, "RTP/AVP;unicast;client_port=99999-100000"), "RTSP/1.0 400 Bad Request",
       "23", true},
      {"channels out of range", setup(24, "RTP/AVP/TCP;unicast;interleaved=300-301"), "RTSP/1.0 400 Bad Request", "24",
       true},
      {"udp", setup(25, "RTP/AVP;unicast;client_port=5000-5001"), "RTSP/1.0 461 Unsupported Transport", "25", true,
       "Transport: RTP/AVP/TCP;unicast\r\n"},
      {"track not described", "SETUP " + base + "/streamid=9 RTSP/1.0\r\nCSeq: 26\r\n"
                              "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
       "RTSP/1.0 404 Not Found", "26", true},
      {"setup", setup(27, "RTP/AVP/TCP;unicast;interleaved=0-1"), "RTSP/1.0 200 OK", "27", true,
       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: S1\r\n", "mode=record"},
      {"play of another session", "PLAY " + base + " RTSP/1.0\r\nCSeq: 28\r\nSession: nope\r\n\r\n",
       "RTSP/1.0 454 Session Not Found", "28", true},
      {"play without a session", "PLAY " + base + " RTSP/1.0\r\nCSeq: 29\r\n\r\n",
       "RTSP/1.0 454 Session Not Found", "29", true},
      {"two CSeq headers", "OPTIONS " + base + " RTSP/1.0\r\nCSeq: 29\r\nCSeq: 30\r\n\r\n",
       "RTSP/1.0 400 Bad Request", "", true},
      {"version 2.0", "OPTIONS " + base + " RTSP/2.0\r\nCSeq: 29\r\n\r\n", "RTSP/1.0 505 RTSP Version Not Supported",
       "29", true, nullptr, "Public:"},
      {"teardown of another session", "TEARDOWN " + base + " RTSP/1.0\r\nCSeq: 29\r\nSession: nope\r\n\r\n",
       "RTSP/1.0 454 Session Not Found", "29", true},
      {"play", "PLAY " + base + " RTSP/1.0\r\nCSeq: 30\r\nSession: S1\r\n\r\n", "RTSP/1.0 200 OK", "30", true,
       "RTP-Info: url=rtsp://127.0.0.1:554/live/t/streamid=1;seq=1;rtptime=3600\r\nSession: S1\r\n"},
      // The aggregate URL as the Content-Base gives it, where ffmpeg and
      // GStreamer send their PLAY.
      {"play of the content base", "PLAY " + base + "/ RTSP/1.0\r\nCSeq: 32\r\nSession: S1\r\n\r\n",
       "RTSP/1.0 200 OK", "32", true, "RTP-Info: url="},
      {"bad content length", "GET_PARAMETER " + base + " RTSP/1.0\r\nCSeq: 31\r\nContent-Length: -5\r\n\r\n",
       "RTSP/1.0 400 Bad Request", "31", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Send(player, c.request);
    // Past the reply to the next RTP packet: only the reply's head counts.
    std::string reply = ReadUntil(player, "\r\n\r\n");
    reply.resize(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
    test::ExpectRtspReply(reply, c.status, c.cseq, c.contains, c.absent);
    bool closed = false;
    // Media may follow a PLAY: drain what is there and see whether the
    // peer closed.
    test::WaitFor([&] {
      ReadUntil(player, "", 50ms, &closed);
      return closed || c.open;
    }, 3s);
    EXPECT_EQ(!closed, c.open);
  }
}

}  // namespace
