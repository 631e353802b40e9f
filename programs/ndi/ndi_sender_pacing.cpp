#include "programs/ndi/ndi_sender_pacing.h"

#include <chrono>
#include <system_error>

#include "core/base/logger.h"
#include "workers/pipe_messages.h"

namespace {

int64_t SteadyClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kNsPerMs = 1000000;
// System times are 100-ns units.
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kMaxAheadTicks = 10 * 1000 * kTicksPerMs;

TrustedSystemTimeSourceInterface* EnsureSource(std::unique_ptr<TrustedSystemTimeSourceInterface>& source) {
  if (!source) source = std::make_unique<DefaultTrustedSystemTimeSource>();
  return source.get();
}

}  // namespace

// --- NdiMediaTime ---

void NdiMediaTime::Add(uint64_t numerator, uint32_t denominator) {
  if (denominator == 0) return;
  sums_[denominator] += numerator;
}

uint64_t NdiMediaTime::ToMilliseconds(uint64_t numerator, uint32_t denominator) {
  if (denominator == 0) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(numerator) * 1000 + denominator / 2;
  return static_cast<uint64_t>(scaled / denominator);
}

uint64_t NdiMediaTime::Milliseconds() const {
  uint64_t total = 0;
  for (const auto& [denominator, sum] : sums_) total += ToMilliseconds(sum, denominator);
  return total;
}

// --- NDISenderThread ---

NDISenderThread::NDISenderThread(const NdiFunctionTable* table, NdiHandle sender, int32_t id, std::string ndi_name,
                                 std::atomic<bool>* stop, uint32_t capacity)
    : table_(table),
      sender_(sender),
      id_(id),
      ndi_name_(std::move(ndi_name)),
      stop_(stop),
      capacity_(capacity == 0 ? 1 : capacity),
      now_(&SteadyClockNs),
      sleep_([](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

NDISenderThread::~NDISenderThread() { Join(); }

bool NDISenderThread::Start() {
  if (thread_.joinable()) return false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void NDISenderThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void NDISenderThread::SetClock(std::function<int64_t()> now, std::function<void(int64_t)> sleep) {
  now_ = std::move(now);
  sleep_ = std::move(sleep);
}

bool NDISenderThread::primed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return primed_;
}

bool NDISenderThread::Push(AVFrameWrapperPtr frame, uint64_t position) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ring_.empty()) ring_.resize(capacity_);
  ring_[write_count_ % capacity_] = {std::move(frame), position};
  last_position_ = position;
  ++write_count_;
  if (!primed_) {
    // Positions are cumulative: the ring holds enough once the newest one
    // lies the target past the first pushed since the last reset.
    if (!have_first_position_) {
      have_first_position_ = true;
      first_position_ = position;
    }
    if (position >= first_position_ && position - first_position_ >= kTargetMs) primed_ = true;
  }
  if (primed_ && consumer_waiting_) cv_.notify_one();
  return true;
}

bool NDISenderThread::WaitForFrames(std::unique_lock<std::mutex>& lock, uint64_t read_count) {
  consumer_waiting_ = true;
  bool ready = false;
  try {
    ready = cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return Ready(read_count); });
  } catch (const std::system_error&) {
    LogError("cv wait failed");
    consumer_waiting_ = false;
    stop_->store(true);
    return false;
  }
  consumer_waiting_ = false;
  return ready;
}

bool NDISenderThread::Pop(uint64_t& read_count, AVFrameWrapperPtr& frame, uint64_t& delay) {
  delay = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  if (primed_ && write_count_ == read_count) {
    LogInfo("buffer empty, wait for buffer refill");
    primed_ = false;
    have_first_position_ = false;
    started_ = false;
    sent_.Clear();
    if (!WaitForFrames(lock, read_count)) return false;
  } else if (!primed_) {
    if (!WaitForFrames(lock, read_count)) return false;
  }
  const uint64_t oldest = write_count_ > capacity_ ? write_count_ - capacity_ : 0;
  if (read_count < oldest) {
    LogInfo("buffer reader too slow");
    read_count = oldest;
  }
  auto& slot = ring_[read_count % capacity_];
  frame = std::move(slot.first);
  const uint64_t position = slot.second;
  slot.first.reset();
  ++read_count;
  delay = last_position_ >= position ? last_position_ - position : 0;
  return true;
}

uint64_t NDISenderThread::Correction(uint64_t distance, uint64_t frame_ms) {
  if (distance < 100) return 0;
  if (distance < 200) return frame_ms / 17;
  if (distance < 300) return frame_ms / 5;
  if (distance < 400) return frame_ms / 2;
  return frame_ms;
}

void NDISenderThread::Pace(uint64_t numerator, uint32_t denominator, uint64_t delay) {
  stat_sum_ += delay;
  if (stat_count_ == 0) stat_min_ = stat_max_ = delay;
  if (delay < stat_min_) stat_min_ = delay;
  if (delay > stat_max_) stat_max_ = delay;
  if (++stat_count_ > 100) {
    LogInfo("delay: min/avg/max=%d/%d/%d", static_cast<int>(stat_min_), static_cast<int>(stat_sum_ / stat_count_),
            static_cast<int>(stat_max_));
    stat_count_ = 0;
    stat_sum_ = 0;
  }
  const uint64_t sent = sent_.Milliseconds();
  const uint64_t frame_ms = NdiMediaTime::ToMilliseconds(numerator, denominator);
  const int64_t now = now_();
  if (!started_) {
    start_time_ = now;
    started_ = true;
  }
  if (delay < kTargetMs) {
    const uint64_t correction = Correction(kTargetMs - delay, frame_ms);
    if (correction > 0) {
      LogInfo("buffer delay=%lld, correction=%lld, slow down", static_cast<long long>(delay),
              static_cast<long long>(correction));
      start_time_ += static_cast<int64_t>(correction) * kNsPerMs;
    }
  } else if (delay > kTargetMs) {
    const uint64_t correction = Correction(delay - kTargetMs, frame_ms);
    if (correction > 0) {
      LogInfo("buffer delay=%lld, correction=%lld, speed up", static_cast<long long>(delay),
              static_cast<long long>(correction));
      start_time_ -= static_cast<int64_t>(correction) * kNsPerMs;
    }
  }
  const int64_t elapsed = (now - start_time_) / kNsPerMs;
  if (elapsed < static_cast<int64_t>(sent)) {
    sleep_(static_cast<int64_t>(sent) - elapsed);
  } else {
    const uint64_t late = static_cast<uint64_t>(elapsed) - sent;
    if (late > frame_ms) {
      LogInfo("sender too slow, buffer delay=%lld, sender delay=%lld", static_cast<long long>(delay),
              static_cast<long long>(late));
      start_time_ = now;
      sent_.Clear();
    }
  }
  sent_.Add(numerator, denominator);
}

NDIVideoSenderThread::~NDIVideoSenderThread() { Join(); }

void NDIVideoSenderThread::Run() {
  SetLogThreadName("vsnd");
  LogInfo("ndi video sender started, id=%d, ndi_name=\"%s\"", id_, ndi_name_.c_str());
  uint64_t read_count = 0;
  while (!stop_->load()) {
    AVFrameWrapperPtr frame;
    uint64_t delay = 0;
    if (!Pop(read_count, frame, delay) || !frame) continue;
    NdiVideoFrame video;
    if (MapNdiVideoFrame(frame->frame, frame->frame_duration, false, video) != NdiVideoMapResult::kOk) {
      LogError("unsupported video format=%d, add format=bgra|uyvy422|nv12|yuv420p into video pipeline",
               frame->frame->format);
      break;
    }
    const AVRational duration = frame->frame_duration;
    Pace(duration.num > 0 ? static_cast<uint64_t>(duration.num) : 0,
         duration.den > 0 ? static_cast<uint32_t>(duration.den) : 0, delay);
    table_->send_video(sender_, &video);
  }
  LogInfo("ndi video sender stoped, id=%d, ndi_name=\"%s\"", id_, ndi_name_.c_str());
}

NDIAudioSenderThread::~NDIAudioSenderThread() { Join(); }

void NDIAudioSenderThread::Run() {
  SetLogThreadName("asnd");
  LogInfo("ndi audio sender started, id=%d, ndi_name=\"%s\"", id_, ndi_name_.c_str());
  uint64_t read_count = 0;
  while (!stop_->load()) {
    AVFrameWrapperPtr frame;
    uint64_t delay = 0;
    if (!Pop(read_count, frame, delay) || !frame) continue;
    NdiAudioFrameSent audio;
    if (!MapNdiAudioFrame(frame->frame, audio)) continue;
    Pace(frame->frame->nb_samples > 0 ? static_cast<uint64_t>(frame->frame->nb_samples) : 0,
         frame->frame->sample_rate > 0 ? static_cast<uint32_t>(frame->frame->sample_rate) : 0, delay);
    table_->send_audio(sender_, &audio);
  }
  LogInfo("ndi audio sender stoped, id=%d, ndi_name=\"%s\"", id_, ndi_name_.c_str());
}

// --- sender_sei_timecode ---

bool SeiTimecodeAnchor::SystemTimeFor(int64_t frame_pts, int64_t& time) const {
  if (timecode == 0 || pts == kUnsetPts) return false;
  if (frame_pts > pts) {
    const uint64_t difference = static_cast<uint64_t>(frame_pts) - static_cast<uint64_t>(pts);
    if (difference >= static_cast<uint64_t>(kMaxDistance)) return false;
    time = timecode + static_cast<int64_t>(difference);
  } else {
    const uint64_t difference = static_cast<uint64_t>(pts) - static_cast<uint64_t>(frame_pts);
    if (difference >= static_cast<uint64_t>(kMaxDistance)) return false;
    time = timecode - static_cast<int64_t>(difference);
  }
  return true;
}

NDISenderSeiTimecodeThread::NDISenderSeiTimecodeThread(const NdiFunctionTable* table, NdiHandle sender, int32_t id,
                                                       std::string ndi_name, std::atomic<bool>* stop,
                                                       std::unique_ptr<TrustedSystemTimeSourceInterface> clock_source)
    : table_(table),
      sender_(sender),
      id_(id),
      ndi_name_(std::move(ndi_name)),
      stop_(stop),
      steady_source_(EnsureSource(clock_source)),
      clock_(std::move(clock_source)),
      sleep_([](int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }) {}

NDISenderSeiTimecodeThread::~NDISenderSeiTimecodeThread() { Join(); }

bool NDISenderSeiTimecodeThread::Start() {
  if (thread_.joinable()) return false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void NDISenderSeiTimecodeThread::Join() {
  if (thread_.joinable()) thread_.join();
}

size_t NDISenderSeiTimecodeThread::QueuedVideo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return video_.size();
}

size_t NDISenderSeiTimecodeThread::QueuedAudio() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_.size();
}

int64_t NDISenderSeiTimecodeThread::SteadyNow() { return steady_source_->SteadyNow(); }

template <typename Frame>
bool NDISenderSeiTimecodeThread::Admit(const char* kind, const char* name_key, std::deque<Entry<Frame>>& queue,
                                       const Frame& frame, std::shared_ptr<void> buffer, int64_t system_time) {
  clock_.Check();
  const int64_t steady = clock_.SteadyTime();
  const int64_t system = clock_.SystemTime();
  if (system_time < system) {
    LogError("%s frame too late, delta=%lld, id=%d, %s=%s", kind,
             static_cast<long long>((system - system_time) / kTicksPerMs), id_, name_key, ndi_name_.c_str());
    return false;
  }
  const int64_t ahead = system_time - system;
  if (ahead > kMaxAheadTicks) {
    LogError("%s frame too early, delta=%lld, id=%d, %s=%s", kind, static_cast<long long>(ahead / kTicksPerMs), id_,
             name_key, ndi_name_.c_str());
    return false;
  }
  // Steady ns: the system ticks ahead are 100 ns each.
  const int64_t due = steady + ahead * 100;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queue.empty() && due < queue.back().due) {
    LogError("%s frame is out of order, delta=%lld, id=%d, %s=%s", kind,
             static_cast<long long>((queue.back().due - due) / kNsPerMs), id_, name_key, ndi_name_.c_str());
    return false;
  }
  queue.push_back(Entry<Frame>{frame, std::move(buffer), due});
  cv_.notify_one();
  return true;
}

void NDISenderSeiTimecodeThread::EnqueueVideoFrame(const NdiVideoFrame& frame, std::shared_ptr<void> buffer,
                                                   int64_t system_time) {
  Admit("video", "name", video_, frame, std::move(buffer), system_time);
}

void NDISenderSeiTimecodeThread::EnqueueAudioFrame(const NdiAudioFrameSent& frame, std::shared_ptr<void> buffer,
                                                   int64_t system_time) {
  Admit("audio", "ndi_name", audio_, frame, std::move(buffer), system_time);
}

void NDISenderSeiTimecodeThread::Run() {
  enum class State { kNone, kWaiting, kVideo, kAudio };
  State state = State::kNone;
  std::unique_ptr<Entry<NdiVideoFrame>> video;
  std::unique_ptr<Entry<NdiAudioFrameSent>> audio;
  while (!stop_->load()) {
    if (state == State::kWaiting) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(1000), [&] { return !video_.empty() || !audio_.empty(); })) {
        continue;
      }
    }
    const int64_t now = SteadyNow();
    if (state == State::kVideo) {
      if (now < video->due) {
        sleep_(video->due - now);
        continue;
      }
      table_->send_video(sender_, &video->frame);
      video.reset();
    } else if (state == State::kAudio) {
      if (now < audio->due) {
        sleep_(audio->due - now);
        continue;
      }
      table_->send_audio(sender_, &audio->frame);
      audio.reset();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!video && !video_.empty()) {
        video = std::make_unique<Entry<NdiVideoFrame>>(std::move(video_.front()));
        video_.pop_front();
      }
      if (!audio && !audio_.empty()) {
        audio = std::make_unique<Entry<NdiAudioFrameSent>>(std::move(audio_.front()));
        audio_.pop_front();
      }
    }
    if (video && (!audio || video->due < audio->due)) {
      state = State::kVideo;
    } else if (audio) {
      state = State::kAudio;
    } else {
      state = State::kWaiting;
    }
  }
}

// --- frame records ---

NdiVideoMapResult MapNdiVideoFrame(const AVFrame* frame, AVRational frame_duration, bool honour_interlace,
                                   NdiVideoFrame& out) {
  switch (frame->format) {
    case kPipePixBgra: out.fourcc = kNdiFourCCBgra; break;
    case kPipePixUyvy422: out.fourcc = kNdiFourCCUyvy; break;
    case kPipePixNv12: out.fourcc = kNdiFourCCNv12; break;
    case kPipePixYuv420p: out.fourcc = kNdiFourCCI420; break;
    default: return NdiVideoMapResult::kUnsupported;
  }
  out.frame_format_type = kNdiProgressive;
  if (honour_interlace && frame->interlaced_frame != 0) {
    if (frame->top_field_first == 0) return NdiVideoMapResult::kBottomFieldFirst;
    out.frame_format_type = kNdiFieldsInterleaved;
  }
  out.width = frame->width;
  out.height = frame->height;
  out.frame_rate_n = frame_duration.den;
  out.frame_rate_d = frame_duration.num;
  out.picture_aspect_ratio = 0;
  out.timecode = frame->pts;
  out.data = frame->data[0];
  out.line_stride = frame->linesize[0];
  out.metadata = nullptr;
  out.timestamp = 0;
  return NdiVideoMapResult::kOk;
}

bool MapNdiAudioFrame(const AVFrame* frame, NdiAudioFrameSent& out) {
  if (frame->format != AV_SAMPLE_FMT_FLTP) return false;
  out.sample_rate = frame->sample_rate;
  out.samples = frame->nb_samples;
  out.channels = frame->ch_layout.nb_channels;
  out.timecode = frame->pts;
  out.data = reinterpret_cast<float*>(frame->data[0]);
  out.channel_stride = frame->linesize[0];
  out.metadata = nullptr;
  out.timestamp = 0;
  return true;
}
