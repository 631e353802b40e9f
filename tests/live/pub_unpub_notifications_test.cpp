// Publish notifications: switching on and off, the queue limit, what is
// posted, and replies against a python3 HTTP peer on 127.0.0.1 (an error
// status, a connection closed without a reply): one request per event,
// nothing sent again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/client/http_stub_fixture.h"
#include "core/client/requestor_harness.h"
#include "live/pub_unpub_notifications_manager.h"

namespace {

using requestortest::Harness;
using requestortest::HttpStub;

// Stands in for the requests processor: runs each request as a
// RequestorSession on the test's own loop.
class LoopRequestHandler : public IUrlRequestHandler {
 public:
  explicit LoopRequestHandler(Harness& harness) : harness_(harness) {}
  bool RequestExternalResource(int32_t, const std::string&, bool, IUrlRequestor*, uint64_t, uint64_t, uint8_t*,
                               uint32_t, const S3Credentials&, const std::string&, uint64_t) override {
    return false;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor* requestor) override {
    ++sent;
    return harness_.Start(*request, requestor) != nullptr;
  }
  int sent = 0;

 private:
  Harness& harness_;
};

// Records what would be posted.
class RecordingHandler : public IUrlRequestHandler {
 public:
  bool RequestExternalResource(int32_t, const std::string&, bool, IUrlRequestor*, uint64_t, uint64_t, uint8_t*,
                               uint32_t, const S3Credentials&, const std::string&, uint64_t) override {
    return false;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor*) override {
    requests.push_back(std::move(request));
    return true;
  }
  std::vector<std::unique_ptr<UrlRequest>> requests;
};

class NotificationsTest : public requestortest::StubTest {};

TEST_F(NotificationsTest, OnlyWithAnAddress) {
  RecordingHandler handler;
  PubUnpubNotificationsManager notifier([&handler] { return &handler; });
  EXPECT_FALSE(notifier.IsEnabled());
  notifier.QueuePublish("live/a", 0, "127.0.0.1", true);
  EXPECT_EQ(notifier.GetPublishQueueSize(), 0u);

  notifier.SetSettings("http://127.0.0.1:9/n", "tok", true);
  EXPECT_TRUE(notifier.IsEnabled());
  EXPECT_TRUE(notifier.IsMutualAuthorization());
  notifier.QueuePublish("live/a", 0, "127.0.0.1", true);
  notifier.QueueUnpublish("live/a", 0);
  EXPECT_EQ(notifier.GetPublishQueueSize(), 1u);
  EXPECT_EQ(notifier.GetUnpublishQueueSize(), 1u);
  // An empty address switches off and drops what waits.
  notifier.SetSettings("", "tok", false);
  EXPECT_FALSE(notifier.IsEnabled());
  EXPECT_EQ(notifier.GetPublishQueueSize(), 0u);
  EXPECT_EQ(notifier.GetUnpublishQueueSize(), 0u);
  notifier.ProcessQueue();
  EXPECT_TRUE(handler.requests.empty());
}

TEST_F(NotificationsTest, QueuesStopAtTheirLimit) {
  PubUnpubNotificationsManager notifier([] { return nullptr; });
  notifier.SetSettings("http://127.0.0.1:9/n", "", false);
  for (size_t i = 0; i < PubUnpubNotificationsManager::kMaxQueuedEvents + 5; ++i) {
    notifier.QueuePublish("live/a", 0, "", false);
    notifier.QueueUnpublish("live/a", 0);
  }
  EXPECT_EQ(notifier.GetPublishQueueSize(), 10001u);
  EXPECT_EQ(notifier.GetUnpublishQueueSize(), 10001u);
  EXPECT_TRUE(Logged("publish notifications queue size=10001"));
  EXPECT_TRUE(Logged("unpublish notifications queue size=10001"));
  // Without a requests processor the events are dropped, with a line.
  notifier.ProcessQueue();
  EXPECT_EQ(notifier.GetPublishQueueSize(), 0u);
  EXPECT_TRUE(Logged("no requests processor for publish notifications, dropped=20002"));
}

TEST_F(NotificationsTest, PostsEachEventInOrder) {
  RecordingHandler handler;
  PubUnpubNotificationsManager notifier([&handler] { return &handler; });
  notifier.SetSettings("http://127.0.0.1:9/hook?x=1", "tok", false);
  // A replaced stream's events, then another stream's.
  notifier.QueuePublish("live/a", 0, "127.0.0.1", true);
  notifier.QueueUnpublish("live/a", 0);
  notifier.QueuePublish("live/a", 1, "", false);
  notifier.QueuePublish("live/\"q\"", 3, "", false);
  notifier.ProcessQueue();
  ASSERT_EQ(handler.requests.size(), 4u);
  const char* expected[] = {
      R"({"event":"publish","stream":"live\/a","protocol":"RTMP","publisher":"127.0.0.1","time":)",
      R"({"event":"unpublish","stream":"live\/a","protocol":"RTMP","time":)",
      R"({"event":"publish","stream":"live\/a","protocol":"RTSP","time":)",
      R"({"event":"publish","stream":"live\/\"q\"","protocol":"MPEGTS","time":)",
  };
  for (size_t i = 0; i < 4; ++i) {
    const UrlRequest& request = *handler.requests[i];
    EXPECT_EQ(request.method, kUrlRequestPost);
    EXPECT_EQ(request.url, "http://127.0.0.1:9/hook?x=1");
    EXPECT_EQ(request.access_token, "tok");
    EXPECT_EQ(request.content_type, "application/json");
    EXPECT_EQ(request.body.rfind(expected[i], 0), 0u) << request.body;
    EXPECT_EQ(request.body.back(), '}');
  }
  notifier.ProcessQueue();
  EXPECT_EQ(handler.requests.size(), 4u);
}

TEST_F(NotificationsTest, ErrorsAndFailuresAreNotRetried) {
  // The first connection gets a 500, the second is closed without a reply.
  HttpStub stub(StubDir("stub"),
                R"([[{"read":1},{"send":"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},)"
                R"({"close":1}],[{"read":1},{"close":1}]])");
  ASSERT_NE(stub.port(), 0);
  Harness harness;
  LoopRequestHandler handler(harness);
  PubUnpubNotificationsManager notifier([&handler] { return &handler; });
  notifier.SetSettings("http://127.0.0.1:" + std::to_string(stub.port()) + "/notify", "secret-token", false);

  notifier.QueuePublish("live/s1", 0, "127.0.0.1", true);
  notifier.ProcessQueue();
  ASSERT_TRUE(harness.RunUntilIdle(std::chrono::seconds(30))) << Log();
  notifier.QueuePublish("live/s2", 0, "127.0.0.1", true);
  notifier.ProcessQueue();
  ASSERT_TRUE(harness.RunUntilIdle(std::chrono::seconds(30))) << Log();
  // More passes of the 500-ms task send nothing again.
  for (int i = 0; i < 3; ++i) {
    notifier.ProcessQueue();
    harness.Step();
  }
  EXPECT_EQ(handler.sent, 2);
  EXPECT_EQ(stub.Connections(), 2);
  const std::string first = stub.Requests(0);
  const std::string second = stub.Requests(1);
  EXPECT_EQ(first.rfind("POST /notify HTTP/1.1\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("x-access-token: secret-token\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\n\r\n{\"event\":\"publish\",\"stream\":\"live\\/s1\""), std::string::npos) << first;
  EXPECT_NE(second.find("\"stream\":\"live\\/s2\""), std::string::npos) << second;
  EXPECT_EQ(notifier.GetPublishQueueSize(), 0u);
  // The token never reaches the log.
  EXPECT_FALSE(Logged("secret-token"));
}

}  // namespace
