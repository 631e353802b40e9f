// The piece rule of Icecast responses with advertisements, run as the pump
// runs it over a modelled stream: chunks of whole 20-ms frames, ad samples
// of one frame each. Each case gives the breaks and the pieces the
// listener gets: live audio of which chunk from where to where, and ads.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/http/icecast_ad_clock.h"

namespace {

constexpr uint64_t kTicks = 90000;
constexpr uint64_t kFrame = 1800;  // 20 ms

struct Break {
  uint64_t second;
  uint64_t ad_ticks;
  uint64_t sample_ticks = kFrame;
};

// Pieces in tenths of seconds, ad samples merged: "c0 0-30" is chunk 0's
// audio from 0 s to 3 s, "ad 20" 2 s of ad audio.
class PumpModel {
 public:
  PumpModel(uint64_t chunk_seconds, std::vector<Break> breaks)
      : clock_(chunk_seconds * kTicks), chunk_ticks_(chunk_seconds * kTicks), breaks_(std::move(breaks)) {}

  std::vector<std::string> Run(size_t chunks) {
    // Bounded: every step sends a piece, and the ads end.
    for (int step = 0; step < 100000; ++step) {
      if (chunk_ < 0 || !clock_.KeepsChunk()) {
        if (static_cast<size_t>(chunk_ + 1) == chunks) break;
        ++chunk_;
        clock_.OnNewChunk();
      }
      const std::optional<uint64_t> sample = ReadSample();
      uint64_t cut = 0;
      switch (clock_.Choose(breaks_.empty() ? std::nullopt : std::optional<uint64_t>(breaks_.front().second), cut)) {
        case IcecastPiece::kWholeChunk: {
          const bool skipping = clock_.IsSkipPending();
          // Whole frames within the skip, as the frame scan counts them.
          const uint64_t from = skipping ? clock_.SkipForChunk() / kFrame * kFrame : 0;
          const uint64_t from_capped = from > chunk_ticks_ ? chunk_ticks_ : from;
          clock_.OnWholeChunk(skipping, skipping ? chunk_ticks_ - from_capped : chunk_ticks_);
          Live(from_capped, chunk_ticks_);
          break;
        }
        case IcecastPiece::kChunkUntil: {
          // After a skip still pending in a kept chunk, not from its start.
          const uint64_t from = clock_.IsSkipPending() ? clock_.SkipForChunk() / kFrame * kFrame : 0;
          Live(from, from + cut / kFrame * kFrame);
          clock_.OnChunkUntil(cut);
          break;
        }
        case IcecastPiece::kAdSample:
          EXPECT_TRUE(sample.has_value());
          if (!sample) return pieces_;
          Ad(*sample);
          clock_.OnAdSample(*sample);
          break;
      }
    }
    return pieces_;
  }
  const IcecastAdClock& Clock() const { return clock_; }

 private:
  // The due break's next sample, or none (breaks that ended are dropped).
  std::optional<uint64_t> ReadSample() {
    while (!breaks_.empty()) {
      Break& first = breaks_.front();
      if (first.second * kTicks > clock_.GetSent()) return std::nullopt;
      if (first.ad_ticks == 0) {
        breaks_.erase(breaks_.begin());
        continue;
      }
      const uint64_t sample = first.ad_ticks < first.sample_ticks ? first.ad_ticks : first.sample_ticks;
      first.ad_ticks -= sample;
      return sample;
    }
    return std::nullopt;
  }
  void Live(uint64_t from, uint64_t to) {
    pieces_.push_back("c" + std::to_string(chunk_) + " " + std::to_string(from * 10 / kTicks) + "-" +
                      std::to_string(to * 10 / kTicks));
  }
  void Ad(uint64_t ticks) {
    if (!pieces_.empty() && pieces_.back().rfind("ad ", 0) == 0) {
      ad_ticks_ += ticks;
      pieces_.back() = "ad " + std::to_string(ad_ticks_ * 10 / kTicks);
      return;
    }
    ad_ticks_ = ticks;
    pieces_.push_back("ad " + std::to_string(ad_ticks_ * 10 / kTicks));
  }

  IcecastAdClock clock_;
  uint64_t chunk_ticks_;
  std::vector<Break> breaks_;
  int chunk_ = -1;
  uint64_t ad_ticks_ = 0;
  std::vector<std::string> pieces_;
};

struct PieceCase {
  const char* name;
  std::vector<Break> breaks;
  size_t chunks;
  std::vector<std::string> pieces;
  uint64_t sent_seconds;
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class IcecastPieceRuleTest : public testing::TestWithParam<PieceCase> {};

TEST_P(IcecastPieceRuleTest, PiecesAndAudioTime) {
  const PieceCase& c = GetParam();
  PumpModel model(6, c.breaks);
  EXPECT_EQ(model.Run(c.chunks), c.pieces);
  EXPECT_EQ(model.Clock().GetSent(), c.sent_seconds * kTicks);
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, IcecastPieceRuleTest,
    testing::Values(
        PieceCase{"NoBreakWholeChunks", {}, 2, {"c0 0-60", "c1 0-60"}, 12},
        // The very first piece is ad audio; live resumes 2 s into chunk 0.
        PieceCase{"AtZero", {{0, 2 * kTicks}}, 2, {"ad 20", "c0 20-60", "c1 0-60"}, 12},
        // Cut at 3 s, the ad, then chunk 0 again from 5 s.
        PieceCase{"AtThreeShortAd", {{3, 2 * kTicks}}, 2, {"c0 0-30", "ad 20", "c0 50-60", "c1 0-60"}, 12},
        // Ad plus cut fill the chunk exactly: nothing of chunk 0 is left.
        PieceCase{"AtThreeAdToChunkEnd", {{3, 3 * kTicks}}, 2, {"c0 0-30", "ad 30", "c0 60-60", "c1 0-60"}, 12},
        // 13 s displaced: chunk 1 is taken while the ad plays and never
        // sent; live audio resumes 1 s into chunk 2.
        PieceCase{"AtThreeLongAd", {{3, 10 * kTicks}}, 3, {"c0 0-30", "ad 100", "c2 10-60"}, 18},
        // A break beyond the chunk leaves it whole; the next chunk is cut.
        PieceCase{"InSecondChunk", {{8, 1 * kTicks}}, 2, {"c0 0-60", "c1 0-20", "ad 10", "c1 30-60"}, 12},
        // Two breaks in one chunk: each displaced stretch is skipped, and
        // the audio before the second starts after the first ad's.
        PieceCase{"TwoInOneChunk",
                  {{1, 1 * kTicks}, {4, 1 * kTicks}},
                  1,
                  {"c0 0-10", "ad 10", "c0 20-40", "ad 10", "c0 50-60"},
                  6},
        // One sample as long as a chunk adds no skip: chunk 1 comes whole.
        PieceCase{"SampleOfChunkLength", {{3, 6 * kTicks, 6 * kTicks}}, 2, {"c0 0-30", "ad 60", "c1 0-60"}, 15},
        PieceCase{"SampleLongerThanChunk", {{3, 7 * kTicks, 7 * kTicks}}, 2, {"c0 0-30", "ad 70", "c1 0-60"}, 16}),
    [](const testing::TestParamInfo<PieceCase>& info) { return std::string(info.param.name); });

TEST(IcecastAdClockTest, ASampleOfAChunkOrMoreAddsNoSkip) {
  for (const uint64_t seconds : {6, 7}) {
    IcecastAdClock clock(6 * kTicks);
    clock.OnChunkUntil(3 * kTicks);
    clock.OnAdSample(seconds * kTicks);
    EXPECT_FALSE(clock.IsSkipPending()) << seconds;
    EXPECT_FALSE(clock.KeepsChunk()) << seconds;
    // Only the cut stays noted.
    EXPECT_EQ(clock.GetPendingSkip(), 3 * kTicks) << seconds;
    EXPECT_EQ(clock.GetSent(), (3 + seconds) * kTicks) << seconds;
  }
  // One tick short of a chunk still counts.
  IcecastAdClock clock(6 * kTicks);
  clock.OnAdSample(6 * kTicks - 1);
  EXPECT_TRUE(clock.KeepsChunk());
  EXPECT_EQ(clock.SkipForChunk(), 6 * kTicks - 1);
}

TEST(IcecastAdClockTest, BreakStartsThatCannotBeTicksLieBeyondEveryChunk) {
  IcecastAdClock clock(6 * kTicks);
  uint64_t cut = 1;
  EXPECT_EQ(clock.Choose(UINT64_MAX, cut), IcecastPiece::kWholeChunk);
  EXPECT_EQ(cut, 0u);
  EXPECT_EQ(clock.Choose(UINT64_MAX / kTicks + 1, cut), IcecastPiece::kWholeChunk);
  // A break exactly one chunk ahead is still cut at the chunk's end.
  EXPECT_EQ(clock.Choose(6, cut), IcecastPiece::kChunkUntil);
  EXPECT_EQ(cut, 6 * kTicks);
  EXPECT_EQ(clock.Choose(7, cut), IcecastPiece::kWholeChunk);
}

}  // namespace
