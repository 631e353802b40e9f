// The client side of the handshake and the client command senders, run by
// a test-only role against an accepted connection of the listener's
// connection set: C0C1, S0S1S2, C2, Set Chunk Size with "connect", then
// "createStream", as the server receives them.
#include <gtest/gtest.h>

#include "rtmp/amf0/amf0.h"
#include "rtmp_listener_test.h"

namespace {

using test::Bytes;

class TestClient : public RTMPBaseClass, public OS::ISelectorEventHandler {
 public:
  TestClient(OS::ISelector* selector, int fd, uint32_t port) : RTMPBaseClass(selector, fd), port_(port) {
    state = RtmpConnectionState::ClientStart;
    selector->Add(fd, OS::kEventConnClosed | OS::kEventOut);
  }
  bool ArmRead() override { return selector->Modify(socket, OS::kEventConnClosed | OS::kEventIn); }
  bool ArmWrite() override { return selector->Modify(socket, OS::kEventConnClosed | OS::kEventOut); }
  int GetRole() const override { return 1; }
  // The server's answers reach the client roles' reply handlers; this
  // client waits for none of them, so each counts as one it may ignore.
  int MatchTransaction(double) override { return 6; }
  void OnWritable() override {
    if (state == RtmpConnectionState::ClientStart) {
      if (!SendC0C1()) return;
      c0c1.assign(sendBuffer.Data(), sendBuffer.Data() + sendBuffer.Size());
    }
    FlushSendQueue();
  }
  void OnReadable() override {
    if (state == RtmpConnectionState::ClientAwaitingS0S1S2) {
      ClientHandshake();
    } else {
      ReceiveChunks();
    }
  }
  // The states of a pull client up to "createStream".
  bool AdvanceIoState() override {
    switch (state) {
      case RtmpConnectionState::ClientStart:
        state = RtmpConnectionState::ClientAwaitingS0S1S2;
        return true;
      case RtmpConnectionState::ClientSendingC2:
        state = RtmpConnectionState::ClientSendingConnect;
        SendConnect("127.0.0.1", port_, "live", 4096, false);
        return false;
      case RtmpConnectionState::ClientSendingConnect:
        SendCreateStream();
        return false;
      case RtmpConnectionState::ClientSendingCreateStream:
        state = RtmpConnectionState::ClientCreateStreamSent;
        return true;
      default:
        return false;
    }
  }
  void OnSocketEvent(int, uint32_t events, int64_t now) override { RTMPBaseClass::OnSocketEvent(events, now); }

  Bytes c0c1;

 private:
  uint32_t port_;
};

struct Received {
  uint16_t cs;
  uint8_t type;
  Bytes body;
};

TEST(RtmpClientRole, HandshakeConnectAndCreateStreamReachTheServer) {
  RtmpConnectionSet set(nullptr, nullptr);
  test::PairedCamera server(set);
  std::vector<Received> received;
  server.Current()->SetMessageObserver([&](const RtmpChunkStream& stream, const uint8_t* body, uint32_t length) {
    received.push_back({stream.GetChunkStreamId(), stream.GetMessageType(), Bytes(body, body + length)});
  });
  std::unique_ptr<OS::ISelector> client_selector(CreateSelectBasedSelector());
  const int client_fd = dup(server.client_fd);
  TestClient client(client_selector.get(), client_fd, 19350);
  for (int i = 0; i < 400 && received.size() < 3 && !client.IsClosed(); ++i) {
    client_selector->Wait(&client, 10);
    set.GetSelector()->Wait(&server.driver, 10);
  }
  ASSERT_EQ(client.c0c1.size(), 1537u);
  EXPECT_EQ(client.c0c1[0], 3);
  EXPECT_EQ(Bytes(client.c0c1.begin() + 1, client.c0c1.begin() + 9), (Bytes{0, 0, 0, 0, 0x0A, 0, 0, 1}));
  // The server answers connect and createStream (its replies may still be
  // on their way); the client has had S0S1S2 at least.
  EXPECT_TRUE(server.Current()->GetState() == RtmpConnectionState::Established ||
              server.Current()->GetState() == RtmpConnectionState::Sending);
  EXPECT_EQ(client.GetState(), RtmpConnectionState::ClientCreateStreamSent);
  EXPECT_EQ(client.GetOutChunkSize(), 4096u);
  EXPECT_GE(client.GetBytesReceived(), 3073u);

  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].cs, 2);
  EXPECT_EQ(received[0].type, 1);
  EXPECT_EQ(received[0].body, (Bytes{0, 0, 0x10, 0}));
  EXPECT_EQ(server.Current()->GetPeerChunkSize(), 4096);

  const Bytes& connect = received[1].body;
  EXPECT_EQ(received[1].cs, 3);
  EXPECT_EQ(received[1].type, 20);
  size_t at = 0;
  std::string text;
  double number = 0;
  ASSERT_TRUE(rtmp_read_string(connect.data(), connect.size(), at, text));
  EXPECT_EQ(text, "connect");
  ASSERT_TRUE(rtmp_read_number(connect.data(), connect.size(), at, number));
  EXPECT_EQ(number, 1);
  ASSERT_TRUE(rtmp_read_object_start(connect.data(), connect.size(), at));
  std::map<std::string, std::string> strings;
  std::map<std::string, double> numbers;
  while (true) {
    std::string name;
    bool end = false;
    ASSERT_TRUE(rtmp_read_property_name(connect.data(), connect.size(), at, name, end));
    if (end) break;
    if (rtmp_check_marker(connect.data(), connect.size(), at, kAmf0String, true)) {
      ASSERT_TRUE(rtmp_read_string(connect.data(), connect.size(), at, strings[name]));
    } else if (rtmp_check_marker(connect.data(), connect.size(), at, kAmf0Number, true)) {
      ASSERT_TRUE(rtmp_read_number(connect.data(), connect.size(), at, numbers[name]));
    } else {
      ASSERT_TRUE(rtmp_skip_value(connect.data(), connect.size(), at));
    }
  }
  EXPECT_EQ(at, connect.size());
  EXPECT_EQ(strings["app"], "live");
  EXPECT_EQ(strings["tcUrl"], "rtmp://127.0.0.1:19350/live");
  EXPECT_EQ(strings["flashVer"], "LNX 10,0,0,1");
  EXPECT_EQ(numbers["capabilities"], 15);
  EXPECT_EQ(numbers["audioCodecs"], 1028);
  EXPECT_EQ(numbers["videoCodecs"], 144);
  EXPECT_EQ(numbers["videoFunction"], 1);

  const Bytes& create = received[2].body;
  at = 0;
  ASSERT_TRUE(rtmp_read_string(create.data(), create.size(), at, text));
  EXPECT_EQ(text, "createStream");
  ASSERT_TRUE(rtmp_read_number(create.data(), create.size(), at, number));
  EXPECT_EQ(number, 2);
  EXPECT_TRUE(rtmp_read_null(create.data(), create.size(), at));
}

TEST(RtmpClientRole, PushClientFlashVersions) {
  // The push client names the server's version; with an Akamai stream id
  // the encoder argument follows the object.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::unique_ptr<OS::ISelector> selector(CreateSelectBasedSelector());
  TestClient client(selector.get(), fds[0], 1935);
  ASSERT_TRUE(client.SendConnect("h", 1935, "app", 128, true));
  std::string all(reinterpret_cast<const char*>(client.GetSendBuffer().Data()), client.GetSendBuffer().Size());
  EXPECT_NE(all.find("FMLE/3.0 (compatible; Tarvex "), std::string::npos);
  client.GetSendBuffer().Clear();
  client.SetAkamaiStreamId("1234");
  client.SetLogin("user");
  ASSERT_TRUE(client.SendConnect("h", 1935, "app", 128, true));
  all.assign(reinterpret_cast<const char*>(client.GetSendBuffer().Data()), client.GetSendBuffer().Size());
  EXPECT_EQ(all.find("FMLE/3.0"), std::string::npos);
  EXPECT_NE(all.find("encoder:0.0.0.0:user"), std::string::npos);
  ::close(fds[1]);
}

}  // namespace
