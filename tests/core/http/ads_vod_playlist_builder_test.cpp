// The VOD playlist rewrite through a fake advertising side: rules place
// breaks at stream seconds, contents and ad playlists are ready or not as
// each case says.
#include "core/http/ads_vod_playlist_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

class FakeContent : public IAdvertisingVodContent {
 public:
  FakeContent(std::string id, int32_t height, bool audio_only = false) : id_(std::move(id)), height_(height) {
    audio_only_ = audio_only;
  }
  const std::string& GetId() const override { return id_; }
  const std::string& GetUri() const override { return uri_; }
  bool IsLoaded() const override { return loaded; }
  bool IsFile() const override { return file; }
  bool IsAudioOnly() const override { return audio_only_; }
  int32_t GetHeight() const override { return height_; }

  bool loaded = true;
  bool file = false;

 private:
  std::string id_;
  std::string uri_ = "file:///ads/ad.mp4";
  int32_t height_;
  bool audio_only_ = false;
};

class FakePlaylist : public IObservableAdvertisingPlaylist {
 public:
  explicit FakePlaylist(std::string id) : id_(std::move(id)) {}
  const std::string& GetId() const override { return id_; }
  int GetState() const override { return state; }
  void AddObserver(IAdvertisingPlaylistObserver*) override {}
  void RemoveObserver(IAdvertisingPlaylistObserver*) override {}

  int state = 1;
  std::vector<DecimalSeconds> durations;

 private:
  std::string id_;
};

class FakeJob : public IObservableAdvertisingTransmuxerRequest {
 public:
  explicit FakeJob(std::shared_ptr<FakePlaylist> playlist) : playlist_(std::move(playlist)) {}
  // Dropped without running: its playlist fails, as the real job's does.
  ~FakeJob() override {
    if (!ran) playlist_->state = 2;
  }
  int GetRequestId() const override { return 1; }
  void SetObserver(IAdvertisingTransmuxerRequestObserver*) override {}
  bool ran = false;

 private:
  std::shared_ptr<FakePlaylist> playlist_;
};

DecimalSeconds Seconds(const char* text) {
  DecimalSeconds d;
  d.Parse(text);
  return d;
}

struct FakeHost : IAdsPlaylistHost {
  // Breaks by stream second.
  std::multimap<uint64_t, AdvertisingVodBreak> breaks;
  std::map<std::string, std::shared_ptr<FakePlaylist>> playlists;  // by content id
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  std::vector<std::string> calls;
  bool create_missing = false;
  bool queue_ok = true;
  bool settle_on_queue = false;
  std::string awaited_playlist;
  std::string awaited_content;

  void GetScheduledBreaks(const std::vector<std::string>&, uint64_t s0, uint64_t s1, uint64_t, uint64_t, uint64_t,
                          std::vector<AdvertisingVodBreak>& out) override {
    windows.emplace_back(s0, s1);
    for (auto it = breaks.lower_bound(s0); it != breaks.end() && it->first < s1; ++it) out.push_back(it->second);
  }
  int GetAdPlaylist(const std::string& content_id, int32_t duration, int32_t kind,
                    std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                    std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& build) override {
    calls.push_back("playlist " + content_id + " " + std::to_string(duration) + " " + std::to_string(kind));
    auto found = playlists.find(content_id);
    if (found == playlists.end()) {
      if (!create_missing) return IAdvertisingVodPlaylists::kPlaylistError;
      auto made = std::make_shared<FakePlaylist>(content_id);
      made->state = 0;
      playlists[content_id] = made;
      playlist = made;
      build = std::make_shared<FakeJob>(made);
      return IAdvertisingVodPlaylists::kPlaylistCreated;
    }
    playlist = found->second;
    switch (found->second->state) {
      case 0:
        return IAdvertisingVodPlaylists::kPlaylistBuilding;
      case 1:
        return IAdvertisingVodPlaylists::kPlaylistReady;
      default:
        return IAdvertisingVodPlaylists::kPlaylistFailed;
    }
  }
  bool GetPlaylistChunks(const IObservableAdvertisingPlaylist& playlist, int32_t kind,
                         std::vector<DecimalSeconds>& durations, std::string& extension) override {
    durations = static_cast<const FakePlaylist&>(playlist).durations;
    extension = kind == 1 ? ".ts" : kind == 0 ? ".aac" : "";
    return kind != 2;
  }
  bool WaitForContent(const std::string& content_id, int32_t seconds) override {
    calls.push_back("wait content " + content_id + " " + std::to_string(seconds));
    awaited_content = content_id;
    return true;
  }
  void StopWaitingForContent() override { awaited_content.clear(); }
  bool WaitForPlaylist(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist) override {
    calls.push_back("wait playlist " + playlist->GetId());
    awaited_playlist = playlist->GetId();
    return true;
  }
  void StopWaitingForPlaylist() override {
    calls.push_back("stop waiting playlist");
    awaited_playlist.clear();
  }
  bool QueuePlaylistRequest(std::shared_ptr<IObservableAdvertisingTransmuxerRequest> request) override {
    calls.push_back("queue");
    if (!queue_ok) return false;  // the request goes here
    auto* job = static_cast<FakeJob*>(request.get());
    job->ran = true;
    if (settle_on_queue) {
      for (auto& entry : playlists) {
        if (entry.second->state == 0) entry.second->state = 1;
      }
    }
    queued.push_back(std::move(request));
    return true;
  }
  std::vector<std::shared_ptr<IObservableAdvertisingTransmuxerRequest>> queued;
};

std::shared_ptr<FakeContent> AddContent(FakeHost& host, const std::string& id, std::vector<const char*> durations,
                                        int32_t height = 240) {
  auto content = std::make_shared<FakeContent>(id, height);
  auto playlist = std::make_shared<FakePlaylist>(id);
  for (const char* d : durations) playlist->durations.push_back(Seconds(d));
  host.playlists[id] = playlist;
  return content;
}

void AddBreak(FakeHost& host, uint64_t second, std::vector<std::shared_ptr<FakeContent>> variants,
              bool stop_on_error = false, int32_t wait = 0, const std::string& rule = "r1") {
  AdvertisingVodBreak b;
  b.time = second;
  for (auto& v : variants) b.variants.push_back(v);
  b.stop_on_error = stop_on_error;
  b.wait = wait;
  b.logger_info = std::make_shared<AdvertisingLoggerInfo>(rule);
  host.breaks.emplace(second, std::move(b));
}

const char* const kTsList =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXTINF:6,\nchunk_0.ts\n#EXTINF:6,\nchunk_1.ts\n#EXTINF:6.5,\nchunk_2.ts\n#EXTINF:1.5,\nchunk_3.ts\n"
    "#EXT-X-ENDLIST\n";

const char* const kFmp4List =
    "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-PLAYLIST-TYPE:VOD\n"
    "#EXT-X-MAP:URI=\"video.mp4\"\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
    "#EXTINF:6,\nvideo_0.m4s\n#EXTINF:6,\nvideo_1.m4s\n#EXT-X-ENDLIST\n";

struct BuildRun {
  AdsBuildResult result;
  std::string text;
};

BuildRun Build(AdsPlaylistContext& context, FakeHost& host, const std::string& source, std::string_view query = "s=1",
          bool timed_out = false) {
  BuildRun run;
  if (context.source_text.empty()) {
    if (!StartAdsPlaylistBuild(context, source, 1000)) {
      run.result = {AdsBuildOutcome::kError, 500};
      return run;
    }
  }
  run.result = BuildAdsVodPlaylist(context, host, query, timed_out, run.text);
  return run;
}

AdsPlaylistContext TsContext() {
  AdsPlaylistContext context;
  context.ad_rules = {"r1"};
  context.stream_width = 640;
  context.stream_height = 360;
  return context;
}

// The rewritten MPEG-TS list for each schedule, whole.
TEST(AdsVodPlaylistBuilder, MpegtsListsForSchedules) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::vector<const char*>>> breaks;  // second, chunk durations
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no break: unchanged line for line", {}, kTsList},
      {"break at 6 between chunk 0 and 1",
       {{6, {"4"}}},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXTINF:6,\nchunk_0.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\nad_a0_6_0_1.ts?s=1\n#EXT-X-DISCONTINUITY\n"
       "#EXTINF:6,\nchunk_1.ts\n#EXTINF:6.5,\nchunk_2.ts\n#EXTINF:1.5,\nchunk_3.ts\n#EXT-X-ENDLIST\n"},
      {"pre-roll: no leading discontinuity",
       {{0, {"4", "2.5"}}},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXTINF:4,\nad_a0_6_0_1.ts?s=1\n#EXTINF:2.5,\nad_a0_6_1_2.ts?s=1\n#EXT-X-DISCONTINUITY\n"
       "#EXTINF:6,\nchunk_0.ts\n#EXTINF:6,\nchunk_1.ts\n#EXTINF:6.5,\nchunk_2.ts\n#EXTINF:1.5,\nchunk_3.ts\n"
       "#EXT-X-ENDLIST\n"},
      {"two breaks in one window back to back",
       {{7, {"4"}}, {8, {"2"}}},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXTINF:6,\nchunk_0.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:4,\nad_a0_6_0_1.ts?s=1\n#EXT-X-DISCONTINUITY\n"
       "#EXTINF:2,\nad_a1_6_0_2.ts?s=1\n#EXT-X-DISCONTINUITY\n#EXTINF:6,\nchunk_1.ts\n#EXTINF:6.5,\nchunk_2.ts\n"
       "#EXTINF:1.5,\nchunk_3.ts\n#EXT-X-ENDLIST\n"},
      {"a 6.2-s ad raises the target duration to 7, written once",
       {{18, {"6.2"}}},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXTINF:6,\nchunk_0.ts\n#EXTINF:6,\nchunk_1.ts\n#EXTINF:6.5,\nchunk_2.ts\n#EXT-X-DISCONTINUITY\n"
       "#EXTINF:6.2,\nad_a0_6_0_1.ts?s=1\n#EXT-X-DISCONTINUITY\n#EXTINF:1.5,\nchunk_3.ts\n#EXT-X-ENDLIST\n"},
      {"ad numbers run on across breaks",
       {{0, {"4"}}, {12, {"4"}}},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXTINF:4,\nad_a0_6_0_1.ts?s=1\n#EXT-X-DISCONTINUITY\n#EXTINF:6,\nchunk_0.ts\n#EXTINF:6,\nchunk_1.ts\n"
       "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nad_a1_6_0_2.ts?s=1\n#EXT-X-DISCONTINUITY\n#EXTINF:6.5,\nchunk_2.ts\n"
       "#EXTINF:1.5,\nchunk_3.ts\n#EXT-X-ENDLIST\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    int n = 0;
    for (const auto& [second, durations] : c.breaks) {
      AddBreak(host, second, {AddContent(host, "a" + std::to_string(n++), durations)});
    }
    AdsPlaylistContext context = TsContext();
    const BuildRun run = Build(context, host, kTsList);
    ASSERT_EQ(run.result.outcome, AdsBuildOutcome::kDone);
    EXPECT_EQ(run.text, c.expected);
  }
}

TEST(AdsVodPlaylistBuilder, SegmentWindowsFollowTheStreamDurations) {
  FakeHost host;
  AdsPlaylistContext context = TsContext();
  context.time_base = 0;
  ASSERT_EQ(Build(context, host, kTsList).result.outcome, AdsBuildOutcome::kDone);
  // The 6.5-s segment at 12000 ms asks for [12, 18); the next starts at 18500 ms.
  const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 6}, {6, 12}, {12, 18}, {18, 20}};
  EXPECT_EQ(host.windows, expected);
  EXPECT_EQ(context.position_ms, 20000u);
}

TEST(AdsVodPlaylistBuilder, Fmp4ListsMoveTheMapLine) {
  struct Case {
    const char* name;
    bool video;
    std::vector<std::pair<uint64_t, std::vector<const char*>>> breaks;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no break: the map line moves to the first segment, target duration ends the header",
       true,
       {},
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXT-X-TARGETDURATION:6\n#EXT-X-MAP:URI=\"video.mp4\"\n#EXTINF:6,\nvideo_0.m4s\n#EXTINF:6,\nvideo_1.m4s\n"
       "#EXT-X-ENDLIST\n"},
      {"video pre-roll, then the stream's map again",
       true,
       {{0, {"4"}}},
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXT-X-TARGETDURATION:6\n#EXT-X-MAP:URI=\"ad_a0_video.mp4?s=1\"\n#EXTINF:4,\nad_a0_6_v_0_1.mp4?s=1\n"
       "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"video.mp4\"\n#EXTINF:6,\nvideo_0.m4s\n#EXTINF:6,\nvideo_1.m4s\n"
       "#EXT-X-ENDLIST\n"},
      {"audio, two breaks back to back mid-list, each with its map",
       false,
       {{6, {"4"}}, {7, {"2"}}},
       "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n"
       "#EXT-X-TARGETDURATION:6\n#EXT-X-MAP:URI=\"video.mp4\"\n#EXTINF:6,\nvideo_0.m4s\n#EXT-X-DISCONTINUITY\n"
       "#EXT-X-MAP:URI=\"ad_a0_audio.mp4?s=1\"\n#EXTINF:4,\nad_a0_6_a_0_1.mp4?s=1\n#EXT-X-DISCONTINUITY\n"
       "#EXT-X-MAP:URI=\"ad_a1_audio.mp4?s=1\"\n#EXTINF:2,\nad_a1_6_a_0_2.mp4?s=1\n#EXT-X-DISCONTINUITY\n"
       "#EXT-X-MAP:URI=\"video.mp4\"\n#EXTINF:6,\nvideo_1.m4s\n#EXT-X-ENDLIST\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    int n = 0;
    for (const auto& [second, durations] : c.breaks) {
      AddBreak(host, second, {AddContent(host, "a" + std::to_string(n++), durations)});
    }
    AdsPlaylistContext context = TsContext();
    context.video_playlist = c.video;
    context.audio_playlist = !c.video;
    const BuildRun run = Build(context, host, kFmp4List);
    ASSERT_EQ(run.result.outcome, AdsBuildOutcome::kDone);
    EXPECT_EQ(run.text, c.expected);
  }
}

TEST(AdsVodPlaylistBuilder, ListsWithoutTheLinesTheyNeedAnswer500) {
  struct Case {
    const char* name;
    bool fmp4;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"MPEG-TS without target duration", false, "#EXTM3U\n#EXTINF:6,\nchunk_0.ts\n"},
      {"empty text", false, ""},
      {"fMP4 without map", true, "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6,\nv.m4s\n"},
      {"fMP4 without target duration", true, "#EXTM3U\n#EXT-X-MAP:URI=\"v.mp4\"\n#EXTINF:6,\nv.m4s\n"},
      {"fMP4 with an unreadable target duration", true,
       "#EXT-X-TARGETDURATION:x\n#EXT-X-MAP:URI=\"v.mp4\"\n#EXTINF:6,\nv.m4s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    AdsPlaylistContext context = TsContext();
    context.video_playlist = c.fmp4;
    const BuildRun run = Build(context, host, c.source.empty() ? std::string("\n\n") : c.source);
    EXPECT_EQ(run.result.outcome, AdsBuildOutcome::kError);
    EXPECT_EQ(run.result.status, 500);
  }
}

TEST(AdsVodPlaylistBuilder, MissingContentWaitsSkipsOrStops) {
  struct Case {
    const char* name;
    bool file;
    int32_t wait;
    bool stop_on_error;
    bool timed_out;
    AdsBuildOutcome outcome;
    uint16_t status;
  };
  const std::vector<Case> cases = {
      {"wait 5: parks", false, 5, false, false, AdsBuildOutcome::kWaiting, 0},
      {"wait 0: skipped", false, 0, false, false, AdsBuildOutcome::kDone, 200},
      {"local file: skipped without waiting", true, 5, false, false, AdsBuildOutcome::kDone, 200},
      {"timed out: skipped", false, 5, false, true, AdsBuildOutcome::kDone, 200},
      {"timed out, onerror stop: 404", false, 5, true, true, AdsBuildOutcome::kError, 404},
      {"wait 0, onerror stop: 404", false, 0, true, false, AdsBuildOutcome::kError, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    auto content = AddContent(host, "late", {"4"});
    content->loaded = false;
    content->file = c.file;
    AddBreak(host, 6, {content}, c.stop_on_error, c.wait);
    AdsPlaylistContext context = TsContext();
    const BuildRun run = Build(context, host, kTsList, "s=1", c.timed_out);
    EXPECT_EQ(run.result.outcome, c.outcome);
    if (c.outcome == AdsBuildOutcome::kError) {
      EXPECT_EQ(run.result.status, c.status);
    }
    if (c.outcome == AdsBuildOutcome::kDone) {
      EXPECT_EQ(run.text, kTsList);
    }
  }
}

TEST(AdsVodPlaylistBuilder, ResumesAtTheBreakItWaitedFor) {
  FakeHost host;
  auto early = AddContent(host, "early", {"2"});
  auto late = AddContent(host, "late", {"4"});
  late->loaded = false;
  AddBreak(host, 0, {early});
  AddBreak(host, 6, {late}, false, 5);
  AdsPlaylistContext context = TsContext();
  BuildRun run = Build(context, host, kTsList);
  ASSERT_EQ(run.result.outcome, AdsBuildOutcome::kWaiting);
  EXPECT_EQ(host.awaited_content, "late");
  const size_t windows = host.windows.size();

  late->loaded = true;
  run = Build(context, host, kTsList);
  ASSERT_EQ(run.result.outcome, AdsBuildOutcome::kDone);
  // The resumed pass neither reads the source again nor schedules the
  // waited segment twice.
  EXPECT_EQ(host.windows.size(), windows + 2);
  EXPECT_EQ(run.text,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXTINF:2,\nad_early_6_0_1.ts?s=1\n#EXT-X-DISCONTINUITY\n#EXTINF:6,\nchunk_0.ts\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nad_late_6_0_2.ts?s=1\n#EXT-X-DISCONTINUITY\n#EXTINF:6,\nchunk_1.ts\n"
            "#EXTINF:6.5,\nchunk_2.ts\n#EXTINF:1.5,\nchunk_3.ts\n#EXT-X-ENDLIST\n");
}

TEST(AdsVodPlaylistBuilder, AdPlaylistsBeingBuiltAreAwaitedAndRefusalsAnswer500) {
  // Not cached: wait, queue, and resume when it is ready.
  {
    FakeHost host;
    host.create_missing = true;
    AddBreak(host, 0, {std::make_shared<FakeContent>("c", 240)});
    AdsPlaylistContext context = TsContext();
    BuildRun run = Build(context, host, kTsList);
    ASSERT_EQ(run.result.outcome, AdsBuildOutcome::kWaiting);
    const std::vector<std::string> calls = {"playlist c 6 1", "wait playlist c", "queue"};
    EXPECT_EQ(host.calls, calls);
    host.playlists["c"]->state = 1;
    host.playlists["c"]->durations = {Seconds("3")};
    run = Build(context, host, kTsList);
    ASSERT_EQ(run.result.outcome, AdsBuildOutcome::kDone);
    EXPECT_NE(run.text.find("#EXTINF:3,\nad_c_6_0_1.ts?s=1\n#EXT-X-DISCONTINUITY\n#EXTINF:6,\nchunk_0.ts"),
              std::string::npos);
  }
  // Ready by the time it was queued: no notice will come, the build goes on.
  {
    FakeHost host;
    host.create_missing = true;
    host.settle_on_queue = true;
    AddBreak(host, 0, {std::make_shared<FakeContent>("c", 240)});
    AdsPlaylistContext context = TsContext();
    const BuildRun run = Build(context, host, kTsList);
    EXPECT_EQ(run.result.outcome, AdsBuildOutcome::kDone);
    EXPECT_TRUE(host.awaited_playlist.empty());
  }
  // Refused: the job is dropped (failing its playlist), the session stops
  // waiting, 500.
  {
    FakeHost host;
    host.create_missing = true;
    host.queue_ok = false;
    AddBreak(host, 0, {std::make_shared<FakeContent>("c", 240)});
    AdsPlaylistContext context = TsContext();
    const BuildRun run = Build(context, host, kTsList);
    EXPECT_EQ(run.result.outcome, AdsBuildOutcome::kError);
    EXPECT_EQ(run.result.status, 500);
    EXPECT_TRUE(host.awaited_playlist.empty());
    EXPECT_EQ(host.playlists["c"]->state, 2);
    EXPECT_EQ(host.calls.back(), "stop waiting playlist");
  }
  // Failed in the cache: 500.
  {
    FakeHost host;
    AddBreak(host, 0, {AddContent(host, "c", {"4"})});
    host.playlists["c"]->state = 2;
    AdsPlaylistContext context = TsContext();
    const BuildRun run = Build(context, host, kTsList);
    EXPECT_EQ(run.result.status, 500);
  }
}

TEST(AdsVodPlaylistBuilder, KindsExtensionsAndVariants) {
  struct Case {
    const char* name;
    bool subtitle;
    bool audio_only_content;
    bool mpegts_for_audio;
    const char* expected_call;
    const char* expected_uri;
  };
  const std::vector<Case> cases = {
      {"video content in MPEG-TS", false, false, false, "playlist near 6 1", "ad_near_6_0_1.ts?s=1"},
      {"audio-only content as packed audio", false, true, false, "playlist near 6 0", "ad_near_6_0_1.aac?s=1"},
      {"audio-only content in MPEG-TS when asked", false, true, true, "playlist near 6 1", "ad_near_6_0_1.ts?s=1"},
      {"subtitle list: WebVTT names", true, false, false, "playlist near 6 1", "ad_near_0_1.webvtt?s=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    auto far = std::make_shared<FakeContent>("far", 1080, c.audio_only_content);
    auto near = std::make_shared<FakeContent>("near", 240, c.audio_only_content);
    auto tie = std::make_shared<FakeContent>("tie", 480, c.audio_only_content);
    for (const auto& v : {far, near, tie}) {
      auto playlist = std::make_shared<FakePlaylist>(v->GetId());
      playlist->durations = {Seconds("4")};
      host.playlists[v->GetId()] = playlist;
    }
    AddBreak(host, 0, {far, near, tie});
    AdsPlaylistContext context = TsContext();
    context.subtitle_playlist = c.subtitle;
    context.mpegts_for_audio = c.mpegts_for_audio;
    context.hls_context = std::make_shared<AdsHlsContext>("vod", "movie.mp4");
    const BuildRun run = Build(context, host, kTsList);
    ASSERT_EQ(run.result.outcome, AdsBuildOutcome::kDone);
    ASSERT_EQ(host.calls.size(), 1u);
    EXPECT_EQ(host.calls[0], c.expected_call);
    EXPECT_NE(run.text.find(std::string("\n") + c.expected_uri + "\n"), std::string::npos) << run.text;
    // Chunk names enter the viewer's "vod" table; subtitle names do not.
    const std::string name = std::string(c.expected_uri).substr(0, std::string(c.expected_uri).find('?'));
    EXPECT_EQ(context.hls_context->FindAdChunk("vod", name) != nullptr, !c.subtitle);
  }
}

TEST(AdsVodPlaylistBuilder, ClockOriginIsSharedByTheViewersPlaylists) {
  auto viewer = std::make_shared<AdsHlsContext>("vod", "movie.mp4");
  AdsPlaylistContext first = TsContext();
  first.hls_context = viewer;
  ASSERT_TRUE(StartAdsPlaylistBuild(first, kTsList, 500));
  AdsPlaylistContext second = TsContext();
  second.hls_context = viewer;
  ASSERT_TRUE(StartAdsPlaylistBuild(second, kTsList, 900));
  AdsPlaylistContext alone = TsContext();
  ASSERT_TRUE(StartAdsPlaylistBuild(alone, kTsList, 900));
  EXPECT_EQ(first.time_base, 500u);
  EXPECT_EQ(second.time_base, 500u);
  EXPECT_EQ(alone.time_base, 900u);
}

TEST(AdsVodPlaylistBuilder, AnyTextIsReadLineByLine) {
  // CR LF ends, a last line without an end, huge and odd durations: no
  // crash, every window ordered.
  FakeHost host;
  AdsPlaylistContext context = TsContext();
  const std::string source =
      "#EXT-X-TARGETDURATION:99999999999999999999999\r\n#EXTINF:,\r\nx\r\n#EXTINF:18446744073709551615.999,\n"
      "y\n#EXTINF:abc\n#EXTINF:5";
  const BuildRun run = Build(context, host, source);
  ASSERT_EQ(run.result.outcome, AdsBuildOutcome::kDone);
  for (const auto& [s0, s1] : host.windows) EXPECT_LE(s0, s1);
  EXPECT_EQ(run.text.find('\r'), std::string::npos);
}

}  // namespace

namespace {

TEST(M3u8Variants, MastersGiveTheirVariantsPictures) {
  using Variants = std::map<std::string, std::pair<uint32_t, uint32_t>>;
  struct Case {
    const char* name;
    std::string master;
    Variants variants;
    bool audio_only;
  };
  const std::vector<Case> cases = {
      {"resolution strips the query; none keeps it",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360\nv/chunk.m3u8?a=1\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2\naudio.m3u8?b=2\n",
       {{"v/chunk.m3u8", {640, 360}}, {"audio.m3u8?b=2", {0, 0}}},
       false},
      {"audio-only master", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1x1\r\nx/audio.m3u8 \t\r\n",
       {{"x/audio.m3u8", {1, 1}}}, true},
      {"a video rendition ends audio-only",
       "#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID=\"v\"\n#EXT-X-STREAM-INF:RESOLUTION=1x1\naudio.m3u8\n",
       {{"audio.m3u8", {1, 1}}}, false},
      {"hexadecimal and octal numbers, the first entry kept",
       "#EXT-X-STREAM-INF:RESOLUTION=012x0x1F\nv.m3u8\n#EXT-X-STREAM-INF:RESOLUTION=20x20\nv.m3u8\n",
       {{"v.m3u8", {10, 31}}}, false},
      {"numbers that are no numbers read 0; a resolution applies to the next URI only",
       "#EXT-X-STREAM-INF:RESOLUTION=-5x99999999999\na.m3u8?q\n#EXT-X-STREAM-INF:RESOLUTION=640\nb.m3u8?q\n",
       {{"a.m3u8?q", {0, 0}}, {"b.m3u8?q", {0, 0}}}, false},
      {"a URI that is only a query is no variant",
       "#EXT-X-STREAM-INF:RESOLUTION=640x360\n?t=3\nv.m3u8\n#EXT-X-STREAM-INF:RESOLUTION=2x2\nw.m3u8\n",
       {{"v.m3u8", {0, 0}}, {"w.m3u8", {2, 2}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variants variants;
    bool audio_only = !c.audio_only;
    ParseM3u8Variants(c.master, variants, &audio_only);
    EXPECT_EQ(variants, c.variants);
    EXPECT_EQ(audio_only, c.audio_only);
  }
  std::string value;
  EXPECT_TRUE(GetM3u8TagAttribute("#EXT-X-MEDIA:GROUP-ID=\"a,b\",TYPE=AUDIO", "#EXT-X-MEDIA:", "TYPE=", value));
  EXPECT_EQ(value, "AUDIO");
  EXPECT_FALSE(GetM3u8TagAttribute("#EXT-X-STREAM-INF:BANDWIDTH=1", "#EXT-X-STREAM-INF:", "RESOLUTION=", value));
  EXPECT_FALSE(GetM3u8TagAttribute("#EXT-X-MEDIA:TYPE=VIDEO", "#EXT-X-STREAM-INF:", "TYPE=", value));
}

TEST(AdsVodPlaylistBuilder, ViewerSlotsAreWrittenOnce) {
  AdsHlsContext viewer("vod", "movie.mp4");
  std::vector<std::string> rules;
  EXPECT_FALSE(viewer.GetVodRules(rules));
  EXPECT_TRUE(viewer.StoreVodRules({"r1"}));
  EXPECT_FALSE(viewer.StoreVodRules({"r2"}));
  ASSERT_TRUE(viewer.GetVodRules(rules));
  EXPECT_EQ(rules, std::vector<std::string>{"r1"});

  uint32_t width = 7;
  uint32_t height = 7;
  bool audio_only = true;
  EXPECT_FALSE(viewer.FindVodVariant("/vod/movie.mp4/chunk.m3u8", width, height, audio_only));
  EXPECT_TRUE(viewer.StoreVodVariants({{"chunk.m3u8", {640, 360}}, {"v2/chunk.m3u8", {320, 240}}}, false));
  EXPECT_FALSE(viewer.StoreVodVariants({}, true));
  ASSERT_TRUE(viewer.FindVodVariant("/vod/movie.mp4/v2/chunk.m3u8", width, height, audio_only));
  // The first key in order that the path ends with.
  EXPECT_EQ(width, 640u);
  EXPECT_EQ(height, 360u);
  EXPECT_FALSE(audio_only);
  EXPECT_FALSE(viewer.FindVodVariant("/vod/movie.mp4/video.m3u8", width, height, audio_only));
}

}  // namespace
