// Two "adtmux" threads share the queue, the playlist cache and the cache:
// jobs pushed from several threads run once each, playlists built on one
// thread are read on others once ready, observers come and go while states
// change, and the clean-up runs while sessions look playlists up.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ad_media.h"
#include "ads/advertising_chunk_requests.h"
#include "ads/advertising_content.h"
#include "ads/advertising_playlist.h"
#include "ads/advertising_playlist_cache.h"
#include "ads/advertising_transmuxer_thread.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "support/test_support.h"

namespace {

class MovingClock final : public ITimeService {
 public:
  int64_t Now() override { return now.fetch_add(1) / 50; }
  std::atomic<int64_t> now{50000000};
};

class Observer final : public IAdvertisingTransmuxerRequestObserver, public IAdvertisingPlaylistObserver {
 public:
  void OnAdvertisingTransmuxerRequestCompleted(int id) override {
    std::lock_guard<std::mutex> lock(mutex);
    done.insert(id);
  }
  void OnAdvertisingPlaylistStateChanged(const std::string&) override { changes.fetch_add(1); }
  std::mutex mutex;
  std::set<int> done;
  std::atomic<int> changes{0};
};

TEST(AdvertisingTransmuxerTsanTest, SharedQueueCacheAndPlaylists) {
  test::TempDir dir;
  test::MakeAdMedia(dir, "ad.mp4", "4");
  MovingClock clock;
  DataCache cache(256ull << 20, &clock);
  auto content = std::make_shared<AdvertisingContent>("ad1", "file://" + dir.File("ad.mp4"), &cache);
  ASSERT_TRUE(content->Load());
  AdvertisingPlaylistCache playlists(8);
  Server server;
  server.SetAdvertisingQueue(std::make_unique<AdvertisingRequestsQueue>(4000));
  std::vector<std::unique_ptr<AdvertisingTransmuxerThread>> threads;
  for (int i = 1; i <= 2; ++i) {
    threads.push_back(std::make_unique<AdvertisingTransmuxerThread>(&server, "adtmux" + std::to_string(i), &cache,
                                                                     server.GetAdvertisingQueue(), &clock,
                                                                     &playlists, 8u << 20));
    ASSERT_TRUE(threads.back()->Start());
  }
  Observer observer;
  std::atomic<int> pushed{0};
  std::mutex ids_mutex;
  std::vector<int> ids;
  std::vector<std::thread> sessions;
  for (int s = 0; s < 3; ++s) {
    sessions.emplace_back([&, s] {
      for (int i = 0; i < 20; ++i) {
        const std::string key = "ad1_" + std::to_string(1 + (i + s) % 4) + "ts";
        AdvertisingPlaylistPtr playlist;
        if (!playlists.GetPlaylist(key, clock.Now(), false, playlist)) {
          playlist->AddObserver(&observer);
          auto job = std::make_shared<AdvertisingPlaylistRequest>(content, 1 + (i + s) % 4, 0, 0, playlist);
          job->SetObserver(&observer);
          {
            std::lock_guard<std::mutex> lock(ids_mutex);
            ids.push_back(job->GetRequestId());
          }
          if (server.PushAdvertisingRequest(job)) pushed.fetch_add(1);
          job.reset();
          playlist->RemoveObserver(&observer);
        } else if (playlist->GetState() == AdvertisingPlaylist::kReady && playlist->GetChunkCount() > 0) {
          CacheItem* item = nullptr;
          const std::string chunk = "ad_" + key + "_" + std::to_string(s) + "_" + std::to_string(i) + ".ts";
          if (cache.GetOrReserve(chunk, &item, false) != 2) continue;
          auto job = std::make_shared<AdvertisingChunkRequest>(content, playlist, 0, CacheItemRef(item));
          job->SetObserver(&observer);
          {
            std::lock_guard<std::mutex> lock(ids_mutex);
            ids.push_back(job->GetRequestId());
          }
          if (server.PushAdvertisingRequest(job)) pushed.fetch_add(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (std::thread& session : sessions) session.join();
  EXPECT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(observer.mutex);
    return observer.done.size() == static_cast<size_t>(pushed.load());
  }));
  server.Stop();
  for (auto& thread : threads) thread->Join();
  std::lock_guard<std::mutex> lock(observer.mutex);
  for (int id : ids) EXPECT_EQ(observer.done.count(id), 1u) << id;
}

}  // namespace
