// Readers on several threads (as the HTTP workers are) take a stream's
// published media playlists and DASH parts while the ingest thread adds
// chunks, low-latency parts and DASH segments; and the published text is
// byte for byte what the writers give under the stream lock, for any
// query.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/live/live_dash_manifest.h"
#include "core/cache/data_cache.h"
#include "live/live_stream_info.h"
#include "support/main_log.h"

namespace {

const std::vector<uint8_t> kAvcc = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64,
                                    0x00, 0x1F, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80};
const std::vector<uint8_t> kAsc = {0x11, 0x90};

class PlaylistSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = std::make_unique<DataCache>(64 << 20, &clock_);
    DataCache::SetInstance(cache_.get());
  }
  void TearDown() override { DataCache::SetInstance(nullptr); }

  static std::shared_ptr<LiveStreamInfo> MakeStream(uint32_t protocols) {
    LiveStreamInfoParams params;
    params.app = "snap";
    params.stream = "s";
    params.protocols = protocols;
    params.chunk_duration = 1;
    params.chunk_count = 4;
    params.part_duration = 200;
    return AsLiveStreamInfo(MakeLiveStreamInfo(params));
  }
  // count frames of 40 ms from frame first on: a key frame each second.
  static void Feed(LiveStreamInfo& stream, int first, int count) {
    const std::vector<uint8_t> key = {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x10};
    const std::vector<uint8_t> inter = {0, 0, 0, 4, 0x41, 0x9A, 0x02, 0x03};
    const std::vector<uint8_t> audio(200, 0x21);
    if (first == 0) {
      stream.SetAudioAac(kAsc.data(), 2, 1000);
      stream.SetVideoAvc(kAvcc.data(), static_cast<uint32_t>(kAvcc.size()), 1000);
    }
    for (int round = first; round < first + count && !stream.IsStopped(); ++round) {
      const uint64_t ms = static_cast<uint64_t>(round) * 40;
      const bool is_key = round % 25 == 0;
      const std::vector<uint8_t>& frame = is_key ? key : inter;
      stream.PushVideoAvc(frame.data(), static_cast<uint32_t>(frame.size()), ms, 0, is_key ? 1 : 2);
      stream.PushAudio(audio.data(), 200, ms);
    }
  }
  static std::string Locked(LiveStreamInfo& stream, int kind, const std::string& query, int* result) {
    std::string out;
    stream.Lock();
    *result = stream.WriteMediaPlaylistLocked(out, kind, query);
    stream.Unlock();
    return out;
  }

  enum class Read { kNothing, kWhole, kBroken };
  struct Reads {
    int whole = 0;
    int broken = 0;
  };
  // Four reader threads (queries "s=0" to "s=3") call read while the
  // ingest thread feeds 50 steps of frames, and go on until one of them
  // read something (a fast machine may feed everything first; 5 s at most).
  static Reads ReadWhileIngesting(LiveStreamInfo& stream, const std::function<Read(const std::string&)>& read) {
    std::atomic<bool> done{false};
    std::atomic<int> whole{0};
    std::atomic<int> broken{0};
    std::thread ingest([&] {
      for (int step = 0; step < 50; ++step) Feed(stream, step * 30, 30);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (whole.load() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&, r] {
        const std::string query = "s=" + std::to_string(r);
        while (!done) {
          const Read result = read(query);
          if (result == Read::kWhole) ++whole;
          if (result == Read::kBroken) ++broken;
        }
      });
    }
    ingest.join();
    for (auto& reader : readers) reader.join();
    stream.Stop();
    return Reads{whole.load(), broken.load()};
  }

  test::MainLog log_{kLogInfo};
  TimeService clock_;
  std::unique_ptr<DataCache> cache_;
};

TEST_F(PlaylistSnapshotTest, PublishedListIsTheLockedRendering) {
  for (const uint32_t protocols : {LiveProtocolFlags::kHls, LiveProtocolFlags::kHlsFmp4}) {
    std::shared_ptr<LiveStreamInfo> stream = MakeStream(protocols);
    const std::vector<int> kinds = protocols == LiveProtocolFlags::kHls
                                       ? std::vector<int>{LiveMediaPlaylistKind::kMpegts}
                                       : std::vector<int>{LiveMediaPlaylistKind::kFmp4Video,
                                                          LiveMediaPlaylistKind::kFmp4Audio};
    int listed = 0;
    std::vector<std::pair<std::shared_ptr<const std::string>, std::string>> held;
    for (int step = 0; step < 12; ++step) {
      Feed(*stream, step * 30, 30);
      for (const int kind : kinds) {
        for (const std::string query : {"", "s=12&sig=ab", "x"}) {
          int expected_result = -1;
          const std::string expected = Locked(*stream, kind, query, &expected_result);
          std::string published = "head\n";
          const int result = stream->WriteMediaPlaylist(published, kind, query);
          ASSERT_EQ(result, expected_result) << protocols << " " << kind << " step " << step;
          if (result != 0) continue;
          ++listed;
          EXPECT_EQ(published, "head\n" + expected) << protocols << " " << kind << " '" << query << "'";
          // Asked again at the same version: the same text.
          std::string again;
          ASSERT_EQ(stream->WriteMediaPlaylist(again, kind, query), 0);
          EXPECT_EQ(again, expected);
        }
        // The answer shared by viewers without a query: the header lines
        // and the list without one, the same bytes to every caller of a
        // version, and still whole once later versions replaced it.
        int expected_result = -1;
        const std::string expected =
            std::string(LiveMediaPlaylistHead(kind)) + Locked(*stream, kind, "", &expected_result);
        int result = -1;
        const std::shared_ptr<const std::string> shared = stream->ShareMediaPlaylist(kind, result);
        ASSERT_EQ(result, expected_result) << protocols << " " << kind << " step " << step;
        if (result != 0) {
          EXPECT_EQ(shared, nullptr);
          continue;
        }
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(*shared, expected) << protocols << " " << kind << " step " << step;
        EXPECT_EQ(stream->ShareMediaPlaylist(kind, result).get(), shared.get());
        held.emplace_back(shared, expected);
      }
    }
    EXPECT_GT(listed, 0) << "the feed made no list for " << protocols;
    for (const auto& [shared, text] : held) EXPECT_EQ(*shared, text);
    stream->Stop();
  }
}

TEST_F(PlaylistSnapshotTest, WorkersReadWhileIngestAddsChunksAndParts) {
  std::shared_ptr<LiveStreamInfo> stream = MakeStream(LiveProtocolFlags::kHls);
  const Reads reads = ReadWhileIngesting(*stream, [&](const std::string& query) {
    std::string out;
    if (stream->WriteMediaPlaylist(out, LiveMediaPlaylistKind::kMpegts, query) != 0) return Read::kNothing;
    // Every URI carries this reader's query and nothing of the mark.
    const std::string marked = ".ts?" + query;
    size_t names = 0;
    for (size_t at = out.find(".ts"); at != std::string::npos; at = out.find(".ts", at + 1)) ++names;
    size_t queried = 0;
    for (size_t at = out.find(marked); at != std::string::npos; at = out.find(marked, at + 1)) ++queried;
    const bool whole = names != 0 && names == queried && out.find('\x01') == std::string::npos && out.back() == '\n';
    return whole ? Read::kWhole : Read::kBroken;
  });
  EXPECT_GT(reads.whole, 0);
  EXPECT_EQ(reads.broken, 0);
}

// What the manifest would show of the stream under its lock.
LiveDashParts LockedDashParts(LiveStreamInfo& stream, const std::string& query) {
  LiveDashParts parts;
  stream.Lock();
  GetLiveDashPartsLocked(stream, query, parts);
  stream.Unlock();
  return parts;
}

void LoadSettings(const std::string& text) {
  std::istringstream in(text);
  LoadConfigFile(in, GetConfig());
}

TEST_F(PlaylistSnapshotTest, PublishedDashPartsAreTheLockedRendering) {
  for (const char* pto : {"true", "false"}) {
    LoadSettings(std::string("dash_pto_enabled = ") + pto + "\n");
    std::shared_ptr<LiveStreamInfo> stream = MakeStream(LiveProtocolFlags::kDash);
    int shown = 0;
    for (int step = 0; step < 12; ++step) {
      Feed(*stream, step * 30, 30);
      for (const std::string query : {"", "s=12&sig=ab", "a<b\"c"}) {
        const LiveDashParts expected = LockedDashParts(*stream, query);
        LiveDashParts published;
        ASSERT_TRUE(stream->GetDashParts(query, published));
        ASSERT_EQ(published.state.enabled, expected.state.enabled);
        ASSERT_EQ(published.state.ready, expected.state.ready) << "step " << step;
        EXPECT_EQ(published.state.start_time, expected.state.start_time);
        EXPECT_EQ(published.audio, expected.audio) << pto << " step " << step << " '" << query << "'";
        EXPECT_EQ(published.video, expected.video) << pto << " step " << step << " '" << query << "'";
        EXPECT_EQ(published.events.size(), expected.events.size());
        if (!published.video.empty()) ++shown;
      }
    }
    EXPECT_GT(shown, 0) << "the feed made no DASH segment";
    stream->Stop();
  }
  LoadSettings("dash_pto_enabled = true\n");
}

TEST_F(PlaylistSnapshotTest, WorkersReadDashPartsWhileIngestAddsSegments) {
  std::shared_ptr<LiveStreamInfo> stream = MakeStream(LiveProtocolFlags::kDash);
  const Reads reads = ReadWhileIngesting(*stream, [&](const std::string& query) {
    LiveDashParts parts;
    if (!stream->GetDashParts(query, parts) || parts.video.empty()) return Read::kNothing;
    // Every URL carries this reader's query and nothing of the mark.
    const bool whole = parts.video.find(".m4s?" + query) != std::string::npos &&
                       parts.video.find('\x01') == std::string::npos && parts.audio.find('\x01') == std::string::npos;
    return whole ? Read::kWhole : Read::kBroken;
  });
  EXPECT_GT(reads.whole, 0);
  EXPECT_EQ(reads.broken, 0);
}

}  // namespace
