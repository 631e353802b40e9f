// The DVR transmuxer thread against a real archive and cache: what each
// name becomes, requests waiting for DRM keys, the postponing limit,
// sample-encryption parameters, AES-128 output that openssl decrypts back
// to the stored bytes, and an item never left reserved when making throws.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/base/time_service.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "drm/drm_manager.h"
#include "support/drm_test_keys.h"
#include "dvr/dvr_transmuxer_thread.h"
#include "vod/vod_drm_adapter.h"
#include "dvr_archive_fixture.h"

namespace {

using dvrtest::ArchiveTest;

constexpr uint64_t kT0 = 1600000000000;

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

// The archive of the fixture under "app/stream"; anything else has none.
class ArchiveSource final : public IDvrTransmuxSource {
 public:
  explicit ArchiveSource(DvrArchive& archive) : archive_(archive) {}
  std::string GetHlsChunklist(const std::string& app_stream, const std::string& query, const std::string& path,
                              int url_type) override {
    if (throws) throw std::runtime_error("archive gone");
    if (app_stream != "app/stream") return std::string();
    std::lock_guard<std::mutex> guard(archive_.GetMutex());
    return archive_.GetHlsChunklist(query, path, false, url_type);
  }
  bool GetSegmentByChunkName(const std::string& app_stream, const std::string& name, DvrSegmentRef& out) override {
    if (app_stream != "app/stream") return false;
    std::lock_guard<std::mutex> guard(archive_.GetMutex());
    return archive_.GetSegmentByChunkName(name, out);
  }
  bool throws = false;

 private:
  DvrArchive& archive_;
};

// Keys missing while asked to be; sample encryption recorded. AES-128
// goes to the DRM manager (its test key), as in the server.
class ScriptedDrm final : public IVodDrm {
 public:
  bool IsHlsAes128Enabled(const std::string& app) override { return real.IsHlsAes128Enabled(app); }
  std::string GetHlsKeyUrl(const std::string& app) override { return real.GetHlsKeyUrl(app); }
  bool IsKeyServerProtected(const std::string&) override { return cenc; }
  bool IsCpixProtected(const std::string&, const std::string&, std::string&) override { return false; }
  bool RequestMissingKeys(const std::string&, const std::string&, IDrmKeysObserver*) override {
    ++key_requests;
    return keys_missing;
  }
  std::shared_ptr<std::vector<uint8_t>> EncryptCencChunk(const std::string&, const std::string&, const uint8_t* data,
                                                         uint32_t size, int kind, const uint8_t* init,
                                                         uint32_t init_size, bool hls, int codec) override {
    last_kind = kind;
    last_hls = hls;
    last_codec = codec;
    last_init = init == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(init), init_size);
    auto out = std::make_shared<std::vector<uint8_t>>(data, data + size);
    out->insert(out->begin(), {'E', 'N', 'C'});
    return out;
  }
  bool GetAes128Key(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t number, bool& encrypted,
                    const std::string& app, const std::string& stream) override {
    return real.GetAes128Key(data, size, output, number, encrypted, app, stream);
  }

  DrmManagerVodDrm real;
  bool keys_missing = false;
  bool cenc = false;
  int key_requests = 0;
  int last_kind = -1;
  bool last_hls = false;
  int last_codec = -1;
  std::string last_init;
};

class DvrTransmuxerTest : public ArchiveTest {
 protected:
  void SetUp() override {
    archive_ = Open(dvrtest::Settings(1));
    archive_->ResetPeriod();
    ASSERT_TRUE(StoreInits(*archive_, kT0));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(StoreAudio(*archive_, kT0 + i * 6000, i * 288000, 288000, i));
      ASSERT_TRUE(StoreVideo(*archive_, kT0 + i * 6000, i * 6000, 6000, i));
    }
    cache_.SetCachePath(dir_.path() + "/cache/");
    source_ = std::make_unique<ArchiveSource>(*archive_);
    thread_ = std::make_unique<DvrTransmuxerThread>(&server_, "dvrtmux1", &cache_, source_.get(), &drm_, &queue_);
  }
  void TearDown() override {
    test::ClearDrm();
    for (CacheItem* item : held_) item->Release();
  }

  // Reserves key (held by the test, as a waiting session would observe
  // it) and runs the request; returns the item.
  CacheItem* Run(const std::string& chunk_name, const std::string& key, const std::string& app_stream = "app/stream") {
    CacheItem* item = Reserve(key);
    thread_->ProcessRequest(Request(chunk_name, key, app_stream));
    return item;
  }
  CacheItem* Reserve(const std::string& key) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_.GetOrReserve(key, &item, false), 2);
    held_.push_back(item);
    return item;
  }
  static DvrTransmuxerRequestPtr Request(const std::string& chunk_name, const std::string& key,
                                         const std::string& app_stream = "app/stream") {
    auto request = std::make_shared<DvrTransmuxerRequest>();
    request->app_stream = app_stream;
    request->chunk_name = chunk_name;
    request->cache_item_key = key;
    return request;
  }
  static std::string Body(CacheItem* item) {
    return std::string(reinterpret_cast<const char*>(item->Data()), static_cast<size_t>(item->GetSize()));
  }

  std::shared_ptr<DvrArchive> archive_;
  FixedClock clock_;
  DataCache cache_{64ull * 1048576, &clock_};
  Server server_;
  DvrTransmuxerQueue queue_{2000};
  ScriptedDrm drm_;
  std::unique_ptr<ArchiveSource> source_;
  std::unique_ptr<DvrTransmuxerThread> thread_;
  std::vector<CacheItem*> held_;
};

TEST_F(DvrTransmuxerTest, EachNameIsMadeOrCanceled) {
  struct Case {
    const char* chunk_name;
    const char* key;
    const char* app_stream;
    bool ready;
    const char* type;
    const std::string* bytes;  // the body, when pinned
  };
  const Case cases[] = {
      {"video_fmp4_dvr.m3u8", "/app/stream/video_fmp4_dvr.m3u8.1", "app/stream", true,
       "application/vnd.apple.mpegurl", nullptr},
      {"chunks_dvr.m3u8", "/none/x/chunks_dvr.m3u8.1", "none/x", false, "", nullptr},  // no archive
      {"playlist_dvr.m3u8", "/app/stream/playlist_dvr.m3u8.1", "app/stream", false, "", nullptr},  // a master
      {"manifest_dvr.mpd", "/app/stream/manifest_dvr.mpd.1", "app/stream", false, "", nullptr},
      // The fMP4 preview of a stored segment, served as that segment is.
      {"dvr_v_p1_0_thumbnail.fmp4", "/app/stream/dvr_v_p1_0_thumbnail.fmp4", "app/stream", true,
       "application/octet-stream", nullptr},
      {"dvr_v_p1_0_thumbnail.mp4", "/app/stream/dvr_v_p1_0_thumbnail.mp4", "app/stream", false, "", nullptr},
      {"dvr_v_p1_0.ts", "/app/stream/dvr_v_p1_0.ts", "app/stream", false, "", nullptr},
      // Without a chunk name the key's last segment is the name.
      {"", "/app/stream/dvr_v_p1_6000.mp4", "app/stream", true, "application/octet-stream", &VideoBytes(1)},
      {"dvr_s_p1_288000.m4s", "/app/stream/dvr_s_p1_288000.m4s", "app/stream", true, "application/octet-stream",
       &AudioBytes(1)},
      {"dvr_v_p1_99999999999999999999.mp4", "/app/stream/big.mp4", "app/stream", false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    CacheItem* item = Run(c.chunk_name, c.key, c.app_stream);
    if (!c.ready) {
      EXPECT_EQ(item->GetState(), CacheItemState::Canceled);
      EXPECT_EQ(item->GetCancelReason(), 0u);
      continue;
    }
    ASSERT_EQ(item->GetState(), CacheItemState::Ready);
    EXPECT_EQ(item->GetContentType(), c.type);
    if (c.bytes) {
      EXPECT_EQ(Body(item), *c.bytes);
    }
  }
  // Every ".m3u8" name, every stored segment found and the preview of one
  // ask for keys (six here); manifests and names that are canceled at once
  // never do.
  EXPECT_EQ(drm_.key_requests, 6);
}

TEST_F(DvrTransmuxerTest, ListsWaitForKeysThenAreMadeOrCanceled) {
  drm_.keys_missing = true;
  CacheItem* arrived = Run("video_fmp4_dvr.m3u8", "/app/stream/video_fmp4_dvr.m3u8.1");
  CacheItem* failed = Run("audio_fmp4_dvr.m3u8", "/other/s/audio_fmp4_dvr.m3u8.1", "other/s");
  CacheItem* manifest = Run("manifest_dvr.mpd", "/app/stream/manifest_dvr.mpd.1");
  EXPECT_EQ(arrived->GetState(), CacheItemState::Reserved);
  EXPECT_EQ(failed->GetState(), CacheItemState::Reserved);
  EXPECT_EQ(manifest->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(thread_->GetPostponedCount(), 2u);

  // The last report of a stream wins; one for a stream nobody waits for is
  // passed over.
  thread_->OnDrmKeysUpdated("app/stream", true);
  thread_->OnDrmKeysUpdated("app/stream", false);
  thread_->OnDrmKeysUpdated("nobody/waits", true);
  thread_->OnDrmKeysUpdated("other/s", true);
  std::vector<DvrTransmuxerRequestPtr> ready;
  thread_->ProcessNotifications(ready);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(failed->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(failed->GetCancelReason(), 0u);
  EXPECT_EQ(thread_->GetPostponedCount(), 0u);
  drm_.keys_missing = false;
  thread_->ProcessRequest(ready[0]);
  EXPECT_EQ(arrived->GetState(), CacheItemState::Ready);
  EXPECT_EQ(Body(arrived).rfind("#EXTM3U\n", 0), 0u);
}

TEST_F(DvrTransmuxerTest, PostponingStopsAtItsLimit) {
  drm_.keys_missing = true;
  for (uint32_t i = 0; i < DvrTransmuxerThread::kMaxPostponed; ++i) {
    Run("video_fmp4_dvr.m3u8", "/app/stream/l" + std::to_string(i));
  }
  EXPECT_EQ(thread_->GetPostponedCount(), 2000u);
  // Shared with segments: the next one of either kind is canceled.
  CacheItem* dropped = Run("dvr_v_p1_0.mp4", "/app/stream/dvr_v_p1_0_aes128.mp4");
  EXPECT_EQ(dropped->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(thread_->GetPostponedCount(), 2000u);
}

TEST_F(DvrTransmuxerTest, SampleEncryptionGetsTheInitOnlyForHlsVideo) {
  drm_.cenc = true;
  const auto& media = dvrtest::RealMedia();
  struct Case {
    const char* chunk_name;
    int kind;
    bool hls;
    bool init;
  };
  const Case cases[] = {
      {"dvr_v_p1_0.mp4", 2, true, true},
      {"dvr_v_p1_0.m4s", 2, false, false},
      {"dvr_s_p1_0.mp4", 3, true, false},
      {"dvr_iv_p1.mp4", 0, true, false},
      {"dvr_i_p1.m4ma", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk_name);
    std::string key = std::string("/app/stream/") + c.chunk_name;
    key.insert(key.rfind('.'), "_cenc");
    CacheItem* item = Run(c.chunk_name, key);
    ASSERT_EQ(item->GetState(), CacheItemState::Ready);
    EXPECT_EQ(Body(item).substr(0, 3), "ENC");
    EXPECT_EQ(drm_.last_kind, c.kind);
    EXPECT_EQ(drm_.last_hls, c.hls);
    EXPECT_EQ(drm_.last_init, c.init ? media.video_init : std::string());
    if (c.kind == 2) {
      EXPECT_EQ(drm_.last_codec, 1);
    }
  }
}

TEST_F(DvrTransmuxerTest, Aes128SegmentsDecryptWithOpenssl) {
  test::InstallDefaultKey("EBESExQVFhcYGRobHB0eHw==");  // 10 11 .. 1f
  // Video segments count from 1: the second one has sequence number 2.
  CacheItem* item = Run("dvr_v_p1_6000.mp4", "/app/stream/dvr_v_p1_6000_aes128.mp4");
  ASSERT_EQ(item->GetState(), CacheItemState::Ready);
  EXPECT_EQ(item->GetContentType(), "application/octet-stream");
  const std::string encrypted = Body(item);
  EXPECT_NE(encrypted, VideoBytes(1));
  const std::string in = dir_.File("seg.enc");
  test::WriteFile(in, encrypted);
  const auto run = test::Run("/usr/bin/openssl",
                             {"aes-128-cbc", "-d", "-K", "101112131415161718191a1b1c1d1e1f", "-iv",
                              "00000000000000000000000000000002", "-in", in},
                             std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(run.output == VideoBytes(1)) << run.output.size() << " vs " << VideoBytes(1).size();
}

TEST_F(DvrTransmuxerTest, MakingThatThrowsCancelsTheItem) {
  source_->throws = true;
  CacheItem* item = Run("video_fmp4_dvr.m3u8", "/app/stream/video_fmp4_dvr.m3u8.1");
  EXPECT_EQ(item->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(item->GetCancelReason(), 0u);
}

TEST_F(DvrTransmuxerTest, ThreadsTakeQueuedRequests) {
  CacheItem* first = Reserve("/app/stream/video_fmp4_dvr.m3u8.1");
  CacheItem* second = Reserve("/app/stream/dvr_v_p1_0.mp4");
  ASSERT_TRUE(queue_.Push(Request("video_fmp4_dvr.m3u8", "/app/stream/video_fmp4_dvr.m3u8.1")));
  ASSERT_TRUE(queue_.Push(Request("", "/app/stream/dvr_v_p1_0.mp4")));
  ASSERT_TRUE(thread_->Start());
  EXPECT_TRUE(test::WaitFor([&] {
    return first->GetState() == CacheItemState::Ready && second->GetState() == CacheItemState::Ready;
  }));
  server_.Stop();
  thread_->Join();
  EXPECT_EQ(Body(second), VideoBytes(0));
}

// Past its backoff an idle thread sleeps until a request, a keys answer or
// the exit wakes it; the sleep here would last a minute. The pauses only
// let the thread reach that sleep: a request that came earlier would pass
// as well.
TEST_F(DvrTransmuxerTest, IdleThreadSleepsUntilARequestKeysOrTheExitWakeIt) {
  using namespace std::chrono_literals;
  thread_->SetIdleWaitMs(60000);
  ASSERT_TRUE(thread_->Start());
  std::this_thread::sleep_for(200ms);
  CacheItem* list = Reserve("/app/stream/video_fmp4_dvr.m3u8.1");
  ASSERT_TRUE(queue_.Push(Request("video_fmp4_dvr.m3u8", "/app/stream/video_fmp4_dvr.m3u8.1")));
  EXPECT_TRUE(test::WaitFor([&] { return list->GetState() == CacheItemState::Ready; })) << "the request";

  drm_.keys_missing = true;
  CacheItem* waiting = Reserve("/app/stream/audio_fmp4_dvr.m3u8.1");
  ASSERT_TRUE(queue_.Push(Request("audio_fmp4_dvr.m3u8", "/app/stream/audio_fmp4_dvr.m3u8.1")));
  ASSERT_TRUE(test::WaitFor([&] { return thread_->GetPostponedCount() == 1; }));
  std::this_thread::sleep_for(200ms);
  drm_.keys_missing = false;
  thread_->OnDrmKeysUpdated("app/stream", false);
  EXPECT_TRUE(test::WaitFor([&] { return waiting->GetState() == CacheItemState::Ready; })) << "the keys";

  std::this_thread::sleep_for(200ms);
  const auto stop = std::chrono::steady_clock::now();
  server_.Stop();
  thread_->Join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 30s) << "the exit";
}

}  // namespace
