// Key-server replies, failures and clean-up on one thread while packagers
// ask for segment keys and transmux threads wait for keys on others: every
// answer is whole, every waiter is told exactly once, and the thread
// sanitizer build sees no race.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"

namespace {

// Records only, as the transmux threads' observers do.
class CountingObserver final : public IDrmKeysObserver {
 public:
  void OnDrmKeysUpdated(const std::string&, bool) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++calls_;
  }
  int Calls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  int calls_ = 0;
};

TEST(DrmKeyServerThreads, RepliesWhilePackagersAndWaitersAsk) {
  test::FakeKeyRequests requests;
  DrmManager drm;
  drm.SetRequestsProcessor(&requests);
  std::istringstream in("drm {\napp = dash\ntype = pallycon\nkeyserver = http://127.0.0.1:9/cpix\n"
                        "pallycon_kms_token = t\n}\n");
  DrmProtectionTable table;
  ASSERT_TRUE(DrmManager::ParseConfig(in, "test", table));
  drm.ReplaceProtections(table);
  constexpr int kStreams = 20;

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> packagers;
  for (int t = 0; t < 2; ++t) {
    packagers.emplace_back([&, t] {
      CencParamsRequest request;
      request.app = "dash";
      request.is_video = t == 0;
      CencSegmentResult result;
      for (int n = 0; n < 2000 && !stop; ++n) {
        request.stream = "s" + std::to_string(n % kStreams);
        drm.GetCencSegmentParams(request, result);
        if (result.is_protected && !result.failed &&
            (result.params.keys.size() != 1 || result.params.keys[0].key[15] != 'f')) {
          ++torn;
        }
      }
    });
  }
  CountingObserver observers[kStreams];
  std::thread waiter([&] {
    for (int s = 0; s < kStreams; ++s) drm.RequestMissingKeys("dash", "s" + std::to_string(s), &observers[s]);
  });
  waiter.join();
  // The key server: answers the even streams, fails the odd ones for good.
  std::vector<test::FakeKeyRequests::Sent> sent;
  for (int round = 0; round < 5; ++round) {
    sent.swap(requests.sent);
    requests.sent.clear();
    for (const auto& request : sent) {
      const bool even = request.body.find("id=\"dash/s") != std::string::npos &&
                        (request.body[request.body.find("id=\"dash/s") + 10] - '0') % 2 == 0;
      if (even) {
        test::AnswerKeyRequest(drm, request, 200,
                               test::CpixReply("10111213-1415-1617-1819-1a1b1c1d1e1f", "0123456789abcdef", "", {}));
      } else {
        test::AnswerKeyRequest(drm, request, 503, "");
      }
    }
    drm.CleanupKeys();
  }
  stop = true;
  for (auto& thread : packagers) thread.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(drm.GetPendingRequestCount(), 0u);
  for (int s = 0; s < kStreams; ++s) EXPECT_EQ(observers[s].Calls(), 1) << s;
}

}  // namespace
