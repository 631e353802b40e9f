#include "core/http/icecast_ad_clock.h"

namespace {
constexpr uint64_t kTicksPerSecond = 90000;
}  // namespace

IcecastPiece IcecastAdClock::Choose(std::optional<uint64_t> break_second, uint64_t& cut) const {
  cut = 0;
  if (!break_second) return IcecastPiece::kWholeChunk;
  // A start beyond what 64 bits of ticks hold lies beyond every chunk.
  if (*break_second > UINT64_MAX / kTicksPerSecond) return IcecastPiece::kWholeChunk;
  const uint64_t start = *break_second * kTicksPerSecond;
  if (sent_ >= start) return IcecastPiece::kAdSample;
  if (start - sent_ > chunk_ticks_) return IcecastPiece::kWholeChunk;
  cut = start - sent_;
  return IcecastPiece::kChunkUntil;
}

void IcecastAdClock::OnNewChunk() {
  if (!skip_pending_ || pending_skip_ <= chunk_ticks_) return;
  skip_pending_ = false;
  pending_skip_ -= chunk_ticks_;
}

void IcecastAdClock::OnWholeChunk(bool skipped, uint64_t sent_ticks) {
  if (skipped) pending_skip_ = 0;
  sent_ += sent_ticks;
  skip_pending_ = false;
}

void IcecastAdClock::OnChunkUntil(uint64_t cut) {
  skip_pending_ = true;
  pending_skip_ += cut;
  sent_ += cut;
}

void IcecastAdClock::OnAdSample(uint64_t duration) {
  sent_ += duration;
  skip_pending_ = false;
  // A sample as long as a chunk or longer displaces nothing more.
  if (duration < chunk_ticks_) {
    skip_pending_ = true;
    pending_skip_ += duration;
  }
}
