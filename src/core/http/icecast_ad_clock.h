#pragma once
// The audio clock of one continuous Icecast response with advertisements:
// how much audio (live and ad together) went out, which piece comes next
// (a whole live chunk, the live audio before a break, or an ad sample),
// and how much live audio the ads displaced and is skipped when live audio
// resumes. Pure arithmetic in 90 kHz ticks, apart from the session, so
// that the rule can be checked piece by piece.
#include <cstdint>
#include <optional>

enum class IcecastPiece {
  kWholeChunk = 0,  // the chunk (after any pending skip)
  kChunkUntil = 1,  // the chunk's audio up to the break (cut ticks)
  kAdSample = 2,    // the due break's next sample
};

class IcecastAdClock {
 public:
  // chunk_ticks: one live chunk's duration (icecast_chunk_duration_sec x
  // 90000).
  explicit IcecastAdClock(uint64_t chunk_ticks = 0) : chunk_ticks_(chunk_ticks) {}

  void Reset(uint64_t chunk_ticks) { *this = IcecastAdClock(chunk_ticks); }
  uint64_t GetChunkTicks() const { return chunk_ticks_; }
  uint64_t GetSent() const { return sent_; }
  bool IsSkipPending() const { return skip_pending_; }
  uint64_t GetPendingSkip() const { return pending_skip_; }

  // The next piece, given the first scheduled break's start (seconds of
  // stream time; none when the schedule is empty). cut: the ticks of live
  // audio before the break, for kChunkUntil.
  IcecastPiece Choose(std::optional<uint64_t> break_second, uint64_t& cut) const;

  // The pump reuses the current chunk instead of taking the next: the ads
  // displaced less than one chunk of its live audio.
  bool KeepsChunk() const { return skip_pending_ && pending_skip_ <= chunk_ticks_; }
  // A new chunk was taken. More displaced than a chunk holds: this chunk
  // is sent whole and one chunk's worth is written off; the rest stays
  // noted and grows with the next ad.
  void OnNewChunk();
  // The skip a whole chunk applies from its start; 0 without one.
  uint64_t SkipForChunk() const { return skip_pending_ ? pending_skip_ : 0; }
  // A whole chunk went out: skipped says whether SkipForChunk was applied;
  // sent_ticks is the duration of what was sent (the chunk duration when
  // nothing was skipped).
  void OnWholeChunk(bool skipped, uint64_t sent_ticks);
  // The live audio before a break went out (cut as Choose gave it).
  void OnChunkUntil(uint64_t cut);
  // An ad sample of duration ticks went out.
  void OnAdSample(uint64_t duration);

 private:
  uint64_t chunk_ticks_ = 0;
  uint64_t sent_ = 0;
  bool skip_pending_ = false;
  uint64_t pending_skip_ = 0;
};
