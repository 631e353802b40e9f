// WHIP over one HTTP/2 connection (in-memory seam) with a worker whose
// passes the test runs and a canned-answer session source in place of the
// WHIP working thread: offers parked until their session completes, the
// 201 answer with its Location, deletions, refusals that never reach the
// source, other streams served meanwhile, and a reset that aborts the
// session.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/seams/whip_sessions.h"
#include "core/server/server.h"
#include "support/test_support.h"
#include "tests/core/http2/h2_seam_fixture.h"

namespace {

using h2seam::Answer;
using h2seam::Frame;
using namespace std::chrono_literals;

constexpr char kOffer[] = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
constexpr char kSign[] = "0123456789abcdef0123456789abcdef";

class CannedSession final : public IWhipPublishSession {
 public:
  CannedSession(std::string app, std::string stream) : app_(std::move(app)), stream_(std::move(stream)) {}
  bool IsComplete() const override { return complete; }
  void Abort() override { aborted = true; }
  std::string GetAnswerSdp() const override { return answer; }
  std::string GetResourcePath() const override { return "/" + app_ + "/" + stream_ + "?whipsign=" + kSign; }
  uint16_t GetRefusalStatus() const override { return refusal_status; }

  uint16_t refusal_status = 403;
  bool complete = false;
  bool aborted = false;
  std::string answer;

 private:
  std::string app_;
  std::string stream_;
};

// Admits offers that carry "whipauth=u:p", answering when the test
// completes the session; one resource per stream name.
class CannedWhip final : public IWhipSessions {
 public:
  std::shared_ptr<IWhipPublishSession> AuthorizePublish(const std::string& app, const std::string& stream,
                                                        const std::string&, const std::string& offer,
                                                        const std::string&, const std::string& whip_auth,
                                                        const std::string&) override {
    ++calls;
    offers.push_back(offer);
    if (whip_auth != "u:p") return nullptr;
    auto session = std::make_shared<CannedSession>(app, stream);
    sessions[app + "/" + stream] = session;
    return session;
  }
  bool DeleteSession(const std::string& app, const std::string& stream, const std::string& sign) override {
    return sign == kSign && sessions.erase(app + "/" + stream) != 0;
  }

  int calls = 0;
  std::vector<std::string> offers;
  std::map<std::string, std::shared_ptr<CannedSession>> sessions;
};

class Http2WhipTest : public h2seam::SeamConnectionTest {
 protected:
  void SetUp() override {
    SetWhipSessions(&whip_);
    Configure("restrict_session_ip = false\nwebrtc_whip_support = true\nlog_access = true\n");
    shared_.session_manager = &sessions_;
    shared_.url_mapper = &mapper_;
    worker_thread_ = std::make_unique<WorkerThread>(&server_, "work1", &queue_, shared_);
    worker_ = worker_thread_.get();
    worker_->SetClocks([this] { return wall_; }, [this] { return steady_; });
    Open();
  }
  void TearDown() override {
    connection_.reset();
    SetWhipSessions(nullptr);
  }
  // A POST whose HEADERS leave the stream open, then its body in DATA
  // frames of at most piece bytes, the last one ending the stream.
  uint32_t Post(const std::string& path, const std::string& body, size_t piece = 16384) {
    std::string block(512, '\0');
    auto* out = reinterpret_cast<uint8_t*>(block.data());
    uint8_t* at = out;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {":method", "POST"}, {":scheme", "https"}, {":path", path}, {":authority", "media.example:8443"},
             {"content-type", "application/sdp"}}) {
      at = encoder_.Encode(at, out + block.size(), name, value, HpackEncoder::kWithoutIndexing);
    }
    block.resize(static_cast<size_t>(at - out));
    const uint32_t stream = next_stream_;
    next_stream_ += 2;
    std::string frames = Frame(1, 0x4, stream, block);
    size_t offset = 0;
    do {
      const std::string part = body.substr(offset, piece);
      offset += part.size();
      frames += Frame(0, offset >= body.size() ? 0x1 : 0x0, stream, part);
    } while (offset < body.size());
    seam_.records.push_back(frames);
    connection_->ProcessEvent(77, OS::kEventIn, now_);
    return stream;
  }
  // One worker pass, 20 ms later on the steady clock (conditions are
  // polled at most every 10 ms).
  Answer Pass() {
    steady_ += 20ms;
    worker_->RunPass(0);
    return Collect();
  }
  static std::string Status(const Answer& answer, uint32_t stream) {
    for (const std::string& frame : answer.all) {
      if (frame.rfind(std::to_string(stream) + ":", 0) == 0) return frame.substr(frame.find(':') + 1);
    }
    return std::string();
  }

  CannedWhip whip_;
  WorkerSharedObjects shared_;
  Server server_;
  AcceptedClientsQueue queue_{100};
  std::unique_ptr<WorkerThread> worker_thread_;
  int64_t wall_ = 1000;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
};

TEST_F(Http2WhipTest, AnOfferIsAnsweredOnceItsSessionCompletesAndItsResourceCanBeDeleted) {
  // Split over DATA frames: the source sees the whole offer.
  const uint32_t post = Post("/live/cam?whipauth=u:p", kOffer, 10);
  EXPECT_TRUE(Collect().all.empty());
  ASSERT_EQ(whip_.calls, 1);
  EXPECT_EQ(whip_.offers.at(0), kOffer);
  EXPECT_EQ(connection_->ConditionCount(), 1u);
  // Its line is kept masked while it waits.
  const auto& parked = static_cast<Http2Connection::RequestServerReply&>(*connection_->Streams().at(post));
  EXPECT_EQ(parked.log.GetRequestLine(), "POST /live/cam?whipauth=*** HTTP/2");

  // Other streams of the connection are served meanwhile.
  EXPECT_EQ(Get("/nothing/here").frame, "HEADERS 404");
  EXPECT_TRUE(Pass().all.empty());

  std::shared_ptr<CannedSession> session = whip_.sessions.at("live/cam");
  session->answer = "v=0\r\ncanned answer\r\n";
  session->complete = true;
  const Answer answer = Pass();
  ASSERT_EQ(Status(answer, post), "HEADERS 201");
  EXPECT_EQ(answer.types.at(post), "application/sdp");
  EXPECT_EQ(answer.bodies.at(post), "v=0\r\ncanned answer\r\n");
  EXPECT_EQ(answer.fields.at("location"), std::string("https://media.example:8443/live/cam?whipsign=") + kSign);
  EXPECT_EQ(connection_->ConditionCount(), 0u);
  EXPECT_FALSE(session->aborted);

  const std::string resource = std::string("/live/cam?whipsign=") + kSign;
  EXPECT_EQ(Get(resource, "DELETE").frame, "HEADERS 200");
  EXPECT_EQ(Get(resource, "DELETE").frame, "HEADERS 404");
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

TEST_F(Http2WhipTest, RefusedOffersAndDeletions) {
  struct Case {
    const char* path;
    const char* body;
    const char* status;
    int calls;  // of the session source, after the case
  };
  // HEADERS, then one empty DATA ending the stream: no offer at all.
  const std::vector<Case> cases = {
      {"/live/cam?whipauth=u:p", "", "HEADERS 403", 0},
      {"/live?whipauth=u:p", kOffer, "HEADERS 403", 0},
      {"/live/?whipauth=u:p", kOffer, "HEADERS 403", 0},
      {"/live/cam", kOffer, "HEADERS 403", 1},
      {"/live/cam?whipauth=u:wrong", kOffer, "HEADERS 403", 2},
  };
  for (const Case& c : cases) {
    const uint32_t stream = Post(c.path, c.body);
    EXPECT_EQ(Status(Collect(), stream), c.status) << c.path;
    EXPECT_EQ(whip_.calls, c.calls) << c.path;
  }
  // A session that completes without an answer (the companion gave up).
  const uint32_t stream = Post("/live/cam?whipauth=u:p", kOffer);
  whip_.sessions.at("live/cam")->complete = true;
  EXPECT_EQ(Status(Pass(), stream), "HEADERS 403");
  // One that nothing here could negotiate (no WebRTC companion at all).
  const uint32_t unavailable = Post("/live/cam?whipauth=u:p", kOffer);
  whip_.sessions.at("live/cam")->refusal_status = 503;
  whip_.sessions.at("live/cam")->complete = true;
  EXPECT_EQ(Status(Pass(), unavailable), "HEADERS 503");

  for (const auto& [path, status] : std::vector<std::pair<std::string, std::string>>{
           {"/live/cam", "HEADERS 403"},
           {"/live/cam?whipsign=", "HEADERS 403"},
           {"/live?whipsign=" + std::string(kSign), "HEADERS 403"},
           {"/live/cam?whipsign=ffffffffffffffffffffffffffffffff", "HEADERS 404"},
           {"/live/other?whipsign=" + std::string(kSign), "HEADERS 404"}}) {
    EXPECT_EQ(Get(path, "DELETE").frame, status) << path;
  }
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

TEST_F(Http2WhipTest, AResetWhileWaitingAbortsTheSession) {
  const uint32_t post = Post("/live/cam?whipauth=u:p", kOffer);
  ASSERT_EQ(connection_->ConditionCount(), 1u);
  std::shared_ptr<CannedSession> session = whip_.sessions.at("live/cam");
  seam_.records.push_back(Frame(3, 0, post, h2seam::U32(8)));
  connection_->ProcessEvent(77, OS::kEventIn, now_);
  EXPECT_EQ(connection_->ConditionCount(), 0u);
  EXPECT_TRUE(session->aborted);
  // Completing later answers nobody.
  session->answer = "v=0\r\n";
  session->complete = true;
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

TEST_F(Http2WhipTest, AnOfferOverTheBodyLimitEndsTheConnection) {
  Post("/live/cam?whipauth=u:p", std::string(Http2Connection::kMaxRequestBody + 1, 'a'));
  EXPECT_EQ(whip_.calls, 0);
  const std::vector<std::string> frames = seam_.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "7/0/0/2") << "GOAWAY INTERNAL_ERROR";
}

}  // namespace
