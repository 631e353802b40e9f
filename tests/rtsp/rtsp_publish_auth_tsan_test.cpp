// Pay-per-publish decisions reaching the "rtsp" thread from other threads:
// refusal, success and failure after a pending answer, a failed request,
// and a decision for a connection that has gone. Also run under the thread
// sanitizer: the callbacks may only hand the outcome over.
#include <gtest/gtest.h>

#include "access/pay_per_publish_manager.h"
#include "access/pay_per_publish_signing.h"
#include "rtsp/rtsp_server_test_harness.h"
#include "support/main_log.h"

namespace {

using namespace std::chrono_literals;

const char kPcmuSdp[] = "v=0\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\na=control:streamid=0\r\n";

// A valid signature of cam1 for /live/<stream>.
std::string Signed(const std::string& url, const std::string& stream) {
  return url + "?publishsign=" + test::MakePublishSign("cam1", "/live/" + stream, "secret");
}

TEST(RtspPublishAuth, PayPerPublishDecisions) {
  test::MainLog log;
  test::RtspHarness harness;
  PayPerPublishManager& ppp = PayPerPublishManager::Instance();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(harness.port) + "/live/cam";
  test::Client client(harness.port);

  // Refused: 403, nothing registered, and another ANNOUNCE may follow.
  test::ConfigurePayPerPublish("live", "secret");
  client.Send(test::Request("ANNOUNCE", url + "?publishsign=abc", 1, "", kPcmuSdp));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 403 Forbidden\r\nCSeq: 1\r\n", 0), 0u);
  EXPECT_FALSE(harness.Find("live/cam"));
  EXPECT_NE(log.Text().find("url auth failed, url=" + url + "?publishsign=*** client="), std::string::npos);
  // Without a publishsign the check is made all the same.
  client.Send(test::Request("ANNOUNCE", url, 2, "", kPcmuSdp));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 403 Forbidden\r\nCSeq: 2\r\n", 0), 0u);
  EXPECT_EQ(ppp.GetRegisteredCount(), 0u);

  // Pending, then success on another thread: the answer and the
  // registration come from the "rtsp" thread.
  test::ConfigurePayPerPublish("live", "secret", "http://127.0.0.1:9/auth");
  client.Send(test::Request("ANNOUNCE", Signed(url, "cam"), 3, "", kPcmuSdp));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n", nullptr, 300ms), "");
  EXPECT_FALSE(harness.Find("live/cam"));
  ASSERT_TRUE(test::WaitFor([&] { return ppp.GetQueuedCount() == 1; }));
  std::thread([] { test::DecideQueuedPublishers(true); }).join();
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u);
  EXPECT_TRUE(harness.Find("live/cam"));
  EXPECT_EQ(ppp.GetRegisteredCount(), 1u);

  // Pending, then refused: 403, the connection stays, off the list.
  test::Client second(harness.port);
  second.Send(test::Request("ANNOUNCE", Signed(url + "2", "cam2"), 1, "", kPcmuSdp));
  ASSERT_TRUE(test::WaitFor([&] { return ppp.GetQueuedCount() == 1; }));
  test::DecideQueuedPublishers(false);
  EXPECT_EQ(second.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 403 Forbidden\r\nCSeq: 1\r\n", 0), 0u);
  EXPECT_FALSE(harness.Find("live/cam2"));
  EXPECT_TRUE(test::WaitFor([&] { return ppp.GetRegisteredCount() == 1; }));

  // Pending, then thrown out by publish control (its key is the third one
  // registered): closed at the next check.
  test::Client third(harness.port);
  third.Send(test::Request("ANNOUNCE", Signed(url + "3", "cam3"), 1, "", kPcmuSdp));
  ASSERT_TRUE(test::WaitFor([&] { return ppp.GetQueuedCount() == 1; }));
  ppp.DenyPublishers({2});
  harness.Tick();
  bool closed = false;
  EXPECT_EQ(third.ReadUntil("", &closed), "");
  EXPECT_TRUE(closed);
  test::DecideQueuedPublishers(true);

  // A pending decision whose connection went away reaches nobody.
  {
    test::Client gone(harness.port);
    gone.Send(test::Request("ANNOUNCE", Signed(url + "4", "cam4"), 1, "", kPcmuSdp));
    ASSERT_TRUE(test::WaitFor([&] { return ppp.GetQueuedCount() == 1; }));
  }
  EXPECT_TRUE(test::WaitFor([&] { return ppp.GetRegisteredCount() == 1; }));
  EXPECT_EQ(test::DecideQueuedPublishers(true), 1u);
  EXPECT_FALSE(harness.Find("live/cam4"));
  test::ClearPayPerPublish();
}

}  // namespace
