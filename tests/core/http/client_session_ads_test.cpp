// Live advertisement chunk requests of the HTTP/1.x session against a fake
// advertising side: served from the cache, waited for while another viewer's
// job fills the item, and the failures that must leave nothing behind (a
// refused playlist job, a failed playlist, an unknown content).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/ad_chunk_names.h"
#include "core/http/client_session_harness.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_test_fakes.h"
#include "core/net/net_fixture.h"
#include "core/seams/advertising_chunks.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/session_test_support.h"
#include "support/ad_playlist_fake.h"
#include "core/sessions/statistics.h"

namespace {

using namespace std::chrono_literals;
using sessiontest::Curl;
using sessiontest::SessionHarness;
using sessiontest::TableMapper;

using FakePlaylist = testads::FakeAdPlaylist;

class FakeJob final : public IObservableAdvertisingTransmuxerRequest {
 public:
  int GetRequestId() const override { return 1; }
  void SetObserver(IAdvertisingTransmuxerRequestObserver*) override {}
};

// Content "ad1" is loaded; its playlist is what the test set.
class FakeMaker final : public IAdvertisingChunkMaker {
 public:
  bool GetLoadedContentUri(const std::string& id, std::string& uri) override {
    if (id != "ad1") return false;
    uri = "file:///ads/ad1.mp4";
    return true;
  }
  int GetAdPlaylist(const AdChunkName&, int64_t, std::shared_ptr<IObservableAdvertisingPlaylist>& out,
                    std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build) override {
    out = playlist;
    if (lookup.load() == kPlaylistCreated) {
      auto job = std::make_shared<FakeJob>();
      build_job = job;
      build = job;
    }
    return lookup.load();
  }
  std::shared_ptr<IObservableAdvertisingTransmuxerRequest> MakeChunkRequest(
      const AdChunkName&, const std::shared_ptr<IObservableAdvertisingPlaylist>&, CacheItem* item) override {
    // No queue takes jobs here: the item is given up as a job would.
    item->SetCanceled(2);
    item->Release();
    ++chunk_jobs;
    return std::make_shared<FakeJob>();
  }
  std::shared_ptr<FakePlaylist> playlist = std::make_shared<FakePlaylist>();
  std::atomic<int> lookup{kPlaylistReady};
  std::weak_ptr<IObservableAdvertisingTransmuxerRequest> build_job;
  std::atomic<int> chunk_jobs{0};
};

class AdChunkSessionTest : public nettest::LoggedTest {
 protected:
  AdChunkSessionTest() : cache_(64 << 20, &clock_) {
    std::istringstream settings("advertising_url = file:///ads/rules.json\n");
    LoadConfigFile(settings, GetConfig());
    sessions_.SetAdvertising(&advertising_);
    mapper_.Add("/live/", {RouteKind::LiveHls, "cameras://", "/live/"});
    registry_.SetLiveStreamInfoFactory(factory_.Get());
    stream_ = registry_.registerStream("live", "s1", kLiveProtocolRtmp, false, false, "", "", "");
  }
  ~AdChunkSessionTest() override { registry_.unregisterStream(stream_); }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    shared.session_manager = &sessions_;
    shared.data_cache = &cache_;
    shared.ads_chunks = &maker_;
    return shared;
  }
  std::string Session(SessionHarness& harness) {
    const sessiontest::CurlResult master = Curl(dir_, {harness.Url("/live/s1/playlist.m3u8")});
    const size_t at = master.body.find("tarvexsessionid=");
    EXPECT_NE(at, std::string::npos) << master.headers << master.body;
    if (at == std::string::npos) return "?";
    return "?" + master.body.substr(at, master.body.find_first_not_of("0123456789", at + 16) - at);
  }
  // Reserves key as another viewer's job would; ready fills it at once.
  CacheItem* Reserve(const std::string& key) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_.GetOrReserve(key, &item, false), 2);
    return item;
  }
  void Fill(CacheItem* item, const std::string& bytes) {
    ASSERT_TRUE(cache_.AllocateItemData(item, bytes.size(), 1, CacheItemKind::Live));
    item->SetContentType("video/MP2T");
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), bytes.data(), bytes.size());
    item->SetSize(bytes.size());
    item->SetReady();
    item->Release();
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
  static std::string Status(const sessiontest::CurlResult& result) { return result.headers.substr(0, 12); }

  TableMapper mapper_;
  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  DataCache cache_;
  FakeMaker maker_;
  sessiontest::FakeAdvertising advertising_;
  test::FakeStreamFactory factory_;
  LiveStreamManager& registry_ = LiveStreamManager::GetInstance();
  LiveStreamInfoPtr stream_;
};

TEST_F(AdChunkSessionTest, ReadyAndAwaitedChunksAreServed) {
  SessionHarness harness(Shared());
  const std::string q = Session(harness);
  Fill(Reserve("ad_ad1_2_0.ts"), std::string(376, '\x47'));
  const sessiontest::CurlResult ready = Curl(dir_, {harness.Url("/live/s1/ad_ad1_2_0_5.ts" + q)});
  EXPECT_EQ(Status(ready), "HTTP/1.1 200") << ready.headers;
  EXPECT_EQ(ready.body, std::string(376, '\x47'));

  // A chunk listed to this viewer for a break: reported once, by the
  // first answer that went out whole; chunks of no listed break are not.
  const uint32_t id = static_cast<uint32_t>(std::stoul(q.substr(q.find('=') + 1)));
  const std::shared_ptr<AdsHlsContext> context = sessions_.GetAdsHlsContext(id, "live", "s1");
  ASSERT_NE(context, nullptr);
  auto info = std::make_shared<AdvertisingLoggerInfo>("r1");
  context->AddAdChunk("live/s1", "ad_ad1_2_0_5.ts", info);
  context->AddAdChunk("live/s1", "ad_ad1_2_0_6.ts", info);
  EXPECT_TRUE(advertising_.shown.empty());  // the first fetch came before the listing
  for (const char* name : {"ad_ad1_2_0_5.ts", "ad_ad1_2_0_6.ts", "ad_ad1_2_0_5.ts", "ad_ad1_2_0_7.ts"}) {
    EXPECT_EQ(Status(Curl(dir_, {harness.Url(std::string("/live/s1/") + name + q)})), "HTTP/1.1 200") << name;
  }
  EXPECT_TRUE(info->flag.load());
  ASSERT_EQ(advertising_.shown.size(), 1u);
  EXPECT_EQ(advertising_.shown[0].find(std::to_string(id) + " live/s1 "), 0u) << advertising_.shown[0];
  EXPECT_NE(advertising_.shown[0].find(" ad1 r1 file:///ads/ad1.mp4"), std::string::npos) << advertising_.shown[0];

  // Being made for another viewer: this one waits for the same item.
  CacheItem* making = Reserve("ad_ad1_2_1.ts");
  sessiontest::CurlResult awaited;
  std::thread viewer([&] { awaited = Curl(dir_, {harness.Url("/live/s1/ad_ad1_2_1_0.ts" + q)}); });
  ASSERT_TRUE(SessionInState(harness, ClientSession::kStateWaitAdChunk));
  Fill(making, "made");
  viewer.join();
  EXPECT_EQ(Status(awaited), "HTTP/1.1 200") << awaited.headers;
  EXPECT_EQ(awaited.body, "made");
  EXPECT_EQ(maker_.chunk_jobs.load(), 0);
}

TEST_F(AdChunkSessionTest, FailuresAnswer500AndLeaveNothingBehind) {
  SessionHarness harness(Shared());
  const std::string q = Session(harness);
  // Unknown content, and a name that gives no chunk.
  for (const std::string name : {"ad_nobody_2_0_0.ts", "ad_ad1.ts"}) {
    EXPECT_EQ(Status(Curl(dir_, {harness.Url("/live/s1/" + name + q)})), "HTTP/1.1 500") << name;
  }
  // A playlist to build that the queue refuses (the harness has none): the
  // job is dropped, the session's registration gone, the reservation
  // canceled.
  maker_.lookup = IAdvertisingChunkMaker::kPlaylistCreated;
  EXPECT_EQ(Status(Curl(dir_, {harness.Url("/live/s1/ad_ad1_2_2_0.ts" + q)})), "HTTP/1.1 500");
  EXPECT_TRUE(maker_.build_job.expired());
  EXPECT_EQ(maker_.playlist->ObserverCount(), 0u);
  EXPECT_TRUE(Logged("failed to process advertising playlist request content=ad1"));
  CacheItem* again = nullptr;
  EXPECT_EQ(cache_.GetOrReserve("ad_ad1_2_2.ts", &again, false), 2);
  again->SetCanceled(2);
  again->Release();

  // A playlist being built that then fails: the parked viewer gets 500
  // and its reservation goes.
  maker_.lookup = IAdvertisingChunkMaker::kPlaylistBuilding;
  sessiontest::CurlResult failed;
  std::thread viewer([&] { failed = Curl(dir_, {harness.Url("/live/s1/ad_ad1_2_3_0.ts" + q)}); });
  ASSERT_TRUE(test::WaitFor([&] { return maker_.playlist->ObserverCount() == 1; }, 20s));
  maker_.playlist->Finish(2);
  viewer.join();
  EXPECT_EQ(Status(failed), "HTTP/1.1 500");
  EXPECT_TRUE(Logged("failed to get advertising playlist, playlist_id=ad1_2ts"));
  EXPECT_TRUE(test::WaitFor([&] { return maker_.playlist->ObserverCount() == 0; }, 5s));
  EXPECT_EQ(cache_.Find("ad_ad1_2_3.ts"), nullptr);
}

}  // namespace
