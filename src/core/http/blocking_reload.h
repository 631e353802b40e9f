#pragma once
// Low-latency HLS blocking playlist reload: a request that names a future
// media sequence ("_HLS_msn") and part ("_HLS_part"), or the part a stream
// is producing now, is held until the stream's list has come that far. The
// condition only reads the packager's HlsSequenceTracker, without any lock;
// the tracker wakes the worker when it publishes a part (the worker's
// 10 ms poll is left for the deadline). No session state: HTTP/2 uses these
// too.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/http_common/condition_checker.h"

class HlsSequenceTracker;
class ILiveStreamInfo;
class LiveStreamManager;

// A live request held until its stream has come far enough; the session
// answers by the result once Check is true (kReached: the request runs
// again, once).
class LiveWaitCondition : public IHighFrequencyConditionChecker {
 public:
  enum Result : int32_t { kWaiting = 0, kClosed = 1, kTimedOut = 2, kReached = 3 };
  int32_t GetResult() const { return result_; }

 protected:
  int32_t result_ = kWaiting;
};

class HlsSequencePartCondition final : public LiveWaitCondition {
 public:
  // wanted_part -1: the whole segment wanted_sequence.
  HlsSequencePartCondition(std::shared_ptr<HlsSequenceTracker> tracker, int64_t wanted_sequence,
                           int64_t wanted_part, int64_t timeout_ms,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  ~HlsSequencePartCondition() override;

  // True once the result is set: closed, deadline passed or reached.
  bool Check(std::chrono::steady_clock::time_point now) override;
  std::shared_ptr<WakeList> GetWakeList() const override;
  // Publish and Close wake the list; only the deadline comes unannounced.
  std::chrono::steady_clock::time_point GetPollFrom() const override { return deadline_; }

 private:
  std::shared_ptr<HlsSequenceTracker> tracker_;
  int64_t wanted_sequence_;
  int64_t wanted_part_;
  std::chrono::steady_clock::time_point deadline_;
};

// A live DASH segment asked before its stream has cut it. Numbered
// ($Number$): reached once the track's next number is past it (stored, or
// lost and then 404). Timed ($Time$, the value the one being cut will be
// named by): reached once the track has closed it and cuts another (a
// restarted timeline may go back, so any other time counts). Closed when
// the stream stops cutting segments of that template. Polled: the check is
// one atomic read.
class DashSegmentCondition final : public LiveWaitCondition {
 public:
  enum class Template : uint8_t { kNumber, kTime };
  DashSegmentCondition(std::shared_ptr<ILiveStreamInfo> stream, bool video, Template kind, uint64_t value,
                       int64_t timeout_ms, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  ~DashSegmentCondition() override;
  bool Check(std::chrono::steady_clock::time_point now) override;

 private:
  std::shared_ptr<ILiveStreamInfo> stream_;
  bool video_;
  Template kind_;
  uint64_t value_;
  std::chrono::steady_clock::time_point deadline_;
};

// A request for live DASH segment file ("v_<id>_<n>.m4s", "a_..."; the
// caller has resolved it to app/stream's own or a rendition it serves)
// that is not stored yet: a condition holding it, bounded by three segment
// durations, when n names the segment its track is cutting now (either
// template: the $Time$ a SegmentTimeline's last S ends at, which ffmpeg's
// DASH demuxer, in mpv too, asks for as soon as it has the last listed
// one, and otherwise asks again at once with a fresh manifest, hundreds of
// times a second) or, numbered, the one after (ffmpeg skips a 404 to the
// number after and so runs ahead for good). Readers then get it when it
// exists. Null when it is not to wait (older segments are gone, later
// times are not known ahead).
std::unique_ptr<DashSegmentCondition> CreateDashSegmentCondition(
    const LiveStreamManager& registry, std::string_view file,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

using BlockingReloadSlot = std::unique_ptr<HlsSequencePartCondition>;

// Three target durations, in milliseconds.
int64_t BlockingReloadTimeoutMs(const HlsSequenceTracker& tracker);

// The parameters of a blocking reload against a stream's tracker. False with
// status 400 when a parameter is not a number or asks too far ahead; true
// otherwise, with a waiting condition in slot when the request must wait
// and slot empty when it can be answered now (no "_HLS_msn", no tracker,
// already reached). Empty texts are absent parameters.
bool CreateBlockingReloadCondition(const std::shared_ptr<HlsSequenceTracker>& tracker, std::string_view sequence_text,
                                   std::string_view part_text, uint16_t& status, BlockingReloadSlot& slot,
                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The same with the tracker of app/stream's chunk list (video selects the
// fMP4 video list over the audio one).
bool CreateBlockingReloadCondition(const LiveStreamManager& registry, const std::string& app,
                                   const std::string& stream, std::string_view sequence_text,
                                   std::string_view part_text, bool video, uint16_t& status,
                                   BlockingReloadSlot& slot);
