// The UDP RTP and RTCP sockets of a pull session over real loopback
// datagrams: the packets that open the path, datagrams handed to the
// receive session bound to the socket, and how losing either socket (or its
// session) ends the whole pull session exactly once. A publisher's socket:
// only the address and port its SETUP agreed are heard, and datagrams too
// large or malformed are dropped with counted lines while the track goes on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "platform/selector.h"
#include "rtsp/rtp_receive_session.h"
#include "rtsp/rtp_test_sink.h"
#include "rtsp/rtp_udp_connections.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

using test::Bytes;

// A connected pair of loopback UDP sockets: ours (non-blocking) and the
// peer's, which plays the RTSP server's RTP or RTCP port.
struct UdpPair {
  int ours = -1;
  int peer = -1;
  UdpPair() {
    peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ours = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    sockaddr_in mine = address;
    EXPECT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(bind(ours, reinterpret_cast<sockaddr*>(&mine), sizeof(mine)), 0);
    length = sizeof(mine);
    EXPECT_EQ(getsockname(ours, reinterpret_cast<sockaddr*>(&mine), &length), 0);
    EXPECT_EQ(connect(ours, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&mine), sizeof(mine)), 0);
    timeval timeout{2, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~UdpPair() {
    if (peer >= 0) close(peer);
  }
  Bytes PeerReceive() const {
    Bytes buffer(2048);
    const ssize_t got = recv(peer, buffer.data(), buffer.size(), 0);
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buffer;
  }
  void PeerSend(const Bytes& bytes) const { ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
};

class FakeOwner final : public RtpUdpOwner {
 public:
  void AddRtp(int socket, RTSPBaseClass* connection) override { bound[socket] = connection; }
  void AddRtcp(int socket, RTSPBaseClass* connection) override { bound[socket] = connection; }
  void Shutdown() override { ++shutdowns; }
  RtpReceiveSession* GetSessionBySocket(int socket) override { return sessions.count(socket) ? sessions[socket] : nullptr; }
  void AddReceivedBytes(uint64_t bytes) override { received += bytes; }

  std::map<int, RTSPBaseClass*> bound;
  std::map<int, RtpReceiveSession*> sessions;
  int shutdowns = 0;
  uint64_t received = 0;
};

class RtpUdpTest : public ::testing::Test {
 protected:
  RtpUdpTest() {
    SdpMediaTrack track;
    track.media = "audio";
    track.encoding = "PCMU";
    track.clock_rate = 8000;
    track.format = 0;
    track.payload_type = 0;
    EXPECT_TRUE(session_.Configure(track));
  }
  // Selector cycles, each event to the connection of its socket, until
  // done() or two seconds have passed.
  template <class Done>
  void Run(const std::vector<RtpUdpConnection*>& connections, Done done) {
    struct Handler final : OS::ISelectorEventHandler {
      std::vector<RtpUdpConnection*> list;
      void OnSocketEvent(int fd, uint32_t events, int64_t now) override {
        for (RtpUdpConnection* c : list) {
          if (c->GetSocket() == fd) c->OnSocketEvent(events, now);
        }
      }
    } handler;
    handler.list = connections;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int cycle = 0; cycle < 400 && std::chrono::steady_clock::now() < deadline && !done(); ++cycle) {
      selector_.Wait(&handler, 5);
    }
  }

  test::MainLog log_;
  OS::SelectBasedSelector selector_;
  test::RecordingSink sink_;
  RtpReceiveSession session_{sink_, "rtsp://h/live/cam", nullptr};
  FakeOwner owner_;
};

TEST_F(RtpUdpTest, OpenersAndDatagramsReachTheSession) {
  UdpPair rtp, rtcp;
  RTPDataConnection data(&selector_, rtp.ours, &owner_);
  RTPControlConnection control(&selector_, rtcp.ours, &owner_);
  EXPECT_EQ(owner_.bound[rtp.ours], &data);
  EXPECT_EQ(owner_.bound[rtcp.ours], &control);
  owner_.sessions[rtp.ours] = &session_;
  owner_.sessions[rtcp.ours] = &session_;

  // Each queues its opener and writes it on the first writable event.
  Run({&data, &control}, [&] { return !data.IsWritePending() && !control.IsWritePending(); });
  EXPECT_EQ(rtp.PeerReceive(), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rtcp.PeerReceive(), (Bytes{0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 0}));

  const Bytes first = test::RtpPacket{0, 1, 160, false, {1, 2, 3, 4}}.Build();
  const Bytes second = test::RtpPacket{0, 2, 320, false, {5, 6}}.Build();
  rtp.PeerSend(first);
  rtp.PeerSend(second);
  // A sender report goes to the control connection; an empty datagram is
  // only a datagram.
  const Bytes report = {0x80, 200, 0, 6, 1, 2, 3, 4, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 160, 0, 0, 0, 1, 0, 0, 0, 4};
  rtcp.PeerSend(report);
  rtp.PeerSend({});
  Run({&data, &control}, [&] { return sink_.Frames().size() >= 2 && owner_.received >= first.size() + second.size() + report.size(); });
  ASSERT_EQ(sink_.Frames().size(), 2u);
  EXPECT_EQ(sink_.Frames()[0].bytes, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(sink_.Frames()[1].bytes, (Bytes{5, 6}));
  EXPECT_EQ(owner_.received, first.size() + second.size() + report.size());

  // Error events leave a datagram connection open.
  data.OnSocketEvent(OS::kEventError, 0);
  control.OnSocketEvent(OS::kEventError, 0);
  EXPECT_EQ(data.GetState(), RTSPBaseClass::kOpen);
  EXPECT_EQ(control.GetState(), RTSPBaseClass::kOpen);
  EXPECT_EQ(owner_.shutdowns, 0);
}

// Whatever ends one socket ends the pull session once, and the connection
// forgets its owner so that nothing calls it afterwards.
TEST_F(RtpUdpTest, LosingASocketEndsThePullSessionOnce) {
  struct Case {
    const char* name;
    bool bind_session;
    bool refuse_frames;
  };
  for (const Case& c : {Case{"no session bound", false, false}, Case{"the stream refuses a frame", true, true}}) {
    SCOPED_TRACE(c.name);
    FakeOwner owner;
    UdpPair rtp;
    RTPDataConnection data(&selector_, rtp.ours, &owner);
    if (c.bind_session) owner.sessions[rtp.ours] = &session_;
    sink_.refuse = c.refuse_frames;
    rtp.PeerSend(test::RtpPacket{0, 7, 160, false, {9, 9}}.Build());
    Run({&data}, [&] { return data.GetState() != RTSPBaseClass::kOpen; });
    EXPECT_NE(data.GetState(), RTSPBaseClass::kOpen);
    EXPECT_EQ(owner.shutdowns, 1);
    EXPECT_EQ(data.GetOwner(), nullptr);
    data.Shutdown();
    EXPECT_EQ(owner.shutdowns, 1);
    sink_.refuse = false;
  }

  // Destroyed while open: the owner hears of it once.
  FakeOwner owner;
  UdpPair rtcp;
  {
    RTPControlConnection control(&selector_, rtcp.ours, &owner);
    EXPECT_EQ(owner.shutdowns, 0);
  }
  EXPECT_EQ(owner.shutdowns, 1);
  EXPECT_NE(log_.Text().find("rtcp close, s="), std::string::npos);

  // Without an owner a datagram only ends the connection.
  UdpPair lone;
  RTPDataConnection orphan(&selector_, lone.ours, nullptr);
  lone.PeerSend(test::RtpPacket{0, 1, 0, false, {1}}.Build());
  Run({&orphan}, [&] { return orphan.GetState() != RTSPBaseClass::kOpen; });
  EXPECT_NE(orphan.GetState(), RTSPBaseClass::kOpen);
}

// A loopback UDP socket bound to ip (port from the kernel), blocking.
int BoundSocket(const char* ip, uint16_t* port = nullptr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &address.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << ip;
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (port) *port = ntohs(address.sin_port);
  return fd;
}

void SendTo(int fd, uint16_t port, const Bytes& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            ssize_t(bytes.size()));
}

// A publisher's socket hears the address and port its SETUP agreed (or,
// with no port agreed, the first port of its IP that sends); everything
// else, and what is too large or malformed, is dropped with one counted
// line per kind, and the track goes on.
TEST_F(RtpUdpTest, PublisherSocketHearsOnlyThePublisher) {
  struct Form {
    const char* name;
    bool agreed;  // the SETUP named the publisher's port
  };
  for (const Form form : {Form{"the agreed client port", true}, Form{"no port agreed", false}}) {
    SCOPED_TRACE(form.name);
    // The lines of this form only.
    const size_t logged_before = log_.Text().size();
    auto logged = [&] { return log_.Text().substr(logged_before); };
    test::RecordingSink sink;
    RtpReceiveSession session(sink, "rtsp://h/live/cam", nullptr);
    SdpMediaTrack track;
    track.media = "audio";
    track.encoding = "PCMU";
    track.clock_rate = 8000;
    ASSERT_TRUE(session.Configure(track));
    uint16_t port = 0;
    const int ours = BoundSocket("127.0.0.1", &port);
    fcntl(ours, F_SETFL, O_NONBLOCK);
    uint16_t first_port = 0;
    const int first = BoundSocket("127.0.0.1", &first_port);
    const int second_port = BoundSocket("127.0.0.1");
    const int stranger = BoundSocket("127.0.0.2");
    sockaddr_storage publisher{};
    auto& four = reinterpret_cast<sockaddr_in&>(publisher);
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (form.agreed) four.sin_port = htons(first_port);
    FakeOwner owner;
    RTPDataConnection data(&selector_, ours, &owner, &publisher);
    data.SetName("rtsp://h/live/cam");
    owner.sessions[ours] = &session;
    data.SetDatagramLimit(64);
    // No opener: the publisher's path is open already, and ours has no
    // destination.
    EXPECT_FALSE(data.IsWritePending());

    uint16_t sequence = 1;
    auto packet = [&](size_t size) {
      return test::RtpPacket{0, sequence++, 160u * sequence, false, Bytes(size, 7)}.Build();
    };
    if (form.agreed) {
      // Another port of the publisher's IP sends first: it is not taken.
      SendTo(second_port, port, packet(4));
      Run({&data}, [&] { return data.GetForeignDatagrams() == 1; });
      EXPECT_EQ(data.GetForeignDatagrams(), 1u);
    }
    SendTo(first, port, packet(4));
    Run({&data}, [&] { return sink.Frames().size() == 1; });
    ASSERT_EQ(sink.Frames().size(), 1u);
    if (!form.agreed) {
      EXPECT_NE(logged().find("RTP over UDP of rtsp://h/live/cam (rtp) takes datagrams from 127.0.0.1:" +
                              std::to_string(first_port) + " only"),
                std::string::npos)
          << logged();
    }

    struct Case {
      const char* name;
      int from;
      Bytes bytes;
      bool foreign;
      bool oversized;
      bool refused;
    };
    const Case cases[] = {
        {"another IP", stranger, packet(4), true, false, false},
        {"another port of the publisher's IP", second_port, packet(4), true, false, false},
        {"another port, larger than the limit", second_port, packet(60), true, false, false},
        {"larger than the limit", first, packet(60), false, true, false},
        {"shorter than a header", first, Bytes{0x80, 0, 0, 1, 0}, false, false, true},
        {"CSRC list past the end", first, Bytes{0x8F, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}, false, false, true},
        {"extension past the end", first, Bytes{0x90, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0x00, 0x09, 1},
         false, false, true},
        {"padding past the end", first, Bytes{0xA0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0x09}, false, false, true},
        {"version 1", first, Bytes{0x40, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 1}, false, false, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const uint64_t foreign = data.GetForeignDatagrams();
      const uint64_t oversized = data.GetOversizedDatagrams();
      const uint64_t refused = data.GetRefusedDatagrams();
      SendTo(c.from, port, c.bytes);
      // A good one behind it shows that the bad one was read and dropped,
      // and that the track goes on.
      SendTo(first, port, packet(4));
      const size_t frames = sink.Frames().size();
      Run({&data}, [&] { return sink.Frames().size() > frames; });
      EXPECT_EQ(sink.Frames().size(), frames + 1);
      EXPECT_EQ(data.GetForeignDatagrams(), foreign + (c.foreign ? 1 : 0));
      EXPECT_EQ(data.GetOversizedDatagrams(), oversized + (c.oversized ? 1 : 0));
      EXPECT_EQ(data.GetRefusedDatagrams(), refused + (c.refused ? 1 : 0));
      EXPECT_EQ(data.GetState(), RTSPBaseClass::kOpen);
    }
    EXPECT_EQ(owner.shutdowns, 0);
    // One line per kind, however much came.
    const std::string text = logged();
    EXPECT_EQ(test::CountOccurrences(text, " dropped, not the agreed 127.0.0.1:"), 1u) << text;
    EXPECT_EQ(test::CountOccurrences(text, "dropped, above 64"), 1u) << text;
    EXPECT_EQ(test::CountOccurrences(text, "dropped, malformed or past its frame's bound"), 1u) << text;
    EXPECT_NE(text.find("RTP over UDP of rtsp://h/live/cam (rtp): datagram from 127.0."), std::string::npos) << text;
    for (int fd : {first, second_port, stranger}) close(fd);
  }
}

// The drop count's lines: the first drop, then one per interval naming
// how many came since; a clock set back does not silence them.
TEST(RtpDropLog, OneLinePerIntervalWithTheCountSince) {
  RtpDropLog drops;
  uint64_t since = 0;
  EXPECT_TRUE(drops.Count(1000, since));
  EXPECT_EQ(since, 1u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(drops.Count(1000 + i, since));
  EXPECT_FALSE(drops.Count(1000 + RtpDropLog::kIntervalMs - 1, since));
  EXPECT_TRUE(drops.Count(1000 + RtpDropLog::kIntervalMs, since));
  EXPECT_EQ(since, 7u);
  EXPECT_TRUE(drops.Count(500, since));
  EXPECT_EQ(since, 1u);
  EXPECT_EQ(drops.Total(), 9u);
  EXPECT_EQ(drops.Tally(since), "(1 dropped since the last line, 9 in all)");
}

}  // namespace
