// DVR requests of the HTTP/1.x session, checked with curl on loopback
// against a scripted archive seam: masters answered at once, media lists
// made through one queued request per name and second, refusals (not
// loaded, protected, queue full), and stored bytes sent from the file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session_harness.h"
#include "core/net/net_fixture.h"
#include "core/seams/dvr_playback.h"
#include "core/sessions/session_test_support.h"

namespace {

using sessiontest::Curl;
using sessiontest::CurlResult;
using sessiontest::SessionHarness;
using sessiontest::TableMapper;

class StoredFile final : public IDvrSegmentFile {
 public:
  explicit StoredFile(std::string path) : path_(std::move(path)) {}
  std::string GetPath() const override { return path_; }

 private:
  std::string path_;
};

// Classes by the file name's stem, as the DVR name scheme numbers them.
class ScriptedDvr final : public IDvrPlayback {
 public:
  int ClassifyName(const std::string& path, std::string& suffix) override {
    const std::string file = path.substr(path.rfind('/') + 1);
    static const std::map<std::string, int> kClasses = {
        {"playlist_dvr.m3u8", 1},      {"chunks_dvr.m3u8", 2},          {"playlist_fmp4_dvr.m3u8", 4},
        {"video_fmp4_dvr.m3u8", 5},    {"dvr_v_p1_0.mp4", 7},          {"dvr_thumbnail.jpg", 11},
        {"chunks_i_dvr.m3u8", 12},     {"dvr_iv_p1.mp4", 7},
    };
    const auto found = kClasses.find(file);
    if (found == kClasses.end()) return 0;
    if (found->second == 1 || found->second == 4) suffix = found->second == 4 ? "_fmp4_dvr" : "_dvr";
    return found->second;
  }
  bool WriteManifestLocation(const std::string&, const std::string&, std::string&) override { return false; }
  bool HasArchive(const std::string& key) override { return key == "live/cam"; }
  std::string GetHlsMasterPlaylist(const std::string&, const std::string&, const std::string& query,
                                   const std::string&, const std::string&) override {
    return loaded ? "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nchunks_dvr.m3u8?" + query + "\n" : std::string();
  }
  bool GetSegmentByChunkName(const std::string& key, const std::string& name, DvrSegmentRef& out) override {
    if (key != "live/cam" || name != "dvr_v_p1_0.mp4") return false;
    out.file = file;
    out.offset = 3;
    out.size = 5;
    return true;
  }
  bool GetThumbnailSegment(const std::string&, const std::string&, uint64_t&, std::string&) override { return false; }
  bool GetThumbnailJpg(const std::string& key, const std::string&, DvrSegmentRef& out, uint64_t& time) override {
    if (key != "live/cam") return false;
    out.file = file;
    out.offset = 0;
    out.size = 4;
    time = 1600000123;
    return true;
  }
  bool EnsureStreamProtection(const std::string&, const std::string&) override { return protected_stream; }
  bool IsKeyServerProtected(const std::string&) override { return false; }
  bool IsHlsAes128Enabled(const std::string&) override { return false; }

  std::shared_ptr<IDvrSegmentFile> file;
  bool loaded = true;
  bool protected_stream = false;
};

class DvrRequestsTest : public nettest::LoggedTest {
 protected:
  DvrRequestsTest() : cache_(16 << 20, &clock_) {
    cache_.SetCachePath(cache_dir_.path());
    mapper_.Add("/live/", {RouteKind::DvrHls, "127.0.0.1", "/live/"});
    test::WriteFile(files_.File("stored"), std::string("\xff\xd8\xff\xd9") + "abcdefgh");
    dvr_.file = std::make_shared<StoredFile>(files_.File("stored"));
    SetDvrPlayback(&dvr_);
  }
  ~DvrRequestsTest() override { SetDvrPlayback(nullptr); }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    shared.session_manager = &sessions_;
    shared.data_cache = &cache_;
    return shared;
  }
  // The harness's server with a DVR queue of capacity.
  void Prepare(SessionHarness& harness, uint64_t capacity) {
    harness.RunOnWorker(
        [&] { harness.Worker().GetServer()->SetDvrQueue(std::make_unique<DvrTransmuxerQueue>(capacity)); });
  }
  // Plays the DVR transmuxer for the next queued request: fills its item
  // with text. False when nothing was queued within the wait.
  bool FillNext(SessionHarness& harness, const std::string& text, DvrTransmuxerRequestPtr* taken = nullptr) {
    DvrTransmuxerRequestPtr request;
    DvrTransmuxerQueue* queue = harness.Worker().GetServer()->GetDvrQueue();
    if (!test::WaitFor([&] { return (request = queue->Pop()) != nullptr; })) return false;
    CacheItem* item = cache_.Find(request->cache_item_key);
    if (item == nullptr) return false;
    cache_.AllocateItemData(item, text.size(), kCacheProtocolHls, CacheItemKind::Other,
                            kCacheGenerated | kCacheShortLived);
    item->SetContentType("application/vnd.apple.mpegurl");
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), text.data(), text.size());
    item->SetSize(text.size());
    item->SetReady();
    item->Release();
    if (taken) *taken = request;
    return true;
  }
  CurlResult Get(SessionHarness& harness, const std::string& path) { return Curl(dir_, {harness.Url(path)}); }

  test::TempDir dir_;
  test::TempDir files_;
  test::TempDir cache_dir_;
  TableMapper mapper_;
  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  DataCache cache_;
  ScriptedDvr dvr_;
};

// Waits for the start of a wall-clock second, so that two quick requests
// fall into one second on a loaded machine too.
void WaitForSecondStart() {
  using namespace std::chrono;
  for (int i = 0; i < 200; ++i) {
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000;
    if (ms < 100) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

TEST_F(DvrRequestsTest, MastersAnswerAtOnceOrRefuse) {
  SessionHarness harness(Shared());
  Prepare(harness, 10);
  CurlResult master = Get(harness, "/live/cam/playlist_dvr.m3u8");
  EXPECT_NE(master.headers.find("200"), std::string::npos) << master.headers;
  EXPECT_NE(master.headers.find("Content-Type: application/vnd.apple.mpegurl"), std::string::npos);
  EXPECT_EQ(master.body.rfind("#EXTM3U\n", 0), 0u) << master.body;
  // Not loaded yet, no archive at all, no DVR name.
  dvr_.loaded = false;
  EXPECT_NE(Get(harness, "/live/cam/playlist_fmp4_dvr.m3u8").headers.find(" 503"), std::string::npos);
  EXPECT_NE(Get(harness, "/live/none/playlist_dvr.m3u8").headers.find(" 404"), std::string::npos);
  EXPECT_NE(Get(harness, "/live/cam/dvr_x.m3u8").headers.find(" 404"), std::string::npos);
  // MPEG-TS lists of a key-server protected stream are refused; fMP4 ones
  // are queued.
  dvr_.protected_stream = true;
  for (const char* name : {"playlist_dvr.m3u8", "chunks_dvr.m3u8", "chunks_i_dvr.m3u8"}) {
    EXPECT_NE(Get(harness, std::string("/live/cam/") + name).headers.find(" 403"), std::string::npos) << name;
  }
  auto fmp4 = std::async(std::launch::async, [&] { return Get(harness, "/live/cam/video_fmp4_dvr.m3u8"); });
  EXPECT_TRUE(FillNext(harness, "#EXTM3U\n#EXT-X-ENDLIST\n"));
  EXPECT_NE(fmp4.get().headers.find(" 200"), std::string::npos);
}

TEST_F(DvrRequestsTest, OneQueuedRequestPerListAndSecond) {
  SessionHarness harness(Shared());
  Prepare(harness, 10);
  DvrTransmuxerQueue* queue = harness.Worker().GetServer()->GetDvrQueue();
  const std::string list = "#EXTM3U\n#EXTINF:2,\ndvr_v_p1_0.mp4\n#EXT-X-ENDLIST\n";
  const std::string path = "/live/cam/video_fmp4_dvr.m3u8";
  bool shared = false;
  std::string first_key;
  // A pair split by a second boundary is tried again (at most 3 times).
  for (int attempt = 0; attempt < 3 && !shared; ++attempt) {
    WaitForSecondStart();
    auto first = std::async(std::launch::async, [&] { return Get(harness, path); });
    DvrTransmuxerRequestPtr request;
    ASSERT_TRUE(FillNext(harness, list, &request));
    EXPECT_EQ(request->app_stream, "live/cam");
    EXPECT_EQ(request->chunk_name, "video_fmp4_dvr.m3u8");
    ASSERT_EQ(request->cache_item_key.rfind(path + ".", 0), 0u) << request->cache_item_key;
    first_key = request->cache_item_key;
    const CurlResult answered = first.get();
    // The viewer's query is added to every name.
    EXPECT_NE(answered.body.find("dvr_v_p1_0.mp4?tarvexsessionid="), std::string::npos) << answered.body;
    auto second = std::async(std::launch::async, [&] { return Get(harness, path); });
    if (second.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      EXPECT_NE(second.get().body.find("#EXT-X-ENDLIST"), std::string::npos);
      shared = queue->Size() == 0;
    } else {
      ASSERT_TRUE(FillNext(harness, list));
      second.get();
    }
  }
  ASSERT_TRUE(shared);
  // A later second: a new item and a new request.
  const int64_t first_second = std::stoll(first_key.substr(first_key.rfind('.') + 1));
  ASSERT_TRUE(test::WaitFor([&] { return static_cast<int64_t>(time(nullptr)) > first_second; }));
  auto next = std::async(std::launch::async, [&] { return Get(harness, path); });
  DvrTransmuxerRequestPtr request;
  ASSERT_TRUE(FillNext(harness, list, &request));
  EXPECT_NE(request->cache_item_key, first_key);
  EXPECT_NE(next.get().headers.find(" 200"), std::string::npos);
}

TEST_F(DvrRequestsTest, FullQueueAnswers500AndTheItemIsCanceled) {
  SessionHarness harness(Shared());
  Prepare(harness, 1);
  DvrTransmuxerQueue* queue = harness.Worker().GetServer()->GetDvrQueue();
  auto filler = std::make_shared<DvrTransmuxerRequest>();
  filler->cache_item_key = "/x";
  ASSERT_TRUE(queue->Push(filler));
  EXPECT_NE(Get(harness, "/live/cam/chunks_dvr.m3u8").headers.find(" 500"), std::string::npos);
  // The session that reserved the item gave it up when the request ended.
  EXPECT_TRUE(test::WaitFor([&] {
    CacheItem* item = cache_.Find("/live/cam/chunks_dvr.m3u8.1700000000");
    if (item == nullptr) return true;
    const bool canceled = item->GetState() == CacheItemState::Canceled;
    item->Release();
    return canceled;
  }));
}

TEST_F(DvrRequestsTest, StoredBytesAreSentFromTheFile) {
  SessionHarness harness(Shared());
  Prepare(harness, 10);
  // Names are asked for as the lists give them, with the viewer's query.
  const CurlResult master = Get(harness, "/live/cam/playlist_dvr.m3u8");
  const size_t at = master.body.find("?tarvexsessionid=");
  ASSERT_NE(at, std::string::npos) << master.body;
  const std::string query = master.body.substr(at, master.body.find('\n', at) - at);
  const CurlResult jpg = Get(harness, "/live/cam/dvr_thumbnail.jpg" + query);
  EXPECT_NE(jpg.headers.find("Content-Type: image/jpeg"), std::string::npos) << jpg.headers;
  EXPECT_NE(jpg.headers.find("Tarvex-Thumbnail-Utc-Time: 1600000123"), std::string::npos) << jpg.headers;
  EXPECT_EQ(jpg.body, "\xff\xd8\xff\xd9");
  const CurlResult segment = Get(harness, "/live/cam/dvr_v_p1_0.mp4" + query);
  EXPECT_NE(segment.headers.find("Content-Type: application/octet-stream"), std::string::npos) << segment.headers;
  EXPECT_EQ(segment.body, "\xd9" "abcd");
  EXPECT_NE(Get(harness, "/live/cam/dvr_iv_p1.mp4" + query).headers.find(" 404"), std::string::npos);
}

}  // namespace
