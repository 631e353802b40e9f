// fuzz-links: tarvex_core_http
// A VOD media playlist rewritten with ad breaks, and a master playlist's
// variants read. The first byte picks the list kind (MPEG-TS, WebVTT, fMP4
// video, fMP4 audio), whether every segment window gets a break, whether
// its content must first be waited for, and how many chunks the ad has;
// the rest is the playlist text. A build that waits is resumed as if the
// wait ran out, at most a few times. The ad lines written must match the
// ad numbers counted, and the source's lines must all be kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/ads_vod_playlist_builder.h"

namespace {

class Content final : public IAdvertisingVodContent {
 public:
  const std::string& GetId() const override { return id_; }
  const std::string& GetUri() const override { return id_; }
  bool IsLoaded() const override { return loaded; }
  bool IsFile() const override { return false; }
  bool IsAudioOnly() const override { return false; }
  int32_t GetHeight() const override { return 240; }
  bool loaded = true;

 private:
  std::string id_ = "ad1";
};

class Playlist final : public IObservableAdvertisingPlaylist {
 public:
  const std::string& GetId() const override { return id_; }
  int GetState() const override { return 1; }
  void AddObserver(IAdvertisingPlaylistObserver*) override {}
  void RemoveObserver(IAdvertisingPlaylistObserver*) override {}

 private:
  std::string id_ = "ad1_6ts";
};

class Host final : public IAdsPlaylistHost {
 public:
  Host(bool breaks, std::shared_ptr<Content> content, uint32_t chunks)
      : breaks_(breaks), content_(std::move(content)) {
    for (uint32_t i = 0; i < chunks; ++i) durations_.emplace_back(i % 7, (i * 137) % 1000);
  }
  void GetScheduledBreaks(const std::vector<std::string>&, uint64_t s0, uint64_t s1, uint64_t, uint64_t, uint64_t,
                          std::vector<AdvertisingVodBreak>& out) override {
    if (s1 < s0) std::abort();
    if (!breaks_) return;
    AdvertisingVodBreak scheduled;
    scheduled.time = s0;
    scheduled.variants.push_back(content_);
    scheduled.wait = 3;
    scheduled.logger_info = std::make_shared<AdvertisingLoggerInfo>("r1");
    out.push_back(std::move(scheduled));
  }
  int GetAdPlaylist(const std::string&, int32_t, int32_t, std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                    std::shared_ptr<IObservableAdvertisingTransmuxerRequest>&) override {
    playlist = playlist_;
    return IAdvertisingVodPlaylists::kPlaylistReady;
  }
  bool GetPlaylistChunks(const IObservableAdvertisingPlaylist&, int32_t kind, std::vector<DecimalSeconds>& durations,
                         std::string& extension) override {
    durations = durations_;
    extension = kind == 1 ? ".ts" : ".aac";
    return kind != 2;
  }
  bool WaitForContent(const std::string&, int32_t) override { return true; }
  void StopWaitingForContent() override {}
  bool WaitForPlaylist(const std::shared_ptr<IObservableAdvertisingPlaylist>&) override { return true; }
  void StopWaitingForPlaylist() override {}
  bool QueuePlaylistRequest(std::shared_ptr<IObservableAdvertisingTransmuxerRequest>) override { return true; }

 private:
  const bool breaks_;
  std::shared_ptr<Content> content_;
  std::shared_ptr<Playlist> playlist_ = std::make_shared<Playlist>();
  std::vector<DecimalSeconds> durations_;
};

// Lines that begin with "ad_".
size_t CountAdLines(std::string_view text) {
  size_t n = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 3, "ad_") == 0) ++n;
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto content = std::make_shared<Content>();
  content->loaded = (flags & 4) == 0;
  Host host((flags & 2) != 0, content, (flags >> 5) & 7);
  AdsPlaylistContext context;
  context.ad_rules = {"r1"};
  context.stream_height = 360;
  context.hls_context = std::make_shared<AdsHlsContext>("vod", "movie.mp4");
  switch ((flags >> 3) & 3) {
    case 1:
      context.subtitle_playlist = true;
      break;
    case 2:
      context.video_playlist = true;
      break;
    case 3:
      context.audio_playlist = true;
      break;
    default:
      break;
  }
  if (StartAdsPlaylistBuild(context, text, 1000)) {
    std::string out;
    AdsBuildResult result = BuildAdsVodPlaylist(context, host, "s=1", false, out);
    for (int resumed = 0; result.outcome == AdsBuildOutcome::kWaiting && resumed < 3; ++resumed) {
      result = BuildAdsVodPlaylist(context, host, "s=1", true, out);
    }
    if (result.outcome == AdsBuildOutcome::kWaiting) std::abort();  // a timed-out pass never waits
    // Every source line but the target duration and map lines is kept.
    if (result.outcome == AdsBuildOutcome::kDone && CountAdLines(out) != CountAdLines(text) + context.ad_sequence) {
      std::abort();
    }
  }

  std::map<std::string, std::pair<uint32_t, uint32_t>> variants;
  bool audio_only = false;
  ParseM3u8Variants(text, variants, (flags & 1) ? &audio_only : nullptr);
  for (const auto& [uri, picture] : variants) {
    if (uri.empty()) std::abort();
  }
  return 0;
}
