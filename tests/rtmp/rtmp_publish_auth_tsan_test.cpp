// A publish whose authorisation is decided later: the decision arrives on
// another thread, which only flags it and wakes the connection's thread;
// that thread changes the state and the selector interest, or shuts the
// connection down. Runs in the thread-sanitizer build too.
#include <gtest/gtest.h>

#include <thread>

#include "access/pay_per_publish_manager.h"
#include "access/pay_per_publish_signing.h"
#include "rtmp_listener_test.h"

namespace {

using test::Bytes;

// Publishers of "live" wait for the service; the tests answer in its place.
struct PendingPublish : ::testing::Test {
  void SetUp() override { test::ConfigurePayPerPublish("live", "secret", "http://127.0.0.1:9/auth"); }
  void TearDown() override { test::ClearPayPerPublish(); }
};

// The camera asks for live/t with a valid signature.
void Sign(RTMPCamera* camera, const std::string& password = "secret") {
  camera->SetApp("live");
  camera->SetStream("t");
  camera->SetPublishSign(test::MakePublishSign("cam1", "/live/t", password));
}

TEST_F(PendingPublish, SuccessFromAnotherThreadResumesTheConnection) {
  RtmpConnectionSet set(nullptr, nullptr);
  test::PairedCamera paired(set);
  ASSERT_TRUE(paired.Handshake());
  Sign(paired.Current());
  paired.Current()->publishAuth();
  EXPECT_EQ(paired.Current()->GetState(), RtmpConnectionState::PublishAuthPending);
  EXPECT_EQ(PayPerPublishManager::Instance().GetPendingCount(), 1u);
  // Input waits while the decision is pending.
  test::SendAll(paired.client_fd, test::Control(4, {0, 6, 0, 0, 0, 2}));
  std::thread decider([] { test::DecideQueuedPublishers(true); });
  ASSERT_TRUE(paired.driver.RunUntil(
      [&] { return paired.Current() && paired.Current()->GetState() == RtmpConnectionState::Established; }));
  decider.join();
  EXPECT_EQ(paired.Current()->GetPublishAuthResult(), 3);
  // Reading resumed: the ping held back is answered.
  EXPECT_EQ(paired.ReadClient(18).size(), 18u);
}

TEST_F(PendingPublish, FailureFromAnotherThreadClosesTheConnection) {
  for (const bool deny : {false, true}) {
    RtmpConnectionSet set(nullptr, nullptr);
    test::PairedCamera paired(set);
    ASSERT_TRUE(paired.Handshake());
    Sign(paired.Current());
    paired.Current()->publishAuth();
    // A refusal by the service, or publish control throwing the publisher
    // out while it waits.
    std::thread decider([deny] {
      if (deny) {
        test::DenyAllPublishers();
      } else {
        test::DecideQueuedPublishers(false);
      }
    });
    ASSERT_TRUE(paired.driver.RunUntil([&] { return paired.Current() == nullptr; }));
    decider.join();
    EXPECT_TRUE(test::PeerClosed(paired.client_fd));
  }
  test::DecideQueuedPublishers(false);
}

TEST_F(PendingPublish, DestroyedConnectionIsForgottenByTheManager) {
  {
    RtmpConnectionSet set(nullptr, nullptr);
    test::PairedCamera paired(set);
    ASSERT_TRUE(paired.Handshake());
    Sign(paired.Current());
    paired.Current()->publishAuth();
    EXPECT_EQ(PayPerPublishManager::Instance().GetRegisteredCount(), 1u);
  }
  EXPECT_EQ(PayPerPublishManager::Instance().GetRegisteredCount(), 0u);
  // The decision that comes afterwards reaches nobody.
  EXPECT_EQ(test::DecideQueuedPublishers(true), 1u);
}

TEST(PublishAuth, ImmediateAnswers) {
  struct Case {
    const char* name;
    bool listed;
    const char* password;
    int result;
  };
  for (const Case& c : {Case{"unlisted", false, "secret", 2}, Case{"admitted", true, "secret", 3},
                        Case{"wrong signature", true, "other", 0}}) {
    if (c.listed) {
      test::ConfigurePayPerPublish("live", "secret");
    } else {
      test::ClearPayPerPublish();
    }
    RtmpConnectionSet set(nullptr, nullptr);
    test::PairedCamera paired(set);
    ASSERT_TRUE(paired.Handshake());
    Sign(paired.Current(), c.password);
    paired.Current()->SetPublishAuthResult(1);
    paired.Current()->publishAuth();
    EXPECT_EQ(paired.Current()->GetPublishAuthResult(), c.result) << c.name;
    // A refusal is answered by the publish command, which then ends the
    // connection: the check itself closes nothing.
    EXPECT_NE(paired.Current()->GetState(), RtmpConnectionState::ShuttingDown) << c.name;
  }
  test::ClearPayPerPublish();
}

}  // namespace
