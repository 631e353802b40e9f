// A publish whose authorisation is decided later: the decision arrives on
// another thread, which only flags it and wakes the connection's thread;
// that thread changes the state and the selector interest, or shuts the
// connection down. Runs in the thread-sanitizer build too.
#include <gtest/gtest.h>

#include <thread>

#include "access/pay_per_publish_manager.h"
#include "rtmp_listener_test.h"

namespace {

using test::Bytes;

struct PendingPublish : ::testing::Test {
  void SetUp() override { PayPerPublishManager::Instance().SetAnswerForTesting(PayPerPublishManager::kPending); }
  void TearDown() override { PayPerPublishManager::Instance().SetAnswerForTesting(PayPerPublishManager::kNotConfigured); }
};

TEST_F(PendingPublish, SuccessFromAnotherThreadResumesTheConnection) {
  RtmpConnectionSet set(nullptr, nullptr);
  test::PairedCamera paired(set);
  ASSERT_TRUE(paired.Handshake());
  paired.Current()->publishAuth();
  EXPECT_EQ(paired.Current()->GetState(), RtmpConnectionState::PublishAuthPending);
  EXPECT_EQ(PayPerPublishManager::Instance().GetPendingCount(), 1u);
  // Input waits while the decision is pending.
  test::SendAll(paired.client_fd, test::Control(4, {0, 6, 0, 0, 0, 2}));
  std::thread decider([] { PayPerPublishManager::Instance().CompletePendingForTesting(PayPerPublishManager::kSuccess); });
  ASSERT_TRUE(paired.driver.RunUntil(
      [&] { return paired.Current() && paired.Current()->GetState() == RtmpConnectionState::Established; }));
  decider.join();
  EXPECT_EQ(paired.Current()->GetPublishAuthResult(), 3);
  // Reading resumed: the ping held back is answered.
  EXPECT_EQ(paired.ReadClient(18).size(), 18u);
}

TEST_F(PendingPublish, FailureFromAnotherThreadClosesTheConnection) {
  for (auto outcome : {PayPerPublishManager::kFail, PayPerPublishManager::kRequestFailed}) {
    RtmpConnectionSet set(nullptr, nullptr);
    test::PairedCamera paired(set);
    ASSERT_TRUE(paired.Handshake());
    paired.Current()->publishAuth();
    std::thread decider([outcome] { PayPerPublishManager::Instance().CompletePendingForTesting(outcome); });
    ASSERT_TRUE(paired.driver.RunUntil([&] { return paired.Current() == nullptr; }));
    decider.join();
    EXPECT_TRUE(test::PeerClosed(paired.client_fd));
  }
}

TEST_F(PendingPublish, DestroyedConnectionIsForgottenByTheManager) {
  {
    RtmpConnectionSet set(nullptr, nullptr);
    test::PairedCamera paired(set);
    ASSERT_TRUE(paired.Handshake());
    paired.Current()->publishAuth();
    EXPECT_EQ(PayPerPublishManager::Instance().GetPendingCount(), 1u);
  }
  EXPECT_EQ(PayPerPublishManager::Instance().GetPendingCount(), 0u);
  EXPECT_EQ(PayPerPublishManager::Instance().CompletePendingForTesting(PayPerPublishManager::kSuccess), 0u);
}

TEST(PublishAuth, ImmediateAnswers) {
  struct Case {
    int answer;
    int result;
    bool closed;
  };
  for (const Case& c : {Case{PayPerPublishManager::kNotConfigured, 2, false}, Case{PayPerPublishManager::kAllowed, 3, false},
                        Case{PayPerPublishManager::kRefused, 0, true}}) {
    PayPerPublishManager::Instance().SetAnswerForTesting(c.answer);
    RtmpConnectionSet set(nullptr, nullptr);
    test::PairedCamera paired(set);
    ASSERT_TRUE(paired.Handshake());
    paired.Current()->SetPublishAuthResult(1);
    paired.Current()->publishAuth();
    EXPECT_EQ(paired.Current()->GetPublishAuthResult(), c.result) << c.answer;
    EXPECT_EQ(paired.Current()->GetState() == RtmpConnectionState::ShuttingDown, c.closed) << c.answer;
  }
  PayPerPublishManager::Instance().SetAnswerForTesting(PayPerPublishManager::kNotConfigured);
}

}  // namespace
