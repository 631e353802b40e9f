// The registry and the statistics under the threads that share them: HTTP
// workers, stream senders, the utility sweeps, the panel report and the
// management API at once. Also run under the thread sanitizer.
#include <atomic>
#include <thread>

#include "core/base/session_types.h"
#include "session_test_support.h"

namespace {

using namespace sessiontest;
namespace T = SessionTypes;

class AtomicClock final : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{kStart};
};

TEST(SessionManagerConcurrencyTest, CountsStayConsistent) {
  test::MainLog log(kLogInfo);
  AtomicClock clock;
  Statistics statistics(&clock);
  SessionManager sessions(&statistics, &clock, nullptr);
  std::atomic<bool> done{false};
  constexpr int kRounds = 400;

  std::vector<std::thread> threads;
  for (int worker = 0; worker < 3; ++worker) {
    threads.emplace_back([&, worker] {
      const std::string ip = "10.0.0." + std::to_string(worker);
      for (int i = 0; i < kRounds; ++i) {
        int32_t status = 0;
        const std::string url = "/live/s" + std::to_string(i % 5) + "/playlist.m3u8";
        const uint32_t id = sessions.OpenSession(T::kHls, ip, "h", url, "UA", "", "", status, "", i % 7 == 0,
                                                 nullptr, false);
        ASSERT_NE(id, 0u);
        sessions.UpdateStatistics(id, 10, 1000, i % 2 == 0);
        int32_t type = 0;
        sessions.CheckPpvClient(ip, id, type, url, "UA", "", "", status, nullptr);
        sessions.SetOriginPlaylistParams(id, "a=1", "b=2");
        sessions.GetAdsHlsContext(id, "live", "s1");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      int32_t status = 0;
      const uint32_t id =
          sessions.OpenSession(T::kRtmp, "10.1.0.1", "h", "/live/s1", "UA", "", "", status, "", false, nullptr, false);
      sessions.UpdateStatistics(id, 0, 4096, true);
      std::set<uint32_t> deleted;
      sessions.CopySessionIds(deleted);
      EXPECT_TRUE(sessions.CloseSession(id));
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) {
      clock.now += 7;
      sessions.InvalidateSessions();
      statistics.ExpireSharedItems();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    while (!done.load()) {
      std::vector<StatisticsItem::Ptr> report;
      statistics.ComputeOutRates(report, true);
      statistics.WriteReportJson(report);
      statistics.GetUsage(nullptr, nullptr, nullptr);
      std::ostringstream listing;
      sessions.WriteSessionsJson(listing, true, "live", "", "");
      sessions.DeleteSessions({1, 2, 3});
      std::vector<SessionRecord> copies;
      sessions.CollectPpvSessions(copies);
      std::this_thread::yield();
    }
  });
  for (size_t i = 0; i + 2 < threads.size(); ++i) threads[i].join();
  done = true;
  threads[threads.size() - 2].join();
  threads.back().join();

  // Every HTTP session ends by expiry; nothing is left counted.
  clock.now += 3 * 3600;
  sessions.InvalidateSessions();
  sessions.InvalidateSessions();
  EXPECT_EQ(sessions.GetActiveCount() + sessions.GetInactiveCount(), 0u);
  uint32_t connections = 1;
  statistics.GetTotals(&connections, nullptr);
  EXPECT_EQ(connections, 0u);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("but connected="), std::string::npos) << text.substr(0, 2000);
  EXPECT_EQ(text.find("clients connected"), std::string::npos);
  EXPECT_EQ(text.find("failed to find session ip"), std::string::npos);
}

// Workers serving one viewer's requests at once (a player's connections, or
// a bench's) while the panel report keeps the statistics busy: the
// transfers never wait for the statistics, and no byte is lost between the
// session, its statistics and the reports.
TEST(SessionManagerConcurrencyTest, OneSessionsTrafficFromManyWorkersIsCountedOnce) {
  test::MainLog log(kLogInfo);
  AtomicClock clock;
  Statistics statistics(&clock);
  SessionManager sessions(&statistics, &clock, nullptr);
  int32_t status = 0;
  const uint32_t id =
      sessions.OpenSession(T::kHls, "10.0.0.1", "h", "/live/s1/playlist.m3u8", "UA", "", "", status, "", false,
                           nullptr, false);
  ASSERT_NE(id, 0u);
  constexpr int kWorkers = 4;
  constexpr int kRounds = 3000;
  constexpr int32_t kBytes = 1000;

  std::atomic<bool> done{false};
  uint64_t reported = 0;
  auto take_report = [&] {
    std::vector<StatisticsItem::Ptr> report;
    statistics.ComputeOutRates(report, false);
    for (const auto& host : report) {
      for (const auto& app : host->GetChildren()) {
        for (const auto& stream : app.second->GetChildren()) reported += stream.second->GetOutBytes();
      }
    }
  };
  std::thread reporter([&] {
    while (!done.load()) take_report();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        int32_t type = 0;
        int32_t check_status = 0;
        EXPECT_TRUE(sessions.CheckPpvClient("10.0.0.1", id, type, "/live/s1/chunks.m3u8", "UA", "", "",
                                            check_status, nullptr));
        SessionUrlKey key{};
        sessions.GetSessionUrlKey(id, key);
        sessions.UpdateStatistics(id, 0, kBytes, true);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  done = true;
  reporter.join();

  // What the transfers left for later, the sweep adds.
  sessions.InvalidateSessions();
  take_report();
  const uint64_t total = uint64_t{kWorkers} * kRounds * kBytes;
  EXPECT_EQ(reported, total);
  std::vector<SessionRecord> copies;
  sessions.CollectPpvSessions(copies);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].bytes_sent.Get(), total);
  EXPECT_EQ(copies[0].ppv_bytes_sent.Get(), total);
}

}  // namespace
