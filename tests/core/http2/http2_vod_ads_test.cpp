// Advertisements of VOD routes over HTTP/2 against a fake advertising side:
// ad chunks named in the viewer's "vod" table are reported once they went
// out, cached under the application that serves them (an alias names it
// by its target), and made like the live ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/url_query.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/vod_services.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/seams/advertising_sessions.h"
#include "core/seams/advertising_vod.h"
#include "core/seams/app_alias_resolver.h"
#include "core/seams/media_fragment_requests.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "core/server/transmuxer_request.h"
#include "support/test_support.h"
#include "support/ad_playlist_fake.h"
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

// Remote sources as the media cache manager would take them: recorded.
class RecordedItems final : public IMediaFragmentRequests {
 public:
  int RequestFragment(CacheItem*, uint32_t, bool, const OriginSettings&, bool) override { return 2; }
  bool RequestItem(const std::string& key, bool, const OriginSettings&) override {
    items.push_back(key);
    return true;
  }
  std::vector<std::string> items;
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


class VodContent final : public IAdvertisingVodContent {
 public:
  VodContent(std::string id, int32_t height) : id_(std::move(id)), height_(height) {}
  const std::string& GetId() const override { return id_; }
  const std::string& GetUri() const override { return uri_; }
  bool IsLoaded() const override { return loaded; }
  bool IsFile() const override { return false; }
  bool IsAudioOnly() const override { return false; }
  int32_t GetHeight() const override { return height_; }
  bool loaded = true;

 private:
  std::string id_;
  std::string uri_ = "http://ads.test/ad1.mp4";
  int32_t height_;
};

// An ad playlist the test settles; its observers are told as the real
// one's are.
class VodPlaylist final : public testads::FakeAdPlaylist {
 public:
  explicit VodPlaylist(std::string id) : FakeAdPlaylist(std::move(id)) {}
  std::vector<DecimalSeconds> durations;
};

// The job that builds a playlist; dropped unrun, it fails its playlist.
class VodBuildJob final : public IObservableAdvertisingTransmuxerRequest {
 public:
  explicit VodBuildJob(std::shared_ptr<VodPlaylist> playlist) : playlist_(std::move(playlist)) {}
  ~VodBuildJob() override {
    if (!ran) playlist_->Finish(2);
  }
  int GetRequestId() const override { return 7; }
  void SetObserver(IAdvertisingTransmuxerRequestObserver*) override {}
  bool ran = false;

 private:
  std::shared_ptr<VodPlaylist> playlist_;
};

class VodRules final : public IAdvertisingVodRulesRequest {
 public:
  int GetState() const override { return state; }
  std::vector<std::string> GetRuleIds() const override { return {"r1"}; }
  int state = 1;
};

// Rule r1 places content ad1 at the stream seconds in breaks; its playlist
// is created on the first ask and built when the test says.
class FakeVodAds final : public IAdvertisingVodPlaylists {
 public:
  void GetScheduledBreaks(const std::vector<std::string>& rules, uint64_t s0, uint64_t s1, uint64_t, uint64_t,
                          uint64_t, uint32_t, std::vector<AdvertisingVodBreak>& out) override {
    if (rules != std::vector<std::string>{"r1"}) return;
    for (const uint64_t second : breaks) {
      if (second < s0 || second >= s1) continue;
      AdvertisingVodBreak scheduled;
      scheduled.time = second;
      scheduled.variants.push_back(content);
      if (tall) scheduled.variants.push_back(tall);
      scheduled.wait = wait;
      scheduled.stop_on_error = stop_on_error;
      scheduled.logger_info = std::make_shared<AdvertisingLoggerInfo>("r1");
      out.push_back(std::move(scheduled));
    }
  }
  int GetAdPlaylist(const std::string& content_id, int32_t duration, int32_t kind, int64_t,
                    std::shared_ptr<IObservableAdvertisingPlaylist>& out,
                    std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build) override {
    asked.push_back(content_id + " " + std::to_string(duration) + " " + std::to_string(kind));
    out = playlist;
    if (!created) {
      created = true;
      auto job = std::make_shared<VodBuildJob>(playlist);
      build = job;
      return kPlaylistCreated;
    }
    return playlist->state == 0 ? kPlaylistBuilding : playlist->state == 1 ? kPlaylistReady : kPlaylistFailed;
  }
  bool GetPlaylistChunks(const IObservableAdvertisingPlaylist&, int32_t kind, std::vector<DecimalSeconds>& durations,
                         std::string& extension) override {
    durations = playlist->durations;
    extension = ".ts";
    return kind == 1;
  }
  std::vector<std::string> GetMatchingRules(uint32_t, const std::string&, const std::string&,
                                            const std::string&) override {
    return {"r1"};
  }
  std::shared_ptr<IAdvertisingVodRulesRequest> RequestSessionRules(uint32_t, uint32_t, const std::string& app,
                                                                   const std::string& stream, const std::string&,
                                                                   const std::string&, const std::string&) override {
    rules_asked.push_back(app + "/" + stream);
    return rules;
  }
  std::shared_ptr<VodContent> content = std::make_shared<VodContent>("ad1", 240);
  std::shared_ptr<VodContent> tall;  // a second variant of the break
  std::shared_ptr<VodPlaylist> playlist = std::make_shared<VodPlaylist>("ad1_6_ts");
  std::shared_ptr<VodRules> rules = std::make_shared<VodRules>();
  std::vector<uint64_t> breaks = {6};
  int32_t wait = 0;
  bool stop_on_error = false;
  bool created = false;
  std::vector<std::string> asked;
  std::vector<std::string> rules_asked;
};

// The advertising side's observer registry, as the worker sees it.
class FakeRegistry final : public IAdvertisingObserverRegistry {
 public:
  bool AddContentObserver(const std::string& key, IAdvertisingContentObserver*) override {
    return contents.insert(key).second;
  }
  void RemoveContentObserver(const std::string& key, IAdvertisingContentObserver*) override { contents.erase(key); }
  bool AddRulesRequestObserver(uint32_t id, IAdvertisingRulesRequestObserver*) override {
    return sessions.insert(id).second;
  }
  void RemoveRulesRequestObserver(uint32_t id, IAdvertisingRulesRequestObserver*) override { sessions.erase(id); }
  std::set<std::string> contents;
  std::set<uint32_t> sessions;
};

class Http2VodAdsTest : public h2seam::SeamConnectionTest {
 protected:
  Http2VodAdsTest() : data_cache_(64 << 20, &clock_) {}
  void SetUp() override {
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_ + "/title");
    test::WriteFile(root_ + "/movie.mp4", "not read: the test makes what the transmuxer would");
    data_cache_.SetCachePath(cache_dir_.path());
    DataCache::SetInstance(&data_cache_);
    server_.SetTransmuxQueue(std::make_unique<TransmuxerQueue>(4));
    test::WriteFile(root_ + "/title/playlist.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360\nchunk.m3u8\n");
    test::WriteFile(root_ + "/title/chunk.m3u8",
                    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
                    "#EXTINF:6.000,\nn_0.ts\n#EXTINF:6.000,\nn_1.ts\n#EXTINF:6.000,\nn_2.ts\n#EXT-X-ENDLIST\n");
    test::WriteFile(root_ + "/title/subtitle.m3u8",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6.000,\ns_0.webvtt\n#EXTINF:6.000,\ns_1.webvtt\n"
                    "#EXT-X-ENDLIST\n");
    vod_.playlist->durations = {Seconds("4.000")};
    Configure("restrict_session_ip = false\nadvertising_url = file:///ads/rules.json\n");
    for (const char* prefix : {"/vod/", "/enc/"}) mapper_.Add(prefix, {RouteKind::Origin, "file://", root_ + "/"});
    mapper_.Add("/s3/", {RouteKind::Origin, "file_http://storage.test/bucket", "/"});
    SetMediaFragmentRequests(&remote_items_);
    sessions_.SetAdvertising(&advertising_);
    SetVodServices(&vod_services_);
    InitOriginQueryExclusions();
    shared_.data_cache = &data_cache_;
    shared_.session_manager = &sessions_;
    shared_.url_mapper = &mapper_;
    shared_.ads_observers = &registry_;
    worker_thread_ = std::make_unique<WorkerThread>(&server_, "work1", &queue_, shared_);
    worker_ = worker_thread_.get();
    cache_ = &data_cache_;
    ads_chunks_ = &maker_;
    ads_vod_ = &vod_;
    Open();
  }
  void TearDown() override {
    connection_.reset();
    vod_.playlist->ClearObservers();
    SetVodServices(nullptr);
    SetAppAliasResolver(nullptr);
    DataCache::SetInstance(nullptr);
    SetMediaFragmentRequests(nullptr);
  }
  // A new viewer of app/title through its pre-packaged master: "?tarvexsessionid=N".
  std::string Viewer(const std::string& app) {
    vod_.rules->state = 0;  // no session handler: answered at once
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

  static DecimalSeconds Seconds(const char* text) {
    DecimalSeconds value;
    value.Parse(text);
    return value;
  }
  AdvertisingRequestsQueue* AdQueue() {
    auto queue = std::make_unique<AdvertisingRequestsQueue>(10);
    AdvertisingRequestsQueue* raw = queue.get();
    server_.SetAdvertisingQueue(std::move(queue));
    return raw;
  }
  // The rewritten list with the viewer's query q: one ad at second 6.
  static std::string ListWithAd(const std::string& q) {
    const std::string p = q.substr(1);
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:6.000,\nn_0.ts?" + p +
           "\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\nad_ad1_6_0_1.ts?" + p + "\n#EXT-X-DISCONTINUITY\n#EXTINF:6.000,\nn_1.ts?" +
           p + "\n#EXTINF:6.000,\nn_2.ts?" + p + "\n#EXT-X-ENDLIST\n";
  }
  static std::string ListWithoutAd(const std::string& q) {
    const std::string p = q.substr(1);
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:6.000,\nn_0.ts?" + p +
           "\n#EXTINF:6.000,\nn_1.ts?" + p + "\n#EXTINF:6.000,\nn_2.ts?" + p + "\n#EXT-X-ENDLIST\n";
  }

  // Makes the item of a queued transmux request Ready with text, as a tmux
  // thread would; the queued request.
  TransmuxerRequestPtr Produce(const std::string& text) {
    TransmuxerRequestPtr request = server_.GetTransmuxQueue()->Pop();
    if (request == nullptr) return nullptr;
    CacheItem* item = data_cache_.Find(request->cache_item_key);
    EXPECT_NE(item, nullptr);
    if (item == nullptr) return request;
    EXPECT_TRUE(data_cache_.AllocateItemData(item, text.size(), 1, CacheItemKind::Vod));
    item->SetContentType("application/vnd.apple.mpegurl");
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), text.data(), text.size());
    item->SetSize(text.size());
    item->SetReady();
    item->Release();
    return request;
  }

  std::string root_;
  test::TempDir cache_dir_;
  DataCache data_cache_;
  FakeVodAds vod_;
  FakeRegistry registry_;
  RecordedItems remote_items_;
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


// A ready ad playlist: the list is answered at once with the ad between
// discontinuities, named for the viewer's vod table; a HEAD gets the
// list's full length and no body; every request numbers its ads from 1.
TEST_F(Http2VodAdsTest, ListRewrittenWithAReadyAdPlaylist) {
  vod_.playlist->state = 1;
  vod_.created = true;
  const std::string q = Viewer("vod");
  ASSERT_FALSE(q.empty());
  const Answer list = Get("/vod/title/chunk.m3u8" + q);
  EXPECT_EQ(list.frame, "HEADERS 200");
  EXPECT_EQ(list.fields.at("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(list.body, ListWithAd(q));
  EXPECT_EQ(vod_.asked, std::vector<std::string>{"ad1 6 1"});
  EXPECT_EQ(vod_.rules_asked, std::vector<std::string>{"vod/title"});  // once per viewer

  const Answer head = Get("/vod/title/chunk.m3u8" + q, "HEAD");
  EXPECT_EQ(head.frame, "HEADERS 200");
  EXPECT_EQ(head.fields.at("content-length"), std::to_string(ListWithAd(q).size()));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Get("/vod/title/chunk.m3u8" + q).body, ListWithAd(q));
  EXPECT_EQ(connection_->VodAdsWaitCount(), 0u);

  // The listed chunk is the viewer's break: reported once it went out.
  CacheItem* item = nullptr;
  ASSERT_EQ(data_cache_.GetOrReserve("ad_ad1_6_0.ts", &item, false), 2);
  Fill(item, "ad");
  item->Release();
  EXPECT_EQ(Get("/vod/title/ad_ad1_6_0_1.ts" + q).body, "ad");
  ASSERT_EQ(advertising_.shown.size(), 1u);
  EXPECT_NE(advertising_.shown[0].find(" vod/title "), std::string::npos) << advertising_.shown[0];

  // The subtitle list names the ad's empty subtitle chunks, served as such.
  const std::string p = q.substr(1);
  EXPECT_EQ(Get("/vod/title/subtitle.m3u8" + q).body,
            "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6.000,\ns_0.webvtt?" + p +
                "\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\nad_ad1_0_1.webvtt?" + p + "\n#EXT-X-DISCONTINUITY\n#EXTINF:6.000,\ns_1.webvtt?" +
                p + "\n#EXT-X-ENDLIST\n");
  const Answer vtt = Get("/vod/title/ad_ad1_0_1.webvtt" + q);
  EXPECT_EQ(vtt.frame, "HEADERS 200");
  EXPECT_EQ(vtt.fields.at("content-type"), "text/plain");
  EXPECT_EQ(vtt.body, "WEBVTT\n\n");

  // Without rules for the viewer the list goes out as packaged.
  const std::string other = Viewer("enc");
  vod_.breaks.clear();
  EXPECT_EQ(Get("/enc/title/chunk.m3u8" + other).body, ListWithoutAd(other));
}

// The list waits for the ad playlist the first viewer asked for, sharing
// the connection's registration with a second list, and for a content
// still loading; both go on where they stopped.
TEST_F(Http2VodAdsTest, WaitsResumeTheBuild) {
  AdvertisingRequestsQueue* queue = AdQueue();
  const std::string q = Viewer("vod");
  const uint32_t first = Send("/vod/title/chunk.m3u8" + q);
  const uint32_t second = Send("/vod/title/chunk.m3u8" + q);
  EXPECT_TRUE(Collect().all.empty());
  EXPECT_EQ(connection_->VodAdsWaitCount(), 2u);
  EXPECT_EQ(connection_->AdsPlaylistWaitCount(), 1u);
  EXPECT_EQ(vod_.playlist->ObserverCount(), 1u);
  ASSERT_EQ(queue->Size(), 1u);
  static_cast<VodBuildJob&>(*queue->Pop()).ran = true;
  vod_.playlist->Finish(1);
  const Answer built = Pass();
  EXPECT_EQ(Status(built, first), "HEADERS 200");
  EXPECT_EQ(Status(built, second), "HEADERS 200");
  EXPECT_EQ(built.bodies.at(first), ListWithAd(q));
  EXPECT_EQ(built.bodies.at(second), ListWithAd(q));
  EXPECT_EQ(connection_->VodAdsWaitCount(), 0u);
  EXPECT_EQ(connection_->AdsPlaylistWaitCount(), 0u);
  EXPECT_EQ(vod_.playlist->ObserverCount(), 0u);

  // A content that loads within its wait.
  vod_.content->loaded = false;
  vod_.wait = 5;
  const uint32_t loading = Send("/vod/title/chunk.m3u8" + q);
  EXPECT_TRUE(Collect().all.empty());
  EXPECT_EQ(connection_->VodAdsWaitCount(), 1u);
  vod_.content->loaded = true;
  worker_->OnAdvertisingContentLoaded("ad1");
  const Answer loaded = Pass();
  EXPECT_EQ(Status(loaded, loading), "HEADERS 200");
  EXPECT_EQ(loaded.bodies.at(loading), ListWithAd(q));
  EXPECT_EQ(connection_->VodAdsWaitCount(), 0u);
  EXPECT_TRUE(registry_.contents.empty());
}

// A content that does not come within its wait: the break is left out, or
// the list answers 404 when the rule says stop.
TEST_F(Http2VodAdsTest, ContentWaitRunsOut) {
  vod_.playlist->state = 1;
  vod_.created = true;
  vod_.content->loaded = false;
  vod_.wait = 5;
  const std::string q = Viewer("vod");
  for (const bool stop : {false, true}) {
    vod_.stop_on_error = stop;
    const uint32_t stream = Send("/vod/title/chunk.m3u8" + q);
    EXPECT_TRUE(Collect().all.empty());
    ASSERT_EQ(connection_->VodAdsWaitCount(), 1u);
    // As the worker fires the timers it gave (ids from 0; others are not
    // the connection's and are ignored).
    for (int64_t id = 0; id < 16; ++id) connection_->OnTimer(id, now_ + 6);
    const Answer answer = Collect();
    EXPECT_EQ(Status(answer, stream), stop ? "HEADERS 404" : "HEADERS 200") << stop;
    if (!stop) {
      EXPECT_EQ(answer.bodies.at(stream), ListWithoutAd(q));
    }
    EXPECT_EQ(connection_->VodAdsWaitCount(), 0u);
    EXPECT_TRUE(registry_.contents.empty());
  }
}

// The viewer's master gave its list's picture: the list's breaks take the
// ad variant nearest to it.
TEST_F(Http2VodAdsTest, ListTakesTheVariantNearestItsPicture) {
  vod_.playlist->state = 1;
  vod_.created = true;
  vod_.tall = std::make_shared<VodContent>("ad2", 360);
  const std::string q = Viewer("vod");
  const std::string list = Get("/vod/title/chunk.m3u8" + q).body;
  EXPECT_NE(list.find("\nad_ad2_6_0_1.ts" + q + "\n"), std::string::npos) << list;
  EXPECT_EQ(vod_.asked, std::vector<std::string>{"ad2 6 1"});
}

// The advertising queue refuses the job that would build the ad playlist:
// the dropped job fails the playlist, and the list answers 500 with
// nothing of it left registered.
TEST_F(Http2VodAdsTest, RefusedPlaylistJobAnswers500WithNothingRegistered) {
  const std::string q = Viewer("vod");
  EXPECT_EQ(Get("/vod/title/chunk.m3u8" + q).frame, "HEADERS 500");
  EXPECT_EQ(vod_.playlist->state, 2);
  EXPECT_EQ(connection_->VodAdsWaitCount(), 0u);
  EXPECT_EQ(connection_->AdsPlaylistWaitCount(), 0u);
  EXPECT_EQ(vod_.playlist->ObserverCount(), 0u);
  // Its failure notice finds nobody waiting.
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

// The viewer's session rules are asked for by its first playlist, which
// waits for the answer and is then made with them (the viewer's later lists
// take them at once); a failed answer is 404.
TEST_F(Http2VodAdsTest, PlaylistWaitsForTheSessionRules) {
  vod_.playlist->state = 1;
  vod_.created = true;
  struct Case {
    std::string app;
    int answer;
    std::string status;
  };
  for (const Case& c : {Case{"vod", 0, "HEADERS 200"}, Case{"enc", 2, "HEADERS 404"}}) {
    vod_.rules = std::make_shared<VodRules>();
    const uint32_t stream = Send("/" + c.app + "/title/playlist.m3u8");
    EXPECT_TRUE(Collect().all.empty()) << c.app;
    ASSERT_EQ(connection_->VodAdsWaitCount(), 1u) << c.app;
    const uint32_t session =
        static_cast<Http2Connection::RequestServerReply&>(*connection_->Streams().at(stream)).request.session_id;
    // A notice of the session while its answer is still out: still waiting.
    worker_->OnAdvertisingRulesRequestCompleted(session);
    EXPECT_TRUE(Pass().all.empty()) << c.app;
    ASSERT_EQ(connection_->VodAdsWaitCount(), 1u) << c.app;
    vod_.rules->state = c.answer;
    worker_->OnAdvertisingRulesRequestCompleted(session);
    const Answer answer = Pass();
    EXPECT_EQ(Status(answer, stream), c.status) << c.app;
    EXPECT_EQ(connection_->VodAdsWaitCount(), 0u) << c.app;
    EXPECT_TRUE(registry_.sessions.empty()) << c.app;
    if (c.answer != 0) continue;
    const std::string q = "?tarvexsessionid=" + std::to_string(session);
    EXPECT_NE(answer.bodies.at(stream).find("chunk.m3u8" + q), std::string::npos) << answer.bodies.at(stream);
    EXPECT_EQ(Get("/vod/title/chunk.m3u8" + q).body, ListWithAd(q));
  }
  EXPECT_EQ(vod_.rules_asked, (std::vector<std::string>{"vod/title", "enc/title"}));

  // A remote title's list goes on as a remote one: its source is fetched.
  vod_.rules = std::make_shared<VodRules>();
  const uint32_t remote = Send("/s3/title/chunk.m3u8");
  ASSERT_EQ(connection_->VodAdsWaitCount(), 1u);
  EXPECT_TRUE(remote_items_.items.empty());
  vod_.rules->state = 0;
  worker_->OnAdvertisingRulesRequestCompleted(
      static_cast<Http2Connection::RequestServerReply&>(*connection_->Streams().at(remote)).request.session_id);
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(remote_items_.items, std::vector<std::string>{"storage.test/bucket/title"});
  EXPECT_EQ(connection_->VodAdsWaitCount(), 0u);
}

// Names the transmuxer makes: the master of a viewer with ads has an item
// of its own ("_ad"), asked for as such; its media list is rewritten once
// made; a chunk's name is no ads name.
TEST_F(Http2VodAdsTest, TransmuxedNamesWithAds) {
  vod_.playlist->state = 1;
  vod_.created = true;
  vod_.rules->state = 0;
  const uint32_t master = Send("/vod/movie.mp4/playlist.m3u8");
  TransmuxerRequestPtr made = Produce("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360\nchunk.m3u8\n");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->cache_item_key, root_ + "/movie.mp4/playlist_ad.m3u8_0_0");
  EXPECT_TRUE(made->ads_enabled);
  const Answer listed = Pass();
  ASSERT_EQ(Status(listed, master), "HEADERS 200");
  const std::string& body = listed.bodies.at(master);
  const size_t at = body.find("?tarvexsessionid=");
  ASSERT_NE(at, std::string::npos) << body;
  const std::string q = body.substr(at, body.find('\n', at) - at);

  const uint32_t list = Send("/vod/movie.mp4/chunk.m3u8" + q);
  made = Produce("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:6.000,\n"
                 "n_0.ts\n#EXTINF:6.000,\nn_1.ts\n#EXTINF:6.000,\nn_2.ts\n#EXT-X-ENDLIST\n");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->cache_item_key, root_ + "/movie.mp4/chunk.m3u8_0_0");
  EXPECT_FALSE(made->ads_enabled);
  const Answer rewritten = Pass();
  ASSERT_EQ(Status(rewritten, list), "HEADERS 200");
  EXPECT_EQ(rewritten.bodies.at(list), ListWithAd(q));

  Send("/vod/movie.mp4/n_1.ts" + q);
  made = server_.GetTransmuxQueue()->Pop();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->cache_item_key, root_ + "/movie.mp4/n_1.ts");
  EXPECT_FALSE(made->ads_enabled);
}

// A list reset while it waits for its content leaves nothing registered.
TEST_F(Http2VodAdsTest, ResetWhileWaitingDropsTheWait) {
  vod_.playlist->state = 1;
  vod_.created = true;
  vod_.content->loaded = false;
  vod_.wait = 5;
  const std::string q = Viewer("vod");
  const uint32_t stream = Send("/vod/title/chunk.m3u8" + q);
  ASSERT_EQ(connection_->VodAdsWaitCount(), 1u);
  EXPECT_EQ(registry_.contents.size(), 1u);
  seam_.records.push_back(h2seam::Frame(3, 0, stream, h2seam::U32(8)));
  connection_->ProcessEvent(77, OS::kEventIn, now_);
  EXPECT_EQ(connection_->VodAdsWaitCount(), 0u);
  EXPECT_TRUE(registry_.contents.empty());
  worker_->OnAdvertisingContentLoaded("ad1");
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

// A name that is no ad chunk of any kind, or whose content is unknown,
// answers 500 on a VOD route as on a live one.
TEST_F(Http2VodAdsTest, UnparsableNamesAndUnknownContentsAnswer500) {
  const std::string q = Viewer("vod");
  for (const std::string name : {"ad_nobody_6_0_1.ts", "ad_ad1_x_0_1.ts"}) {
    EXPECT_EQ(Get("/vod/title/" + name + q).frame, "HEADERS 500") << name;
  }
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

}  // namespace
