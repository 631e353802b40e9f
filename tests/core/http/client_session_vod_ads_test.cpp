// VOD playlists with ad breaks on the HTTP/1.x session, against a fake
// advertising side: a stored media list whose viewer has a rule gets the
// break, the session parks while the ad playlist is built or the content
// loads, and the failures leave nothing registered: a refused playlist
// job, a failed playlist, a content that never comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session_harness.h"
#include "core/net/net_fixture.h"
#include "core/seams/advertising_observers.h"
#include "core/seams/advertising_vod.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/session_test_support.h"
#include "support/ad_playlist_fake.h"
#include "core/sessions/statistics.h"

namespace {

using namespace std::chrono_literals;
using sessiontest::Curl;
using sessiontest::CurlResult;
using sessiontest::SessionHarness;
using sessiontest::TableMapper;

class FakePlaylist final : public testads::FakeAdPlaylist {
 public:
  FakePlaylist() : FakeAdPlaylist("c_6ts") {}
};

// A job dropped without running fails its playlist, as the real one does.
class FakeJob final : public IObservableAdvertisingTransmuxerRequest {
 public:
  explicit FakeJob(std::shared_ptr<FakePlaylist> playlist) : playlist_(std::move(playlist)) {}
  ~FakeJob() override { playlist_->Finish(2); }
  int GetRequestId() const override { return 1; }
  void SetObserver(IAdvertisingTransmuxerRequestObserver*) override {}

 private:
  std::shared_ptr<FakePlaylist> playlist_;
};

class FakeContent final : public IAdvertisingVodContent {
 public:
  const std::string& GetId() const override { return id_; }
  const std::string& GetUri() const override { return id_; }
  bool IsLoaded() const override { return loaded.load(); }
  bool IsFile() const override { return false; }
  bool IsAudioOnly() const override { return false; }
  int32_t GetHeight() const override { return 240; }
  std::atomic<bool> loaded{true};

 private:
  std::string id_ = "c";
};

class FakeRules final : public IAdvertisingVodRulesRequest {
 public:
  int GetState() const override { return 0; }
  std::vector<std::string> GetRuleIds() const override { return {"r1"}; }
};

// Rule r1 puts content "c" at stream second 0 of every viewer.
class FakeVodAds final : public IAdvertisingVodPlaylists {
 public:
  void GetScheduledBreaks(const std::vector<std::string>& rules, uint64_t s0, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint32_t, std::vector<AdvertisingVodBreak>& out) override {
    if (s0 != 0 || rules != std::vector<std::string>{"r1"}) return;
    AdvertisingVodBreak b;
    b.variants.push_back(content);
    b.wait = wait.load();
    b.stop_on_error = stop.load();
    b.logger_info = std::make_shared<AdvertisingLoggerInfo>("r1");
    out.push_back(std::move(b));
  }
  int GetAdPlaylist(const std::string&, int32_t, int32_t, int64_t, std::shared_ptr<IObservableAdvertisingPlaylist>& out,
                    std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build) override {
    out = playlist;
    const int state = playlist->GetState();
    if (create.exchange(false)) {
      auto job = std::make_shared<FakeJob>(playlist);
      build_job = job;
      build = job;
      return kPlaylistCreated;
    }
    return state == 0 ? kPlaylistBuilding : state == 1 ? kPlaylistReady : kPlaylistFailed;
  }
  bool GetPlaylistChunks(const IObservableAdvertisingPlaylist&, int32_t, std::vector<DecimalSeconds>& durations,
                         std::string& extension) override {
    durations = {DecimalSeconds(4, 0)};
    extension = ".ts";
    return true;
  }
  std::vector<std::string> GetMatchingRules(uint32_t, const std::string&, const std::string&,
                                            const std::string&) override {
    return {"r1"};
  }
  std::shared_ptr<IAdvertisingVodRulesRequest> RequestSessionRules(uint32_t, uint32_t, const std::string&,
                                                                  const std::string&, const std::string&,
                                                                  const std::string&, const std::string&) override {
    return std::make_shared<FakeRules>();
  }

  std::shared_ptr<FakeContent> content = std::make_shared<FakeContent>();
  std::shared_ptr<FakePlaylist> playlist = std::make_shared<FakePlaylist>();
  std::atomic<bool> create{false};
  std::weak_ptr<IObservableAdvertisingTransmuxerRequest> build_job;
  std::atomic<int> wait{0};
  std::atomic<bool> stop{false};
};

class FakeRegistry final : public IAdvertisingObserverRegistry {
 public:
  bool AddContentObserver(const std::string&, IAdvertisingContentObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex);
    content_observer = observer;
    return true;
  }
  void RemoveContentObserver(const std::string&, IAdvertisingContentObserver*) override {
    std::lock_guard<std::mutex> lock(mutex);
    content_observer = nullptr;
  }
  bool AddRulesRequestObserver(uint32_t, IAdvertisingRulesRequestObserver*) override { return true; }
  void RemoveRulesRequestObserver(uint32_t, IAdvertisingRulesRequestObserver*) override {}
  std::mutex mutex;
  IAdvertisingContentObserver* content_observer = nullptr;
};

const char* const kList =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:6,\nseg0.ts\n"
    "#EXTINF:6,\nseg1.ts\n#EXT-X-ENDLIST\n";
const char* const kWithAd =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:4,\n"
    "ad_c_6_0_1.ts?tarvexsessionid=N\n#EXT-X-DISCONTINUITY\n#EXTINF:6,\nseg0.ts?tarvexsessionid=N\n#EXTINF:6,\n"
    "seg1.ts?tarvexsessionid=N\n#EXT-X-ENDLIST\n";
const char* const kWithoutAd =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:6,\n"
    "seg0.ts?tarvexsessionid=N\n#EXTINF:6,\nseg1.ts?tarvexsessionid=N\n#EXT-X-ENDLIST\n";

class VodAdsSessionTest : public nettest::LoggedTest {
 protected:
  VodAdsSessionTest() : cache_(16 << 20, &clock_) {
    std::istringstream settings("advertising_url = file:///ads/rules.json\n");
    LoadConfigFile(settings, GetConfig());
    sessions_.SetAdvertising(&advertising_);
    root_ = files_.File("root");
    std::filesystem::create_directories(root_ + "/pre");
    test::WriteFile(root_ + "/pre/chunk.m3u8", kList);
    mapper_.Add("/vod/", {RouteKind::Origin, "file://", root_ + "/"});
  }
  ~VodAdsSessionTest() override {
    std::istringstream settings("advertising_url = \n");
    LoadConfigFile(settings, GetConfig());
  }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    shared.session_manager = &sessions_;
    shared.data_cache = &cache_;
    shared.ads_observers = &registry_;
    shared.ads_vod = &ads_;
    return shared;
  }
  static CurlResult List(SessionHarness& harness, test::TempDir& dir) {
    CurlResult result = Curl(dir, {harness.Url("/vod/pre/chunk.m3u8")});
    result.body = std::regex_replace(result.body, std::regex("tarvexsessionid=[0-9]+"), "tarvexsessionid=N");
    return result;
  }
  bool SessionInState(SessionHarness& harness, uint32_t state) {
    return test::WaitFor(
        [&] {
          bool found = false;
          harness.RunOnWorker([&] {
            for (const auto& entry : harness.Worker().GetSessions()) {
              auto* client = dynamic_cast<ClientSession*>(entry.second);
              if (client != nullptr && client->GetState() == state) found = true;
            }
          });
          return found;
        },
        20s);
  }
  static std::string Status(const CurlResult& result) { return result.headers.substr(0, 12); }

  test::TempDir dir_;
  test::TempDir files_;
  std::string root_;
  TableMapper mapper_;
  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  DataCache cache_;
  sessiontest::FakeAdvertising advertising_;
  FakeVodAds ads_;
  FakeRegistry registry_;
};

TEST_F(VodAdsSessionTest, TheBreakIsWrittenOnceItsPlaylistIsBuilt) {
  SessionHarness harness(Shared());
  // Ready at once.
  ads_.playlist->state = 1;
  CurlResult ready = List(harness, dir_);
  EXPECT_EQ(Status(ready), "HTTP/1.1 200") << ready.headers;
  EXPECT_EQ(ready.body, kWithAd);

  // Being built: the list waits for it.
  ads_.playlist->state = 0;
  CurlResult parked;
  std::thread viewer([&] { parked = List(harness, dir_); });
  ASSERT_TRUE(SessionInState(harness, ClientSession::kStateWaitAdPlaylist));
  ads_.playlist->Finish(1);
  viewer.join();
  EXPECT_EQ(Status(parked), "HTTP/1.1 200") << parked.headers;
  EXPECT_EQ(parked.body, kWithAd);
  EXPECT_EQ(ads_.playlist->ObserverCount(), 0u);
}

TEST_F(VodAdsSessionTest, FailedPlaylistsAnswer500AndLeaveNothingRegistered) {
  SessionHarness harness(Shared());
  // A playlist to build that the queue refuses (the harness has none): the
  // job is dropped, which fails the playlist; the session stops waiting.
  ads_.create = true;
  EXPECT_EQ(Status(List(harness, dir_)), "HTTP/1.1 500");
  EXPECT_TRUE(ads_.build_job.expired());
  EXPECT_EQ(ads_.playlist->ObserverCount(), 0u);
  EXPECT_EQ(ads_.playlist->GetState(), 2);

  // Being built, then failed.
  ads_.playlist->state = 0;
  CurlResult failed;
  std::thread viewer([&] { failed = List(harness, dir_); });
  ASSERT_TRUE(test::WaitFor([&] { return ads_.playlist->ObserverCount() == 1; }, 20s));
  ads_.playlist->Finish(2);
  viewer.join();
  EXPECT_EQ(Status(failed), "HTTP/1.1 500");
  EXPECT_TRUE(Logged("failed to get advertising playlist, playlist_id=c_6ts"));
  EXPECT_TRUE(test::WaitFor([&] { return ads_.playlist->ObserverCount() == 0; }, 5s));
}

TEST_F(VodAdsSessionTest, ContentsNotLoadedAreAwaitedSkippedOrStop) {
  SessionHarness harness(Shared());
  ads_.playlist->state = 1;
  ads_.content->loaded = false;

  // Loaded while the list waits: written.
  ads_.wait = 30;
  CurlResult loaded;
  std::thread viewer([&] { loaded = List(harness, dir_); });
  ASSERT_TRUE(SessionInState(harness, ClientSession::kStateWaitAdContent));
  ads_.content->loaded = true;
  {
    std::lock_guard<std::mutex> lock(registry_.mutex);
    ASSERT_NE(registry_.content_observer, nullptr);
    registry_.content_observer->OnAdvertisingContentLoaded("c");
  }
  viewer.join();
  EXPECT_EQ(loaded.body, kWithAd);

  // The wait runs out: skipped, or 404 with stop on error.
  ads_.content->loaded = false;
  // The worker's timers count whole seconds: a 2-s wait lasts 1 to 2 s.
  ads_.wait = 2;
  const auto started = std::chrono::steady_clock::now();
  const CurlResult skipped = List(harness, dir_);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(Status(skipped), "HTTP/1.1 200");
  EXPECT_EQ(skipped.body, kWithoutAd);
  ads_.wait = 1;
  ads_.stop = true;
  EXPECT_EQ(Status(List(harness, dir_)), "HTTP/1.1 404");
  std::lock_guard<std::mutex> lock(registry_.mutex);
  EXPECT_EQ(registry_.content_observer, nullptr);
}

}  // namespace
