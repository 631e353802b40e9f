#pragma once
// Timing of the NDI senders. sender_cbr: one NDISenderThread per kind takes
// frames from a ring the reading loop fills and paces them at their nominal
// rate around 500 ms of queued media. sender_sei_timecode: every frame gets
// a wall-clock time from the last SEI timecode and one output thread sends
// it when that time comes on the steady clock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_frames.h"
#include "programs/ndi/ndi_runtime.h"
#include "core/base/system_clock_watch.h"

using TrustedClock = SystemClockWatch;

// Exact media time: numerators summed per time-base denominator, turned
// into milliseconds (rounded per entry) only when read.
class NdiMediaTime {
 public:
  void Add(uint64_t numerator, uint32_t denominator);
  uint64_t Milliseconds() const;
  void Clear() { sums_.clear(); }
  // One duration in milliseconds, rounded to nearest.
  static uint64_t ToMilliseconds(uint64_t numerator, uint32_t denominator);

 private:
  std::map<uint32_t, uint64_t> sums_;
};

class NDISenderThread {
 public:
  static constexpr uint32_t kCapacity = 100;
  static constexpr uint64_t kTargetMs = 500;

  NDISenderThread(const NdiFunctionTable* table, NdiHandle sender, int32_t id, std::string ndi_name,
                  std::atomic<bool>* stop, uint32_t capacity = kCapacity);
  virtual ~NDISenderThread();
  NDISenderThread(const NDISenderThread&) = delete;
  NDISenderThread& operator=(const NDISenderThread&) = delete;

  bool Start();
  void Join();

  // position: milliseconds of media of this kind before the frame.
  bool Push(AVFrameWrapperPtr frame, uint64_t position);
  // The next frame and the media queued behind it (ms); false when none
  // came within the wait.
  bool Pop(uint64_t& read_count, AVFrameWrapperPtr& frame, uint64_t& delay);
  // Waits for the frame's turn; called just before it is sent.
  void Pace(uint64_t numerator, uint32_t denominator, uint64_t delay);
  static uint64_t Correction(uint64_t distance, uint64_t frame_ms);

  // Tests: the steady clock (ns) and the sleep (ms) the pacing uses.
  void SetClock(std::function<int64_t()> now, std::function<void(int64_t)> sleep);
  int64_t start_time() const { return start_time_; }
  bool started() const { return started_; }
  uint64_t sent_ms() const { return sent_.Milliseconds(); }
  bool primed() const;

 protected:
  virtual void Run() = 0;
  bool WaitForFrames(std::unique_lock<std::mutex>& lock, uint64_t read_count);

  const NdiFunctionTable* table_;
  NdiHandle sender_;
  const int32_t id_;
  const std::string ndi_name_;
  std::atomic<bool>* stop_;

 private:
  bool Ready(uint64_t read_count) const { return primed_ && write_count_ != read_count; }

  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool consumer_waiting_ = false;
  const uint32_t capacity_;
  std::vector<std::pair<AVFrameWrapperPtr, uint64_t>> ring_;
  uint64_t write_count_ = 0;
  uint64_t last_position_ = 0;
  // Primed once the newest position is kTargetMs past the first one pushed
  // since the start or the last refill.
  bool primed_ = false;
  bool have_first_position_ = false;
  uint64_t first_position_ = 0;

  // The sender thread's own.
  NdiMediaTime sent_;
  int64_t start_time_ = 0;
  bool started_ = false;
  uint32_t stat_count_ = 0;
  uint64_t stat_sum_ = 0, stat_max_ = 0, stat_min_ = 0;
  std::function<int64_t()> now_;
  std::function<void(int64_t)> sleep_;
};

class NDIVideoSenderThread final : public NDISenderThread {
 public:
  using NDISenderThread::NDISenderThread;
  ~NDIVideoSenderThread() override;

 protected:
  void Run() override;
};

class NDIAudioSenderThread final : public NDISenderThread {
 public:
  using NDISenderThread::NDISenderThread;
  ~NDIAudioSenderThread() override;

 protected:
  void Run() override;
};

// System times and pts are 100-ns units here (the reading loop converts
// each frame's pts from its time base).
struct SeiTimecodeAnchor {
  static constexpr int64_t kUnsetPts = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kMaxDistance = 100000000;  // 10 s
  int64_t timecode = 0;
  int64_t pts = kUnsetPts;
  bool SystemTimeFor(int64_t frame_pts, int64_t& time) const;
};

class NDISenderSeiTimecodeThread {
 public:
  // clock_source: null takes the operating system's clocks.
  NDISenderSeiTimecodeThread(const NdiFunctionTable* table, NdiHandle sender, int32_t id, std::string ndi_name,
                             std::atomic<bool>* stop,
                             std::unique_ptr<TrustedSystemTimeSourceInterface> clock_source = nullptr);
  ~NDISenderSeiTimecodeThread();

  bool Start();
  void Join();
  // Queues the frame for its system time (100 ns since 1970); late, too
  // early and out-of-order frames are dropped with an error line.
  void EnqueueVideoFrame(const NdiVideoFrame& frame, std::shared_ptr<void> buffer, int64_t system_time);
  void EnqueueAudioFrame(const NdiAudioFrameSent& frame, std::shared_ptr<void> buffer, int64_t system_time);
  void Run();

  // Tests: the steady-clock sleep (ns to sleep) of the output thread.
  void SetSleep(std::function<void(int64_t)> sleep) { sleep_ = std::move(sleep); }
  size_t QueuedVideo();
  size_t QueuedAudio();

 private:
  template <typename Frame>
  struct Entry {
    Frame frame;
    std::shared_ptr<void> buffer;
    int64_t due = 0;  // steady ns
  };
  template <typename Frame>
  bool Admit(const char* kind, const char* name_key, std::deque<Entry<Frame>>& queue, const Frame& frame,
             std::shared_ptr<void> buffer, int64_t system_time);
  int64_t SteadyNow();

  const NdiFunctionTable* table_;
  NdiHandle sender_;
  const int32_t id_;
  const std::string ndi_name_;
  std::atomic<bool>* stop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Entry<NdiVideoFrame>> video_;
  std::deque<Entry<NdiAudioFrameSent>> audio_;
  // The clock watch's source; the output thread reads its steady clock.
  TrustedSystemTimeSourceInterface* steady_source_;
  // The enqueuing thread's.
  TrustedClock clock_;
  std::function<void(int64_t)> sleep_;
};

// The frame records the senders hand to NDI.
enum class NdiVideoMapResult { kOk, kBottomFieldFirst, kUnsupported };
// honour_interlace false (sender_cbr): always progressive.
NdiVideoMapResult MapNdiVideoFrame(const AVFrame* frame, AVRational frame_duration, bool honour_interlace,
                                   NdiVideoFrame& out);
// False unless planar float.
bool MapNdiAudioFrame(const AVFrame* frame, NdiAudioFrameSent& out);
