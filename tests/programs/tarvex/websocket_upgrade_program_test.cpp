// The websocket upgrade of a KWIQ viewer on the real server: the 101 of a
// live stream enabled for KWIQ, after which a websocket live sender thread
// closes the websocket at once (KWIQ's media messages are not served), so
// no viewer waits on a silent connection; a stream without KWIQ is not
// found.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "continuous_live_fixture.h"
#include "raw_client.h"

namespace {

using namespace std::chrono_literals;
using test::ContinuousTsProgramTest;

std::string Upgrade(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: kwiq.tarvex.net\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

TEST_F(ContinuousTsProgramTest, KwiqViewerIsHandedToTheWebsocketSenders) {
  extra_conf_ = "logging = debug\n";
  StartContinuous();
  Publish("live");
  Publish("radio", 50, {}, "", "s2");
  ASSERT_EQ(WaitFor200("/live/s1/playlist.m3u8", 60s).status, 200) << MainLog();
  {
    test::RawClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(Upgrade("/live/s1")));
    const auto asked = std::chrono::steady_clock::now();
    // The close frame: 1011 and its reason.
    const std::string close_frame = std::string("\x88\x26\x03\xF3") + "websocket live play is not available";
    const std::string answer = client.ReadUntil(close_frame);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_EQ(answer.substr(answer.size() - std::min(answer.size(), close_frame.size())), close_frame);
    EXPECT_EQ(answer.rfind("HTTP/1.1 101 Web Socket Protocol Handshake\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Sec-WebSocket-Protocol: kwiq.tarvex.net\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << answer;
    EXPECT_TRUE(test::WaitFor([&] { return Logged("closing with status 1011"); }, 20s)) << MainLog();
    // The client's answer to the close ends the connection.
    const char reply[] = {'\x88', '\x82', 1, 2, 3, 4, '\x03' ^ 1, '\xE8' ^ 2};
    ASSERT_TRUE(client.Send(std::string(reply, sizeof(reply))));
    bool closed = false;
    client.Read(5s, &closed);
    EXPECT_TRUE(closed);
  }
  // The radio app has no KWIQ.
  test::RawClient other(port_);
  ASSERT_TRUE(other.Send(Upgrade("/radio/s2")));
  const std::string refused = other.Read(3s);
  EXPECT_EQ(refused.rfind("HTTP/1.1 404", 0), 0u) << refused;
}

}  // namespace
