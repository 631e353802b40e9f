// WhipSessionManager on its own: who is admitted (the application's own
// publish pair before the global one), and the bounds that keep refused or
// flooding publishers from growing the queue or the resource table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/live/live_stream_manager.h"
#include "support/main_log.h"
#include "whip/input_whip_webrtc_session.h"
#include "whip/input_whip_webrtc_working_thread.h"
#include "whip/webrtc_companion.h"
#include "whip/whip_session_manager.h"

namespace {

// Answers every offer at once; stops nothing it is not asked to.
class AnsweringCompanion final : public IWebRtcCompanion {
 public:
  void Publish(const std::shared_ptr<InputWhipWebRTCSession>& session) override { session->Complete("v=0\r\n"); }
  void Stop(const std::shared_ptr<InputWhipWebRTCSession>&) override { ++stopped; }
  int stopped = 0;
};

class WhipSessionManagerTest : public ::testing::Test {
 protected:
  WhipSessionManagerTest() {
    LiveStreamSettings global;
    global.login = "u";
    global.password = "p";
    global.protocols = LiveProtocolFlags::kHls;  // a publish needs somewhere to go
    LiveAppSettingsMap apps;
    apps["own"].login = "a";
    apps["own"].password = "b";
    apps["own"].protocols = LiveProtocolFlags::kHls;
    apps["dark"].login = "u";
    apps["dark"].password = "p";  // nothing takes its streams
    LiveStreamManager::GetInstance().SetRtmpSettings("h", {}, global, apps, AbrSettings());
  }
  ~WhipSessionManagerTest() override {
    manager_.SetSessionQueue(nullptr);
    SetWebRtcCompanion(nullptr);
  }
  std::shared_ptr<IWhipPublishSession> Offer(const std::string& app, const std::string& auth,
                                             const std::string& stream = "w1") {
    return manager_.AuthorizePublish(app, stream, "10.0.0.1", "v=0\r\n", "", auth, "");
  }

  test::MainLog log_;
  WhipSessionManager& manager_ = WhipSessionManager::Instance();
};

TEST_F(WhipSessionManagerTest, PublishPairOfTheApplicationFirst) {
  WhipSessionQueue queue(250);
  manager_.SetSessionQueue(&queue);
  const struct {
    const char* app;
    const char* auth;
    bool admitted;
  } cases[] = {
      {"live", "u:p", true},  {"live", "u:p:", false}, {"live", "u:", false},   {"live", ":p", false},
      {"own", "a:b", true},   {"own", "u:p", false},   {"live", "U:p", false},  {"live", "u%3Ap", false},
      {"dark", "u:p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + c.auth);
    const auto session = Offer(c.app, c.auth);
    EXPECT_EQ(session != nullptr, c.admitted);
    if (session) {
      // The resource names the stream and a fresh 128-bit sign.
      const std::string path = session->GetResourcePath();
      ASSERT_EQ(path.size(), std::string("/").size() + strlen(c.app) + std::string("/w1?whipsign=").size() + 32)
          << path;
      EXPECT_EQ(path.find(std::string("/") + c.app + "/w1?whipsign="), 0u) << path;
      EXPECT_EQ(path.find_first_not_of("0123456789abcdef", path.size() - 32), std::string::npos) << path;
      EXPECT_EQ(queue.Pop(), session);
    }
  }
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_NE(log_.Text().find("W: whip publish refused: stream=[dark/w1],ip=[10.0.0.1]: application 'dark' has no outputs"),
            std::string::npos)
      << log_.Text();
}

TEST_F(WhipSessionManagerTest, SignsDifferAndDeleteNeedsTheWholeResource) {
  WhipSessionQueue queue(250);
  manager_.SetSessionQueue(&queue);
  const auto first = Offer("live", "u:p");
  const auto second = Offer("live", "u:p");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->GetResourcePath(), second->GetResourcePath());
  const std::string sign = first->GetResourcePath().substr(first->GetResourcePath().size() - 32);
  EXPECT_FALSE(manager_.DeleteSession("live", "w2", sign));
  EXPECT_FALSE(manager_.DeleteSession("other", "w1", sign));
  EXPECT_FALSE(manager_.DeleteSession("live", "w1", sign.substr(0, 31)));
  EXPECT_FALSE(first->IsComplete());
  EXPECT_TRUE(manager_.DeleteSession("live", "w1", sign));
  EXPECT_TRUE(first->IsComplete());
  EXPECT_FALSE(second->IsComplete());
  EXPECT_FALSE(manager_.DeleteSession("live", "w1", sign));
  while (queue.Pop()) {
  }
}

// A full queue or no running WHIP side refuses at once; refused offers
// leave no resource behind.
TEST_F(WhipSessionManagerTest, QueueBounds) {
  EXPECT_EQ(Offer("live", "u:p"), nullptr);  // no queue: WHIP is not running
  WhipSessionQueue queue(2);
  manager_.SetSessionQueue(&queue);
  EXPECT_NE(Offer("live", "u:p", "a"), nullptr);
  EXPECT_NE(Offer("live", "u:p", "b"), nullptr);
  EXPECT_EQ(Offer("live", "u:p", "c"), nullptr);
  EXPECT_NE(log_.Text().find("whip session queue is full, refusing stream=[live/c],ip=[10.0.0.1]"),
            std::string::npos);
  EXPECT_EQ(manager_.GetSessionCount(), 2u);
  while (queue.Pop()) {
  }
  EXPECT_EQ(manager_.GetSessionCount(), 0u);  // their only owner was the queue
}

// Published sessions live until deleted; past the bound new ones are
// refused, and a deleted one makes room again.
TEST_F(WhipSessionManagerTest, ResourceTableBound) {
  WhipSessionQueue queue(250);
  manager_.SetSessionQueue(&queue);
  AnsweringCompanion companion;
  SetWebRtcCompanion(&companion);
  InputWhipWebRTCWorkingThread thread(nullptr, &queue);
  ASSERT_TRUE(thread.Init());
  std::vector<std::string> resources;
  for (size_t i = 0; i < WhipSessionManager::kMaxSessions; ++i) {
    const auto session = Offer("live", "u:p", "s" + std::to_string(i));
    ASSERT_NE(session, nullptr) << i;
    resources.push_back(session->GetResourcePath());
    if (queue.Size() == queue.Capacity()) thread.RunPass();
  }
  thread.RunPass();
  EXPECT_EQ(thread.GetActiveCount(), WhipSessionManager::kMaxSessions);
  EXPECT_EQ(Offer("live", "u:p", "one-more"), nullptr);
  const std::string& last = resources.back();
  EXPECT_TRUE(manager_.DeleteSession("live", "s" + std::to_string(resources.size() - 1), last.substr(last.size() - 32)));
  thread.RunPass();
  EXPECT_EQ(companion.stopped, 1);
  EXPECT_NE(Offer("live", "u:p", "one-more"), nullptr);
  for (const std::string& resource : resources) manager_.Forget(resource);
}

}  // namespace
