// Advertisements of VOD routes over HTTP/2 against a fake advertising side:
// ad chunks named in the viewer's "vod" table are reported once they went
// out, cached under the application that serves them (an alias names it
// by its target), and made like the live ones.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/vod_services.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/seams/advertising_sessions.h"
#include "core/seams/app_alias_resolver.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "support/test_support.h"
#include "tests/core/http2/h2_ads_fakes.h"
#include "tests/core/http2/h2_seam_fixture.h"
#include "tests/core/sessions/session_test_support.h"

namespace {

using h2seam::Answer;

// HLS AES-128 on application "enc" only.
class EncryptedApp final : public IVodServices {
 public:
  std::shared_ptr<DashSmilInfo> LoadSmilRenditions(const VodRoot&, const std::string&, const std::string&,
                                                   const std::string&, const std::string&) override {
    return nullptr;
  }
  bool MakeSmilHlsPlaylist(const VodRoot&, bool, const std::string&, const std::string&, const std::string&,
                           std::string&, const std::string&, const std::string&, int32_t, int32_t,
                           const QueryParams&) override {
    return false;
  }
  bool EnsureStreamProtection(const std::string&, const std::string&) override { return false; }
  bool IsHlsAes128Enabled(const std::string& app) override { return app == "enc"; }
};

// "e2" is an alias of "enc".
class EncAlias final : public IAppAliasResolver {
 public:
  bool ResolveHttp(const std::string& requested, std::string& resolved) const override {
    resolved = requested == "e2" ? "enc" : std::string();
    return !resolved.empty();
  }
  bool ResolveRtmp(const std::string&, std::string& resolved) const override {
    resolved.clear();
    return false;
  }
  bool ResolveRtsp(const std::string&, std::string& resolved) const override {
    resolved.clear();
    return false;
  }
};

class Http2VodAdsTest : public h2seam::SeamConnectionTest {
 protected:
  Http2VodAdsTest() : data_cache_(64 << 20, &clock_) {}
  void SetUp() override {
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_ + "/title");
    test::WriteFile(root_ + "/title/playlist.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nchunk.m3u8\n");
    Configure("restrict_session_ip = false\nadvertising_url = file:///ads/rules.json\n");
    for (const char* prefix : {"/vod/", "/enc/"}) mapper_.Add(prefix, {RouteKind::Origin, "file://", root_ + "/"});
    sessions_.SetAdvertising(&advertising_);
    SetVodServices(&vod_services_);
    shared_.data_cache = &data_cache_;
    shared_.session_manager = &sessions_;
    shared_.url_mapper = &mapper_;
    worker_thread_ = std::make_unique<WorkerThread>(&server_, "work1", &queue_, shared_);
    worker_ = worker_thread_.get();
    cache_ = &data_cache_;
    ads_chunks_ = &maker_;
    Open();
  }
  void TearDown() override {
    connection_.reset();
    SetVodServices(nullptr);
    SetAppAliasResolver(nullptr);
  }
  // A new viewer of app/title through its pre-packaged master: "?tarvexsessionid=N".
  std::string Viewer(const std::string& app) {
    const Answer master = Get("/" + app + "/title/playlist.m3u8");
    EXPECT_EQ(master.frame, "HEADERS 200");
    const size_t at = master.body.find("tarvexsessionid=");
    if (at == std::string::npos) return std::string();
    return "?" + master.body.substr(at, master.body.find_first_not_of("0123456789", at + 16) - at);
  }
  static uint32_t IdOf(const std::string& query) {
    return static_cast<uint32_t>(std::stoul(query.substr(query.find('=') + 1)));
  }
  Answer Pass() {
    worker_->RunPass(0);
    return Collect();
  }
  void Fill(CacheItem* item, const std::string& bytes) {
    ASSERT_TRUE(data_cache_.AllocateItemData(item, bytes.size(), 1, CacheItemKind::Live));
    item->SetContentType("video/MP2T");
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), bytes.data(), bytes.size());
    item->SetSize(bytes.size());
    item->SetReady();
  }
  static std::string Status(const Answer& answer, uint32_t stream) {
    for (const std::string& frame : answer.all) {
      if (frame.rfind(std::to_string(stream) + ":", 0) == 0) return frame.substr(frame.find(':') + 1);
    }
    return std::string();
  }

  std::string root_;
  DataCache data_cache_;
  h2ads::FakeMaker maker_;
  sessiontest::FakeAdvertising advertising_;
  EncryptedApp vod_services_;
  WorkerSharedObjects shared_;
  Server server_;
  AcceptedClientsQueue queue_{100};
  std::unique_ptr<WorkerThread> worker_thread_;
};

// A chunk the viewer's list named is made as a live one and reported once,
// when its whole body went out; a HEAD of it reports nothing.
TEST_F(Http2VodAdsTest, ChunkNamedInTheVodTableIsMadeAndReportedOnce) {
  server_.SetAdvertisingQueue(std::make_unique<AdvertisingRequestsQueue>(10));
  const std::string q = Viewer("vod");
  ASSERT_FALSE(q.empty());
  const std::shared_ptr<AdsHlsContext> context = sessions_.GetAdsHlsContext(IdOf(q), "vod", "title");
  ASSERT_NE(context, nullptr);
  auto info = std::make_shared<AdvertisingLoggerInfo>("r1");
  context->AddAdChunk("vod", "ad_ad1_6_0_1.ts", info);
  context->AddAdChunk("vod", "ad_ad1_6_0_2.ts", info);

  maker_.lookup = IAdvertisingChunkMaker::kPlaylistReady;
  const uint32_t head = Send("/vod/title/ad_ad1_6_0_1.ts" + q, "HEAD");
  EXPECT_TRUE(Collect().all.empty());
  ASSERT_EQ(maker_.made.size(), 1u);
  EXPECT_EQ(maker_.made[0]->GetKey(), "ad_ad1_6_0.ts");
  Fill(maker_.made[0], "zero");
  const Answer headers = Pass();
  EXPECT_EQ(Status(headers, head), "HEADERS 200");
  EXPECT_TRUE(headers.bodies.empty());
  EXPECT_TRUE(advertising_.shown.empty());

  for (const char* name : {"ad_ad1_6_0_1.ts", "ad_ad1_6_0_2.ts"}) {
    const Answer chunk = Get(std::string("/vod/title/") + name + q);
    EXPECT_EQ(chunk.frame, "HEADERS 200") << name;
    EXPECT_EQ(chunk.body, "zero") << name;
  }
  EXPECT_EQ(maker_.made.size(), 1u);  // served from the cache
  EXPECT_TRUE(info->flag.load());
  ASSERT_EQ(advertising_.shown.size(), 1u);
  EXPECT_EQ(advertising_.shown[0].find(std::to_string(IdOf(q)) + " vod/title "), 0u) << advertising_.shown[0];
  EXPECT_NE(advertising_.shown[0].find(" ad1 r1 file:///ads/ad1.mp4"), std::string::npos) << advertising_.shown[0];
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
}

// The chunk's cache key takes the HLS encryption of the application that
// serves it, which an alias names by its target; the viewer's table is the
// one of the application as requested.
TEST_F(Http2VodAdsTest, ChunkKeyFollowsTheServingApplication) {
  EncAlias aliases;
  SetAppAliasResolver(&aliases);
  struct Case {
    std::string app;
    std::string name;
    std::string key;
  };
  const Case cases[] = {
      {"vod", "ad_ad1_6_1_1.ts", "ad_ad1_6_1.ts"},
      {"enc", "ad_ad1_6_2_1.ts", "/enc/ad_ad1_6_2.ts_aes128"},
      {"e2", "ad_ad1_6_3_1.ts", "/enc/ad_ad1_6_3.ts_aes128"},
  };
  maker_.lookup = IAdvertisingChunkMaker::kPlaylistReady;
  server_.SetAdvertisingQueue(std::make_unique<AdvertisingRequestsQueue>(10));
  auto info = std::make_shared<AdvertisingLoggerInfo>("r1");
  for (const Case& c : cases) {
    const std::string q = Viewer(c.app);
    ASSERT_FALSE(q.empty()) << c.app;
    if (c.app == "e2") sessions_.GetAdsHlsContext(IdOf(q), "e2", "title")->AddAdChunk("vod", c.name, info);
    const uint32_t stream = Send("/" + c.app + "/title/" + c.name + q);
    ASSERT_FALSE(maker_.made.empty()) << c.app << " " << Collect().frame;
    EXPECT_EQ(maker_.made.back()->GetKey(), c.key) << c.app;
    Fill(maker_.made.back(), "x");
    EXPECT_EQ(Status(Pass(), stream), "HEADERS 200") << c.app;
  }
  EXPECT_TRUE(info->flag.load());
  ASSERT_EQ(advertising_.shown.size(), 1u);
  EXPECT_NE(advertising_.shown[0].find(" e2/title "), std::string::npos) << advertising_.shown[0];
}

// A name that is no ad chunk of any kind, or whose content is unknown,
// answers 500 on a VOD route as on a live one.
TEST_F(Http2VodAdsTest, UnparsableNamesAndUnknownContentsAnswer500) {
  const std::string q = Viewer("vod");
  for (const std::string& name : {"ad_nobody_6_0_1.ts", "ad_ad1_x_0_1.ts"}) {
    EXPECT_EQ(Get("/vod/title/" + name + q).frame, "HEADERS 500") << name;
  }
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

}  // namespace
