// Advertisement jobs on real "adtmux" threads: ad playlists cut from
// contents made by ffmpeg, ad chunks and init segments queued through the
// server and checked with ffprobe, ffmpeg and openssl, the playlist cache,
// and how the thread paces itself and fails its targets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <vector>

#include "ad_media.h"
#include "ads/advertising_chunk_requests.h"
#include "ads/advertising_content.h"
#include "ads/advertising_playlist.h"
#include "ads/advertising_playlist_cache.h"
#include "ads/advertising_transmuxer_thread.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/http/ad_chunk_names.h"
#include "core/server/server.h"
#include "vod/mp4_loader.h"
#include "vod/vod_playlist_structure.h"
#include "support/drm_test_keys.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

class StepClock final : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1000000};
};

class Completions final : public IAdvertisingTransmuxerRequestObserver, public IAdvertisingPlaylistObserver {
 public:
  void OnAdvertisingTransmuxerRequestCompleted(int request_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(request_id);
  }
  void OnAdvertisingPlaylistStateChanged(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back(key);
  }
  bool Has(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }
  std::vector<std::string> Keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> ids_;
  std::vector<std::string> keys_;
};

std::string Shell(const std::string& command) {
  const test::RunResult run = test::Run("/bin/sh", {"-c", command}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << command;
  return run.output;
}

class AdvertisingTransmuxerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_.SetCachePath(dir_.File("cache"));
    cache_.SetDiskLimit(256ull << 20);
    server_.SetAdvertisingQueue(std::make_unique<AdvertisingRequestsQueue>(2000));
  }
  void TearDown() override {
    StopThreads();
    test::ClearDrm();
  }

  // A test whose pass observer writes into its own locals stops the
  // threads before those go.
  void StopThreads() {
    server_.Stop();
    for (auto& thread : threads_) thread->Join();
    threads_.clear();
  }

  AdvertisingTransmuxerThread& StartThread(uint32_t buffer = 64u << 20,
                                           std::function<void(int, int)> passes = nullptr) {
    threads_.push_back(std::make_unique<AdvertisingTransmuxerThread>(
        &server_, "adtmux" + std::to_string(threads_.size() + 1), &cache_, server_.GetAdvertisingQueue(), &clock_,
        &playlists_, buffer));
    if (passes) threads_.back()->SetPassObserver(std::move(passes));
    EXPECT_TRUE(threads_.back()->Start());
    return *threads_.back();
  }

  AdvertisingContentPtr Content(const std::string& id, const std::string& file) {
    auto content = std::make_shared<AdvertisingContent>(id, "file://" + file, &cache_);
    EXPECT_TRUE(content->Load()) << file;
    return content;
  }

  // Pushes the job and waits (bounded) until the thread reported it.
  void RunJob(const std::shared_ptr<AdvertisingTransmuxerRequest>& job) {
    job->SetObserver(&done_);
    const int id = job->GetRequestId();
    ASSERT_TRUE(server_.PushAdvertisingRequest(job));
    ASSERT_TRUE(test::WaitFor([&] { return done_.Has(id); }));
  }

  AdvertisingPlaylistPtr Playlist(const AdvertisingContentPtr& content, int32_t seconds, int32_t video,
                                  int32_t audio) {
    AdvertisingPlaylistPtr playlist;
    std::string key;
    EXPECT_TRUE(MakeAdContentKey(content->GetId(), seconds,
                                 video < 0 ? kAdPlaylistAudio : audio < 0 ? kAdPlaylistVideo : kAdPlaylistTs, key));
    EXPECT_FALSE(playlists_.GetPlaylist(key, clock_.Now(), false, playlist));
    RunJob(std::make_shared<AdvertisingPlaylistRequest>(content, seconds, video, audio, playlist));
    return playlist;
  }

  CacheItemRef Reserve(const std::string& key) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_.GetOrReserve(key, &item, false), 2) << key;
    return CacheItemRef(item);
  }

  // The ready item's bytes, written to a file of the scratch directory.
  std::string Save(const std::string& key, const std::string& file) {
    CacheItem* item = cache_.Find(key);
    EXPECT_NE(item, nullptr) << key;
    if (item == nullptr) return std::string();
    CacheItemRef ref(item);
    EXPECT_EQ(item->GetState(), CacheItemState::Ready) << key;
    test::WriteFile(dir_.File(file),
                    std::string(reinterpret_cast<const char*>(item->Data()), static_cast<size_t>(item->GetSize())));
    return dir_.File(file);
  }

  std::string Probe(const std::string& path) {
    // Streams appear once per program too: each line once, in order.
    return Shell("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path +
                 "' | awk 'NF && !seen[$0]++'");
  }

  test::TempDir dir_;
  test::MainLog log_;
  StepClock clock_;
  DataCache cache_{256ull << 20, &clock_};
  Server server_;
  AdvertisingPlaylistCache playlists_{500};
  Completions done_;
  std::vector<std::unique_ptr<AdvertisingTransmuxerThread>> threads_;
};

std::vector<std::string> Durations(const AdvertisingPlaylist& playlist) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < playlist.GetChunkCount(); ++i) out.push_back(playlist.GetChunkInfo(i).Text());
  return out;
}

TEST_F(AdvertisingTransmuxerTest, PlaylistsCutContentsAndJoinAShortLastChunk) {
  StartThread();
  struct Case {
    std::string file;
    std::string seconds;  // length made by ffmpeg
    int32_t chunk;
    int32_t video;
    int32_t audio;
    std::vector<std::string> durations;
    int32_t codec;
    std::string extension;  // of kind 0 (packed audio); "" = none
  };
  const Case cases[] = {
      {"ad.mp4", "10", 6, 0, 0, {"6", "4"}, kAdAudioAac, ".aac"},
      {"ad.mp4", "10", 6, 0, -1, {"6", "4"}, kAdAudioNone, ""},
      {"ad12.mp4", "12.5", 6, 0, 0, {"6", "6.52"}, kAdAudioAac, ".aac"},
      {"ad12.mp4", "12.5", 1, 0, 0, std::vector<std::string>(12, "1"), kAdAudioAac, ".aac"},
      {"ad.aac", "10", 6, -1, 0, {}, kAdAudioAac, ".aac"},
      {"ad.mp3", "10", 6, -1, 0, {}, kAdAudioMp3, ".mp3"},
  };
  test::TempDir longer_dir;
  // 12.5 s at 25 frames a second is 313 frames: the last chunk holds 13.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " chunk " + std::to_string(c.chunk));
    // The media maker gives names starting "ad." video; the longer clip
    // takes that name in a directory of its own.
    const bool longer = c.file == "ad12.mp4";
    const test::TempDir& where = longer ? longer_dir : dir_;
    const std::string path = where.File(longer ? "ad.mp4" : c.file);
    if (!test::FileExists(path)) test::MakeAdMedia(where, longer ? "ad.mp4" : c.file, c.seconds);
    AdvertisingContentPtr content = Content(c.file + std::to_string(c.video), path);
    AdvertisingPlaylistPtr playlist = Playlist(content, c.chunk, c.video, c.audio);
    ASSERT_EQ(playlist->GetState(), AdvertisingPlaylist::kReady);
    std::vector<std::string> durations = Durations(*playlist);
    if (c.file == "ad12.mp4" && c.chunk == 1) {
      // Twelve whole seconds, then the half second kept on its own.
      ASSERT_EQ(durations.size(), 13u);
      EXPECT_EQ(durations.back(), "0.52");
      durations.pop_back();
    }
    if (!c.durations.empty()) {
      EXPECT_EQ(durations, c.durations);
    }
    if (c.durations.empty()) {
      // Audio files cut by whole frames: about 6 s, then the rest.
      ASSERT_EQ(durations.size(), 2u);
      EXPECT_NEAR(std::stod(durations[0]), 6.0, 0.1);
    }
    EXPECT_EQ(playlist->GetAudioCodec(), c.codec);
    std::string extension;
    EXPECT_EQ(playlist->GetChunkExtension(0, extension), !c.extension.empty());
    if (!c.extension.empty()) {
      EXPECT_EQ(extension, c.extension);
    }
    ASSERT_TRUE(playlist->GetChunkExtension(1, extension));
    EXPECT_EQ(extension, ".ts");
    EXPECT_FALSE(playlist->GetChunkExtension(2, extension));
  }
}

TEST_F(AdvertisingTransmuxerTest, PlaylistsFailWithoutLoaderOrWhenNeverRun) {
  StartThread();
  // A content whose file does not parse has no loader.
  test::WriteFile(dir_.File("junk.mp4"), std::string(4000, 'x'));
  auto junk = std::make_shared<AdvertisingContent>("junk", "file://" + dir_.File("junk.mp4"), &cache_);
  EXPECT_FALSE(junk->Load());
  AdvertisingPlaylistPtr failed = Playlist(junk, 6, 0, 0);
  EXPECT_EQ(failed->GetState(), AdvertisingPlaylist::kFailed);
  EXPECT_NE(log_.Text().find("failed to get content loader, content_id=junk uri=file://" + dir_.File("junk.mp4")),
            std::string::npos);

  // A job dropped unrun (a full queue) fails its playlist and tells those
  // waiting for it; a second state change of the same value tells nobody.
  auto waiting = std::make_shared<AdvertisingPlaylist>("c_6ts");
  waiting->AddObserver(&done_);
  {
    AdvertisingPlaylistRequest dropped(junk, 6, 0, 0, waiting);
  }
  EXPECT_EQ(waiting->GetState(), AdvertisingPlaylist::kFailed);
  waiting->SetState(AdvertisingPlaylist::kFailed);
  EXPECT_EQ(done_.Keys(), std::vector<std::string>{"c_6ts"});
  waiting->RemoveObserver(&done_);
}

TEST(AdvertisingPlaylistCacheTest, KeepsUpToItsCapacityAndDropsIdleFutureAndFailedEntries) {
  AdvertisingPlaylistCache cache(3);
  AdvertisingPlaylistPtr playlist;
  EXPECT_FALSE(cache.GetPlaylist("a", 100, true, playlist));
  EXPECT_FALSE(playlist);
  for (const char* key : {"idle", "recent", "failed"}) {
    EXPECT_FALSE(cache.GetPlaylist(key, 100, false, playlist));
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist->GetKey(), key);
    EXPECT_EQ(playlist->GetState(), AdvertisingPlaylist::kBuilding);
  }
  playlist->SetState(AdvertisingPlaylist::kFailed);
  // At capacity a new key is still handed out, but not remembered.
  AdvertisingPlaylistPtr extra;
  EXPECT_FALSE(cache.GetPlaylist("extra", 100, false, extra));
  ASSERT_TRUE(extra);
  AdvertisingPlaylistPtr again;
  EXPECT_FALSE(cache.GetPlaylist("extra", 100, false, again));
  EXPECT_NE(again, extra);
  EXPECT_EQ(cache.GetSize(), 3u);

  AdvertisingPlaylistPtr found;
  EXPECT_TRUE(cache.GetPlaylist("recent", 150, true, found));
  cache.RemoveExpired(161);  // idle for 61 s; recent for 11 s; failed
  EXPECT_EQ(cache.GetSize(), 1u);
  EXPECT_TRUE(cache.GetPlaylist("recent", 161, true, found));
  cache.RemoveExpired(221);  // exactly 60 s idle stays
  EXPECT_EQ(cache.GetSize(), 1u);
  cache.RemoveExpired(100);  // touched "in the future": the clock went back
  EXPECT_EQ(cache.GetSize(), 0u);
}

TEST_F(AdvertisingTransmuxerTest, ChunksAndInitSegmentsDecode) {
  StartThread();
  test::MakeAdMedia(dir_, "ad.mp4", "10");
  AdvertisingContentPtr content = Content("ad1", dir_.File("ad.mp4"));
  AdvertisingPlaylistPtr ts = Playlist(content, 6, 0, 0);
  ASSERT_EQ(ts->GetState(), AdvertisingPlaylist::kReady);
  AdvertisingPlaylistPtr audio = Playlist(content, 6, -1, 0);
  AdvertisingPlaylistPtr video = Playlist(content, 6, 0, -1);

  for (uint32_t i = 0; i < 2; ++i) {
    const std::string key = "ad_ad1_6_" + std::to_string(i) + ".ts";
    RunJob(std::make_shared<AdvertisingChunkRequest>(content, ts, i, Reserve(key)));
    CacheItemRef item(cache_.Find(key));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetContentType(), "video/m2ts");
    Save(key, "c" + std::to_string(i) + ".ts");
  }
  EXPECT_EQ(Probe(dir_.File("c0.ts")), "h264,320,240\naac\n");
  // The two chunks played one after the other decode without a complaint.
  EXPECT_EQ(Shell("cat '" + dir_.File("c0.ts") + "' '" + dir_.File("c1.ts") +
                  "' | ffmpeg -nostdin -v error -i - -f null - 2>&1"),
            "");

  RunJob(std::make_shared<AdvertisingChunkRequest>(content, audio, 0, Reserve("ad_ad1_6_0.aac")));
  {
    CacheItemRef item(cache_.Find("ad_ad1_6_0.aac"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetContentType(), "audio/aac");
    ASSERT_GT(item->GetSize(), 73u);
    // The timestamp tag comes first.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(item->Data()), 3), "ID3");
  }
  EXPECT_EQ(Probe(Save("ad_ad1_6_0.aac", "a0.aac")), "aac\n");

  struct Fmp4 {
    bool video;
    AdvertisingPlaylistPtr playlist;
    std::string init;
    std::string segment;
    std::string type;
    std::string probe;
  };
  const Fmp4 tracks[] = {{true, video, "ad_ad1_video.mp4", "ad_ad1_6_v_0.mp4", "video/mp4", "h264,320,240\n"},
                         {false, audio, "ad_ad1_audio.mp4", "ad_ad1_6_a_0.mp4", "audio/mp4", "aac\n"}};
  for (const Fmp4& t : tracks) {
    RunJob(std::make_shared<AdvertisingFmp4InitChunkRequest>(content, t.video, Reserve(t.init)));
    RunJob(std::make_shared<AdvertisingFmp4ChunkRequest>(content, t.playlist, t.video, 0, Reserve(t.segment)));
    for (const std::string& key : {t.init, t.segment}) {
      CacheItemRef item(cache_.Find(key));
      ASSERT_TRUE(item) << key;
      EXPECT_EQ(item->GetContentType(), t.type);
    }
    const std::string joined = dir_.File(t.segment + ".mp4");
    Shell("cat '" + Save(t.init, "init") + "' '" + Save(t.segment, "seg") + "' > '" + joined + "'");
    EXPECT_EQ(Probe(joined), t.probe);
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + joined + "' -f null - 2>&1"), "");
  }
}

// Clear chunks are made straight into their items: the stored bytes must be
// exactly what the maker writes, and the item no larger (HTTP/2 sends a
// ready item's capacity), whether its buffer is fresh or held an earlier
// chunk.
TEST_F(AdvertisingTransmuxerTest, ChunksMadeInTheirItemsAreTheMakersBytesAndNoMore) {
  StartThread();
  test::MakeAdMedia(dir_, "ad.mp4", "10");
  AdvertisingContentPtr content = Content("ad1", dir_.File("ad.mp4"));
  AdvertisingPlaylistPtr ts = Playlist(content, 6, 0, 0);
  AdvertisingPlaylistPtr audio = Playlist(content, 6, -1, 0);
  AdvertisingPlaylistPtr video = Playlist(content, 6, 0, -1);
  const MP4Loader* mp4 = content->GetMP4Loader();
  ASSERT_NE(mp4, nullptr);
  enum Kind { kTs, kPacked, kVideoFmp4, kAudioFmp4 };
  const struct {
    const char* key;
    Kind kind;
    uint32_t index;
  } cases[] = {{"ad_ad1_6_0.ts", kTs, 0},          {"ad_ad1_6_1.ts", kTs, 1},
               {"ad_ad1_6_0.aac", kPacked, 0},      {"ad_ad1_6_1.aac", kPacked, 1},
               {"ad_ad1_6_v_0.mp4", kVideoFmp4, 0}, {"ad_ad1_6_a_1.mp4", kAudioFmp4, 1}};
  std::vector<uint8_t> expected(16u << 20);
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " round " + std::to_string(round));
      const std::string key = std::to_string(round) + c.key;
      uint32_t size = 0;
      uint64_t bound = 0;
      const VodChunk* chunk = nullptr;
      switch (c.kind) {
        case kTs:
          chunk = &ts->GetStructure().GetChunks()[c.index];
          mp4->MakeMpegtsChunk(ts->GetStructure(), c.index, true, expected.data(), expected.size(), size);
          bound = MpegtsChunkSizeBound(*chunk, false);
          RunJob(std::make_shared<AdvertisingChunkRequest>(content, ts, c.index, Reserve(key)));
          break;
        case kPacked:
          chunk = &audio->GetStructure().GetChunks()[c.index];
          mp4->MakeMpegtsChunk(audio->GetStructure(), c.index, false, expected.data(), expected.size(), size);
          bound = MpegtsChunkSizeBound(*chunk, true);
          RunJob(std::make_shared<AdvertisingChunkRequest>(content, audio, c.index, Reserve(key)));
          break;
        case kVideoFmp4:
          chunk = &video->GetStructure().GetChunks()[c.index];
          mp4->MakeVideoFmp4Chunk(video->GetStructure(), c.index, expected.data(), expected.size(), size);
          bound = Fmp4ChunkSizeBound(chunk->video, mp4->GetFmp4ParameterSetsSize(video->GetStructure()));
          RunJob(std::make_shared<AdvertisingFmp4ChunkRequest>(content, video, true, c.index, Reserve(key)));
          break;
        case kAudioFmp4:
          chunk = &audio->GetStructure().GetChunks()[c.index];
          mp4->MakeAudioFmp4Chunk(audio->GetStructure(), c.index, expected.data(), expected.size(), size);
          bound = Fmp4ChunkSizeBound(chunk->audio, 0);
          RunJob(std::make_shared<AdvertisingFmp4ChunkRequest>(content, audio, false, c.index, Reserve(key)));
          break;
      }
      // The bound holds, and its spare room stays within what a recycled
      // buffer may have (a quarter; a few percent at HD bit rates).
      EXPECT_GE(bound, size);
      EXPECT_LE(bound, size + size / 4);
      CacheItemRef item(cache_.Find(key));
      ASSERT_TRUE(item);
      ASSERT_EQ(item->GetState(), CacheItemState::Ready);
      EXPECT_FALSE(item->IsOnDisk());
      EXPECT_EQ(item->GetSize(), size);
      EXPECT_EQ(item->GetCapacity(), size);
      EXPECT_EQ(std::memcmp(item->Data(), expected.data(), size), 0);
    }
    // The next round's items get these buffers back.
    EXPECT_GT(cache_.GetRamSize(), 0u);
    clock_.now += 3 * 86400;
    for (int pass = 0; pass < 1000 && cache_.Invalidate(); ++pass) {
    }
  }
}

// A chunk that outgrows the room its bound gave is stored from the work
// buffer into its item, resized to fit.
TEST_F(AdvertisingTransmuxerTest, AChunkPastItsPreparedRoomIsStoredWhole) {
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (const uint64_t room : {uint64_t{1000}, uint64_t{400000}}) {
    SCOPED_TRACE(room);
    const std::string key = "ad_x_6_" + std::to_string(room) + ".ts";
    {
      AdvertisingChunkTarget target(Reserve(key));
      ASSERT_NE(target.Prepare(cache_, room, true, "video/m2ts"), nullptr);
      EXPECT_EQ(target.Prepare(cache_, room, true, "video/m2ts"), nullptr);  // once
      ASSERT_TRUE(target.Store(cache_, data, static_cast<uint32_t>(bytes.size()), true, 0, "video/m2ts"));
    }
    CacheItemRef item(cache_.Find(key));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetContentType(), "video/m2ts");
    EXPECT_EQ(item->GetSize(), bytes.size());
    EXPECT_EQ(item->GetCapacity(), bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(item->Data()), bytes.size()), bytes);
  }
  // A protected application's chunk is encrypted from the work buffer:
  // nothing is prepared for it.
  test::InstallAes128Group("live", "000102030405060708090a0b0c0d0e0f");
  AdvertisingChunkTarget target(Reserve("/live/ad_x_6_0.ts_aes128"));
  EXPECT_EQ(target.Prepare(cache_, 400000, true, "video/m2ts"), nullptr);
  EXPECT_NE(target.Prepare(cache_, 400000, false, "video/m2ts"), nullptr);
}

TEST_F(AdvertisingTransmuxerTest, ProtectedApplicationsGetEncryptedChunksAndClearInits) {
  StartThread();
  const std::string key_hex = "000102030405060708090a0b0c0d0e0f";
  test::InstallAes128Group("live", key_hex);
  test::MakeAdMedia(dir_, "ad.mp4", "10");
  AdvertisingContentPtr content = Content("ad1", dir_.File("ad.mp4"));
  AdvertisingPlaylistPtr ts = Playlist(content, 6, 0, 0);
  AdvertisingPlaylistPtr video = Playlist(content, 6, 0, -1);
  RunJob(std::make_shared<AdvertisingChunkRequest>(content, ts, 1, Reserve("ad_ad1_6_1.ts")));
  RunJob(std::make_shared<AdvertisingChunkRequest>(content, ts, 1, Reserve("/live/ad_ad1_6_1.ts_aes128")));
  RunJob(std::make_shared<AdvertisingFmp4InitChunkRequest>(content, true, Reserve("/live/ad_ad1_video.mp4")));
  RunJob(std::make_shared<AdvertisingFmp4InitChunkRequest>(content, true, Reserve("ad_ad1_video.mp4")));
  const std::string clear = Save("ad_ad1_6_1.ts", "clear.ts");
  const std::string encrypted = Save("/live/ad_ad1_6_1.ts_aes128", "encrypted.ts");
  EXPECT_NE(test::ReadFile(clear), test::ReadFile(encrypted));
  const std::string decrypted = dir_.File("decrypted.ts");
  Shell("openssl aes-128-cbc -d -K " + key_hex + " -iv 00000000000000000000000000000001 -in '" + encrypted +
        "' -out '" + decrypted + "'");
  EXPECT_EQ(test::ReadFile(decrypted), test::ReadFile(clear));
  EXPECT_EQ(test::ReadFile(Save("/live/ad_ad1_video.mp4", "pinit")),
            test::ReadFile(Save("ad_ad1_video.mp4", "init")));
}

TEST_F(AdvertisingTransmuxerTest, KeyServerApplicationsGetClearChunks) {
  // Their playlists list ad chunks without a key line, so the chunks must
  // not be encrypted, and a key that never came must not fail them.
  StartThread();
  test::InstallUnavailableKey("vcas");
  test::MakeAdMedia(dir_, "ad.mp4", "10");
  AdvertisingContentPtr content = Content("ad1", dir_.File("ad.mp4"));
  AdvertisingPlaylistPtr ts = Playlist(content, 6, 0, 0);
  RunJob(std::make_shared<AdvertisingChunkRequest>(content, ts, 0, Reserve("/vcas/ad_ad1_6_0.ts")));
  EXPECT_EQ(Probe(Save("/vcas/ad_ad1_6_0.ts", "v.ts")), "h264,320,240\naac\n");
}

TEST_F(AdvertisingTransmuxerTest, FailuresCancelTheTargetWithTheirReason) {
  test::MakeAdMedia(dir_, "ad.mp4", "10");
  AdvertisingContentPtr content = Content("ad1", dir_.File("ad.mp4"));
  // Playlists first, on a thread with a working buffer.
  StartThread();
  AdvertisingPlaylistPtr ts = Playlist(content, 6, 0, 0);
  server_.Stop();
  threads_.back()->Join();
  threads_.clear();

  Server small_server;
  small_server.SetAdvertisingQueue(std::make_unique<AdvertisingRequestsQueue>(10));
  AdvertisingTransmuxerThread small(&small_server, "adtmux1", &cache_, small_server.GetAdvertisingQueue(), &clock_,
                                    &playlists_, 64u << 10);
  ASSERT_TRUE(small.Start());
  auto job = std::make_shared<AdvertisingChunkRequest>(content, ts, 0, Reserve("ad_ad1_6_0.ts"));
  job->SetObserver(&done_);
  const int id = job->GetRequestId();
  ASSERT_TRUE(small_server.PushAdvertisingRequest(std::move(job)));
  ASSERT_TRUE(test::WaitFor([&] { return done_.Has(id); }));
  small_server.Stop();
  small.Join();
  EXPECT_NE(log_.Text().find("buffer is too small to generate advertizer chunk='ad_ad1_6_0.ts'"), std::string::npos);

  // A cache without room.
  DataCache full(0, &clock_);
  full.SetCachePath(dir_.File("full"));
  full.SetDiskLimit(0);
  CacheItem* item = nullptr;
  ASSERT_EQ(full.GetOrReserve("ad_ad1_6_1.ts", &item, false), 2);
  std::vector<uint8_t> buffer(16u << 20);
  {
    AdvertisingChunkRequest unstored(content, ts, 1, CacheItemRef(item));
    item->AddReference();
    unstored.Process(full, &playlists_, &clock_, buffer.data(), static_cast<uint32_t>(buffer.size()));
  }
  EXPECT_EQ(item->GetState(), CacheItemState::Canceled);
  EXPECT_EQ(item->GetCancelReason(), 1u);
  item->Release();
  EXPECT_NE(log_.Text().find("failed to allocate cache item key=ad_ad1_6_1.ts"), std::string::npos);

  CacheItem* canceled = cache_.Find("ad_ad1_6_0.ts");
  EXPECT_EQ(canceled, nullptr);  // canceled items are not found
}

TEST_F(AdvertisingTransmuxerTest, EAc3AudioIsListedAndServedAsMp3) {
  StartThread();
  const std::string path = dir_.File("eac3.mp4");
  std::string error;
  EXPECT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=8",
                                   "-c:a", "eac3", "-b:a", "96k"},
                                  "mp4", path, &error))
      << error;
  AdvertisingContentPtr content = Content("e1", path);
  AdvertisingPlaylistPtr audio = Playlist(content, 6, -1, 0);
  ASSERT_EQ(audio->GetState(), AdvertisingPlaylist::kReady);
  EXPECT_EQ(audio->GetAudioCodec(), kAdAudioEac3);
  std::string extension;
  ASSERT_TRUE(audio->GetChunkExtension(0, extension));
  EXPECT_EQ(extension, ".mp3");
  RunJob(std::make_shared<AdvertisingChunkRequest>(content, audio, 0, Reserve("ad_e1_6_0.mp3")));
  CacheItemRef item(cache_.Find("ad_e1_6_0.mp3"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->GetContentType(), "audio/mp3");
  EXPECT_EQ(Probe(Save("ad_e1_6_0.mp3", "e.eac3")), "eac3\n");
}

class CountingRequest final : public AdvertisingTransmuxerRequest {
 public:
  explicit CountingRequest(std::atomic<int>* runs, bool throws = false) : runs_(runs), throws_(throws) {}
  void Process(DataCache&, AdvertisingPlaylistCache*, ITimeService*, uint8_t*, uint32_t) override {
    ++*runs_;
    if (throws_) throw std::runtime_error("out of luck");
  }

 private:
  std::atomic<int>* runs_;
  bool throws_;
};

TEST_F(AdvertisingTransmuxerTest, AThrowingJobIsReportedAndTheThreadGoesOn) {
  StartThread(1024);
  std::atomic<int> runs{0};
  auto throwing = std::make_shared<CountingRequest>(&runs, true);
  RunJob(throwing);
  RunJob(std::make_shared<CountingRequest>(&runs));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_NE(log_.Text().find("exception caught while processing advertising request id=" +
                             std::to_string(throwing->GetRequestId()) + " what()='out of luck'"),
            std::string::npos);
}

TEST_F(AdvertisingTransmuxerTest, PassesRunAHundredJobsAndIdleSleepsGrowToTenMilliseconds) {
  std::atomic<int> runs{0};
  std::vector<std::shared_ptr<CountingRequest>> jobs;
  for (int i = 0; i < 250; ++i) jobs.push_back(std::make_shared<CountingRequest>(&runs));
  // Ids come from one counter, one after the other.
  EXPECT_EQ(jobs[249]->GetRequestId(), jobs[0]->GetRequestId() + 249);
  for (auto& job : jobs) ASSERT_TRUE(server_.PushAdvertisingRequest(job));
  EXPECT_FALSE(server_.PushAdvertisingRequest(nullptr));
  std::mutex mutex;
  std::vector<std::pair<int, int>> passes;
  StartThread(1024, [&](int ran, int sleep) {
    std::lock_guard<std::mutex> lock(mutex);
    passes.emplace_back(ran, sleep);
  });
  const bool enough = test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return passes.size() >= 15;
  });
  StopThreads();
  ASSERT_TRUE(enough);
  EXPECT_EQ(passes[0], std::make_pair(100, -1));
  EXPECT_EQ(passes[1], std::make_pair(100, -1));
  EXPECT_EQ(passes[2], std::make_pair(50, -1));
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(passes[3 + i], std::make_pair(0, i)) << i;
  EXPECT_EQ(passes[14], std::make_pair(0, 10));
  EXPECT_EQ(runs.load(), 250);
}

TEST(AdvertisingRequestIdTest, TheProcessesFirstJobIsOne) {
  // CTest runs each case in a process of its own.
  std::atomic<int> runs{0};
  CountingRequest first(&runs);
  CountingRequest second(&runs);
  EXPECT_EQ(first.GetRequestId(), 1);
  EXPECT_EQ(second.GetRequestId(), 2);
}

TEST(AdvertisingQueueTest, AbsentOrFullQueueRefusesJobs) {
  Server server;
  std::atomic<int> runs{0};
  EXPECT_FALSE(server.PushAdvertisingRequest(std::make_shared<CountingRequest>(&runs)));
  server.SetAdvertisingQueue(std::make_unique<AdvertisingRequestsQueue>(QueueCapacity(2, 2000)));
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(server.PushAdvertisingRequest(std::make_shared<CountingRequest>(&runs)));
  EXPECT_FALSE(server.PushAdvertisingRequest(std::make_shared<CountingRequest>(&runs)));
}

}  // namespace
