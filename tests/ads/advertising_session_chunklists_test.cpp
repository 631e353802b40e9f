// Per-viewer HLS chunk lists: which stored chunks a viewer's list shows,
// which ad segments replace them, and how its sequences and key tags go,
// over a stand-in chunk store, the rules manager with a small document and
// ad playlists placed ready in the playlist cache.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ads/advertising_hls_context.h"
#include "ads/advertising_playlist.h"
#include "ads/advertising_playlist_cache.h"
#include "ads/advertising_remainder_requests.h"
#include "ads/advertising_rules_manager.h"
#include "ads/advertising_session_chunklists.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/http/ad_chunk_names.h"
#include "fake_chunk_store.h"
#include "formats/scte35.h"

namespace {

using test::FakeChunkStore;

class SessionChunklistsTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(""); }
  void TearDown() override {
    AdvertisingRulesManager::Instance().ResetForTest();
    Configure("");
  }

  static void Configure(const std::string& text) {
    std::istringstream settings(text);
    ASSERT_EQ(LoadConfigFile(settings, GetConfig()), 0);
  }

  // One rule for app live at offset seconds of the viewer's timeline.
  void Rules(int offset, const std::string& content = "ad1", const std::string& group_extra = "") {
    const std::string document =
        R"({"contents":[{"id":"ad1","uri":"file:///nonexistent/ad1.mp4"},)"
        R"({"id":"bad","uri":"file:///nonexistent/bad.mp4"}],)"
        R"("rules":[{"id":"r1","protocols":["hls"],"type":"app","app":"live","time_offset":")" +
        std::to_string(offset) + R"(","time_interval":"600","contents":[{"id":")" + content + "\"" + group_extra +
        "}]}]}";
    ASSERT_TRUE(AdvertisingRulesManager::Instance().ProcessApiResponse(document));
  }

  // The ready ad playlist of ad1 cut for 2-s MPEG-TS chunks: segments of
  // these 90 kHz durations.
  void ReadyPlaylist(const std::vector<uint64_t>& durations, int state = AdvertisingPlaylist::kReady) {
    std::string key;
    ASSERT_TRUE(MakeAdContentKey("ad1", 2, kAdPlaylistTs, key));
    std::shared_ptr<AdvertisingPlaylist> playlist;
    ASSERT_FALSE(playlists_.GetPlaylist(key, 100, false, playlist));
    for (const uint64_t duration : durations) {
      VodChunk chunk;
      chunk.duration = duration;
      playlist->MutableStructure().chunks_.push_back(chunk);
    }
    playlist->SetState(state);
    playlist_ = playlist;
  }

  std::shared_ptr<AdvertisingHlsContext> Viewer() { return std::make_shared<AdvertisingHlsContext>("live", "s1"); }

  int Render(const std::shared_ptr<AdvertisingHlsContext>& viewer, std::string& out,
             const std::string& stream_key = "live/s1") {
    request_ = SessionChunklistRequest();
    request_.ads_context = viewer;
    request_.request_time = 1000;
    request_.stream_key = stream_key;
    request_.playlist_cache = &playlists_;
    request_.session_id = 7;
    SessionStreamFacts facts;
    facts.app = "live";
    facts.stream = "s1";
    facts.media_kind = 1;
    facts.chunk_duration = 2;
    facts.width = 640;
    facts.height = 360;
    out.clear();
    return renderer_.Render(store_, facts, "tarvexsessionid=7", request_, out);
  }

  static std::string Line(const std::string& list, const std::string& tag) {
    const size_t at = list.find(tag);
    if (at == std::string::npos) return std::string();
    return list.substr(at + tag.size(), list.find('\n', at) - at - tag.size());
  }

  FakeChunkStore store_;
  AdvertisingPlaylistCache playlists_{10};
  std::shared_ptr<AdvertisingPlaylist> playlist_;
  AdvertisingSessionChunklists renderer_{AdvertisingRulesManager::Instance()};
  SessionChunklistRequest request_;
};

TEST_F(SessionChunklistsTest, WithoutADueBreakEveryChunkIsListedWithItsOwnKeyTag) {
  Rules(600);
  store_.Fill(24, 4, "hls.key");
  std::string list;
  ASSERT_EQ(Render(Viewer(), list), 0);
  EXPECT_EQ(Line(list, "#EXT-X-MEDIA-SEQUENCE:"), "24");
  // Written even when 0.
  EXPECT_EQ(Line(list, "#EXT-X-DISCONTINUITY-SEQUENCE:"), "0");
  EXPECT_EQ(Line(list, "#EXT-X-TARGETDURATION:"), "2");
  for (uint64_t s = 24; s < 28; ++s) {
    const std::string name = "l_" + std::to_string(1000 + s * 2000) + "_" + std::to_string(s) + ".ts";
    EXPECT_NE(list.find("#EXTINF:2,\n" + name + "?tarvexsessionid=7\n"), std::string::npos) << list;
  }
  // Each chunk gets its own tag with its sequence as IV.
  EXPECT_NE(list.find("#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key?tarvexsessionid=7\","
                      "IV=0x0000000000000000000000000000001a\n"),
            std::string::npos)
      << list;
  size_t tags = 0;
  for (size_t at = list.find("#EXT-X-KEY:"); at != std::string::npos; at = list.find("#EXT-X-KEY:", at + 1)) ++tags;
  EXPECT_EQ(tags, 4u);
  EXPECT_EQ(list.find("ad_"), std::string::npos);
}

TEST_F(SessionChunklistsTest, MissedChunksRaiseTheViewersMediaSequence) {
  Rules(600);
  store_.Fill(8, 3);
  const auto viewer = Viewer();
  std::string list;
  ASSERT_EQ(Render(viewer, list), 0);
  EXPECT_EQ(Line(list, "#EXT-X-MEDIA-SEQUENCE:"), "8");
  // 11 to 13 were never seen: 10 -> 14 misses 3.
  store_.Fill(14, 3);
  ASSERT_EQ(Render(viewer, list), 0);
  EXPECT_EQ(Line(list, "#EXT-X-MEDIA-SEQUENCE:"), "14") << list;
  EXPECT_EQ(list.find("_10.ts"), std::string::npos);
  EXPECT_NE(list.find("l_29000_14.ts"), std::string::npos);
}

TEST_F(SessionChunklistsTest, ABreakReplacesChunksAndTheViewerNumbersItsOwnList) {
  struct Case {
    const char* what;
    std::vector<uint64_t> segments;  // 90 kHz
    const char* ad_lines;            // the break as listed
    uint64_t sequence_after;         // media sequence once chunks 0 to 3 left
    uint64_t discontinuities_after;
  };
  const Case cases[] = {
      {"two segments of one chunk each", {180000, 180000},
       "#EXT-X-DISCONTINUITY\n#EXTINF:2,\nad_ad1_2_0_0_t5000.ts?tarvexsessionid=7\n"
       "#EXTINF:2,\nad_ad1_2_1_1_t7000.ts?tarvexsessionid=7\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\nl_9000_4.ts",
       4, 1},
      // Spans two chunks: listed once, counted once.
      {"one segment longer than a chunk", {360000},
       "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nad_ad1_2_0_0_t5000.ts?tarvexsessionid=7\n"
       "#EXT-X-DISCONTINUITY\n#EXTINF:2,\nl_9000_4.ts",
       3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rules(4);
    ReadyPlaylist(c.segments);
    store_.Fill(0, 6);
    const auto viewer = Viewer();
    std::string list;
    ASSERT_EQ(Render(viewer, list), 0);
    EXPECT_NE(list.find(std::string("l_3000_1.ts?tarvexsessionid=7\n") + c.ad_lines), std::string::npos) << list;
    EXPECT_EQ(list.find("l_5000_2.ts"), std::string::npos);
    EXPECT_EQ(list.find("l_7000_3.ts"), std::string::npos);
    EXPECT_EQ(Line(list, "#EXT-X-TARGETDURATION:"), c.segments.size() == 1 ? "4" : "2");
    // The break's chunks are the viewer's, for its report.
    EXPECT_TRUE(viewer->FindAdChunk("live/s1", "ad_ad1_2_0_0_t5000.ts"));

    store_.DropOldest(4);
    store_.Add(6);
    ASSERT_EQ(Render(viewer, list), 0);
    EXPECT_EQ(Line(list, "#EXT-X-MEDIA-SEQUENCE:"), std::to_string(c.sequence_after)) << list;
    EXPECT_EQ(Line(list, "#EXT-X-DISCONTINUITY-SEQUENCE:"), std::to_string(c.discontinuities_after)) << list;
    EXPECT_EQ(list.find("ad_"), std::string::npos);
    // Gone from the window: no longer the viewer's.
    EXPECT_FALSE(viewer->FindAdChunk("live/s1", "ad_ad1_2_0_0_t5000.ts"));
    AdvertisingRulesManager::Instance().ResetForTest();
    playlists_.RemoveExpired(100000);
  }
}

// A remainder as the advertising transmuxer leaves it for the list: the
// part of the stored chunk kept, under its own name.
void FinishRemainder(const std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& job, DataCache& cache,
                     const std::string& name, uint32_t skipped_ms, uint32_t kept_ms, uint64_t sequence) {
  AdvertisingRemainderResultPtr result;
  if (const auto* leading = dynamic_cast<const AdvertisingMpegtsLeadingRemainderRequest*>(job.get())) {
    result = leading->GetResult();
  } else if (const auto* trailing = dynamic_cast<const AdvertisingMpegtsTrailingRemainderRequest*>(job.get())) {
    result = trailing->GetResult();
  }
  ASSERT_TRUE(result);
  auto info = std::make_shared<ChunkRemainderInfo>();
  CacheItem* item = nullptr;
  ASSERT_EQ(cache.GetOrReserve("/live/s1/" + name, &item, false), 2);
  ASSERT_TRUE(cache.AllocateItemData(item, 188, kCacheProtocolHls, CacheItemKind::Live));
  item->SetBeingDownloaded();
  item->SetSize(188);
  item->SetReady();
  info->item.Reset(item);
  info->name = name;
  info->skipped = skipped_ms * 90;
  info->kept = kept_ms * 90;
  info->duration.Set(kept_ms / 1000, kept_ms % 1000);
  info->sequence = sequence;
  info->tolerance = 40 * 90;
  result->info = std::move(info);
  result->status = 0;
}

TEST_F(SessionChunklistsTest, ABreakInsideChunksListsTheirRemainders) {
  TimeService clock;
  DataCache cache(64ull << 20, &clock);
  DataCache::SetInstance(&cache);
  std::vector<CacheItemRef> stored;
  {
    Rules(5);  // inside chunk 2, which covers 4 to 6 s of the viewer's timeline
    ReadyPlaylist({180000, 180000});  // so the break ends inside chunk 4
    store_.Fill(0, 6);
    for (uint64_t s = 0; s < 6; ++s) {
      CacheItem* item = nullptr;
      const std::string name = "l_" + std::to_string(1000 + s * 2000) + "_" + std::to_string(s) + ".ts";
      ASSERT_EQ(cache.GetOrReserve("/live/s1/" + name, &item, false), 2);
      ASSERT_TRUE(cache.AllocateItemData(item, 188, kCacheProtocolHls, CacheItemKind::Live));
      item->SetBeingDownloaded();
      item->SetSize(188);
      item->SetReady();
      stored.emplace_back(item);
    }
    const auto viewer = Viewer();
    std::string list;
    // The second before the break is cut out of chunk 2.
    ASSERT_EQ(Render(viewer, list), 2);
    ASSERT_TRUE(request_.transmuxer_request);
    ASSERT_NO_FATAL_FAILURE(FinishRemainder(request_.transmuxer_request, cache, "l_5000_6000_2.ts", 0, 1000, 2));
    // The second after it, out of chunk 4.
    ASSERT_EQ(Render(viewer, list), 2);
    ASSERT_TRUE(request_.transmuxer_request);
    ASSERT_NO_FATAL_FAILURE(FinishRemainder(request_.transmuxer_request, cache, "l_10000_4.ts", 1000, 1000, 4));
    ASSERT_EQ(Render(viewer, list), 0);
    // The ad's segments are named at the stream times whose content they
    // take (6 s, 8 s): their timestamps go on from the stream's.
    EXPECT_NE(list.find("l_3000_1.ts?tarvexsessionid=7\n"
                        "#EXTINF:1,\nl_5000_6000_2.ts?tarvexsessionid=7\n"
                        "#EXT-X-DISCONTINUITY\n#EXTINF:2,\nad_ad1_2_0_0_t6000.ts?tarvexsessionid=7\n"
                        "#EXTINF:2,\nad_ad1_2_1_1_t8000.ts?tarvexsessionid=7\n"
                        "#EXT-X-DISCONTINUITY\n#EXTINF:1,\nl_10000_4.ts?tarvexsessionid=7\n"
                        "#EXTINF:2,\nl_11000_5.ts?tarvexsessionid=7\n"),
              std::string::npos)
        << list;
    // A second viewer cutting at the same places takes the same remainders.
    const auto other = Viewer();
    ASSERT_EQ(Render(other, list), 0) << list;
    EXPECT_NE(list.find("l_5000_6000_2.ts"), std::string::npos) << list;
    EXPECT_NE(list.find("l_10000_4.ts"), std::string::npos) << list;
  }
  request_ = SessionChunklistRequest();
  store_.Fill(0, 0);
  stored.clear();
  DataCache::SetInstance(nullptr);
}

TEST_F(SessionChunklistsTest, RenditionsOfOneViewerTakeTheSameBreak) {
  Rules(4);
  ReadyPlaylist({180000, 180000});
  store_.Fill(0, 4);
  const auto viewer = Viewer();
  std::string first;
  std::string second;
  ASSERT_EQ(Render(viewer, first, "live/s1"), 0);
  ASSERT_EQ(Render(viewer, second, "live/s1_low"), 0);
  EXPECT_NE(first.find("ad_ad1_2_0_0_t5000.ts"), std::string::npos) << first;
  EXPECT_NE(second.find("ad_ad1_2_0_0_t5000.ts"), std::string::npos) << second;
  // Another viewer has its own break and numbering.
  std::string other;
  ASSERT_EQ(Render(Viewer(), other), 0);
  EXPECT_NE(other.find("ad_ad1_2_0_0_t5000.ts"), std::string::npos);
}

TEST_F(SessionChunklistsTest, PrerollStartsTheListTwoChunksBeforeTheNext) {
  Configure("advertising_preroll_chunk_count = 2\n");
  Rules(0);
  ReadyPlaylist({180000, 180000});
  store_.Fill(10, 6);
  std::string list;
  ASSERT_EQ(Render(Viewer(), list), 0);
  EXPECT_EQ(list.find("l_21000_10.ts"), std::string::npos) << list;
  EXPECT_EQ(list.find("l_29000_14.ts"), std::string::npos) << list;
  EXPECT_NE(list.find("#EXTINF:2,\nad_ad1_2_0_0_t29000.ts"), std::string::npos) << list;
  EXPECT_EQ(Line(list, "#EXT-X-MEDIA-SEQUENCE:"), "14");
}

TEST_F(SessionChunklistsTest, ContentErrorsFailOrSkipTheBreak) {
  struct Case {
    const char* group;
    int result;
  };
  const Case cases[] = {{R"(,"onerror":"stop")", 1}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    Rules(4, "bad", c.group);
    store_.Fill(0, 4);
    std::string list;
    ASSERT_EQ(Render(Viewer(), list), c.result);
    if (c.result == 0) {
      EXPECT_NE(list.find("l_5000_2.ts"), std::string::npos) << list;
      EXPECT_EQ(list.find("ad_"), std::string::npos);
    } else {
      EXPECT_TRUE(list.empty());
    }
    AdvertisingRulesManager::Instance().ResetForTest();
  }
}

TEST_F(SessionChunklistsTest, APlaylistBeingBuiltIsWaitedForThenListed) {
  Rules(4);
  ReadyPlaylist({180000, 180000}, AdvertisingPlaylist::kBuilding);
  store_.Fill(0, 4);
  const auto viewer = Viewer();
  std::string list;
  ASSERT_EQ(Render(viewer, list), 2);
  EXPECT_EQ(request_.ads_playlist, playlist_);
  EXPECT_TRUE(list.empty());
  playlist_->SetState(AdvertisingPlaylist::kReady);
  ASSERT_EQ(Render(viewer, list), 0);
  EXPECT_NE(list.find("ad_ad1_2_0_0_t5000.ts"), std::string::npos) << list;
  EXPECT_FALSE(request_.ads_playlist);
}

// A SCTE-35 rule whose three groups each play ad1 once, back to back from
// the cue-out, and a cue-in collected with a later chunk: the break ends
// with the segment the cue-in finds current, a discontinuity follows and
// the stream comes back. Segments of 2 s start with a chunk; one of 4 s
// spans two.
TEST_F(SessionChunklistsTest, ACueInEndsAScte35BreakAfterTheCurrentSegment) {
  struct Case {
    const char* what;
    std::vector<uint64_t> segments;  // 90 kHz
    uint64_t cue_in_chunk;           // 0: none
    size_t ads_listed;
    const char* resume;  // the break's last item and the stream after it
  };
  const char* const q = "?tarvexsessionid=7\n";
  const Case cases[] = {
      {"no cue-in: every group's ad plays", {180000, 180000}, 0, 6, "ad_ad1_2_1_5_t15000.ts"},
      {"cue-in as the second segment starts", {180000, 180000}, 3, 1, "ad_ad1_2_0_0_t5000.ts"},
      // The next segment is a repeat's first: the stream still needs its
      // discontinuity after the ad.
      {"cue-in as the second repeat starts", {180000, 180000}, 4, 2, "ad_ad1_2_1_1_t7000.ts"},
      {"no cue-in, segments spanning two chunks", {360000}, 0, 3, "ad_ad1_2_0_2_t13000.ts"},
      {"cue-in in the second half of a segment", {360000}, 3, 1, "ad_ad1_2_0_0_t5000.ts"},
      {"cue-in as a spanning repeat starts", {360000}, 4, 1, "ad_ad1_2_0_0_t5000.ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(AdvertisingRulesManager::Instance().ProcessApiResponse(
        R"({"contents":[{"id":"ad1","uri":"file:///nonexistent/ad1.mp4"}],)"
        R"("rules":[{"id":"r2","protocols":["hls"],"type":"app","app":"live","time_sync":"scte35",)"
        R"("contents":[{"id":"ad1"},{"id":"ad1"},{"id":"ad1"}]}]})"));
    ReadyPlaylist(c.segments);
    store_.Fill(0, 2);
    const auto viewer = Viewer();
    std::string list;
    ASSERT_EQ(Render(viewer, list), 0);
    // Chunk s covers s x 2 to s x 2 + 2 s of the viewer's timeline; the
    // cue-out (30 s announced) comes with chunk 2.
    for (uint64_t s = 2; s < 10; ++s) {
      store_.Add(s);
      if (s == 2) {
        store_.Newest().commands.push_back(
            std::make_shared<SpliceInsertCommand>(2, kSpliceCueOut, nullptr, 0, 30 * 90000, false, true, Pts33()));
      }
      if (s == c.cue_in_chunk) {
        store_.Newest().commands.push_back(
            std::make_shared<SpliceInsertCommand>(2, kSpliceCueIn, nullptr, 0, 0, false, true, Pts33()));
      }
      ASSERT_EQ(Render(viewer, list), 0) << s;
    }
    EXPECT_NE(list.find(std::string("l_3000_1.ts") + q + "#EXT-X-DISCONTINUITY\n#EXTINF:" +
                        (c.segments.size() == 1 ? "4" : "2") + ",\nad_ad1_2_0_0_t5000.ts"),
              std::string::npos)
        << list;
    size_t ads = 0;
    for (size_t at = list.find("ad_"); at != std::string::npos; at = list.find("ad_", at + 1)) ++ads;
    EXPECT_EQ(ads, c.ads_listed) << list;
    const uint64_t back = c.cue_in_chunk != 0 ? c.cue_in_chunk + (c.segments.size() == 1 && c.cue_in_chunk % 2 == 1)
                                              : 2 + 3 * 2;
    const std::string stream = "l_" + std::to_string(1000 + back * 2000) + "_" + std::to_string(back) + ".ts";
    EXPECT_NE(list.find(std::string(c.resume) + q + "#EXT-X-DISCONTINUITY\n#EXTINF:2,\n" + stream), std::string::npos)
        << stream << "\n" << list;
    // Back to the stream for good: the other groups of the break are gone.
    EXPECT_EQ(list.find("ad_", list.find(stream)), std::string::npos) << list;
    EXPECT_NE(list.find("l_19000_9.ts"), std::string::npos) << list;
    if (c.cue_in_chunk == 0 && c.segments.size() == 2) {
      // Each repeat opens with its own discontinuity.
      EXPECT_NE(list.find(std::string("ad_ad1_2_1_1_t7000.ts") + q + "#EXT-X-DISCONTINUITY\n#EXTINF:2,\nad_ad1_2_0_2_t9000.ts"),
                std::string::npos)
          << list;
    }
    AdvertisingRulesManager::Instance().ResetForTest();
    playlists_.RemoveExpired(100000);
  }
}


}  // namespace
