// Per-viewer HLS chunk lists with ad breaks: 1000 viewers, each with its
// own ad state, render their list after every new chunk of a 10-chunk
// store (2-s chunks, a 4-s break every 60 s of each viewer's timeline).
// Reported against the stream's shared list rendered as many times in the
// same run (target: per-viewer cost at most 4 x the shared one), with the
// longest single rendering, which is how long a viewer holds the stream
// lock.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ads/advertising_hls_context.h"
#include "ads/advertising_playlist.h"
#include "ads/advertising_playlist_cache.h"
#include "ads/advertising_rules_manager.h"
#include "ads/advertising_session_chunklists.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/http/ad_chunk_names.h"
#include "live/hls_live_segment_store.h"

namespace {

constexpr int kViewers = 1000;
constexpr int kChunks = 120;  // four minutes of stream
constexpr char kQuery[] = "tarvexsessionid=123456";

double Nanoseconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration<double, std::nano>(elapsed).count();
}

}  // namespace

int main() {
  SetLogLevel(kLogError);
  TimeService clock;
  DataCache cache(uint64_t{1} << 28, &clock);
  DataCache::SetInstance(&cache);

  AdvertisingRulesManager& rules = AdvertisingRulesManager::Instance();
  if (!rules.ProcessApiResponse(
          R"({"contents":[{"id":"ad1","uri":"file:///nonexistent/ad1.mp4"}],"rules":[{"id":"r1","protocols":["hls"],)"
          R"("type":"app","app":"live","time_offset":"30","time_interval":"60","contents":[{"id":"ad1"}]}]})")) {
    std::fprintf(stderr, "rules document refused\n");
    return 1;
  }
  AdvertisingPlaylistCache playlists(10);
  std::string key;
  MakeAdContentKey("ad1", 2, kAdPlaylistTs, key);
  std::shared_ptr<AdvertisingPlaylist> playlist;
  playlists.GetPlaylist(key, 0, false, playlist);
  for (int i = 0; i < 2; ++i) {
    VodChunk chunk;
    chunk.duration = 180000;
    playlist->MutableStructure().chunks_.push_back(chunk);
  }
  playlist->SetState(AdvertisingPlaylist::kReady);

  AdvertisingSessionChunklists renderer(rules);
  std::vector<SessionChunklistRequest> viewers(kViewers);
  for (int i = 0; i < kViewers; ++i) {
    SessionChunklistRequest& request = viewers[static_cast<size_t>(i)];
    request.ads_context = std::make_shared<AdvertisingHlsContext>("live", "s1");
    request.stream_key = "live/s1";
    request.playlist_cache = &playlists;
    request.renderer = &renderer;
    request.session_id = i + 1;
    request.request_time = 1000;
  }
  SessionStreamFacts facts;
  facts.app = "live";
  facts.stream = "s1";
  facts.media_kind = 1;
  facts.chunk_duration = 2;
  facts.width = 640;
  facts.height = 360;

  HlsLiveSegmentStore store(10, false, 0);
  const std::vector<uint8_t> bytes(188 * 100, 0x47);
  // Rendered into one buffer per thread, as the workers do.
  std::string out;
  out.reserve(8192);
  std::ostringstream shared;
  double viewer_ns = 0;
  double shared_ns = 0;
  double longest_ns = 0;
  size_t viewer_bytes = 0;
  size_t shared_bytes = 0;
  int failures = 0;
  for (int c = 0; c < kChunks; ++c) {
    store.AddChunk("live", "s1", 1000 + static_cast<uint64_t>(c) * 2000, 2, 0, bytes.data(),
                   static_cast<uint32_t>(bytes.size()), 0, std::string(), std::nullopt, {});
    for (SessionChunklistRequest& request : viewers) {
      out.clear();
      const auto start = std::chrono::steady_clock::now();
      const int result = store.WriteSessionChunklist(out, kQuery, facts, request);
      const double ns = Nanoseconds(std::chrono::steady_clock::now() - start);
      if (result != 0) ++failures;
      viewer_ns += ns;
      longest_ns = std::max(longest_ns, ns);
      viewer_bytes += out.size();
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kViewers; ++i) {
      shared.str(std::string());
      store.WriteLowLatencyChunklist(shared, kQuery);
      shared_bytes += static_cast<size_t>(shared.tellp());
    }
    shared_ns += Nanoseconds(std::chrono::steady_clock::now() - start);
  }
  const double renders = static_cast<double>(kViewers) * kChunks;
  std::printf("per-viewer list with ad breaks: %.0f ns per rendering (%.0f bytes), shared list %.0f ns (%.0f bytes)\n",
              viewer_ns / renders, static_cast<double>(viewer_bytes) / renders, shared_ns / renders,
              static_cast<double>(shared_bytes) / renders);
  std::printf("ratio per-viewer / shared: %.2f (target <= 4); longest stream-lock hold by one viewer: %.1f us; "
              "failed renderings: %d\n",
              viewer_ns / shared_ns, longest_ns / 1000.0, failures);
  DataCache::SetInstance(nullptr);
  return failures == 0 ? 0 : 1;
}
