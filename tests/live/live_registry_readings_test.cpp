// The registry's readings of real packaged streams: fMP4 HLS segments by
// number (live names and rendition paths), the re-publisher's MPEG-TS list,
// and the websocket-live list, over a few seconds of ffmpeg H.264/AAC.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/base/json_file_reader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "live/abr_stream_readings.h"
#include "live/live_stream_info.h"
#include "live/live_test_media.h"

namespace {

class LiveRegistryReadings : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<DataCache>(256 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
    registry_.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    registry_.GetAbrSettings().SetStreamReadings(&GetLiveAbrStreamReadings());
  }
  void TearDown() override {
    for (const std::string name : {"live/s720", "live/ts"}) {
      if (LiveStreamInfoPtr info = registry_.FindStream(name)) registry_.unregisterStream(info);
    }
    DataCache::SetInstance(nullptr);
  }
  void Apply(const std::string& protocols) {
    const std::string text = R"({"hash":"h","duration":2,"protocols":[)" + protocols +
                             R"(],"abr":[{"app":"live","stream":"abr","streams":[{"app":"live","stream":"s720"}]}]})";
    JsonObjectPtr root = ParseJsonText(text);
    ASSERT_NE(root.get(), nullptr);
    ASSERT_TRUE(ApplyRtmpSettings(registry_, root.get(), "", text));
  }
  void Publish(const std::string& stream) {
    LiveStreamInfoPtr info = registry_.registerStream("live", stream, kLiveProtocolRtmp, false, false, "", "", "");
    ASSERT_NE(info, nullptr);
    test::FeedFlv(*AsLiveStreamInfo(info), media_.tags);
  }

  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
  test::TempDir dir_;
  test::FlvMedia media_ = test::MakeFlv(
      dir_,
      "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 9 -c:v libx264 "
      "-g 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -ar 48000 -ac 2");
  LiveStreamManager registry_;
};

TEST_F(LiveRegistryReadings, Fmp4SegmentsByNumber) {
  Apply(R"("HLS_FMP4","KWIQ")");
  Publish("s720");
  for (bool video : {true, false}) {
    SCOPED_TRACE(video ? "video" : "audio");
    std::string list;
    ASSERT_EQ(video ? registry_.GetHlsFmp4VideoChunkList("live", "s720", "", list)
                    : registry_.GetHlsFmp4AudioChunkList("live", "s720", "", list),
              0);
    const std::regex segment(video ? R"(\n(v_[0-9_]*_([0-9]+)\.mp4)\n)" : R"(\n(a_[0-9_]*_([0-9]+)\.mp4)\n)");
    size_t checked = 0;
    for (std::sregex_iterator it(list.begin(), list.end(), segment), end; it != end; ++it, ++checked) {
      const std::string name = (*it)[1];
      const uint64_t number = std::stoull((*it)[2]);
      CacheItem* item = cache_->Find("/live/s720/" + name);
      ASSERT_NE(item, nullptr) << name;
      const std::vector<uint8_t> stored(item->Data(), item->Data() + item->GetSize());
      item->Release();
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(video ? registry_.GetHlsFmp4VideoSegment("live", "s720", number, bytes)
                        : registry_.GetHlsFmp4AudioSegment("live", "s720", number, bytes))
          << name;
      EXPECT_EQ(bytes, stored) << name;
      // The same through the rendition path.
      ASSERT_TRUE(video ? registry_.GetHlsFmp4VideoSegment("live", "abr/live/s720", number, bytes)
                        : registry_.GetHlsFmp4AudioSegment("live", "abr/live/s720", number, bytes));
      EXPECT_EQ(bytes, stored) << name;
    }
    EXPECT_GE(checked, 2u) << list;
    std::vector<uint8_t> bytes{1};
    EXPECT_FALSE(registry_.GetHlsFmp4VideoSegment("live", "s720", 1000000, bytes));
    EXPECT_TRUE(bytes.empty());
  }

  // The websocket-live list of the stream alone, and of the group.
  AbrKwiqStreamList list;
  ASSERT_TRUE(registry_.GetKwiqStreams("live/s720", list));
  ASSERT_EQ(list.streams.count("live/s720"), 1u);
  EXPECT_EQ(list.streams["live/s720"].description.resolution, "640x360");
  EXPECT_FALSE(list.is_abr_group);
  ASSERT_TRUE(registry_.GetKwiqStreams("live/abr", list));
  EXPECT_TRUE(list.is_abr_group);
  EXPECT_EQ(list.streams.count("live/s720"), 1u);
}

TEST_F(LiveRegistryReadings, PushListOfTheNewestChunkThenFromTheCursor) {
  Apply(R"("HLS")");
  Publish("ts");
  std::string all;
  uint64_t cursor = 0;
  ASSERT_EQ(registry_.GetHlsPushChunkList("live", "ts", all, cursor, false), 0);
  const std::regex chunk(R"(\n([^#\n][^\n]*\.ts)\n)");
  const auto count = [&](const std::string& text) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), chunk), std::sregex_iterator());
  };
  EXPECT_EQ(all.rfind("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:", 0), 0u) << all;
  EXPECT_GE(count(all), 3) << all;

  std::string newest;
  ASSERT_EQ(registry_.GetHlsPushChunkList("live", "ts", newest, cursor, true), 0);
  EXPECT_EQ(count(newest), 1) << newest;
  std::smatch last;
  ASSERT_TRUE(std::regex_search(newest, last, chunk));
  EXPECT_NE(all.find(last[1].str() + "\n"), std::string::npos);
  EXPECT_GT(cursor, 0u);
  // The HLS output is MPEG-TS only: no fMP4 segment of it.
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(registry_.GetHlsFmp4VideoSegment("live", "ts", cursor, bytes));
  std::string out;
  EXPECT_EQ(registry_.GetHlsPushChunkList("live", "nobody", out, cursor, false), 1);
  EXPECT_EQ(out, "");
}

}  // namespace
