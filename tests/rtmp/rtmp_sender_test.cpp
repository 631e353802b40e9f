// The rtmp_sender pool serves the play sessions it is handed: a session
// whose stream exists writes the stream's metadata and media to its socket;
// one whose stream is gone is closed, and the pool keeps serving.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/senders/sender_thread.h"
#include "core/server/server.h"
#include "rtmp/rtmp_sender.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

TEST(RtmpSenderTest, ThePoolServesHandedOverConnections) {
  test::MainLog log;
  RtmpStreamBufferPtr ring = RtmpStreamBufferRegistry::Instance().Create("live", "t", "", false);
  const std::string metadata = "onMetaData-bytes";
  ring->setMetadata(reinterpret_cast<const uint8_t*>(metadata.data()), static_cast<uint32_t>(metadata.size()), false);
  const uint8_t tag[2] = {0xAF, 0x01};
  ring->AddAudioFrame(tag, 2, tag, 2, 1000);

  Server server;
  TimeService time_service;
  SessionContextQueue<RtmpContext> queue(10);
  SenderThread<RTMPSender, RtmpContext> thread(&server, "rtmp_sender1", &time_service, queue, nullptr, 10, nullptr);
  ASSERT_TRUE(thread.Start());
  int clients[3];
  for (int i = 0; i < 3; ++i) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    clients[i] = pair[1];
    RtmpContext context;
    context.socket = pair[0];
    context.app = "live";
    context.stream = i == 1 ? "t" : "gone";
    ASSERT_TRUE(queue.Push(context));
  }
  // The played stream: its metadata as the first message, on chunk stream 4
  // at timestamp 0, then audio.
  std::string received;
  ASSERT_TRUE(test::WaitFor([&] {
    char bytes[4096];
    const ssize_t got = recv(clients[1], bytes, sizeof(bytes), 0);
    if (got > 0) received.append(bytes, static_cast<size_t>(got));
    return received.size() >= 12 + metadata.size() + 1 + 4;
  }));
  EXPECT_EQ(received.substr(0, 8), std::string("\x04\x00\x00\x00\x00\x00\x10\x12", 8));
  EXPECT_EQ(received.substr(12, metadata.size()), metadata);
  EXPECT_EQ(static_cast<uint8_t>(received[12 + metadata.size()]), 0x06);
  for (int i : {0, 2}) {
    ASSERT_TRUE(test::WaitFor([&] {
      char byte;
      return recv(clients[i], &byte, 1, 0) == 0;
    }));
  }
  for (int client : clients) close(client);
  ASSERT_TRUE(test::WaitFor([&] { return thread.GetSessionCount() == 0; }));
  server.Stop();
  thread.Join();
  RtmpStreamBufferRegistry::Instance().Remove(ring);
  EXPECT_EQ(log.Text().find("unknown socket event"), std::string::npos) << log.Text();
}

}  // namespace
