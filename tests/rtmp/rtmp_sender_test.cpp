// Until RTMP play is built, the rtmp_sender pool closes every connection it
// is handed, saying so, and keeps serving.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/base/time_service.h"
#include "core/sender_thread.h"
#include "core/server.h"
#include "rtmp/rtmp_sender.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

TEST(RtmpSenderTest, ThePoolClosesHandedOverConnections) {
  test::MainLog log;
  Server server;
  TimeService time_service;
  SessionContextQueue<RtmpContext> queue(10);
  SenderThread<RTMPSender, RtmpContext> thread(&server, "rtmp_sender1", &time_service, queue, nullptr, 10, nullptr);
  ASSERT_TRUE(thread.Start());
  int clients[3];
  int served[3];
  for (int i = 0; i < 3; ++i) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    served[i] = pair[0];
    clients[i] = pair[1];
    RtmpContext context;
    context.socket = served[i];
    ASSERT_TRUE(queue.Push(context));
  }
  for (int client : clients) {
    ASSERT_TRUE(test::WaitFor([&] {
      char byte;
      return recv(client, &byte, 1, 0) == 0;
    }));
    close(client);
  }
  ASSERT_TRUE(test::WaitFor([&] { return thread.GetSessionCount() == 0; }));
  server.Stop();
  thread.Join();
  const std::string text = log.Text();
  for (int fd : served) {
    const std::string line = "RTMP play is not served yet, closing client s=" + std::to_string(fd);
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
