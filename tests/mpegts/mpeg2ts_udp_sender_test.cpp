// The UDP transport of the MPEG-TS outputs and the thread-side upkeep of
// its senders: seven packets per datagram with the remainder kept, the TTL
// options by address kind, and a settings pass that opens, keeps, replaces
// and drops senders as the manager's outputs and streams change.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/live/live_ring_settings.h"
#include "mpegts/mpeg2ts_sender_thread.h"
#include "mpegts/mpeg2ts_udp_sender.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"

namespace {

class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Receiver() { close(fd_); }
  int port() const { return port_; }
  // Sizes of the datagrams that arrive within timeout_ms of each other.
  std::vector<size_t> Drain(int timeout_ms = 500, size_t limit = 100000) {
    std::vector<size_t> sizes;
    std::vector<char> buffer(65536);
    while (sizes.size() < limit) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, timeout_ms) <= 0) break;
      const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) break;
      sizes.push_back(size_t(n));
    }
    return sizes;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

RtmpStreamBufferPtr Ring(const std::string& stream) {
  auto ring = std::make_shared<RtmpStreamBuffer>("live", stream, "test", false, 1, LiveRingSettings{});
  ring->SetVideoTimescale(90000);
  return ring;
}

Mpeg2tsOutputSettings Output(const std::string& ip, int port, const std::string& stream = "cam") {
  Mpeg2tsOutputSettings output;
  output.id = "u1";
  output.ip = ip;
  output.port = port;
  Mpeg2tsOutputSource source;
  source.app = "live";
  source.stream = stream;
  source.pmt_pid = 4096;
  source.v_pid = 256;
  source.a_pid = 257;
  output.src.push_back(source);
  return output;
}

int GetIntOption(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd, level, name, &value, &length) != 0) return -1;
  // IP_MULTICAST_TTL may come back as one byte.
  return length == 1 ? static_cast<unsigned char>(value) : value;
}

TEST(Mpeg2tsUDPSenderTest, SendsSevenPacketsPerDatagramAndKeepsTheRest) {
  Mpeg2tsUDPSenderManager manager;
  Receiver receiver;
  std::unique_ptr<OS::ISelector> selector(CreateSelectBasedSelector());
  Mpeg2tsUDPSender sender(Output("127.0.0.1", receiver.port()), selector.get(), {{"live/cam", Ring("cam")}},
                          &manager);
  ASSERT_TRUE(sender.Open());
  EXPECT_EQ(sender.GetState(), kMpeg2tsSenderRunning);
  std::vector<uint8_t> bytes(3000, 0x47);
  ASSERT_TRUE(sender.MutableOutput().Append(bytes.data(), bytes.size()));
  ASSERT_TRUE(sender.SendPending());
  EXPECT_EQ(receiver.Drain(), (std::vector<size_t>{1316, 1316}));
  EXPECT_EQ(sender.GetOutput().Size(), 368u);
}

TEST(Mpeg2tsUDPSenderTest, TtlOptionsByAddressKind) {
  struct Case {
    const char* ip;
    int ttl;
    int multicast_ttl;  // the system default 1 when not set
  };
  const Case cases[] = {{"239.1.1.1", 5, 5}, {"10.0.0.1", 5, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    Mpeg2tsUDPSenderManager manager;
    Mpeg2tsOutputSettings settings = Output(c.ip, 5000);
    settings.ttl = 5;
    Mpeg2tsUDPSender sender(settings, nullptr, {{"live/cam", Ring("cam")}}, &manager);
    ASSERT_TRUE(sender.Open());
    EXPECT_EQ(GetIntOption(sender.GetSocket(), IPPROTO_IP, IP_TTL), c.ttl);
    EXPECT_EQ(GetIntOption(sender.GetSocket(), IPPROTO_IP, IP_MULTICAST_TTL), c.multicast_ttl);
  }
  // Nothing registered: idle, never opened.
  Mpeg2tsUDPSenderManager manager;
  Mpeg2tsUDPSender idle(Output("127.0.0.1", 5000), nullptr, {}, &manager);
  EXPECT_FALSE(idle.Open());
  EXPECT_EQ(idle.GetSocket(), -1);
}

TEST(Mpeg2tsSenderPoolTest, FollowsOutputsAndStreams) {
  Mpeg2tsUDPSenderManager manager;
  Receiver receiver;
  Mpeg2tsSenderPool<Mpeg2tsUDPSender, kMpeg2tsOutputUdp> pool(
      &manager, std::unique_ptr<OS::ISelector>(CreateSelectBasedSelector()));
  manager.ApplySettings("h1", {Output("127.0.0.1", receiver.port())});

  // The stream is not registered: nothing is opened.
  pool.SyncSenders();
  EXPECT_EQ(pool.GetSenderCount(), 0u);

  // It registers: the generation moved, so the next pass opens the output.
  auto ring = Ring("cam");
  manager.OnStreamAdded(ring);
  pool.SyncSenders();
  ASSERT_EQ(pool.GetSenderCount(), 1u);
  auto first = pool.FindSender("u1");

  // An unchanged generation is no work; a rate change keeps the sender.
  pool.SyncSenders();
  Mpeg2tsOutputSettings faster = Output("127.0.0.1", receiver.port());
  faster.mux_rate = 4000;
  manager.ApplySettings("h2", {faster});
  pool.SyncSenders();
  EXPECT_EQ(pool.FindSender("u1"), first);

  // Frames go out as whole datagrams.
  static const uint8_t kRecord[] = {1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0};
  static const uint8_t kPrefix[] = {0, 0, 0, 1, 9, 0xF0, 0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1};
  ring->SetAvcSequenceHeader(kRecord, sizeof(kRecord), kPrefix, sizeof(kPrefix));
  std::vector<uint8_t> unit(20000, 0x33);
  unit[0] = 0, unit[1] = 0, unit[2] = 0x4E, unit[3] = 0x1C, unit[4] = 0x65;
  ring->AddAvcFrame(unit.data(), uint32_t(unit.size()), 90000, 0, 1);
  pool.ProcessSenders();
  const std::vector<size_t> sizes = receiver.Drain();
  ASSERT_FALSE(sizes.empty());
  for (size_t size : sizes) EXPECT_EQ(size, 1316u);

  // A new port needs a new sender; a vanished output drops it.
  manager.ApplySettings("h3", {Output("127.0.0.1", receiver.port() == 5000 ? 5001 : 5000)});
  pool.SyncSenders();
  ASSERT_EQ(pool.GetSenderCount(), 1u);
  EXPECT_NE(pool.FindSender("u1"), first);
  manager.ApplySettings("h4", {});
  pool.SyncSenders();
  EXPECT_EQ(pool.GetSenderCount(), 0u);
}

}  // namespace
