// The pay-per-publish thread: the request document, reading the service's
// answer, the exchange with a python3 HTTP(S) stub, batching and stopping.
#include "access/pay_per_publish_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "access/pay_per_publish_signing.h"
#include "support/test_support.h"
// After the test paths: the stub is found beside the sources.
#include "core/client/http_stub_fixture.h"
#include "core/client/requestor_harness.h"

namespace {

using Batch = PayPerPublishThread::Batch;
using Decisions = PayPerPublishThread::Decisions;
using requestortest::HttpStub;
using requestortest::ReplyAndClose;

PayPerPublishAuthRequest Request(uint64_t seq, bool allow_by_default, const std::string& id = "cam1") {
  PayPerPublishAuthRequest request;
  request.seq = seq;
  request.id = id;
  request.ip = "127.0.0.1";
  request.stream = "/live/t";
  request.allow_by_default = allow_by_default;
  return request;
}

std::string Ok(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Recorder : PayPerPublishAuthInterface {
  void OnPublishAuthSuccess() override { ++successes; }
  void OnPublishAuthFail() override { ++failures; }
  void OnPublishAuthRequestFailed() override {}
  std::atomic<int> successes{0};
  std::atomic<int> failures{0};
};

class PayPerPublishThreadTest : public requestortest::StubTest {};

TEST_F(PayPerPublishThreadTest, RequestDocument) {
  Batch batch = {Request(3, false), Request(4, true, "a\"b")};
  batch[1].stream = "/live/x/y";
  EXPECT_EQ(PayPerPublishThread::BuildAuthRequestBody(batch),
            R"({"PublishAuthRequest":[{"seq":3,"id":"cam1","ip":"127.0.0.1","stream":"\/live\/t"},)"
            R"({"seq":4,"id":"a\"b","ip":"127.0.0.1","stream":"\/live\/x\/y"}]})");
  EXPECT_EQ(PayPerPublishThread::BuildAuthRequestBody({}), R"({"PublishAuthRequest":[]})");
}

TEST_F(PayPerPublishThreadTest, AnswerReadingTable) {
  const Batch batch = {Request(0, false), Request(1, true)};
  struct Case {
    const char* name;
    std::string body;
    Decisions decisions;
    size_t parse_errors;  // "error parsing json=" lines
    const char* logged;
  };
  const Case cases[] = {
      {"both answered", R"({"PublishAuthResponse":[{"seq":0,"status":"success"},{"seq":1,"status":"denied"}]})",
       {{0, true}, {1, false}}, 0, nullptr},
      {"seq as text", R"({"PublishAuthResponse":[{"seq":"0","status":"success"},{"seq":"1","status":"success"}]})",
       {{0, true}, {1, true}}, 0, nullptr},
      {"later answer wins",
       R"({"PublishAuthResponse":[{"seq":0,"status":"success"},{"seq":0,"status":"no"},{"seq":1,"status":"x"}]})",
       {{0, false}, {1, false}}, 0, nullptr},
      {"one missing", R"({"PublishAuthResponse":[{"seq":1,"status":"denied"}]})", {{0, false}, {1, false}}, 1,
       nullptr},
      {"empty status is no answer", R"({"PublishAuthResponse":[{"seq":0,"status":""},{"seq":1,"status":"ok"}]})",
       {{0, false}, {1, false}}, 1, nullptr},
      {"answers for other seqs decide nothing", R"({"PublishAuthResponse":[{"seq":7,"status":"success"}]})",
       {{0, false}, {1, true}}, 2, nullptr},
      {"not an array", R"({"PublishAuthResponse":{"seq":0,"status":"success"}})", {{0, false}, {1, true}}, 2,
       nullptr},
      {"null and foreign elements", R"({"PublishAuthResponse":[null,5,{"seq":0,"status":"success"}]})",
       {{0, true}, {1, true}}, 1, "invalid json object type=3"},
      {"extra top-level member",
       R"({"PublishAuthResponse":[{"seq":0,"status":"success"},{"seq":1,"status":"success"}],"status":"x"})",
       {{0, false}, {1, true}}, 0, "wrong response. json='"},
      {"not json", "nope", {{0, false}, {1, true}}, 1, nullptr},
      {"not an object", "[1]", {{0, false}, {1, true}}, 1, nullptr},
      {"negative seq", R"({"PublishAuthResponse":[{"seq":-1,"status":"success"}]})", {{0, false}, {1, true}}, 2,
       nullptr},
  };
  for (const Case& c : cases) {
    const size_t before = Log().size();
    EXPECT_EQ(PayPerPublishThread::ProcessAuthResponse(c.body, batch), c.decisions) << c.name;
    const std::string added = Log().substr(before);
    EXPECT_EQ(test::CountOccurrences(added, "error parsing json='"), c.parse_errors) << c.name << "\n" << added;
    if (c.logged != nullptr) {
      EXPECT_NE(added.find(c.logged), std::string::npos) << c.name << "\n" << added;
    }
  }
}

TEST_F(PayPerPublishThreadTest, ExchangeWithTheService) {
  const Batch batch = {Request(0, false), Request(1, true)};
  HttpStub good(StubDir("good"),
                "[" + ReplyAndClose(Ok(R"({"PublishAuthResponse":[{"seq":0,"status":"success"},)"
                                       R"({"seq":1,"status":"denied"}]})")) +
                    "]");
  ASSERT_GT(good.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(good.port()) + "//auth//x/";
  EXPECT_EQ(PayPerPublishThread::SendAuthRequests(url, batch), (Decisions{{0, true}, {1, false}}));
  const std::string sent = good.Requests(0);
  EXPECT_EQ(sent.rfind("POST /auth/x HTTP/1.0\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(sent.find(PayPerPublishThread::BuildAuthRequestBody(batch)), std::string::npos);

  const Decisions fallback = {{0, false}, {1, true}};
  HttpStub failing(StubDir("failing"), "[" + ReplyAndClose("HTTP/1.0 500 Oops\r\nContent-Length: 0\r\n\r\n") + "]");
  const std::string failing_url = "http://127.0.0.1:" + std::to_string(failing.port()) + "/auth";
  EXPECT_EQ(PayPerPublishThread::SendAuthRequests(failing_url, batch), fallback);
  EXPECT_TRUE(Logged("auth request(" + failing_url + ") status = 3")) << Log();

  // Nobody listening.
  const int closed_port = test::FreeTcpPort();
  EXPECT_EQ(PayPerPublishThread::SendAuthRequests("http://127.0.0.1:" + std::to_string(closed_port) + "/a", batch),
            fallback);

  for (const std::string bad : {"HTTP://127.0.0.1:1/auth", "ftp://127.0.0.1/auth", "http:", "http://:80/x", "auth"}) {
    EXPECT_EQ(PayPerPublishThread::SendAuthRequests(bad, batch), fallback) << bad;
    EXPECT_TRUE(Logged("invalid url. add requests considered as failed(allow_by_default considered) url=" + bad))
        << bad;
  }
}

TEST_F(PayPerPublishThreadTest, HttpsServiceIsVerified) {
  MakeCertificates();
  ASSERT_TRUE(nettest::MakeCertificate(dir_.File("other"), "elsewhere.test", "DNS:elsewhere.test", dir_.File("ca")));
  const Batch batch = {Request(0, false)};
  const std::string answer = Ok(R"({"PublishAuthResponse":[{"seq":0,"status":"success"}]})");
  HttpStub trusted(StubDir("trusted"), "[" + ReplyAndClose(answer) + "]", dir_.File("srv.crt"), dir_.File("srv.key"));
  EXPECT_EQ(PayPerPublishThread::SendAuthRequests("https://localhost:" + std::to_string(trusted.port()) + "/a", batch),
            (Decisions{{0, true}}))
      << Log();
  HttpStub wrong_name(StubDir("wrong"), "[" + ReplyAndClose(answer) + "]", dir_.File("other.crt"),
                      dir_.File("other.key"));
  EXPECT_EQ(PayPerPublishThread::SendAuthRequests("https://localhost:" + std::to_string(wrong_name.port()) + "/a",
                                                  batch),
            (Decisions{{0, false}}));
}

// The running thread: publishers of a URL-less application admitted without
// traffic, requests gathered for the interval into one POST, and a stop
// while it waits.
TEST_F(PayPerPublishThreadTest, RunningThreadBatchesAndStops) {
  PayPerPublishManager manager;
  Recorder first, second;
  std::shared_ptr<PayPerPublishAuthInfo> a, b;
  {
    PayPerPublishThread thread(nullptr, manager);
    ASSERT_TRUE(thread.Start());
    test::ConfigurePayPerPublish("live", "secret", "", false, manager);
    ASSERT_EQ(manager.CheckPublishSign(&first, a, "127.0.0.1", "live", "t",
                                       test::MakePublishSign("cam1", "/live/t", "secret"), false, nullptr),
              3);
    // Nothing queued without a URL; the thread keeps waiting.
    EXPECT_EQ(manager.GetPendingCount(), 0u);

    HttpStub stub(StubDir("batch"),
                  "[" + ReplyAndClose(Ok(R"({"PublishAuthResponse":[{"seq":0,"status":"success"},)"
                                         R"({"seq":1,"status":"denied"}]})")) +
                      "]");
    PayPerPublishSettings settings;
    settings.url = "http://127.0.0.1:" + std::to_string(stub.port()) + "/auth";
    settings.auth_group_interval = 1;
    settings.apps.push_back(PayPerPublishApp{"live", "secret", false});
    manager.ApplySettings("2", settings);
    ASSERT_EQ(manager.CheckPublishSign(&first, a, "127.0.0.1", "live", "t",
                                       test::MakePublishSign("cam1", "/live/t", "secret"), false, nullptr),
              2);
    ASSERT_EQ(manager.CheckPublishSign(&second, b, "127.0.0.1", "live", "t2",
                                       test::MakePublishSign("cam2", "/live/t2", "secret"), false, nullptr),
              2);
    ASSERT_TRUE(test::WaitFor([&] { return first.successes + second.failures == 2; })) << Log();
    EXPECT_EQ(stub.Connections(), 1);
    const std::string sent = stub.Requests(0);
    EXPECT_NE(sent.find(R"({"PublishAuthRequest":[{"seq":0,"id":"cam1","ip":"127.0.0.1","stream":"\/live\/t"},)"
                        R"({"seq":1,"id":"cam2","ip":"127.0.0.1","stream":"\/live\/t2"}]})"),
              std::string::npos)
        << sent;

    const auto asked = std::chrono::steady_clock::now();
    thread.Interrupt();
    ASSERT_TRUE(thread.Join());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_TRUE(thread.IsFinished());
  }
  EXPECT_TRUE(Logged("exit requested")) << Log();
  EXPECT_TRUE(Logged("PayPerPublishThread stopped")) << Log();
  manager.RemoveAuthInfo(a);
  manager.RemoveAuthInfo(b);
}

// A stop while the thread gathers requests still answers them, by each
// application's allow_by_default.
TEST_F(PayPerPublishThreadTest, StopDuringTheGroupingSleepAnswersTheBatch) {
  PayPerPublishManager manager;
  PayPerPublishSettings settings;
  settings.url = "http://127.0.0.1:1/auth";
  settings.auth_group_interval = 30;
  settings.apps.push_back(PayPerPublishApp{"live", "secret", true});
  manager.ApplySettings("3", settings);
  Recorder publisher;
  std::shared_ptr<PayPerPublishAuthInfo> holder;
  PayPerPublishThread thread(nullptr, manager);
  ASSERT_TRUE(thread.Start());
  ASSERT_EQ(manager.CheckPublishSign(&publisher, holder, "127.0.0.1", "live", "t",
                                     test::MakePublishSign("cam1", "/live/t", "secret"), false, nullptr),
            2);
  // Taken into the batch, still undecided: the thread sleeps.
  ASSERT_TRUE(test::WaitFor([&] { return manager.GetQueuedCount() == 0; }));
  EXPECT_EQ(manager.GetPendingCount(), 1u);
  thread.Interrupt();
  ASSERT_TRUE(thread.Join());
  EXPECT_EQ(publisher.successes, 1);
  EXPECT_EQ(manager.GetPendingCount(), 0u);
  manager.RemoveAuthInfo(holder);
}

}  // namespace
