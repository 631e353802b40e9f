// The WHIP session objects cross threads: HTTP workers admit offers, poll
// for the answer, abort or delete; the working thread hands them to the
// companion and stops them; the companion answers from a thread of its own.
// Run under the thread sanitizer with all of that at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/live/live_stream_manager.h"
#include "support/test_support.h"
#include "whip/input_whip_webrtc_session.h"
#include "whip/input_whip_webrtc_working_thread.h"
#include "whip/webrtc_companion.h"
#include "whip/whip_session_manager.h"

namespace {

using namespace std::chrono_literals;

const char kAnswer[] = "v=0\r\ns=answer\r\n";

// Answers on its own thread, as the companion program's replies arrive.
class ThreadedCompanion final : public IWebRtcCompanion {
 public:
  ThreadedCompanion() : thread_([this] { Loop(); }) {}
  ~ThreadedCompanion() override {
    stop_ = true;
    thread_.join();
  }
  void Publish(const std::shared_ptr<InputWhipWebRTCSession>& session) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(session);
    ++published;
  }
  void Stop(const std::shared_ptr<InputWhipWebRTCSession>&) override { ++stopped; }
  std::atomic<int> published{0};
  std::atomic<int> stopped{0};

 private:
  void Loop() {
    while (!stop_) {
      std::deque<std::shared_ptr<InputWhipWebRTCSession>> batch;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(pending_);
      }
      for (const auto& session : batch) session->Complete(kAnswer);
      std::this_thread::sleep_for(1ms);
    }
  }
  std::mutex mutex_;
  std::deque<std::shared_ptr<InputWhipWebRTCSession>> pending_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WhipSessionsRace, AdmitAnswerAbortAndDeleteFromManyThreads) {
  LiveStreamSettings global;
  global.login = "u";
  global.password = "p";
  global.protocols = LiveProtocolFlags::kHls;  // a publish needs somewhere to go
  LiveStreamManager::GetInstance().SetRtmpSettings("h", {}, global, {}, AbrSettings());
  WhipSessionQueue queue(250);
  WhipSessionManager& manager = WhipSessionManager::Instance();
  manager.SetSessionQueue(&queue);
  ThreadedCompanion companion;
  SetWebRtcCompanion(&companion);
  InputWhipWebRTCWorkingThread working(nullptr, &queue);
  ASSERT_TRUE(working.Init());
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) {
      working.RunPass();
      std::this_thread::sleep_for(1ms);
    }
  });

  constexpr int kPublishers = 4;
  constexpr int kRounds = 40;
  std::atomic<int> answered{0};
  std::atomic<int> deleted{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string stream = "s" + std::to_string(p) + "_" + std::to_string(round);
        const auto session = manager.AuthorizePublish("live", stream, "127.0.0.1", "v=0\r\n", "", "u:p", "");
        if (!session) {
          ++failures;
          continue;
        }
        if (round % 3 == 0) {
          session->Abort();  // the client left before its answer
          continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!session->IsComplete() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
        if (session->GetAnswerSdp() != kAnswer) {
          ++failures;
          continue;
        }
        ++answered;
        const std::string path = session->GetResourcePath();
        if (manager.DeleteSession("live", stream, path.substr(path.size() - 32))) ++deleted;
      }
    });
  }
  for (auto& thread : publishers) thread.join();
  EXPECT_TRUE(test::WaitFor([&] { return manager.GetSessionCount() == 0; }));
  stop = true;
  loop.join();
  working.RunPass();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(answered.load(), deleted.load());
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(working.GetActiveCount(), 0u);
  EXPECT_EQ(companion.stopped.load(), companion.published.load());
  manager.SetSessionQueue(nullptr);
  SetWebRtcCompanion(nullptr);
}

}  // namespace
