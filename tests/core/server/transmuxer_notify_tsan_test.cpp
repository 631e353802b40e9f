// The transmuxer thread's two notification paths called from other threads
// (the cache's observer lock, the DRM manager's answers) while the thread
// parks, resumes and drops requests in its passes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "core/server/transmuxer_thread.h"
#include "support/test_support.h"

namespace {

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

class KeysAlwaysMissing final : public IVodDrm {
 public:
  bool IsHlsAes128Enabled(const std::string&) override { return false; }
  std::string GetHlsKeyUrl(const std::string&) override { return std::string(); }
  bool IsKeyServerProtected(const std::string&) override { return false; }
  bool IsCpixProtected(const std::string&, const std::string&, std::string&) override { return false; }
  bool RequestMissingKeys(const std::string&, const std::string&, IDrmKeysObserver*) override { return true; }
  std::shared_ptr<std::vector<uint8_t>> EncryptCencChunk(const std::string&, const std::string&, const uint8_t*,
                                                         uint32_t, int, const uint8_t*, uint32_t, bool, int) override {
    return nullptr;
  }
  bool GetAes128Key(const uint8_t*, uint32_t, SocketBuffer&, uint64_t, bool& encrypted, const std::string&,
                    const std::string&) override {
    encrypted = false;
    return true;
  }
};

// Parks every other request for keys and the rest on the awaited item.
class ParkingWork final : public ITransmuxFileWork {
 public:
  explicit ParkingWork(TransmuxerThread& thread) : thread_(thread) {}
  void ProcessRequest(const TransmuxerRequestPtr& request) override {
    ++runs;
    if (request->video_index % 2 == 0) {
      thread_.WaitForDrmKeys(request, nullptr);
    } else {
      thread_.WaitForCacheItem("/awaited", request, -1);
    }
  }
  void CloseIdleFiles(int64_t) override {}
  void ExpireShared(int64_t) override {}
  std::atomic<int> runs{0};

 private:
  TransmuxerThread& thread_;
};

TEST(TransmuxerNotifyTsan, NotificationsFromOtherThreadsWhileThePassesRun) {
  test::TempDir dir;
  FixedClock clock;
  DataCache cache(16ull * 1048576, &clock);
  cache.SetCachePath(dir.path() + "/");
  Server server;
  TransmuxerQueue queue(2000);
  KeysAlwaysMissing drm;
  ParkingWork* work = nullptr;
  TransmuxerThread thread(&server, "tmux1", &cache, &drm, &queue, &clock, true, [&](TransmuxerThread& t) {
    auto made = std::make_unique<ParkingWork>(t);
    work = made.get();
    return made;
  });
  CacheItem* awaited = nullptr;
  ASSERT_EQ(cache.GetOrReserve("/awaited", &awaited, false), 2);
  CacheItemRef held(awaited);
  ASSERT_TRUE(thread.Start());

  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  notifiers.emplace_back([&] {
    for (int i = 0; i < 400 && !stop; ++i) {
      auto request = std::make_shared<TransmuxerRequest>();
      request->file = "f.mp4";
      request->chunk_name = "c";
      request->cache_item_key = "/t" + std::to_string(i);
      request->video_index = i;
      request->app = "app";
      request->stream = "s";
      queue.Push(request);
      if (i % 8 == 0) std::this_thread::yield();
    }
  });
  notifiers.emplace_back([&] {
    for (int i = 0; i < 2000 && !stop; ++i) thread.OnDrmKeysUpdated("app/s", false);
  });
  notifiers.emplace_back([&] {
    // The cache calls its observers under its observer lock, as here.
    for (int i = 0; i < 2000 && !stop; ++i) cache.NotifyObservers(awaited);
  });
  for (auto& notifier : notifiers) notifier.join();
  EXPECT_TRUE(test::WaitFor([&] { return work->runs.load() >= 400; }));
  server.Stop();
  thread.Join();
}

}  // namespace
