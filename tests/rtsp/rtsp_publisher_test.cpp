// The RTSP push thread against a scripted RTSP server on 127.0.0.1: the
// exact requests (Digest without spaces after the commas, no User-Agent on
// OPTIONS), a second 401 that ends the publisher and the reconnect that
// waits for more than a second of the thread's clock, tracks that start
// after the ANNOUNCE, and an ANNOUNCE held back until the stream has codec
// information.
#include "rtsp/rtsp_publisher_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/base/time_service.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/server/server.h"
#include "rtsp/rtsp_parser.h"
#include "rtsp/rtsp_publisher.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

void AddAvcHeader(RtmpStreamBuffer& ring) {
  const uint8_t record[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0x00, 0x1F, 1, 0, 2, 0x68, 0xEB};
  ring.SetAvcSequenceHeader(record, sizeof(record), record, sizeof(record));
}
void AddAacHeader(RtmpStreamBuffer& ring) {
  const uint8_t config[] = {0x12, 0x10};
  ring.SetAacSequenceHeader(nullptr, config, 2, 2, 4, 2);
}
void AddKeyFrame(RtmpStreamBuffer& ring, uint64_t time) {
  const uint8_t nal[] = {0, 0, 0, 3, 0x65, 0x88, 0x84};
  ring.AddAvcFrame(nal, sizeof(nal), time, 0, 1);
}
void AddAudio(RtmpStreamBuffer& ring, uint64_t time) {
  const uint8_t tag[2] = {0xAF, 0x01};
  const uint8_t frame[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
  ring.AddAudioFrame(tag, 2, frame, sizeof(frame), time);
}

// One connection of the scripted server.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  // The next request (head and body), or "" when none came in time.
  std::string Request(std::chrono::milliseconds wait = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Interleaved frames ahead of a request are skipped.
      while (buffer_.size() >= 4 && buffer_[0] == '$') {
        const size_t size = 4 + ((static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]));
        if (buffer_.size() < size) break;
        frames_.push_back(static_cast<uint8_t>(buffer_[1]));
        buffer_.erase(0, size);
      }
      const size_t end = buffer_.empty() || buffer_[0] == '$' ? std::string::npos : buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t total = end + 4;
        const size_t length = buffer_.find("Content-Length: ");
        if (length != std::string::npos && length < end) total += std::stoul(buffer_.substr(length + 16));
        if (buffer_.size() >= total) {
          std::string request = buffer_.substr(0, total);
          buffer_.erase(0, total);
          return request;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline || !Fill(20ms)) return std::string();
    }
  }
  void Reply(const std::string& text) {
    ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Waits for interleaved frames; true once one arrived on each channel.
  bool FramesOn(std::initializer_list<uint8_t> channels, std::chrono::milliseconds wait = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      Request(0ms);
      bool all = true;
      for (uint8_t channel : channels) {
        all = all && std::find(frames_.begin(), frames_.end(), channel) != frames_.end();
      }
      if (all) return true;
      if (std::chrono::steady_clock::now() >= deadline || !Fill(20ms)) return false;
    }
  }
  // True when the publisher closed its end within wait.
  bool Closed(std::chrono::milliseconds wait = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Fill(20ms)) return eof_;
    }
    return false;
  }

 private:
  // False on end of stream or error.
  bool Fill(std::chrono::milliseconds wait) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return true;
    char bytes[65536];
    const ssize_t got = recv(fd_, bytes, sizeof(bytes), 0);
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(bytes, static_cast<size_t>(got));
    return true;
  }

  int fd_;
  std::string buffer_;
  std::vector<uint8_t> frames_;
  bool eof_ = false;
};

class RtspPublisherThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listen_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listen_, 8), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    // A stream of its own per test: the registry outlives the fixture.
    static int serial = 0;
    const std::string stream = "cam" + std::to_string(++serial);
    url_ = "rtsp://127.0.0.1:" + std::to_string(port_) + "/live2/" + stream;
    ring_ = RtmpStreamBufferRegistry::Instance().Create("live", stream, "", false);
    manager_.OnStreamAdded(ring_);
  }
  void TearDown() override {
    stop_ = true;
    if (runner_.joinable()) runner_.join();
    thread_.reset();
    manager_.OnStreamRemoved(ring_);
    RtmpStreamBufferRegistry::Instance().Remove(ring_);
    close(listen_);
  }
  void Start(PublishAuthSchema schema, const std::string& password) {
    LivePublishRouteConfig rule;
    rule.id = "r1";
    rule.src_app = "live";
    rule.dest_addr = "127.0.0.1";
    rule.dest_port = port_;
    rule.dest_app = "live2";
    rule.dest_login = "u";
    rule.dest_password = password;
    rule.auth_schema = schema;
    manager_.ApplySettings("h" + std::to_string(++hash_), {{rule.id, rule}});
    thread_ = std::make_unique<RtspPublisherThread>(&server_, &time_, &manager_);
    runner_ = std::thread([this] {
      for (int pass = 0; pass < 2000 && !stop_; ++pass) thread_->RunOnce(now_.load());
    });
  }
  std::unique_ptr<Peer> Accept(std::chrono::milliseconds wait = 10s) {
    pollfd ready{listen_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return nullptr;
    return std::make_unique<Peer>(accept(listen_, nullptr, nullptr));
  }
  std::string Ok(int cseq, const std::string& extra = std::string()) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
  }
  // OPTIONS (200), ANNOUNCE (200), the SETUPs the description asks for
  // and RECORD; the ANNOUNCE is returned.
  std::string Handshake(Peer& peer, bool video, bool audio) {
    EXPECT_EQ(peer.Request(), "OPTIONS " + url_ + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    peer.Reply(Ok(1, "Public: OPTIONS, ANNOUNCE, SETUP, RECORD\r\n"));
    const std::string announce = peer.Request();
    peer.Reply(Ok(2, "Session: 77;timeout=60\r\n"));
    int cseq = 3;
    if (video) {
      const std::string setup = peer.Request();
      EXPECT_EQ(setup.find("SETUP " + url_ + "/streamid=1 RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;"
                           "mode=record\r\nCSeq: 3\r\nSession: 77\r\nUser-Agent: "),
                0u)
          << setup;
      peer.Reply(Ok(cseq++, "Session: 77\r\n"));
    }
    if (audio) {
      const std::string setup = peer.Request();
      EXPECT_EQ(setup.find("SETUP " + url_ + "/streamid=2 RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3;"
                           "mode=record\r\nCSeq: " +
                           std::to_string(cseq) + "\r\n"),
                0u)
          << setup;
      peer.Reply(Ok(cseq++, "Session: 77\r\n"));
    }
    const std::string record = peer.Request();
    EXPECT_EQ(record.find("RECORD " + url_ + " RTSP/1.0\r\nRange: npt=0.0-\r\nCSeq: " + std::to_string(cseq)), 0u)
        << record;
    peer.Reply(Ok(cseq, "Session: 77\r\n"));
    return announce;
  }

  // A wrong password and a rule that does not offer Digest both end at the
  // second 401; the job comes back only after more than a second.
  void SecondChallenge(PublishAuthSchema schema, bool offers_credentials) {
    AddAvcHeader(*ring_);
    Start(schema, "wrong");
    std::unique_ptr<Peer> peer = Accept();
    ASSERT_TRUE(peer);
    const std::string challenge =
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\"\r\n\r\n";
    EXPECT_FALSE(peer->Request().empty());
    peer->Reply(challenge);
    const std::string again = peer->Request();
    EXPECT_EQ(again.find("OPTIONS " + url_ + " RTSP/1.0\r\nCSeq: 2\r\n"), 0u);
    EXPECT_EQ(again.find("Authorization: Digest") != std::string::npos, offers_credentials) << again;
    peer->Reply(challenge);
    EXPECT_TRUE(peer->Closed());
    // The thread's clock stands still: no new connection.
    EXPECT_EQ(Accept(1500ms), nullptr);
    now_ += 2;
    std::unique_ptr<Peer> next = Accept();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Request(), "OPTIONS " + url_ + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  }

  // A track that starts while recording cannot join the session: the
  // publisher ends and the next one announces both tracks. An audio-only
  // stream sets up streamid=2 on channels 2-3 straight after the ANNOUNCE.
  void LateTrack(bool video_first, const char* log) {
    if (video_first) {
      AddAvcHeader(*ring_);
      AddKeyFrame(*ring_, 0);
    } else {
      AddAacHeader(*ring_);
      AddAudio(*ring_, 0);
    }
    Start(PublishAuthSchema::kNone, "");
    std::unique_ptr<Peer> peer = Accept();
    ASSERT_TRUE(peer);
    const std::string first = Handshake(*peer, video_first, !video_first);
    EXPECT_EQ(first.find("m=audio") != std::string::npos, !video_first) << first;
    EXPECT_EQ(first.find("m=video") != std::string::npos, video_first) << first;
    EXPECT_TRUE(peer->FramesOn({static_cast<uint8_t>(video_first ? 0 : 2)}));
    // The check runs before each send, so frames keep coming as they would
    // from an encoder (a send already under way passes the new kind over).
    if (video_first) {
      AddAacHeader(*ring_);
    } else {
      AddAvcHeader(*ring_);
    }
    bool closed = false;
    for (int round = 0; round < 40 && !closed; ++round) {
      if (video_first) {
        AddAudio(*ring_, 20 + round * 20);
        AddKeyFrame(*ring_, 20 + round * 20);
      } else {
        AddKeyFrame(*ring_, 20 + round * 20);
        AddAudio(*ring_, 20 + round * 20);
      }
      closed = peer->Closed(250ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_NE(log_.Text().find(log), std::string::npos) << log_.Text();
    now_ += 2;
    std::unique_ptr<Peer> next = Accept();
    ASSERT_TRUE(next);
    const std::string second = Handshake(*next, true, true);
    EXPECT_NE(second.find("m=video"), std::string::npos);
    EXPECT_NE(second.find("m=audio"), std::string::npos);
  }

  test::MainLog log_;
  Server server_;
  TimeService time_;
  BasePublishManager manager_{"RtspPublishSettings"};
  RtmpStreamBufferPtr ring_;
  std::unique_ptr<RtspPublisherThread> thread_;
  std::thread runner_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> now_{1000};
  int listen_ = -1;
  int hash_ = 0;
  int port_ = 0;
  std::string url_;
};

TEST_F(RtspPublisherThreadTest, DigestHandshakeThenMediaOnBothChannels) {
  AddAvcHeader(*ring_);
  AddAacHeader(*ring_);
  AddKeyFrame(*ring_, 0);
  AddAudio(*ring_, 10);
  Start(PublishAuthSchema::kDigest, "p");
  std::unique_ptr<Peer> peer = Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Request(), "OPTIONS " + url_ + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  peer->Reply("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\"\r\n\r\n");
  const std::string digest = "Authorization: Digest username=\"u\",realm=\"R\",nonce=\"N\",uri=\"" + url_ +
                             "\",response=\"" + MakeDigestResponse("R", "u", "p", "N", "OPTIONS", url_) + "\"\r\n";
  EXPECT_EQ(peer->Request(), "OPTIONS " + url_ + " RTSP/1.0\r\nCSeq: 2\r\n" + digest + "\r\n");
  peer->Reply(Ok(2, "Public: OPTIONS, ANNOUNCE, SETUP, RECORD, GET_PARAMETER\r\n"));

  const std::string announce = peer->Request();
  EXPECT_EQ(announce.find("ANNOUNCE " + url_ + " RTSP/1.0\r\nContent-Type: application/sdp\r\nCSeq: 3\r\nUser-Agent: "),
            0u)
      << announce;
  const size_t body = announce.find("\r\n\r\n") + 4;
  EXPECT_NE(announce.find("\r\nContent-Length: " + std::to_string(announce.size() - body) + "\r\n"), std::string::npos);
  EXPECT_NE(announce.find("response=\"" + MakeDigestResponse("R", "u", "p", "N", "ANNOUNCE", url_) + "\"\r\n\r\nv=0"),
            std::string::npos)
      << announce;
  EXPECT_NE(announce.find("m=video 0 RTP/AVP 96\r\n"), std::string::npos);
  EXPECT_NE(announce.find("m=audio 0 RTP/AVP 97\r\n"), std::string::npos);
  peer->Reply(Ok(3, "Session: 77;timeout=60\r\n"));

  // The uri stays the base URL for the SETUPs; the session id goes back
  // without its timeout.
  const std::string setup = peer->Request();
  EXPECT_EQ(setup.find("SETUP " + url_ + "/streamid=1 RTSP/1.0\r\n"), 0u) << setup;
  EXPECT_NE(setup.find("\r\nCSeq: 4\r\nSession: 77\r\nUser-Agent: "), std::string::npos) << setup;
  EXPECT_NE(setup.find(",uri=\"" + url_ + "\",response=\"" +
                       MakeDigestResponse("R", "u", "p", "N", "SETUP", url_) + "\"\r\n"),
            std::string::npos)
      << setup;
  peer->Reply(Ok(4, "Session: 77\r\n"));
  EXPECT_EQ(peer->Request().find("SETUP " + url_ + "/streamid=2 RTSP/1.0\r\n"), 0u);
  peer->Reply(Ok(5, "Session: 77\r\n"));
  EXPECT_EQ(peer->Request().find("RECORD " + url_ + " RTSP/1.0\r\nRange: npt=0.0-\r\nCSeq: 6\r\nSession: 77\r\n"), 0u);
  peer->Reply(Ok(6, "Session: 77\r\n"));

  bool both = false;
  for (int round = 1; round <= 40 && !both; ++round) {
    AddKeyFrame(*ring_, 40 * round);
    AddAudio(*ring_, 40 * round - 7);
    both = peer->FramesOn({0, 2}, 250ms);
  }
  EXPECT_TRUE(both) << log_.Text();
  EXPECT_TRUE(test::WaitFor([&] {
    return log_.Text().find("start publishing stream='live/" + ring_->GetStream() + "' to '" + url_ + "' (127.0.0.1)") != std::string::npos;
  })) << log_.Text();

  // The statistics pass marks the job connected; the idle pass sends the
  // keep-alive the server offered, without User-Agent and with the session.
  const LivePublisherConfigPtr job = manager_.FindJob(manager_.GetJobKeys().at(0));
  now_ += 6;
  EXPECT_TRUE(test::WaitFor([&] { return job->GetStats()->IsConnected(); }));
  now_ += 6;
  const std::string keepalive = peer->Request();
  EXPECT_EQ(keepalive.find("GET_PARAMETER " + url_ + " RTSP/1.0\r\nCSeq: 7\r\nSession: 77\r\nAuthorization: Digest "),
            0u)
      << keepalive;
  EXPECT_EQ(keepalive.find("User-Agent"), std::string::npos);
}

TEST_F(RtspPublisherThreadTest, WrongPasswordEndsAtSecondChallenge) {
  SecondChallenge(PublishAuthSchema::kDigest, true);
}

TEST_F(RtspPublisherThreadTest, RuleWithoutDigestOffersNoCredentials) {
  SecondChallenge(PublishAuthSchema::kNone, false);
}

TEST_F(RtspPublisherThreadTest, AudioStartingLateForcesAReconnect) {
  LateTrack(true, "failed to add audio on fly, force reconnect, client: ");
}

TEST_F(RtspPublisherThreadTest, VideoStartingLateForcesAReconnect) {
  LateTrack(false, "failed to add video on fly, force reconnect, client: ");
}

TEST_F(RtspPublisherThreadTest, AnnounceWaitsForCodecInformation) {
  const uint8_t metadata[] = {2, 0, 1, 'x'};
  ring_->setMetadata(metadata, sizeof(metadata), false);
  Start(PublishAuthSchema::kNone, "");
  std::unique_ptr<Peer> peer = Accept();
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->Request().empty());
  peer->Reply(Ok(1));
  EXPECT_EQ(peer->Request(700ms), "");
  AddAvcHeader(*ring_);
  AddKeyFrame(*ring_, 0);
  const std::string announce = peer->Request();
  EXPECT_EQ(announce.find("ANNOUNCE " + url_ + " RTSP/1.0\r\n"), 0u) << announce;
  EXPECT_NE(announce.find("a=control:streamid=1\r\n"), std::string::npos) << announce;
}

}  // namespace
