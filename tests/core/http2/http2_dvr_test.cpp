// DVR requests over one HTTP/2 connection (in-memory seam) against a
// scripted archive seam, with a worker whose passes the test runs, a real
// cache and a DVR queue the test reads: answers made at once (masters,
// stored bytes, refusals), lists and manifests queued once per name and
// second and personalised per viewer, a refused queue, names that must not
// reach the cache, and the keys of encrypted segments.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/seams/dvr_playback.h"
#include "core/server/dvr_transmuxer_request.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "support/test_support.h"
#include "tests/core/http2/h2_seam_fixture.h"

namespace {

using h2seam::Answer;

class StoredFile final : public IDvrSegmentFile {
 public:
  explicit StoredFile(std::string path) : path_(std::move(path)) {}
  std::string GetPath() const override { return path_; }

 private:
  std::string path_;
};

// Classes by the file name, as the DVR name scheme numbers them; one
// archive, "live/cam".
class ScriptedDvr final : public IDvrPlayback {
 public:
  int ClassifyName(const std::string& path, std::string& suffix) override {
    const std::string file = path.substr(path.rfind('/') + 1);
    static const std::map<std::string, int> kClasses = {
        {"playlist_dvr.m3u8", 1},    {"chunks_dvr.m3u8", 2},      {"dvr_0.ts", 3},
        {"playlist_fmp4_dvr.m3u8", 4}, {"video_fmp4_dvr.m3u8", 5}, {"dvr_v_p1_0.mp4", 7},
        {"dvr_iv_p1.mp4", 7},       {"dvr_ia_p1.mp4", 7},       {"dvr_v_p1_9.mp4", 7},
        {"dvr_v_p1_0_thumbnail.fmp4", 7}, {"manifest_dvr.mpd", 8}, {"dvr_v_p1_0.m4s", 9},
        {"dvr_thumbnail.mp4", 10},   {"dvr_thumbnail.jpg", 11},
    };
    const auto found = kClasses.find(file);
    if (found == kClasses.end()) return 0;
    if (found->second == 1 || found->second == 4) suffix = found->second == 4 ? "_fmp4_dvr" : "_dvr";
    return found->second;
  }
  bool WriteManifestLocation(const std::string& base, const std::string&, std::string& out) override {
    out = "<Location>" + base + "/manifest_dvr.mpd?tarvexsessionid=0</Location>";
    return true;
  }
  bool HasArchive(const std::string& key) override { return key == "live/cam"; }
  std::string GetHlsMasterPlaylist(const std::string&, const std::string&, const std::string& query,
                                   const std::string& prefix, const std::string&) override {
    return loaded ? "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + prefix + "chunks_dvr.m3u8?" + query + "\n"
                  : std::string();
  }
  bool GetSegmentByChunkName(const std::string& key, const std::string& name, DvrSegmentRef& out) override {
    if (key != "live/cam" || name == "dvr_v_p1_9.mp4") return false;
    out.file = file;
    out.offset = 3;
    out.size = 5;
    return true;
  }
  // Any stream has a preview: what a name could reach is up to the caller.
  bool GetThumbnailSegment(const std::string&, const std::string&, uint64_t& time, std::string& preview) override {
    time = 1600000100;
    preview = "dvr_v_p1_4.mp4";
    return true;
  }
  bool GetThumbnailJpg(const std::string& key, const std::string&, DvrSegmentRef& out, uint64_t& time) override {
    if (key != "live/cam") return false;
    out.file = file;
    out.offset = 0;
    out.size = 4;
    time = 1600000123;
    return true;
  }
  bool EnsureStreamProtection(const std::string&, const std::string&) override { return cenc; }
  bool IsKeyServerProtected(const std::string&) override { return cenc; }
  bool IsHlsAes128Enabled(const std::string&) override { return aes128; }

  std::shared_ptr<IDvrSegmentFile> file;
  bool loaded = true;
  bool cenc = false;
  bool aes128 = false;
};

class Http2DvrTest : public h2seam::SeamConnectionTest {
 protected:
  Http2DvrTest() : data_cache_(16 << 20, &clock_) {}
  void SetUp() override {
    data_cache_.SetCachePath(cache_dir_.path());
    DataCache::SetInstance(&data_cache_);
    test::WriteFile(files_.File("stored"), std::string("\xff\xd8\xff\xd9") + "abcdefgh");
    dvr_.file = std::make_shared<StoredFile>(files_.File("stored"));
    SetDvrPlayback(&dvr_);
    Configure("restrict_session_ip = false\ndvr_thumbnails_enabled = true\n");
    mapper_.Add("/live/", {RouteKind::DvrHls, "localhost", "/live/"});
    mapper_.Add("/dash/", {RouteKind::DvrDash, "localhost", "/live/"});
    mapper_.Add("/thumbs/", {RouteKind::DvrThumbnail, "localhost", "/live/"});
    server_.SetDvrQueue(std::make_unique<DvrTransmuxerQueue>(2));
    shared_.data_cache = &data_cache_;
    shared_.session_manager = &sessions_;
    shared_.url_mapper = &mapper_;
    worker_thread_ = std::make_unique<WorkerThread>(&server_, "work1", &queue_, shared_);
    worker_ = worker_thread_.get();
    cache_ = &data_cache_;
  }
  void TearDown() override {
    connection_.reset();
    SetDvrPlayback(nullptr);
    DataCache::SetInstance(nullptr);
  }
  DvrTransmuxerRequestPtr Queued() { return server_.GetDvrQueue()->Pop(); }
  // Makes the reserved item under key Ready with text, as a dvrtmux thread.
  void Produce(const std::string& key, const std::string& text, const std::string& type) {
    CacheItem* item = data_cache_.Find(key);
    ASSERT_NE(item, nullptr) << key;
    ASSERT_TRUE(data_cache_.AllocateItemData(item, text.size(), kCacheProtocolHls, CacheItemKind::Other,
                                             kCacheGenerated | kCacheShortLived));
    item->SetContentType(type);
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), text.data(), text.size());
    item->SetSize(text.size());
    item->SetReady();
    item->Release();
  }
  Answer Pass() {
    worker_->RunPass(0);
    return Collect();
  }
  static std::string Status(const Answer& answer, uint32_t stream) {
    for (const std::string& frame : answer.all) {
      if (frame.rfind(std::to_string(stream) + ":", 0) == 0) return frame.substr(frame.find(':') + 1);
    }
    return std::string();
  }
  // "?tarvexsessionid=N" of a new viewer, through a master playlist:
  // players ask for segments with it.
  std::string Viewer() {
    const Answer master = Get("/live/cam/playlist_dvr.m3u8");
    EXPECT_EQ(master.frame, "HEADERS 200");
    return "?tarvexsessionid=" + IdOf(master.body);
  }
  static std::string IdOf(const std::string& text) {
    const size_t at = text.find("tarvexsessionid=");
    if (at == std::string::npos) return std::string();
    return text.substr(at + 16, text.find_first_not_of("0123456789", at + 16) - at - 16);
  }

  test::TempDir cache_dir_;
  test::TempDir files_;
  ScriptedDvr dvr_;
  DataCache data_cache_;
  WorkerSharedObjects shared_;
  Server server_;
  AcceptedClientsQueue queue_{100};
  std::unique_ptr<WorkerThread> worker_thread_;
};

TEST_F(Http2DvrTest, AnswersMadeAtOnceFromTheArchive) {
  struct Case {
    const char* path;
    const char* status;
    const char* type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/live/cam/dvr_v_p1_0.mp4", "HEADERS 200", "application/octet-stream", "\xd9" "abcd"},
      {"/live/cam/dvr_iv_p1.mp4", "HEADERS 200", "application/octet-stream", "\xd9" "abcd"},
      {"/thumbs/cam/dvr_thumbnail.jpg", "HEADERS 200", "image/jpeg", "\xff\xd8\xff\xd9"},
      {"/live/cam/dvr_v_p1_9.mp4", "HEADERS 404", "", ""},
      {"/live/cam/dvr_v_p1_0.m4s", "HEADERS 200", "application/octet-stream", "\xd9" "abcd"},
      {"/live/cam/unknown_name.m3u8", "HEADERS 404", "", ""},
      {"/live/other/playlist_dvr.m3u8", "HEADERS 404", "", ""},
  };
  const std::string viewer = Viewer();
  for (const Case& c : cases) {
    // Players ask for segments with their session; lists open one.
    const bool list = std::string(c.path).find(".m3u8") != std::string::npos;
    const uint32_t stream = Send(c.path + (list ? std::string() : viewer));
    const Answer answer = Collect();
    EXPECT_EQ(Status(answer, stream), c.status) << c.path;
    if (std::string(c.status) != "HEADERS 200") continue;
    EXPECT_EQ(answer.types.at(stream), c.type) << c.path;
    EXPECT_EQ(answer.bodies.at(stream), c.body) << c.path;
  }
  // The picture's time goes with it, as over HTTP/1.1.
  EXPECT_EQ(Get("/thumbs/cam/dvr_thumbnail.jpg").fields["tarvex-thumbnail-utc-time"], "1600000123");

  const Answer master = Get("/live/cam/playlist_dvr.m3u8");
  ASSERT_EQ(master.frame, "HEADERS 200");
  EXPECT_EQ(master.fields.at("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(master.body.find("chunks_dvr.m3u8?tarvexsessionid=" + IdOf(master.body)), std::string::npos)
      << master.body;
  EXPECT_FALSE(IdOf(master.body).empty()) << master.body;
  // An archive still loading renders nothing: unavailable, not missing.
  dvr_.loaded = false;
  EXPECT_EQ(Get("/live/cam/playlist_fmp4_dvr.m3u8").frame, "HEADERS 503");
  EXPECT_EQ(server_.GetDvrQueue()->Size(), 0u);
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

// The path of an HTTP/2 request is not normalised: names with ".." or
// control bytes would become disk paths of the cache.
TEST_F(Http2DvrTest, NamesThatCouldLeaveTheCacheAreNotFoundAndNothingIsReserved) {
  const std::string viewer = Viewer();
  for (const char* path : {"/live/cam/../../../etc/dvr_0.ts", "/live/cam/x/%2e%2e/dvr_0.ts",
                           "/live/cam/dvr_0.ts%00x", "/live/cam\\..\\x/dvr_v_p1_0.m4s"}) {
    EXPECT_EQ(Get(path + viewer).frame, "HEADERS 404") << path;
  }
  // Previews keep no viewer session: every name reaches the archive.
  for (const char* path : {"/thumbs/%2e%2e/cam/dvr_thumbnail.mp4", "/thumbs/../../cam/dvr_thumbnail.mp4",
                           "/thumbs/c%01am/dvr_thumbnail.mp4", "/thumbs/cam/%2e%2e/dvr_thumbnail.mp4"}) {
    EXPECT_EQ(Get(path).frame, "HEADERS 404") << path;
  }
  EXPECT_EQ(server_.GetDvrQueue()->Size(), 0u);
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
  EXPECT_EQ(data_cache_.GetItemCount(), 0u);
  // The same chunk under its own name is made as usual.
  Send("/live/cam/dvr_0.ts" + viewer);
  const DvrTransmuxerRequestPtr request = Queued();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->cache_item_key, "/live/cam/dvr_0.ts");
  EXPECT_EQ(request->app_stream, "live/cam");
  EXPECT_EQ(request->chunk_name, "");
}

TEST_F(Http2DvrTest, AListIsMadeOncePerSecondAndEveryWaitingStreamGetsItRewritten) {
  const uint32_t first = Send("/live/cam/chunks_dvr.m3u8");
  const uint32_t second = Send("/live/cam/chunks_dvr.m3u8");
  EXPECT_TRUE(Collect().all.empty());
  ASSERT_EQ(server_.GetDvrQueue()->Size(), 1u);
  const DvrTransmuxerRequestPtr request = Queued();
  EXPECT_EQ(request->cache_item_key, "/live/cam/chunks_dvr.m3u8." + std::to_string(now_));
  EXPECT_EQ(request->app_stream, "live/cam");
  EXPECT_EQ(request->chunk_name, "chunks_dvr.m3u8");
  EXPECT_EQ(connection_->CacheWaitCount(), 1u);

  Produce(request->cache_item_key, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\ndvr_0.ts\n",
          "application/vnd.apple.mpegurl");
  const Answer ready = Pass();
  for (const uint32_t stream : {first, second}) {
    ASSERT_EQ(Status(ready, stream), "HEADERS 200");
    const std::string& body = ready.bodies.at(stream);
    const std::string id = IdOf(body);
    EXPECT_FALSE(id.empty()) << body;
    EXPECT_NE(body.find("\ndvr_0.ts?tarvexsessionid=" + id + "\n"), std::string::npos) << body;
  }
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
  // Still the same second: the made list answers at once.
  EXPECT_EQ(Get("/live/cam/chunks_dvr.m3u8").frame, "HEADERS 200");
  EXPECT_EQ(server_.GetDvrQueue()->Size(), 0u);
  // A second later the list is made anew.
  ++now_;
  Send("/live/cam/chunks_dvr.m3u8");
  const DvrTransmuxerRequestPtr later = Queued();
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->cache_item_key, "/live/cam/chunks_dvr.m3u8." + std::to_string(now_));
}

TEST_F(Http2DvrTest, ARefusedQueueAnswers500AndLeavesNothingBehind) {
  for (const char* name : {"a", "b"}) {
    auto filler = std::make_shared<DvrTransmuxerRequest>();
    filler->app_stream = "x/y";
    filler->chunk_name = name;
    ASSERT_TRUE(server_.GetDvrQueue()->Push(filler));
  }
  EXPECT_EQ(Get("/live/cam/video_fmp4_dvr.m3u8").frame, "HEADERS 500");
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
  EXPECT_EQ(connection_->Streams().size(), 0u);
  // The reservation went with the request: a later one may queue it again.
  const std::string key = "/live/cam/video_fmp4_dvr.m3u8." + std::to_string(now_);
  CacheItem* item = data_cache_.Find(key);
  if (item != nullptr) {
    EXPECT_EQ(item->GetState(), CacheItemState::Canceled);
    item->Release();
  }
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

TEST_F(Http2DvrTest, EncryptedSegmentsAreMadeUnderTheirOwnKeys) {
  struct Case {
    bool aes128;
    bool cenc;
    const char* path;
    const char* key;  // empty: sent from the archive
  };
  const std::vector<Case> cases = {
      {true, false, "/live/cam/dvr_v_p1_0.mp4", "/live/cam/dvr_v_p1_0_aes128.mp4"},
      {true, false, "/live/cam/dvr_iv_p1.mp4", ""},
      {true, false, "/live/cam/dvr_ia_p1.mp4", ""},
      {true, false, "/live/cam/dvr_v_p1_0.m4s", ""},
      {false, true, "/live/cam/dvr_v_p1_0.mp4", "/live/cam/dvr_v_p1_0_cenc.mp4"},
      {false, true, "/live/cam/dvr_iv_p1.mp4", "/live/cam/dvr_iv_p1_cenc.mp4"},
      {false, true, "/live/cam/dvr_v_p1_0.m4s", "/live/cam/dvr_v_p1_0_cenc.m4s"},
      {false, false, "/live/cam/dvr_v_p1_0_thumbnail.fmp4", "/live/cam/dvr_v_p1_0_thumbnail.fmp4"},
      {false, false, "/thumbs/cam/dvr_thumbnail.mp4", "/live/cam/dvr_v_p1_4.mp4"},
  };
  const std::string viewer = Viewer();
  for (const Case& c : cases) {
    dvr_.aes128 = c.aes128;
    dvr_.cenc = c.cenc;
    const uint32_t stream = Send(c.path + viewer);
    Answer answer = Collect();
    const DvrTransmuxerRequestPtr request = Queued();
    if (*c.key == '\0') {
      EXPECT_EQ(request, nullptr) << c.path;
      EXPECT_EQ(Status(answer, stream), "HEADERS 200") << c.path;
      EXPECT_EQ(answer.bodies[stream], "\xd9" "abcd") << c.path;
      continue;
    }
    ASSERT_NE(request, nullptr) << c.path;
    EXPECT_EQ(request->cache_item_key, c.key) << c.path;
    EXPECT_EQ(request->app_stream, "live/cam") << c.path;
    Produce(request->cache_item_key, "made", "video/mp4");
    Answer made = Pass();
    EXPECT_EQ(Status(made, stream), "HEADERS 200") << c.path;
    EXPECT_EQ(made.bodies[stream], "made") << c.path;
  }
  // Behind a key server the MPEG-TS lists are refused; fMP4 ones are made.
  dvr_.cenc = true;
  EXPECT_EQ(Get("/live/cam/playlist_dvr.m3u8").frame, "HEADERS 403");
  EXPECT_EQ(Get("/live/cam/chunks_dvr.m3u8").frame, "HEADERS 403");
  EXPECT_EQ(Get("/live/cam/playlist_fmp4_dvr.m3u8").frame, "HEADERS 200");
  EXPECT_EQ(server_.GetDvrQueue()->Size(), 0u);
}

TEST_F(Http2DvrTest, AManifestGetsTheLocationWithTheViewersQuery) {
  Configure("restrict_session_ip = false\nabsolute_path = cdn.example\n");
  const uint32_t stream = Send("/dash/cam/manifest_dvr.mpd");
  const DvrTransmuxerRequestPtr request = Queued();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->cache_item_key, "/live/cam/manifest_dvr.mpd." + std::to_string(now_));
  Produce(request->cache_item_key,
          "<MPD><%Location%><Period><SegmentTemplate media=\"dvr_v_$Number$.m4s?tarvexsessionid=0\"/></Period></MPD>",
          "application/dash+xml");
  const Answer answer = Pass();
  ASSERT_EQ(Status(answer, stream), "HEADERS 200");
  EXPECT_EQ(answer.types.at(stream), "application/dash+xml");
  const std::string& body = answer.bodies.at(stream);
  const std::string id = IdOf(body);
  ASSERT_FALSE(id.empty()) << body;
  EXPECT_NE(body.find("<Location>https://cdn.example/live/cam/manifest_dvr.mpd?tarvexsessionid=" + id),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("media=\"dvr_v_$Number$.m4s?tarvexsessionid=" + id + "\""), std::string::npos) << body;
  EXPECT_EQ(body.find("%Location%"), std::string::npos) << body;
}

}  // namespace
