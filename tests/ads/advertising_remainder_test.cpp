// The parts of a live chunk that an ad break cuts, made on a real "adtmux"
// thread from chunks written by ffmpeg the way the live packager stores
// them, and checked with ffprobe and openssl.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <vector>

#include "ads/advertising_remainder_requests.h"
#include "ads/advertising_transmuxer_thread.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "formats/id3_timestamp.h"
#include "support/drm_test_keys.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1000000; }
};

class Completions final : public IAdvertisingTransmuxerRequestObserver {
 public:
  void OnAdvertisingTransmuxerRequestCompleted(int request_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(request_id);
  }
  bool Has(int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> ids_;
};

std::string Shell(const std::string& command) {
  const test::RunResult run = test::Run("/bin/sh", {"-c", command}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit_code, 0) << command;
  return run.output;
}

constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f";
// The IV of sequence 57.
constexpr char kIv57[] = "00000000000000000000000000000039";

class AdvertisingRemainderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::istringstream settings("add_stream_index_to_hls_chunk_name = true\n");
    ASSERT_EQ(LoadConfigFile(settings, GetConfig()), 0);
    cache_.SetCachePath(dir_.File("cache"));
    cache_.SetDiskLimit(256ull << 20);
    server_.SetAdvertisingQueue(std::make_unique<AdvertisingRequestsQueue>(100));
    thread_ = std::make_unique<AdvertisingTransmuxerThread>(&server_, "adtmux1", &cache_,
                                                            server_.GetAdvertisingQueue(), &clock_, nullptr, 1024);
    ASSERT_TRUE(thread_->Start());
  }
  void TearDown() override {
    server_.Stop();
    thread_->Join();
    test::ClearDrm();
  }

  // live.ts: 6 s of 640x360 H.264 and AAC on PIDs 0x100 and 0x101,
  // starting at 120 s.
  std::string MakeLiveTs() {
    const std::string path = dir_.File("live.ts");
    std::string error;
    EXPECT_TRUE(test::FfmpegFixture(
        {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=6", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000:duration=6", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-streamid", "0:256", "-streamid", "1:257", "-muxdelay",
         "0", "-muxpreload", "0", "-output_ts_offset", "120", "-f", "mpegts"},
        "ts", path, &error))
        << error;
    return test::ReadFile(path);
  }
  // live.aac as a packed-audio chunk: the timestamp tag at 120 s, then
  // ADTS frames of 1024 samples at 48 kHz (1920 ticks each).
  std::string MakeLiveAac() {
    const std::string path = dir_.File("live.adts");
    std::string error;
    EXPECT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=6",
                                     "-c:a", "aac", "-b:a", "64k", "-f", "adts"},
                                    "adts", path, &error))
        << error;
    uint8_t tag[kId3TimestampTagSize];
    WriteId3TimestampTag(tag);
    WriteId3TransportStreamTimestamp(tag + kId3TimestampTemplateSize, 120000ull * 90);
    return std::string(reinterpret_cast<const char*>(tag), sizeof(tag)) + test::ReadFile(path);
  }

  CacheItemRef Store(const std::string& key, const std::string& bytes, const char* type = "video/mp2t") {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_.GetOrReserve(key, &item, false), 2);
    EXPECT_TRUE(cache_.AllocateItemData(item, bytes.size(), kCacheProtocolHls, CacheItemKind::Live));
    item->SetContentType(type);
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), bytes.data(), bytes.size());
    item->SetSize(bytes.size());
    item->SetReady();
    return CacheItemRef(item);
  }
  CacheItemRef Source(const std::string& key) { return CacheItemRef(cache_.Find(key)); }

  void RunJob(const std::shared_ptr<AdvertisingTransmuxerRequest>& job) {
    job->SetObserver(&done_);
    const int id = job->GetRequestId();
    ASSERT_TRUE(server_.PushAdvertisingRequest(job));
    ASSERT_TRUE(test::WaitFor([&] { return done_.Has(id); }));
  }

  AdvertisingRemainderResultPtr Leading(const std::string& key, uint64_t keep) {
    AdvertisingRemainderResultPtr result;
    RunJob(std::make_shared<AdvertisingMpegtsLeadingRemainderRequest>(Source(key), 57, 1, 120000,
                                                                      DecimalSeconds(6, 0), keep, result));
    return result;
  }
  AdvertisingRemainderResultPtr Trailing(const std::string& key, uint64_t skip) {
    AdvertisingRemainderResultPtr result;
    RunJob(std::make_shared<AdvertisingMpegtsTrailingRemainderRequest>(Source(key), 57, 1, 120000,
                                                                       DecimalSeconds(6, 0), skip, result));
    return result;
  }
  AdvertisingRemainderResultPtr Audio(const std::string& key, uint64_t skip, uint64_t keep) {
    AdvertisingRemainderResultPtr result;
    RunJob(std::make_shared<AdvertisingID3AudioRemainderRequest>(Source(key), 0x0F, 57, 1, 120000,
                                                                 DecimalSeconds(6, 0), skip, keep, result));
    return result;
  }

  std::string Save(const ChunkRemainderInfo& info, const std::string& file) {
    EXPECT_TRUE(info.item);
    if (!info.item) return std::string();
    EXPECT_EQ(info.item->GetState(), CacheItemState::Ready);
    // Nothing past the part (HTTP/2 sends a ready item's capacity).
    EXPECT_EQ(info.item->GetCapacity(), info.item->GetSize());
    test::WriteFile(dir_.File(file), std::string(reinterpret_cast<const char*>(info.item->Data()),
                                                 static_cast<size_t>(info.item->GetSize())));
    return dir_.File(file);
  }
  std::string Probe(const std::string& path, const std::string& entries) {
    return Shell("ffprobe -v error " + entries + " -of csv=p=0 '" + path + "' | awk 'NF && !seen[$0]++'");
  }
  double Duration(const std::string& path) { return std::stod(Probe(path, "-show_entries format=duration")); }

  test::TempDir dir_;
  test::MainLog log_;
  FixedClock clock_;
  DataCache cache_{256ull << 20, &clock_};
  Server server_;
  Completions done_;
  std::unique_ptr<AdvertisingTransmuxerThread> thread_;
};

TEST_F(AdvertisingRemainderTest, LeadingRemainderKeepsTheTimeBeforeTheCut) {
  Store("/live/s1/l_1_120000_57.ts", MakeLiveTs());
  AdvertisingRemainderResultPtr result = Leading("/live/s1/l_1_120000_57.ts", 4000);
  ASSERT_EQ(result->status, 0);
  ASSERT_TRUE(result->info);
  const ChunkRemainderInfo& info = *result->info;
  EXPECT_EQ(info.name, "l_1_120000_124000_57.ts");
  EXPECT_EQ(info.item->GetKey(), "/live/s1/l_1_120000_124000_57.ts");
  EXPECT_EQ(info.item->GetContentType(), "video/mp2t");
  EXPECT_EQ(info.duration.Text(), "4");
  EXPECT_EQ(info.skipped, 0u);
  EXPECT_EQ(info.kept, 360000u);
  EXPECT_EQ(info.sequence, 57u);
  EXPECT_EQ(info.tolerance, 3600u);  // one video frame at 25 a second
  const std::string part = Save(info, "lead.ts");
  EXPECT_NEAR(Duration(part), 4.0, 0.041);
  EXPECT_EQ(Probe(part, "-show_entries stream=codec_name,width,height"), "h264,640,360\naac\n");
  // The source's own timestamps.
  EXPECT_NEAR(std::stod(Probe(part, "-show_entries format=start_time")), 120.0, 0.041);
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + part + "' -f null - 2>&1"), "");

  // A cut before the first video frame: the PMT names only the audio that
  // was written (the chunk opens with audio, whose priming starts before
  // 120 s).
  AdvertisingRemainderResultPtr audio_only = Leading("/live/s1/l_1_120000_57.ts", 10);
  ASSERT_EQ(audio_only->status, 0);
  ASSERT_TRUE(audio_only->info);
  EXPECT_EQ(Probe(Save(*audio_only->info, "short.ts"), "-show_entries stream=codec_name"), "aac\n");

  // The same part asked again is the stored one.
  AdvertisingRemainderResultPtr again = Leading("/live/s1/l_1_120000_57.ts", 4000);
  ASSERT_EQ(again->status, 0);
  ASSERT_TRUE(again->info);
  EXPECT_EQ(again->info->item.Get(), info.item.Get());

  // Nothing before the cut: no part, and the item reserved for it before
  // the chunk was read is not left waiting.
  AdvertisingRemainderResultPtr none = Leading("/live/s1/l_1_120000_57.ts", 0);
  EXPECT_EQ(none->status, 0);
  EXPECT_FALSE(none->info);
  CacheItem* left = cache_.Find("/live/s1/l_1_120000_120000_57.ts");
  EXPECT_EQ(left, nullptr);
  if (left != nullptr) left->Release();
}

TEST_F(AdvertisingRemainderTest, TrailingRemainderStartsWithAKeyFrameAtTheCut) {
  Store("/live/s1/l_1_120000_57.ts", MakeLiveTs());
  AdvertisingRemainderResultPtr result = Trailing("/live/s1/l_1_120000_57.ts", 4000);
  ASSERT_EQ(result->status, 0);
  ASSERT_TRUE(result->info);
  const ChunkRemainderInfo& info = *result->info;
  EXPECT_EQ(info.name, "l_1_124000_57.ts");
  EXPECT_EQ(info.skipped, 360000u);
  EXPECT_EQ(info.kept, 180000u);
  const std::string part = Save(info, "trail.ts");
  EXPECT_NEAR(Duration(part), 2.0, 0.1);
  EXPECT_EQ(Probe(part, "-show_entries stream=codec_name,width,height"), "h264,640,360\naac\n");
  EXPECT_EQ(Probe(part, "-select_streams v -read_intervals %+#1 -show_entries frame=pts,key_frame"),
            "1," + std::to_string(124000ull * 90) + "\n");
  const uint64_t audio = std::stoull(Probe(part, "-select_streams a -read_intervals %+#1 -show_entries packet=pts"));
  // Audio from the cut, which the chunk's first PES (audio, with the AAC
  // priming before 120 s) places; within one PES of 124 s.
  EXPECT_NEAR(static_cast<double>(audio), 124000.0 * 90, 4500.0);
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + part + "' -f null - 2>&1"), "");
}

// Before the cut only the frames' first packets are demultiplexed: every
// part must still hold whole frames, open with a key frame and decode,
// wherever the cut falls (on a key frame, inside a group of pictures, near
// the chunk's start and end).
TEST_F(AdvertisingRemainderTest, TrailingPartsDecodeWhereverTheCutFalls) {
  Store("/live/s1/l_1_120000_57.ts", MakeLiveTs());
  // The part opens with the first key frame at or after the cut, else the
  // last one before it (one per second here): told apart by their sizes.
  struct Frame {
    int64_t pts;
    std::string size;
    bool key;
  };
  std::vector<Frame> frames;
  int64_t first_pts = -1;
  {
    std::istringstream lines(
        Probe(dir_.File("live.ts"), "-show_entries packet=stream_index,pts,size,flags"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
      ASSERT_EQ(fields.size(), 4u) << line;
      const int64_t pts = std::stoll(fields[1]);
      if (first_pts < 0 || pts < first_pts) first_pts = pts;
      if (fields[0] == "0") frames.push_back({pts, fields[2], fields[3].find('K') != std::string::npos});
    }
  }
  auto opening_key_frame = [&](uint64_t skip) {
    const int64_t cut = first_pts + static_cast<int64_t>(skip * 90);
    std::string before;
    for (const Frame& frame : frames) {
      if (!frame.key) continue;
      if (frame.pts >= cut) return frame.size;
      before = frame.size;
    }
    return before;
  };
  for (const uint64_t skip : {uint64_t{1}, uint64_t{500}, uint64_t{2000}, uint64_t{2520}, uint64_t{4500},
                              uint64_t{5900}}) {
    SCOPED_TRACE(skip);
    AdvertisingRemainderResultPtr result = Trailing("/live/s1/l_1_120000_57.ts", skip);
    ASSERT_EQ(result->status, 0);
    ASSERT_TRUE(result->info);
    const std::string part = Save(*result->info, "trail" + std::to_string(skip) + ".ts");
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + part + "' -f null - 2>&1"), "");
    EXPECT_EQ(Probe(part, "-select_streams v -read_intervals %+#1 -show_entries frame=key_frame,pts").substr(0, 2),
              "1,");
    EXPECT_EQ(Probe(part, "-show_entries stream=codec_name"), "h264\naac\n");
    const std::string first = Probe(part, "-select_streams v -read_intervals %+#1 -show_entries packet=size");
    EXPECT_EQ(first.substr(0, first.find_first_of(",\n")), opening_key_frame(skip));
  }
}

// Parts are written straight into RAM items; without room there they are
// made beside and stored wherever the cache puts them, byte for byte alike.
TEST_F(AdvertisingRemainderTest, PartsWithoutRoomInRamAreStoredOnDiskAlike) {
  const std::string live = MakeLiveTs();
  Store("/live/s1/l_1_120000_57.ts", live);
  DataCache small(64 * 1024, &clock_);
  small.SetCachePath(dir_.File("small"));
  small.SetDiskLimit(256ull << 20);
  CacheItem* item = nullptr;
  ASSERT_EQ(small.GetOrReserve("/live/s1/l_1_120000_57.ts", &item, false), 2);
  ASSERT_TRUE(small.AllocateItemData(item, live.size(), kCacheProtocolHls, CacheItemKind::Live));
  item->SetContentType("video/mp2t");
  item->SetBeingDownloaded();
  std::memcpy(item->Data(), live.data(), live.size());
  item->SetSize(live.size());
  item->SetReady();
  CacheItemRef source(item);

  // Leading and trailing parts, the trailing one with audio before the key
  // frame that opens it (the cut falls inside a group of pictures).
  for (const bool trailing : {false, true}) {
    SCOPED_TRACE(trailing ? "trailing" : "leading");
    AdvertisingRemainderResultPtr in_ram =
        trailing ? Trailing("/live/s1/l_1_120000_57.ts", 2520) : Leading("/live/s1/l_1_120000_57.ts", 4000);
    ASSERT_EQ(in_ram->status, 0);
    ASSERT_TRUE(in_ram->info);
    EXPECT_FALSE(in_ram->info->item->IsOnDisk());
    const std::string expected = test::ReadFile(Save(*in_ram->info, "ram.ts"));

    AdvertisingRemainderResultPtr on_disk;
    item->AddReference();
    if (trailing) {
      AdvertisingMpegtsTrailingRemainderRequest(CacheItemRef(item), 57, 1, 120000, DecimalSeconds(6, 0), 2520,
                                                on_disk)
          .Process(small, nullptr, &clock_, nullptr, 0);
    } else {
      AdvertisingMpegtsLeadingRemainderRequest(CacheItemRef(item), 57, 1, 120000, DecimalSeconds(6, 0), 4000,
                                               on_disk)
          .Process(small, nullptr, &clock_, nullptr, 0);
    }
    ASSERT_EQ(on_disk->status, 0);
    ASSERT_TRUE(on_disk->info);
    EXPECT_TRUE(on_disk->info->item->IsOnDisk());
    EXPECT_EQ(test::ReadFile(Save(*on_disk->info, "disk.ts")), expected);
  }
}

TEST_F(AdvertisingRemainderTest, ChunksThatAreNoTransportStreamFail) {
  const std::string cases[] = {std::string(300, '\x47'), std::string(1880, '\x00')};
  for (size_t i = 0; i < 2; ++i) {
    const std::string key = "/live/s1/l_1_" + std::to_string(120000 + i) + "_57.ts";
    Store(key, cases[i]);
    for (bool trailing : {false, true}) {
      AdvertisingRemainderResultPtr result = trailing ? Trailing(key, 4000) : Leading(key, 4000);
      EXPECT_EQ(result->status, 1);
      EXPECT_FALSE(result->info);
    }
    EXPECT_NE(log_.Text().find("failed to process chunk='" + key + "'"), std::string::npos) << key;
  }
}

TEST_F(AdvertisingRemainderTest, EncryptedChunksAreCutWithTheirOwnKey) {
  test::InstallAes128Group("live", kKey);
  const std::string clear = MakeLiveTs();
  Shell(std::string("openssl aes-128-cbc -K ") + kKey + " -iv " + kIv57 + " -in '" + dir_.File("live.ts") +
        "' -out '" + dir_.File("live.enc") + "'");
  Store("/live/s1/l_1_120000_57.ts", test::ReadFile(dir_.File("live.enc")));
  AdvertisingRemainderResultPtr result = Leading("/live/s1/l_1_120000_57.ts", 4000);
  ASSERT_EQ(result->status, 0);
  ASSERT_TRUE(result->info);
  EXPECT_EQ(result->info->key_url, "hls.key");
  const std::string part = Save(*result->info, "lead.enc");
  Shell(std::string("openssl aes-128-cbc -d -K ") + kKey + " -iv " + kIv57 + " -in '" + part + "' -out '" +
        dir_.File("lead.ts") + "'");
  EXPECT_NEAR(Duration(dir_.File("lead.ts")), 4.0, 0.041);
}

std::shared_ptr<DrmKeyDesc> VcasKey(uint8_t first) {
  auto key = std::make_shared<DrmKeyDesc>();
  for (uint8_t i = 0; i < 16; ++i) key->key[i] = static_cast<uint8_t>(first + i);
  key->url = "u" + std::to_string(first);
  key->client_url = key->url + "?client";
  key->updated_at = 100;
  return key;
}

TEST_F(AdvertisingRemainderTest, KeyServerChunksAreCutWithTheirStreamsKeyOfTheirTime) {
  // The key list is the stream's and the key position follows the chunk's
  // time (120 s with 60-s periods over 3 keys: position 2).
  std::istringstream conf(
      "drm {\napp = vc\ntype = vcas\nkeyserver = http://127.0.0.1:9\nkey_rotation_interval = 60\n"
      "key_count = 3\n}\n");
  DrmProtectionTable table;
  ASSERT_TRUE(DrmManager::ParseConfig(conf, "test", table));
  DrmManager::Instance().ReplaceProtections(table);
  DrmManager::Instance().InstallStreamKeys("vc/s1", {VcasKey(0x10), VcasKey(0x20), VcasKey(0x30)});
  MakeLiveTs();
  const std::string key_hex = "303132333435363738393a3b3c3d3e3f";
  Shell("openssl aes-128-cbc -K " + key_hex + " -iv " + kIv57 + " -in '" + dir_.File("live.ts") + "' -out '" +
        dir_.File("live.enc") + "'");
  Store("/vc/s1/l_1_120000_57.ts", test::ReadFile(dir_.File("live.enc")));
  AdvertisingRemainderResultPtr result = Leading("/vc/s1/l_1_120000_57.ts", 4000);
  ASSERT_EQ(result->status, 0) << log_.Text();
  ASSERT_TRUE(result->info);
  EXPECT_EQ(result->info->key_url, "u48?client");
  const std::string part = Save(*result->info, "lead.enc");
  Shell("openssl aes-128-cbc -d -K " + key_hex + " -iv " + kIv57 + " -in '" + part + "' -out '" +
        dir_.File("lead.ts") + "'");
  EXPECT_NEAR(Duration(dir_.File("lead.ts")), 4.0, 0.041);
}

TEST_F(AdvertisingRemainderTest, PackedAudioIsCutByWholeFrames) {
  const std::string source = "/live/s1/l_1_120000_57.aac";
  Store(source, MakeLiveAac(), "audio/aac");
  // 4 s holds 187 whole frames of 1920 ticks: 359040 ticks, 3989 ms.
  AdvertisingRemainderResultPtr lead = Audio(source, 0, 4000);
  ASSERT_EQ(lead->status, 0);
  ASSERT_TRUE(lead->info);
  EXPECT_EQ(lead->info->name, "l_1_120000_123989_57.aac");
  EXPECT_EQ(lead->info->kept, 359040u);
  EXPECT_EQ(lead->info->item->GetContentType(), "audio/aac");
  const std::string lead_file = Save(*lead->info, "lead.aac");
  EXPECT_EQ(Probe(lead_file, "-count_packets -show_entries stream=nb_read_packets"), "187\n");

  AdvertisingRemainderResultPtr trail = Audio(source, 4000, 0);
  ASSERT_EQ(trail->status, 0);
  ASSERT_TRUE(trail->info);
  EXPECT_EQ(trail->info->name, "l_1_123989_57.aac");
  EXPECT_EQ(trail->info->skipped, 359040u);
  const std::string bytes = test::ReadFile(Save(*trail->info, "trail.aac"));
  uint64_t ts = 0;
  ASSERT_EQ(ReadId3TransportStreamTimestamp(reinterpret_cast<const uint8_t*>(bytes.data()) + 68,
                                            static_cast<uint32_t>(bytes.size() - 68), ts),
            5);
  EXPECT_EQ(ts, 120000ull * 90 + 359040);
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + dir_.File("trail.aac") + "' -f null - 2>&1"), "");

  // A break from the chunk's start leaves no leading part; one that ends
  // before the first frame does leaves the source listed unchanged.
  AdvertisingRemainderResultPtr none = Audio(source, 0, 10);
  EXPECT_EQ(none->status, 0);
  EXPECT_FALSE(none->info);
  AdvertisingRemainderResultPtr unchanged = Audio(source, 10, 0);
  EXPECT_EQ(unchanged->status, 0);
  ASSERT_TRUE(unchanged->info);
  EXPECT_EQ(unchanged->info->name, source);
  EXPECT_FALSE(unchanged->info->item);
  EXPECT_EQ(unchanged->info->duration.Text(), "6");
}

TEST(AdvertisingRemainderNamesTest, NamesCarryTheStoreIndexWhenAsked) {
  for (bool index : {true, false}) {
    std::istringstream settings(std::string("add_stream_index_to_hls_chunk_name = ") + (index ? "true" : "false"));
    ASSERT_EQ(LoadConfigFile(settings, GetConfig()), 0);
    std::string name;
    ASSERT_TRUE(MakeLeadingRemainderName(120000, 57, 1, 4000, ".ts", name));
    EXPECT_EQ(name, index ? "l_1_120000_124000_57.ts" : "l_120000_124000_57.ts");
    ASSERT_TRUE(MakeTrailingRemainderName(124000, 57, 1, ".ts", name));
    EXPECT_EQ(name, index ? "l_1_124000_57.ts" : "l_124000_57.ts");
  }
  std::string ext;
  EXPECT_TRUE(GetChunkExtension("/live/s1/l_1.ts", ext));
  EXPECT_EQ(ext, ".ts");
  EXPECT_FALSE(GetChunkExtension("/live/s1/l_1", ext));
  int64_t last = -1;
  EXPECT_TRUE(AdvanceMonotonic(last, 5));
  EXPECT_TRUE(AdvanceMonotonic(last, 5));
  EXPECT_FALSE(AdvanceMonotonic(last, 4));
  EXPECT_EQ(last, 5);
}

}  // namespace
