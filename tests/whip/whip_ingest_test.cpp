// WHIP ingest end to end inside one process: a real HTTP worker behind a
// loopback listener, the real session manager and working thread, and a
// fake WebRTC companion that answers a canned SDP (or holds the offer).
// Clients are curl and, where the connection itself matters, a raw socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "access/pay_per_publish_manager.h"
#include "access/pay_per_publish_signing.h"
#include "core/http/client_session_harness.h"
#include "core/live/live_stream_manager.h"
#include "core/net/net_fixture.h"
#include "core/seams/whip_sessions.h"
#include "whip/input_whip_webrtc_session.h"
#include "whip/input_whip_webrtc_working_thread.h"
#include "whip/webrtc_companion.h"
#include "whip/whip_session_manager.h"

namespace {

using sessiontest::Curl;
using sessiontest::SessionHarness;

const char kOffer[] = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
const char kAnswer[] = "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\ns=answer\r\nt=0 0\r\n";

class FakeCompanion final : public IWebRtcCompanion {
 public:
  std::atomic<bool> hold{false};    // keep offers unanswered
  std::atomic<bool> refuse{false};  // answer with nothing: the offer cannot be published
  void Publish(const std::shared_ptr<InputWhipWebRTCSession>& session) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      published_.push_back(session);
    }
    if (!hold) session->Complete(refuse ? "" : kAnswer);
  }
  void Stop(const std::shared_ptr<InputWhipWebRTCSession>& session) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.push_back(session);
  }
  std::vector<std::shared_ptr<InputWhipWebRTCSession>> Published() {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }
  std::vector<std::shared_ptr<InputWhipWebRTCSession>> Stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<InputWhipWebRTCSession>> published_;
  std::vector<std::shared_ptr<InputWhipWebRTCSession>> stopped_;
};

class WhipIngestTest : public nettest::LoggedTest {
 protected:
  WhipIngestTest() {
    LiveStreamSettings global;
    global.login = "u";
    global.password = "p";
    global.protocols = LiveProtocolFlags::kHls;  // a publish needs somewhere to go
    LiveStreamManager::GetInstance().SetRtmpSettings("h", {}, global, {}, AbrSettings());
    WhipSessionManager::Instance().SetSessionQueue(&queue_);
    SetWhipSessions(&WhipSessionManager::Instance());
  }
  ~WhipIngestTest() override {
    StopWhipThread();
    SetWhipSessions(nullptr);
    WhipSessionManager::Instance().SetSessionQueue(nullptr);
    SetWebRtcCompanion(nullptr);
    test::ClearPayPerPublish();
  }
  // The working thread's passes on a plain thread (its Server is only
  // needed for the exit request, which the test makes itself).
  void StartWhipThread(SessionHarness& harness, IWebRtcCompanion* companion) {
    SetWebRtcCompanion(companion);
    working_ = std::make_unique<InputWhipWebRTCWorkingThread>(harness.Worker().GetServer(), &queue_);
    ASSERT_TRUE(working_->Init());
    loop_ = std::thread([this] {
      while (!stop_) {
        working_->RunPass();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void StopWhipThread() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
  }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    return shared;
  }
  sessiontest::CurlResult Post(SessionHarness& harness, const std::string& path,
                               const std::string& type = "application/sdp", const std::string& body = kOffer,
                               bool chunked = false) {
    test::WriteFile(dir_.File("offer.sdp"), body);
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: " + type, "--data-binary",
                                     "@" + dir_.File("offer.sdp")};
    if (chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
    args.push_back(harness.Url(path));
    return Curl(dir_, args);
  }
  sessiontest::CurlResult Delete(const std::string& url, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-X", "DELETE"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return Curl(dir_, args);
  }
  static std::string Location(const std::string& headers) {
    std::smatch match;
    static const std::regex kLocation("\r\nlocation: (\\S+)\r\n", std::regex::icase);
    return std::regex_search(headers, match, kLocation) ? match[1].str() : std::string();
  }

  sessiontest::TableMapper mapper_;
  WhipSessionQueue queue_{250};
  std::unique_ptr<InputWhipWebRTCWorkingThread> working_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

TEST_F(WhipIngestTest, OfferAnswerAndDelete) {
  LoadConfig("webrtc_whip_support = true\n");
  SessionHarness harness(Shared());
  FakeCompanion companion;
  StartWhipThread(harness, &companion);

  const auto offered = Post(harness, "/live/w1?whipauth=u:p&videocodecs=h264");
  ASSERT_EQ(offered.headers.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << offered.headers << Log();
  EXPECT_NE(offered.headers.find("Content-Type: application/sdp\r\n"), std::string::npos) << offered.headers;
  EXPECT_NE(offered.headers.find("Content-Length: " + std::to_string(sizeof(kAnswer) - 1) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(offered.headers.find("Cache-Control"), std::string::npos) << offered.headers;
  EXPECT_EQ(offered.body, kAnswer);
  const std::string location = Location(offered.headers);
  EXPECT_TRUE(std::regex_match(location, std::regex("http://127\\.0\\.0\\.1:" + std::to_string(harness.Port()) +
                                                    "/live/w1\\?whipsign=[0-9a-f]{32}")))
      << location;

  // The sign alone ends the session: no log line shows it.
  const std::string sign = location.substr(location.find("whipsign=") + 9);
  EXPECT_EQ(Log().find(sign), std::string::npos) << Log();

  // What the companion was given: the offer as sent, and where it came from.
  ASSERT_EQ(companion.Published().size(), 1u);
  const InputWhipWebRTCSession::Offer& offer = companion.Published()[0]->GetOffer();
  EXPECT_EQ(offer.sdp, kOffer);
  EXPECT_EQ(offer.app, "live");
  EXPECT_EQ(offer.stream, "w1");
  EXPECT_EQ(offer.client_ip, "127.0.0.1");
  EXPECT_EQ(offer.video_codecs, "h264");

  // Refused deletes leave the session alone.
  const std::string base = harness.Url("/live/w1");
  EXPECT_EQ(Delete(base).headers.rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(Delete(location, {"--data-binary", "x"}).headers.rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(Delete(harness.Url("/live/w2") + location.substr(location.find('?'))).headers.rfind("HTTP/1.1 404", 0),
            0u);
  EXPECT_EQ(Delete(base + "?whipsign=00000000000000000000000000000000").headers.rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_TRUE(companion.Stopped().empty());

  const auto deleted = Delete(location);
  EXPECT_EQ(deleted.headers.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << deleted.headers;
  EXPECT_NE(deleted.headers.find("Content-Length: 0\r\n"), std::string::npos) << deleted.headers;
  ASSERT_TRUE(test::WaitFor([&] { return companion.Stopped().size() == 1; }));
  EXPECT_EQ(companion.Stopped()[0], companion.Published()[0]);
  const auto again = Delete(location);
  EXPECT_EQ(again.headers.rfind("HTTP/1.1 404", 0), 0u) << again.headers;
  EXPECT_NE(again.headers.find("Content-Length: 0\r\n"), std::string::npos) << again.headers;
  EXPECT_TRUE(test::WaitFor([] { return WhipSessionManager::Instance().GetSessionCount() == 0; }));
  EXPECT_EQ(Log().find(sign), std::string::npos) << Log();
}

// Offers that never reach the companion, and methods intake refuses.
TEST_F(WhipIngestTest, RefusedOffers) {
  LoadConfig("webrtc_whip_support = true\n");
  SessionHarness harness(Shared());
  FakeCompanion companion;
  StartWhipThread(harness, &companion);
  struct Case {
    const char* name;
    std::string path;
    std::string type;
    std::string body;
    const char* status;
    const char* logged;
    bool chunked = false;
  };
  const Case cases[] = {
      {"no auth parameters", "/live/w1", "application/sdp", kOffer, "HTTP/1.1 403",
       "whip publish not authorized without auth params. stream=[live/w1],ip=[127.0.0.1]"},
      {"wrong whipauth", "/live/w1?whipauth=u:x", "application/sdp", kOffer, "HTTP/1.1 403", "wrong whipauth"},
      {"whipauth longer", "/live/w1?whipauth=u:pp", "application/sdp", kOffer, "HTTP/1.1 403", "wrong whipauth"},
      {"publishsign, no publish settings", "/live/w1?publishsign=abc", "application/sdp", kOffer, "HTTP/1.1 403",
       "no publish settings"},
      {"empty offer", "/live/w1?whipauth=u:p", "application/sdp", "", "HTTP/1.1 403", ""},
      {"no stream", "/live?whipauth=u:p", "application/sdp", kOffer, "HTTP/1.1 403", ""},
      {"empty stream", "/live/?whipauth=u:p", "application/sdp", kOffer, "HTTP/1.1 403", ""},
      // Larger than the request buffer: refused before anyone reads it.
      {"offer of 17000 bytes", "/live/w1?whipauth=u:p", "application/sdp", std::string(17000, 'a'), "HTTP/1.1 413",
       ""},
      {"type with a parameter", "/live/w1?whipauth=u:p", "application/sdp; charset=x", kOffer, "HTTP/1.1 501", ""},
      {"other type", "/live/w1?whipauth=u:p", "text/plain", kOffer, "HTTP/1.1 501", ""},
      // Only its last chunk would be kept: not taken for the offer.
      {"chunked offer", "/live/w1?whipauth=u:p", "application/sdp", kOffer, "HTTP/1.1 411", "chunked body", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Post(harness, c.path, c.type, c.body, c.chunked);
    EXPECT_EQ(result.headers.rfind(c.status, 0), 0u) << result.headers;
    EXPECT_NE(result.headers.find("Connection: close"), std::string::npos) << result.headers;
    if (*c.logged != '\0') {
      EXPECT_TRUE(Logged(c.logged)) << Log();
    }
  }
  // The Location would repeat a Host that is no host name.
  const auto bad_host = Curl(dir_, {"-X", "POST", "-H", "Content-Type: application/sdp", "-H", "Host: a/b\"c",
                                    "--data-binary", kOffer, harness.Url("/live/w1?whipauth=u:p")});
  EXPECT_EQ(bad_host.headers.rfind("HTTP/1.1 400", 0), 0u) << bad_host.headers;
  EXPECT_TRUE(companion.Published().empty());
  EXPECT_EQ(WhipSessionManager::Instance().GetSessionCount(), 0u);

  // With WHIP off neither method is served, whatever the request.
  LoadConfig("webrtc_whip_support = false\n");
  EXPECT_EQ(Post(harness, "/live/w1?whipauth=u:p").headers.rfind("HTTP/1.1 501", 0), 0u);
  EXPECT_EQ(Delete(harness.Url("/live/w1?whipsign=abc")).headers.rfind("HTTP/1.1 501", 0), 0u);
  EXPECT_TRUE(companion.Published().empty());
}

// The publish sign decides, now or later, through the pay-per-publish
// service; an answer that comes later still reaches the waiting client.
TEST_F(WhipIngestTest, PublishSignAnswers) {
  LoadConfig("webrtc_whip_support = true\n");
  SessionHarness harness(Shared());
  FakeCompanion companion;
  StartWhipThread(harness, &companion);
  PayPerPublishManager& pay = PayPerPublishManager::Instance();
  // How the service answers: at once (no URL) or later, by a decision or by
  // publish control throwing the waiting publisher out.
  enum Later { kNow, kAllow, kRefuse, kDeny };
  struct Case {
    const char* name;
    const char* password;
    Later later;
    const char* status;
  };
  const Case cases[] = {
      {"allowed", "secret", kNow, "HTTP/1.1 201"},
      {"refused", "nope", kNow, "HTTP/1.1 403"},
      {"allowed later", "secret", kAllow, "HTTP/1.1 201"},
      {"refused later", "secret", kRefuse, "HTTP/1.1 403"},
      {"thrown out while waiting", "secret", kDeny, "HTTP/1.1 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ConfigurePayPerPublish("live", "secret", c.later == kNow ? "" : "http://127.0.0.1:9/auth");
    std::thread decide;
    if (c.later != kNow) {
      decide = std::thread([&] {
        test::WaitFor([&] { return pay.GetQueuedCount() == 1; });
        if (c.later == kDeny) {
          test::DenyAllPublishers();
        } else {
          test::DecideQueuedPublishers(c.later == kAllow);
        }
      });
    }
    const auto result = Post(harness, "/live/w1?publishsign=" + test::MakePublishSign("cam1", "/live/w1", c.password));
    if (decide.joinable()) decide.join();
    EXPECT_EQ(result.headers.rfind(c.status, 0), 0u) << result.headers << Log();
    const std::string location = Location(result.headers);
    if (!location.empty()) {
      EXPECT_EQ(Delete(location).headers.rfind("HTTP/1.1 200", 0), 0u);
    }
    test::DecideQueuedPublishers(false);
  }
  EXPECT_EQ(pay.GetPendingCount(), 0u);
  EXPECT_TRUE(test::WaitFor([] { return WhipSessionManager::Instance().GetSessionCount() == 0; }));
}

// Without a companion an admitted offer cannot be negotiated: 503 (the
// server, not the publisher, is at fault), with a line for each offer; a
// publisher with wrong credentials is still refused with 403.
TEST_F(WhipIngestTest, NoCompanionAnswersUnavailable) {
  LoadConfig("webrtc_whip_support = true\n");
  SessionHarness harness(Shared());
  StartWhipThread(harness, nullptr);
  EXPECT_TRUE(Logged("WebRTC companion program is not available")) << Log();
  for (int i = 0; i < 2; ++i) {
    const auto result = Post(harness, "/live/w1?whipauth=u:p");
    EXPECT_EQ(result.headers.rfind("HTTP/1.1 503", 0), 0u) << result.headers;
  }
  EXPECT_EQ(Post(harness, "/live/w1?whipauth=u:x").headers.rfind("HTTP/1.1 403", 0), 0u);
  EXPECT_EQ(test::CountOccurrences(Log(), "WebRTC companion program is not available: WHIP offers"), 1u);
  EXPECT_EQ(test::CountOccurrences(Log(), "refused: no WebRTC companion program is available"), 2u) << Log();
  EXPECT_TRUE(test::WaitFor([] { return WhipSessionManager::Instance().GetSessionCount() == 0; }));
}

// The companion cannot publish an offer: 403, and the session is gone
// without being stopped (it never started).
TEST_F(WhipIngestTest, CompanionRefusal) {
  LoadConfig("webrtc_whip_support = true\n");
  SessionHarness harness(Shared());
  FakeCompanion companion;
  companion.refuse = true;
  StartWhipThread(harness, &companion);
  const auto result = Post(harness, "/live/w1?whipauth=u:p");
  EXPECT_EQ(result.headers.rfind("HTTP/1.1 403", 0), 0u) << result.headers;
  EXPECT_EQ(companion.Published().size(), 1u);
  EXPECT_TRUE(test::WaitFor([] { return WhipSessionManager::Instance().GetSessionCount() == 0; }));
  EXPECT_TRUE(companion.Stopped().empty());
}

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawClient() { Close(); }
  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) { send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads one answer: its header, and as many body bytes as it announces
  // (at most 10 s).
  std::string ReadAnswer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      const size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t at = pending_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(pending_.substr(at + 16));
        if (pending_.size() >= end + 4 + length) {
          std::string answer = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return answer;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return pending_;
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return pending_;
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

std::string OfferRequest(const std::string& path, const std::string& body, const char* connection) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/sdp\r\nConnection: " +
         connection + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One connection carries the offer and then the delete: the body of the
// first request is not read as the start of the second.
TEST_F(WhipIngestTest, OfferAndDeleteOnOneConnection) {
  LoadConfig("webrtc_whip_support = true\n");
  SessionHarness harness(Shared());
  FakeCompanion companion;
  StartWhipThread(harness, &companion);
  RawClient client(harness.Port());
  ASSERT_TRUE(client.Connected());
  client.Send(OfferRequest("/live/w9?whipauth=u:p", kOffer, "keep-alive"));
  const std::string answer = client.ReadAnswer();
  ASSERT_EQ(answer.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: Keep-Alive\r\n"), std::string::npos) << answer;
  const std::string location = Location(answer);
  const std::string resource = location.substr(location.find("/live/"));
  client.Send("DELETE " + resource + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n");
  const std::string deleted = client.ReadAnswer();
  EXPECT_EQ(deleted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << deleted;
  EXPECT_TRUE(test::WaitFor([&] { return companion.Stopped().size() == 1; }));
}

// A publisher that leaves before its answer aborts the WHIP session: the
// companion is told to stop it, and the worker lets the HTTP session go.
TEST_F(WhipIngestTest, ClientLeavingWhileWaitingAbortsTheSession) {
  LoadConfig("webrtc_whip_support = true\n");
  SessionHarness harness(Shared());
  FakeCompanion companion;
  companion.hold = true;
  StartWhipThread(harness, &companion);
  {
    RawClient client(harness.Port());
    ASSERT_TRUE(client.Connected());
    client.Send(OfferRequest("/live/w1?whipauth=u:p", kOffer, "close"));
    ASSERT_TRUE(test::WaitFor([&] { return companion.Published().size() == 1; }));
    EXPECT_FALSE(companion.Published()[0]->IsAborted());
  }
  ASSERT_TRUE(test::WaitFor([&] { return companion.Stopped().size() == 1; })) << Log();
  EXPECT_TRUE(companion.Published()[0]->IsAborted());
  EXPECT_TRUE(test::WaitFor([&] { return harness.SessionCount() == 0; }));
  // An answer that comes now goes nowhere.
  companion.Published()[0]->Complete(kAnswer);
  EXPECT_TRUE(companion.Published()[0]->GetAnswerSdp().empty());
  EXPECT_TRUE(test::WaitFor([] { return WhipSessionManager::Instance().GetSessionCount() == 0; }));
}

}  // namespace
