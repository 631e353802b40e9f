// The transmuxer threads' queue, passes, idle backoff, parking on cache keys
// and on DRM keys, and the guard around the file work, with a fake file
// work and a fake DRM manager over a real cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "core/server/transmuxer_server_rows.h"
#include "core/server/transmuxer_thread.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1700000000};
};

class FakeDrm final : public IVodDrm {
 public:
  bool IsHlsAes128Enabled(const std::string&) override { return false; }
  std::string GetHlsKeyUrl(const std::string&) override { return std::string(); }
  bool IsKeyServerProtected(const std::string&) override { return false; }
  bool IsCpixProtected(const std::string&, const std::string&, std::string&) override { return false; }
  bool RequestMissingKeys(const std::string& app, const std::string& stream, IDrmKeysObserver*) override {
    asked.push_back(app + "/" + stream);
    return missing;
  }
  std::shared_ptr<std::vector<uint8_t>> EncryptCencChunk(const std::string&, const std::string&, const uint8_t*,
                                                         uint32_t, int, const uint8_t*, uint32_t, bool, int) override {
    return nullptr;
  }
  bool GetAes128Key(const uint8_t*, uint32_t, SocketBuffer&, uint64_t, bool& encrypted, const std::string&,
                    const std::string&) override {
    encrypted = false;
    return true;
  }
  std::atomic<bool> missing{true};
  std::vector<std::string> asked;
};

// Runs what each test gives it; counts housekeeping calls.
class FakeWork final : public ITransmuxFileWork {
 public:
  void ProcessRequest(const TransmuxerRequestPtr& request) override {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(request->chunk_name);
    if (body) body(request);
  }
  void CloseIdleFiles(int64_t) override { ++closes; }
  void ExpireShared(int64_t) override { ++expiries; }

  std::mutex mutex;
  std::function<void(const TransmuxerRequestPtr&)> body;
  std::vector<std::string> seen;
  std::atomic<int> closes{0};
  std::atomic<int> expiries{0};
};

class TransmuxerThreadTest : public ::testing::Test {
 protected:
  TransmuxerThreadTest() {
    cache_.SetCachePath(dir_.path() + "/");
    server_.SetTransmuxQueue(std::make_unique<TransmuxerQueue>(QueueCapacity(1, kTransmuxRequestsPerThread)));
  }
  ~TransmuxerThreadTest() override {
    server_.Stop();
    if (thread_) thread_->Join();
  }

  TransmuxerThread& MakeThread(bool expires_shared = true, IVodDrm* drm = nullptr) {
    thread_ = std::make_unique<TransmuxerThread>(&server_, "tmux1", &cache_, drm, server_.GetTransmuxQueue(), &clock_,
                                                 expires_shared, [this](TransmuxerThread&) {
                                                   auto work = std::make_unique<FakeWork>();
                                                   work_ = work.get();
                                                   return work;
                                                 });
    return *thread_;
  }

  // A reserved target (the requester's reference kept) and its request.
  TransmuxerRequestPtr Reserve(const std::string& key) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_.GetOrReserve(key, &item, false), 2) << key;
    held_.emplace_back(item);
    auto request = std::make_shared<TransmuxerRequest>();
    request->file = "/media/f.mp4";
    request->chunk_name = key.substr(key.rfind('/') + 1);
    request->cache_item_key = key;
    request->app = "app";
    request->stream = "f.mp4";
    return request;
  }
  CacheItem* Target(size_t i) { return held_[i].Get(); }

  test::MainLog log_{kLogDebug};
  test::TempDir dir_;
  FakeClock clock_;
  DataCache cache_{64ull * 1048576, &clock_};
  Server server_;
  std::unique_ptr<TransmuxerThread> thread_;
  FakeWork* work_ = nullptr;
  std::vector<CacheItemRef> held_;
};

TEST_F(TransmuxerThreadTest, PushRefusesEmptyRequestsAndAFullQueue) {
  Server bare;
  EXPECT_FALSE(bare.PushTransmuxRequest("f.mp4", false, "chunk.m3u8", "/k", 0, 0, "", nullptr, false, {}, "a", "s",
                                        false))
      << "no queue yet";
  EXPECT_FALSE(server_.PushTransmuxRequest("", false, "", "", 0, 0, "r1", nullptr, false, {}, "a", "s", false));
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(server_.PushTransmuxRequest("f.mp4", false, "n_0_0_0.ts", "/k" + std::to_string(i), 1, 2, "r1",
                                            nullptr, true, {}, "a", "s", true));
  }
  EXPECT_FALSE(server_.PushTransmuxRequest("f.mp4", false, "n_0_0_0.ts", "/k2000", 0, 0, "", nullptr, false, {}, "a",
                                           "s", false))
      << "the 2001st with one thread";
  const TransmuxerRequestPtr first = server_.GetTransmuxQueue()->Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cache_item_key, "/k0");
  EXPECT_EQ(first->video_index, 1);
  EXPECT_EQ(first->audio_index, 2);
  EXPECT_EQ(first->chunk_prefix, "r1");
  EXPECT_TRUE(first->origin_is_https);
  EXPECT_TRUE(first->ads_enabled);
}

TEST_F(TransmuxerThreadTest, HundredPerPassThenIdleBackoff) {
  TransmuxerThread& thread = MakeThread();
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(server_.PushTransmuxRequest("f.mp4", false, "c" + std::to_string(i), "/k" + std::to_string(i), 0, 0,
                                            "", nullptr, false, {}, "a", "s", false));
  }
  std::mutex mutex;
  std::vector<std::pair<int, int>> passes;
  thread.SetPassObserver([&](int processed, int sleep) {
    std::lock_guard<std::mutex> lock(mutex);
    passes.emplace_back(processed, sleep);
  });
  thread.SetIdleWaitMs(50);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return passes.size() >= 15;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(passes[0], std::make_pair(100, -1));
  EXPECT_EQ(passes[1], std::make_pair(50, -1));
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(passes[2 + i], std::make_pair(0, i)) << i;
  EXPECT_EQ(passes[13], std::make_pair(0, 50)) << "then the sleep until woken";
  EXPECT_EQ(passes[14], std::make_pair(0, 50));
  EXPECT_EQ(work_->seen.size(), 150u);
  EXPECT_EQ(work_->seen[100], "c100");
}

TEST_F(TransmuxerThreadTest, OnlyTheFirstThreadExpiresWhatTheyShare) {
  for (bool first : {true, false}) {
    Server server;
    TransmuxerQueue queue(2000);
    FakeWork* work = nullptr;
    TransmuxerThread thread(&server, first ? "tmux1" : "tmux2", &cache_, nullptr, &queue, &clock_, first,
                            [&](TransmuxerThread&) {
                              auto made = std::make_unique<FakeWork>();
                              work = made.get();
                              return made;
                            });
    ASSERT_TRUE(thread.Start());
    // Housekeeping runs once more than 5 s passed since the last one.
    ASSERT_TRUE(test::WaitFor([&] {
      clock_.now += 1;
      return work->closes.load() > 0;
    }));
    EXPECT_EQ(work->expiries.load() > 0, first);
    server.Stop();
    thread.Join();
  }
}

TEST_F(TransmuxerThreadTest, ExceptionsOutOfTheWorkCancelTheTarget) {
  TransmuxerThread& thread = MakeThread();
  auto first = Reserve("/vod/a/n_0_0_0.ts");
  auto second = Reserve("/vod/a/n_1_0_0.ts");
  work_->body = [](const TransmuxerRequestPtr& request) {
    if (request->chunk_name == "n_0_0_0.ts") throw std::runtime_error("disk on fire");
    throw 42;
  };
  thread.ProcessRequest(first);
  thread.ProcessRequest(second);
  EXPECT_EQ(Target(0)->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(Target(0)->GetCancelReason(), 2u);
  EXPECT_EQ(Target(1)->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(Target(1)->GetCancelReason(), 2u);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("std::exception caught while processing request file='/media/f.mp4' chunk_name='n_0_0_0.ts' "
                     "cache_item_key='/vod/a/n_0_0_0.ts' what()='disk on fire'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("unknown exception caught while processing request file='/media/f.mp4' "
                     "chunk_name='n_1_0_0.ts' cache_item_key='/vod/a/n_1_0_0.ts'"),
            std::string::npos);
}

TEST_F(TransmuxerThreadTest, CacheWaitersResumeInOrderOrFailWhenTheItemGoes) {
  TransmuxerThread& thread = MakeThread();
  CacheItem* awaited = nullptr;
  ASSERT_EQ(cache_.GetOrReserve("/vod/a/video_cenc.fmp4_0_0", &awaited, false), 2);
  CacheItemRef awaited_ref(awaited);
  auto one = Reserve("/vod/a/v_0_0.mp4");
  auto two = Reserve("/vod/a/v_1_0.mp4");
  EXPECT_TRUE(thread.WaitForCacheItem("/vod/a/video_cenc.fmp4_0_0", one, -1));
  EXPECT_TRUE(thread.WaitForCacheItem("/vod/a/video_cenc.fmp4_0_0", two, -1));
  EXPECT_EQ(thread.GetCacheWaiterCount("/vod/a/video_cenc.fmp4_0_0"), 2u);
  // Any change of the item resumes both, in parking order.
  awaited->SetBeingDownloaded();
  std::vector<TransmuxerRequestPtr> resumed;
  thread.DropFailedRequests(resumed);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[0], one);
  EXPECT_EQ(resumed[1], two);
  EXPECT_EQ(thread.GetCacheWaiterCount("/vod/a/video_cenc.fmp4_0_0"), 0u);

  // Parked again; the awaited item is then canceled: the waiter fails.
  EXPECT_TRUE(thread.WaitForCacheItem("/vod/a/video_cenc.fmp4_0_0", one, -1));
  awaited->SetCanceled(0);
  resumed.clear();
  thread.DropFailedRequests(resumed);
  EXPECT_TRUE(resumed.empty());
  EXPECT_EQ(Target(0)->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(Target(0)->GetCancelReason(), 2u);
  EXPECT_NE(log_.Text().find("dropped VOD transmuxer request key='/vod/a/v_0_0.mp4' as item "
                             "key='/vod/a/video_cenc.fmp4_0_0' fragment=4294967295 request is failed"),
            std::string::npos)
      << log_.Text();
  EXPECT_EQ(Target(1)->GetState(), CacheItemState::Reserved) << "not parked the second time";
}

// A request waiting for a range of fragments runs again only once the
// last of them is there, fails as soon as one of them fails, and runs again
// anyway after a long wait (a fragment may have been evicted meanwhile).
TEST_F(TransmuxerThreadTest, RangeWaitersResumeOnceTheWholeRangeIsThere) {
  TransmuxerThread& thread = MakeThread();
  const std::string key = "storage/bucket/m.mp4";
  const uint32_t g = 65536;
  cache_.SetDiskLimit(64ull * 1048576);
  CacheItem* source = nullptr;
  ASSERT_EQ(cache_.GetOrReserve(key, &source, false), 2);
  CacheItemRef source_ref(source);
  ASSERT_TRUE(cache_.AllocateItemData(source, 4 * g, kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented, 0, g));
  source->SetBeingDownloaded();
  source->SetFragmented();
  const auto arrive = [&](uint32_t f) {
    if (!source->HasFragment(f)) {
      ASSERT_TRUE(cache_.AllocateFragment(source, f));
    }
    source->SetFragmentsAvailable(uint64_t{f} * g, uint64_t{f + 1} * g);
  };
  auto range = Reserve("/vod/m/n_1_0_0.ts");
  auto single = Reserve("/vod/m/n_0_0_0.ts");
  EXPECT_TRUE(thread.WaitForCacheFragments(key, range, 1, 3));
  EXPECT_TRUE(thread.WaitForCacheItem(key, single, 1));
  std::vector<TransmuxerRequestPtr> resumed;
  arrive(1);
  thread.DropFailedRequests(resumed);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0], single);
  EXPECT_EQ(thread.GetCacheWaiterCount(key), 1u);
  arrive(2);
  resumed.clear();
  thread.DropFailedRequests(resumed);
  EXPECT_TRUE(resumed.empty());
  EXPECT_EQ(thread.GetCacheWaiterCount(key), 1u);
  // Still observed: the last arrival wakes it.
  arrive(3);
  thread.DropFailedRequests(resumed);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0], range);
  EXPECT_EQ(thread.GetCacheWaiterCount(key), 0u);

  // Waiting for 0..3 after a long quiet spell: it runs again to ask anew.
  EXPECT_TRUE(thread.WaitForCacheFragments(key, single, 0, 3));
  clock_.now += TransmuxerThread::kRangeWaitSeconds - 1;
  resumed.clear();
  thread.ResumeStaleRangeWaiters(resumed, clock_.now);
  EXPECT_TRUE(resumed.empty());
  clock_.now += 1;
  thread.ResumeStaleRangeWaiters(resumed, clock_.now);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(thread.GetCacheWaiterCount(key), 0u);

  // One fragment of the range fails: the request fails with it.
  EXPECT_TRUE(thread.WaitForCacheFragments(key, range, 0, 3));
  source->SetFragmentsFailed(0, g, true);
  resumed.clear();
  thread.DropFailedRequests(resumed);
  EXPECT_TRUE(resumed.empty());
  EXPECT_EQ(Target(0)->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(Target(0)->GetCancelReason(), 2u);
  EXPECT_EQ(thread.GetCacheWaiterCount(key), 0u);
  EXPECT_EQ(Target(1)->GetState(), CacheItemState::Reserved);
}

TEST_F(TransmuxerThreadTest, DrmKeyParkingResumesCancelsAndLimits) {
  FakeDrm drm;
  TransmuxerThread& thread = MakeThread(true, &drm);
  std::vector<TransmuxerRequestPtr> requests;
  for (int i = 0; i < 3; ++i) requests.push_back(Reserve("/vod/a/v_" + std::to_string(i) + "_0.mp4"));
  for (auto& request : requests) EXPECT_FALSE(thread.WaitForDrmKeys(request, nullptr));
  EXPECT_EQ(thread.GetParkedForKeysCount(), 3u);
  EXPECT_EQ(drm.asked[0], "app/f.mp4");

  // A key answer for another stream changes nothing; ours resumes all three
  // in parking order.
  std::vector<TransmuxerRequestPtr> resumed;
  thread.OnDrmKeysUpdated("app/other", false);
  thread.ProcessNotifications(resumed);
  EXPECT_TRUE(resumed.empty());
  thread.OnDrmKeysUpdated("app/f.mp4", true);
  thread.OnDrmKeysUpdated("app/f.mp4", false);  // the later answer wins
  thread.ProcessNotifications(resumed);
  ASSERT_EQ(resumed.size(), 3u);
  EXPECT_EQ(resumed[0], requests[0]);
  EXPECT_EQ(resumed[2], requests[2]);
  EXPECT_EQ(thread.GetParkedForKeysCount(), 0u);

  // A failed answer cancels every parked request's target with reason 0.
  for (auto& request : requests) EXPECT_FALSE(thread.WaitForDrmKeys(request, nullptr));
  thread.OnDrmKeysUpdated("app/f.mp4", true);
  resumed.clear();
  thread.ProcessNotifications(resumed);
  EXPECT_TRUE(resumed.empty());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Target(i)->GetState(), CacheItemState::Canceled);
    EXPECT_EQ(Target(i)->GetCancelReason(), 0u);
  }

  // 2000 park; the 2001st is dropped and its target canceled with reason 0.
  auto parked = Reserve("/vod/a/v_9_0.mp4");
  for (uint32_t i = 0; i < TransmuxerThread::kMaxParkedForKeys; ++i) {
    ASSERT_FALSE(thread.WaitForDrmKeys(parked, nullptr));
  }
  auto dropped = Reserve("/vod/a/audio.m3u8");
  EXPECT_FALSE(thread.WaitForDrmKeys(dropped, Target(held_.size() - 1)));
  EXPECT_EQ(thread.GetParkedForKeysCount(), 2000u);
  EXPECT_EQ(Target(held_.size() - 1)->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(Target(held_.size() - 1)->GetCancelReason(), 0u);
  EXPECT_NE(log_.Text().find("dropped VOD transmuxer request for key='/vod/a/audio.m3u8' as queue size "
                             "limit=2000 reached"),
            std::string::npos);

  // Keys there: nothing parks.
  drm.missing = false;
  EXPECT_TRUE(thread.WaitForDrmKeys(dropped, nullptr));
}

TEST_F(TransmuxerThreadTest, ParkedRequestsRunAgainAtTheHeadOfTheNextPass) {
  FakeDrm drm;
  TransmuxerThread& thread = MakeThread(true, &drm);
  auto request = Reserve("/vod/a/video.m3u8");
  std::atomic<int> runs{0};
  work_->body = [&](const TransmuxerRequestPtr& r) {
    ++runs;
    if (!thread.WaitForDrmKeys(r, nullptr)) return;
    CacheItem* target = cache_.Find(r->cache_item_key);
    if (target != nullptr) {
      target->SetCanceled(1);
      target->Release();
    }
  };
  ASSERT_TRUE(server_.GetTransmuxQueue()->Push(request));
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] { return thread.GetParkedForKeysCount() == 1; }));
  drm.missing = false;
  thread.OnDrmKeysUpdated("app/f.mp4", false);
  ASSERT_TRUE(test::WaitFor([&] { return Target(0)->GetState() == CacheItemState::Canceled; }));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_NE(log_.Text().find("ready to process postponed request for 'app/f.mp4' chunk='video.m3u8' "
                             "key='/vod/a/video.m3u8'"),
            std::string::npos);
}

// Past its backoff an idle thread sleeps until woken: by a request, by
// either notification, by the exit. The sleep here would last a minute.
TEST_F(TransmuxerThreadTest, IdleThreadSleepsUntilARequestANotificationOrTheExitWakesIt) {
  TransmuxerThread& thread = MakeThread();
  std::atomic<int> long_sleeps{0};
  std::atomic<int> processed{0};
  thread.SetPassObserver([&](int count, int sleep) {
    processed += count;
    if (sleep == 60000) ++long_sleeps;
  });
  thread.SetIdleWaitMs(60000);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] { return long_sleeps.load() == 1; }));
  struct Case {
    const char* name;
    std::function<void()> wake;
  };
  const Case cases[] = {
      {"request", [this] { ASSERT_TRUE(server_.GetTransmuxQueue()->Push(Reserve("/vod/a/n_0_0_0.ts"))); }},
      {"cache notification", [&] { thread.OnCacheItemUpdated("/vod/a/unobserved"); }},
      {"keys notification", [&] { thread.OnDrmKeysUpdated("app/nobody", false); }},
  };
  for (const Case& c : cases) {
    const int before = long_sleeps.load();
    c.wake();
    EXPECT_TRUE(test::WaitFor([&] { return long_sleeps.load() > before; })) << c.name << " did not wake it";
  }
  EXPECT_EQ(processed.load(), 1);
  const auto stop = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_TRUE(thread.Join());
  thread_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(30)) << "the exit woke it";
}

TEST(TransmuxerServerRows, QueueStepAndNumberedThreads) {
  ServerStartTable table;
  int prepared = 0;
  TransmuxerRowsSetup setup;
  setup.prepare = [&](StartContext& run) {
    ++prepared;
    return run.GetServer().GetTransmuxQueue() != nullptr;
  };
  AddTransmuxerServerRows(table, std::move(setup));
  const auto sequence = table.RunSequence();
  ASSERT_EQ(sequence.size(), 2u);
  EXPECT_FALSE(sequence[0]->is_thread);
  EXPECT_EQ(sequence[0]->position.row, ThreadRows::kTransmuxers);
  EXPECT_TRUE(sequence[1]->is_thread);
  EXPECT_EQ(sequence[1]->thread.name, "tmux");
  EXPECT_EQ(sequence[1]->thread.numbering, ThreadNumbering::kFromOne);
  EXPECT_EQ(sequence[1]->thread.failure_text, "failed to create transmuxer thread %d");
}

}  // namespace
