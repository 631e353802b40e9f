#pragma once
// One record per scenario element, shared by its audio and video decoder
// threads (and by the readers that deliver NDI or Dante frames on their
// behalf). It gives every input of a track one time base and keeps the
// element's output timestamps continuous and non-negative when the active
// input changes: whichever track meets the new input first re-anchors one
// second after its last output, and the other track copies that shift.
//
// Nothing happens until Enable: a disabled record passes timestamps through
// and records the latest time base given.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

extern "C" {
#include <libavutil/rational.h>
}

class RtmpStreamBuffer;

class SourceSwitchSync {
 public:
  SourceSwitchSync() = default;
  SourceSwitchSync(const SourceSwitchSync&) = delete;
  SourceSwitchSync& operator=(const SourceSwitchSync&) = delete;

  void Enable() { enabled_.store(true); }
  bool IsEnabled() const { return enabled_.load(); }

  // An input's identity is its live stream's ring, compared by pointer.
  void SetActiveInput(const std::shared_ptr<RtmpStreamBuffer>& input);

  // In/out: once enabled, the first valid time base of the track wins and
  // is handed back to every later caller.
  void UseVideoTimeBase(AVRational& time_base);
  void UseAudioTimeBase(AVRational& time_base);

  // Re-derive the track's offset at the first timestamp of the newly active
  // input; timestamps of other inputs change nothing.
  void ResyncVideo(const std::shared_ptr<RtmpStreamBuffer>& input, int64_t ts, AVRational time_base);
  void ResyncAudio(const std::shared_ptr<RtmpStreamBuffer>& input, int64_t ts, AVRational time_base);

  // ts in time_base -> the track's time base plus its offset; unchanged
  // while disabled.
  int64_t AdjustVideoTimestamp(int64_t ts, AVRational time_base);
  int64_t AdjustAudioTimestamp(int64_t ts, AVRational time_base);

  // Offset = one second after the last output minus ts (rescaled).
  void RecomputeVideoOffset(int64_t ts, AVRational time_base);
  void RecomputeAudioOffset(int64_t ts, AVRational time_base);

  void SetLastVideoTimestamp(int64_t ts) { video_.last.store(ts, std::memory_order_relaxed); }
  void SetLastAudioTimestamp(int64_t ts) { audio_.last.store(ts, std::memory_order_relaxed); }

  // Only the scenario sets touch the use marks.
  void SetUsedByVideo() { used_by_video_ = true; }
  void SetUsedByAudio() { used_by_audio_ = true; }
  void ClearUsedByVideo() { used_by_video_ = false; }
  void ClearUsedByAudio() { used_by_audio_ = false; }
  bool IsUnused() const { return !used_by_video_ && !used_by_audio_; }

  // Test access.
  int64_t GetVideoOffset() const { return video_.offset.load(); }
  int64_t GetAudioOffset() const { return audio_.offset.load(); }
  AVRational GetVideoTimeBase() const { return video_.LoadTimeBase(); }
  AVRational GetAudioTimeBase() const { return audio_.LoadTimeBase(); }
  bool IsVideoResyncPending() const { return video_.resync_pending.load(); }
  bool IsAudioResyncPending() const { return audio_.resync_pending.load(); }

 private:
  struct Track {
    std::atomic<bool> resync_pending{false};
    std::atomic<int64_t> last{INT64_MIN};  // AV_NOPTS_VALUE: nothing written yet
    std::atomic<int64_t> offset{0};
    // numerator in the high half, denominator in the low half: the other
    // track's thread reads it while this one may set it.
    std::atomic<uint64_t> time_base{0};

    AVRational LoadTimeBase() const;
    void StoreTimeBase(AVRational value);
  };

  void UseTimeBase(Track& track, AVRational& time_base);
  void Resync(Track& track, const Track& other, const std::shared_ptr<RtmpStreamBuffer>& input, int64_t ts,
              AVRational time_base);
  int64_t Adjust(Track& track, int64_t ts, AVRational time_base);
  static void Recompute(Track& track, int64_t ts, AVRational time_base);

  std::mutex mutex_;
  Track video_;
  Track audio_;
  bool used_by_video_ = false;
  bool used_by_audio_ = false;
  std::shared_ptr<RtmpStreamBuffer> active_input_;
  std::atomic<bool> enabled_{false};
};
using SourceSwitchSyncPtr = std::shared_ptr<SourceSwitchSync>;
// The transcoder threads' name for the same record.
using DecoderContext = SourceSwitchSync;
using DecoderContextPtr = SourceSwitchSyncPtr;
