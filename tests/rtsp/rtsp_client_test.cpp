// The pull URL split: credentials percent-decoded and kept out of the
// request URL and log lines, the default port left out of requests; the
// search for UDP port pairs; and the SETUP transports of each mode against
// a scripted server on 127.0.0.1, with the 461 fallbacks.
#include "rtsp/rtsp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/base/url_utils.h"
#include "live/live_stream_info.h"
#include "support/main_log.h"

namespace {

TEST(RtspPullUrlTest, SplitsAndMasks) {
  struct Case {
    const char* url;
    bool ok;
    const char* user;
    const char* password;
    const char* host;
    uint32_t port;
    const char* request_url;
  };
  const Case cases[] = {
      {"rtsp://h/live/cam", true, "", "", "h", 554, "rtsp://h/live/cam"},
      {"rtsp://h:554/live/cam", true, "", "", "h", 554, "rtsp://h/live/cam"},
      {"rtsp://h:8554/live/cam", true, "", "", "h", 8554, "rtsp://h:8554/live/cam"},
      {"rtsp://u%40x:p%3Aw@10.0.0.1:8554/a/b?x=1", true, "u@x", "p:w", "10.0.0.1", 8554,
       "rtsp://10.0.0.1:8554/a/b?x=1"},
      {"rtsp://h:0/live", false, "", "", "", 0, ""},
      {"rtsp://h:99999/live", false, "", "", "", 0, ""},
      {"rtsp://h:12a/live", false, "", "", "", 0, ""},
      {"no-scheme", false, "", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RtspPullUrl parts;
    ASSERT_EQ(ParseRtspPullUrl(c.url, parts), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.password, c.password);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.request_url, c.request_url);
  }
  EXPECT_EQ(Utils::MaskUrlUserinfo("rtsp://u:p@h:1/a/b"), "rtsp://***@h:1/a/b");
  EXPECT_EQ(Utils::MaskUrlUserinfo("rtsp://h/a@b"), "rtsp://h/a@b");
  EXPECT_EQ(Utils::MaskUrlUserinfo("rtsp://h/a"), "rtsp://h/a");
}

int BoundPort(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

int BindUdp(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A pair is an even RTP port and the next one; a taken port of either kind
// moves the search on by two, and the search wraps from the top of the
// range to 5000.
TEST(RtpUdpPairTest, SkipsTakenPortsAndWraps) {
  test::MainLog log;
  // Two neighbouring pairs: the first with its RTCP port taken.
  int base = -1;
  int blocker = -1;
  for (int candidate = 40000; candidate < 60000 && blocker < 0; candidate += 2) {
    const int probe = BindUdp(candidate);
    if (probe < 0) continue;
    close(probe);
    blocker = BindUdp(candidate + 1);
    if (blocker >= 0) base = candidate;
  }
  ASSERT_GE(blocker, 0);
  SetNextRtpUdpPort(base);
  int rtp = -1;
  int rtcp = -1;
  int port = 0;
  ASSERT_TRUE(OpenRtpUdpPair(rtp, rtcp, port));
  EXPECT_GE(port, base + 2);
  EXPECT_EQ(port % 2, 0);
  EXPECT_EQ(BoundPort(rtp), port);
  EXPECT_EQ(BoundPort(rtcp), port + 1);
  close(rtp);
  close(rtcp);
  close(blocker);

  SetNextRtpUdpPort(65534);
  ASSERT_TRUE(OpenRtpUdpPair(rtp, rtcp, port));
  EXPECT_GE(port, 5000);
  EXPECT_LT(port, 6000);
  close(rtp);
  close(rtcp);
  SetNextRtpUdpPort(-1);
}

// Pull threads share the next port: pairs taken at the same time never
// collide and none of them fails.
TEST(RtpUdpPairTest, ThreadsTakeDistinctPairs) {
  test::MainLog log;
  SetNextRtpUdpPort(30000);
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::vector<std::vector<int>> ports(kThreads);
  std::vector<std::vector<int>> sockets(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int rtp = -1;
        int rtcp = -1;
        int port = 0;
        if (!OpenRtpUdpPair(rtp, rtcp, port)) continue;
        ports[t].push_back(port);
        sockets[t].push_back(rtp);
        sockets[t].push_back(rtcp);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<int> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ports[t].size(), static_cast<size_t>(kEach));
    all.insert(ports[t].begin(), ports[t].end());
    for (int fd : sockets[t]) close(fd);
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  SetNextRtpUdpPort(-1);
}

// The scripted server: one connection, whole requests in, replies out.
class ScriptedServer {
 public:
  ScriptedServer() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listen_, 2);
    port_ = BoundPort(listen_);
  }
  ~ScriptedServer() {
    if (peer_ >= 0) close(peer_);
    close(listen_);
  }
  int Port() const { return port_; }
  // A connected client socket, accepted on our side.
  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    peer_ = accept(listen_, nullptr, nullptr);
    return fd;
  }
  // The next request, or "" when none came or the client closed.
  std::string Request(const std::function<void()>& pump) {
    for (int round = 0; round < 400; ++round) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string request = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return request;
      }
      pump();
      pollfd ready{peer_, POLLIN, 0};
      if (poll(&ready, 1, 10) <= 0) continue;
      char bytes[4096];
      const ssize_t got = recv(peer_, bytes, sizeof(bytes), 0);
      if (got <= 0) return std::string();
      buffer_.append(bytes, static_cast<size_t>(got));
    }
    return std::string();
  }
  void Reply(const std::string& text) { send(peer_, text.data(), text.size(), MSG_NOSIGNAL); }

 private:
  int listen_ = -1;
  int peer_ = -1;
  int port_ = 0;
  std::string buffer_;
};

class Dispatcher : public OS::ISelectorEventHandler {
 public:
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override {
    if (client != nullptr && fd == client->GetSocket()) {
      client->OnSocketEvent(events, now);
    } else if (attached.count(fd) > 0) {
      attached[fd]->OnSocketEvent(events, now);
    }
    if (client == nullptr) return;
    while (std::unique_ptr<ILivePullConnection> next = client->TakeAttached()) {
      const int socket = next->GetSocket();
      attached[socket] = std::move(next);
    }
  }
  RTSPClient* client = nullptr;
  std::map<int, std::unique_ptr<ILivePullConnection>> attached;
};

TEST(RtspPullTransportTest, SetupTransportsAndFallbacks) {
  struct Case {
    int32_t mode;
    const char* first;     // text of the first SETUP's Transport line
    int first_status;      // 461 or 200
    bool with_server_port; // a 200 to a UDP SETUP names server_port
    const char* second;    // the next SETUP's Transport text; "" when the pull ends
    const char* log;       // logged when it ends
    size_t udp_connections;
    const char* refused = nullptr;  // how the line names the refused transport
    int second_status = 200;        // of the fallback SETUP
  };
  const Case cases[] = {
      {kRtspTcp, "RTP/AVP/TCP;unicast;interleaved=0-1", 200, false, "", "", 0},
      {kRtspTcpUdp, "RTP/AVP/TCP;unicast;interleaved=0-1", 461, true, "RTP/AVP/UDP;unicast;client_port=", "", 2},
      {kRtspUdpTcp, "RTP/AVP/UDP;unicast;client_port=", 461, false, "RTP/AVP/TCP;unicast;interleaved=0-1", "", 0},
      {kRtspUdp, "RTP/AVP/UDP;unicast;client_port=", 200, true, "", "", 2},
      {kRtspTcp, "RTP/AVP/TCP;unicast;interleaved=0-1", 461, false, "",
       "failed to set TCP transport, socket=", 0, "': 461 Unsupported Transport to Transport 'RTP/AVP/TCP;unicast;interleaved=0-1'"},
      {kRtspUdp, "RTP/AVP/UDP;unicast;client_port=", 461, false, "", "failed to set UDP transport, socket=", 0,
       "': 461 Unsupported Transport to Transport 'RTP/AVP/UDP;unicast;client_port="},
      // Both refused: the line names both.
      {kRtspTcpUdp, "RTP/AVP/TCP;unicast;interleaved=0-1", 461, false, "RTP/AVP/UDP;unicast;client_port=",
       "failed to set UDP transport, socket=", 0,
       "Transport 'RTP/AVP/UDP;unicast;client_port=", 461},
      {kRtspUdp, "RTP/AVP/UDP;unicast;client_port=", 200, false, "", "no server_port in the UDP SETUP reply", 0},
  };
  const std::string sdp =
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
      "a=control:streamid=0\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.first + " " + std::to_string(c.first_status));
    test::MainLog log;
    ScriptedServer server;
    std::shared_ptr<OS::ISelector> selector(CreateSelectBasedSelector());
    LiveStreamInfoParams params;
    params.app = "live";
    params.stream = "p";
    LiveStreamInfoPtr live = MakeLiveStreamInfo(params);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/live/cam";
    Dispatcher dispatcher;
    auto client = std::make_unique<RTSPClient>(selector.get(), server.Connect(), live, url, "live", "p", nullptr,
                                               c.mode);
    dispatcher.client = client.get();
    const auto pump = [&] { selector->Wait(&dispatcher, 5); };
    ASSERT_EQ(server.Request(pump).find("OPTIONS " + url), 0u);
    server.Reply("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    ASSERT_EQ(server.Request(pump).find("DESCRIBE " + url), 0u);
    server.Reply("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
                 std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    const std::string setup = server.Request(pump);
    ASSERT_EQ(setup.find("SETUP " + url + "/streamid=0 RTSP/1.0\r\nCSeq: 3\r\n"), 0u) << setup;
    EXPECT_NE(setup.find(std::string("Transport: ") + c.first), std::string::npos) << setup;
    const auto reply_to = [&](const std::string& request, int status, int cseq) {
      if (status == 461) {
        server.Reply("RTSP/1.0 461 Unsupported transport\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
        return;
      }
      std::string transport = request.find("client_port=") != std::string::npos
                                  ? "RTP/AVP;unicast;client_port=1-2"
                                  : "RTP/AVP/TCP;unicast;interleaved=0-1";
      if (c.with_server_port) transport += ";server_port=40000-40001";
      server.Reply("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: 9;timeout=60\r\nTransport: " +
                   transport + "\r\n\r\n");
    };
    reply_to(setup, c.first_status, 3);
    std::string next = server.Request(pump);
    if (std::string(c.second).empty() && std::string(c.log).empty()) {
      // Set up at the first try: PLAY follows with the session id.
      EXPECT_EQ(next.find("PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\n"), 0u) << next;
      EXPECT_NE(next.find("Session: 9\r\n"), std::string::npos) << next;
    } else if (!std::string(c.second).empty()) {
      // The same track again over the other transport.
      EXPECT_EQ(next.find("SETUP " + url + "/streamid=0 RTSP/1.0\r\nCSeq: 4\r\n"), 0u) << next;
      EXPECT_NE(next.find(std::string("Transport: ") + c.second), std::string::npos) << next;
      reply_to(next, c.second_status, 4);
      next = server.Request(pump);
      if (c.second_status == 200) {
        EXPECT_EQ(next.find("PLAY " + url + " RTSP/1.0\r\nCSeq: 5\r\n"), 0u) << next;
      } else {
        EXPECT_EQ(next, "");
        EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find(c.refused), std::string::npos) << log.Text();
        EXPECT_NE(log.Text().find(" (and to 'RTP/AVP/TCP;unicast;interleaved=0-1')"), std::string::npos)
            << log.Text();
      }
    } else {
      EXPECT_EQ(next, "");
      EXPECT_NE(client->GetState(), RTSPBaseClass::kOpen);
      EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
      if (c.refused != nullptr) EXPECT_NE(log.Text().find(c.refused), std::string::npos) << log.Text();
    }
    if (c.first_status == 461 && !std::string(c.second).empty()) {
      // The fallback names what the source refused.
      EXPECT_NE(log.Text().find(std::string("answered 461 Unsupported Transport to Transport '") + c.first),
                std::string::npos)
          << log.Text();
    }
    for (int round = 0; round < 10; ++round) pump();
    EXPECT_EQ(dispatcher.attached.size(), c.udp_connections);
    // The session and its UDP connections end together, in either order.
    client.reset();
    for (auto& [fd, connection] : dispatcher.attached) EXPECT_TRUE(connection->IsClosed());
    dispatcher.client = nullptr;
  }
}

// Idle rounds while playing, as the pull thread drives them every 5 s: no
// media for three rounds ends the pull, over TCP by the client's own count
// (keep-alives answered or not), over UDP by the RTP connection's idle rule,
// which takes the client down with it.
TEST(RtspPullTransportTest, ThreeSilentIdleRoundsEndThePull) {
  for (const int32_t mode : {kRtspTcp, kRtspUdp}) {
    SCOPED_TRACE(mode);
    test::MainLog log;
    ScriptedServer server;
    std::shared_ptr<OS::ISelector> selector(CreateSelectBasedSelector());
    LiveStreamInfoParams params;
    params.app = "live";
    params.stream = "p";
    LiveStreamInfoPtr live = MakeLiveStreamInfo(params);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/live/cam";
    Dispatcher dispatcher;
    auto client =
        std::make_unique<RTSPClient>(selector.get(), server.Connect(), live, url, "live", "p", nullptr, mode);
    dispatcher.client = client.get();
    const auto pump = [&] { selector->Wait(&dispatcher, 5); };
    const std::string sdp =
        "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
        "a=control:streamid=0\r\n";
    ASSERT_FALSE(server.Request(pump).empty());
    server.Reply("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n\r\n");
    ASSERT_FALSE(server.Request(pump).empty());
    server.Reply("RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Length: " +
                 std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    ASSERT_FALSE(server.Request(pump).empty());
    server.Reply(std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 9\r\nTransport: ") +
                 (mode == kRtspUdp ? "RTP/AVP;unicast;client_port=1-2;server_port=40000-40001"
                                   : "RTP/AVP/TCP;unicast;interleaved=0-1") +
                 "\r\n\r\n");
    ASSERT_EQ(server.Request(pump).find("PLAY "), 0u);
    server.Reply("RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 9\r\n\r\n");
    for (int round = 0; round < 10; ++round) pump();
    ASSERT_EQ(client->GetPullState(), RTSPClient::PullState::kPlaying);
    ASSERT_EQ(dispatcher.attached.size(), mode == kRtspUdp ? 2u : 0u);
    const auto tick = [&] {
      client->OnIdleTick();
      for (auto& [fd, connection] : dispatcher.attached) connection->OnIdleTick();
    };
    for (int cseq = 5; cseq <= 6; ++cseq) {
      tick();
      // The keep-alive goes out and is answered; the session carries on.
      const std::string keepalive = server.Request(pump);
      EXPECT_EQ(keepalive.find("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq)), 0u)
          << keepalive;
      server.Reply("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: 9\r\n\r\n");
      for (int round = 0; round < 5; ++round) pump();
      EXPECT_FALSE(client->IsClosed());
      EXPECT_EQ(client->GetState(), RTSPBaseClass::kOpen);
    }
    tick();
    for (auto& [fd, connection] : dispatcher.attached) EXPECT_TRUE(connection->IsClosed());
    // The thread drops closed connections; a UDP one takes its client along.
    dispatcher.attached.clear();
    for (int round = 0; round < 5; ++round) pump();
    EXPECT_NE(client->GetState(), RTSPBaseClass::kOpen);
    client.reset();
    dispatcher.client = nullptr;
  }
}

}  // namespace

// ---- UDP port pairs and the transport fallbacks ----
