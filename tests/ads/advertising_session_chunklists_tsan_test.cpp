// One viewer's renditions rendered on two threads at once, as two workers
// (or a worker and an HTTP/2 connection) do, each under its own stream's
// lock, while a third thread looks the viewer's ad chunks up as the chunk
// requests do: the viewer's context keeps its state whole and both lists
// take the viewer's break.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ads/advertising_hls_context.h"
#include "ads/advertising_playlist.h"
#include "ads/advertising_playlist_cache.h"
#include "ads/advertising_rules_manager.h"
#include "ads/advertising_session_chunklists.h"
#include "core/http/ad_chunk_names.h"
#include "fake_chunk_store.h"

namespace {

TEST(SessionChunklistsRaceTest, RenditionsOfOneViewerRenderedAtOnce) {
  AdvertisingRulesManager& rules = AdvertisingRulesManager::Instance();
  ASSERT_TRUE(rules.ProcessApiResponse(
      R"({"contents":[{"id":"ad1","uri":"file:///nonexistent/ad1.mp4"}],"rules":[{"id":"r1","protocols":["hls"],)"
      R"("type":"app","app":"live","time_offset":"10","time_interval":"30","contents":[{"id":"ad1"}]}]})"));
  AdvertisingPlaylistCache playlists(10);
  std::string key;
  ASSERT_TRUE(MakeAdContentKey("ad1", 2, kAdPlaylistTs, key));
  std::shared_ptr<AdvertisingPlaylist> playlist;
  ASSERT_FALSE(playlists.GetPlaylist(key, 0, false, playlist));
  for (int i = 0; i < 2; ++i) {
    VodChunk chunk;
    chunk.duration = 180000;
    playlist->MutableStructure().chunks_.push_back(chunk);
  }
  playlist->SetState(AdvertisingPlaylist::kReady);
  AdvertisingSessionChunklists renderer(rules);
  const auto viewer = std::make_shared<AdvertisingHlsContext>("live", "s1");

  constexpr int kChunks = 60;
  std::atomic<bool> stop{false};
  std::atomic<int> ads_seen{0};
  auto rendition = [&](const std::string& stream_key) {
    test::FakeChunkStore store;
    SessionChunklistRequest request;
    request.ads_context = viewer;
    request.stream_key = stream_key;
    request.playlist_cache = &playlists;
    request.renderer = &renderer;
    request.session_id = 5;
    SessionStreamFacts facts;
    facts.app = "live";
    facts.stream = "s1";
    facts.chunk_duration = 2;
    std::string out;
    bool ads = false;
    for (int c = 0; c < kChunks; ++c) {
      store.Add(static_cast<uint64_t>(c));
      if (c >= 6) store.DropOldest(1);
      out.clear();
      EXPECT_EQ(renderer.Render(store, facts, "q=1", request, out), 0);
      if (out.find("ad_ad1_2_0_") != std::string::npos) ads = true;
    }
    if (ads) ads_seen.fetch_add(1);
  };
  std::thread reader([&] {
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      viewer->FindAdChunk("live/s1", "ad_ad1_2_0_0.ts");
      viewer->FindAdChunk("live/s1_low", "ad_ad1_2_1_1.ts");
    }
  });
  std::thread high(rendition, "live/s1");
  std::thread low(rendition, "live/s1_low");
  high.join();
  low.join();
  stop = true;
  reader.join();
  EXPECT_EQ(ads_seen.load(), 2);
  rules.ResetForTest();
}

}  // namespace
