// The senders' timing with clocks the tests move: sender_cbr's ring and
// pacing, and sender_sei_timecode's anchor, admission and output order.
#include "programs/ndi/ndi_sender_pacing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMs = 1000000;  // ns
constexpr int64_t kT0 = 1000000 * kMs;

// A sender thread whose body does nothing: the tests call Pop and Pace.
class IdleSenderThread final : public NDISenderThread {
 public:
  explicit IdleSenderThread(std::atomic<bool>* stop, uint32_t capacity = NDISenderThread::kCapacity)
      : NDISenderThread(nullptr, nullptr, 1, "FAKE-HOST (Camera 1)", stop, capacity) {
    SetClock([this] { return now; },
             [this](int64_t ms) {
               slept += ms;
               now += ms * kMs;
             });
  }
  ~IdleSenderThread() override = default;
  int64_t now = kT0;
  int64_t slept = 0;

 protected:
  void Run() override {}
};

TEST(NdiSenderCbrPacing, TheStartMovesByTheCorrectionOfTheQueuedDistance) {
  struct Case {
    uint64_t delay;
    int64_t start_shift_ms;  // + later, - earlier
  };
  // 25 fps: 40 ms frames.
  const Case cases[] = {{500, 0}, {520, 0}, {650, -2}, {750, -8}, {250, 8}, {1000, -40}, {120, 20}, {380, 2}};
  for (const Case& c : cases) {
    std::atomic<bool> stop{false};
    IdleSenderThread thread(&stop);
    thread.Pace(1, 25, c.delay);
    EXPECT_EQ(thread.start_time(), kT0 + c.start_shift_ms * kMs) << c.delay;
    EXPECT_EQ(thread.sent_ms(), 40u);
  }
  EXPECT_EQ(NDISenderThread::Correction(99, 40), 0u);
  EXPECT_EQ(NDISenderThread::Correction(100, 34), 2u);
  EXPECT_EQ(NDISenderThread::Correction(399, 40), 20u);
  EXPECT_EQ(NDISenderThread::Correction(5000, 33), 33u);
}

TEST(NdiSenderCbrPacing, SentMediaStaysExactAt2997Fps) {
  std::atomic<bool> stop{false};
  IdleSenderThread thread(&stop);
  for (int i = 0; i < 17982; ++i) thread.Pace(1001, 30000, 500);
  EXPECT_EQ(thread.sent_ms(), 599999u);
  // Paced against the clock: the thread slept the media out frame by frame.
  EXPECT_GE(thread.slept, 599999 - 34);
  NdiMediaTime media;
  media.Add(17982 * 1001, 30000);
  media.Add(48000 * 3 + 1024, 48000);
  EXPECT_EQ(media.Milliseconds(), 599999u + 3021u);
}

TEST(NdiSenderCbrPacing, ASenderTooSlowRestartsThePacingOrigin) {
  std::atomic<bool> stop{false};
  IdleSenderThread thread(&stop);
  thread.Pace(1, 25, 500);
  thread.now += 200 * kMs;  // the sender stalled
  thread.Pace(1, 25, 500);
  EXPECT_EQ(thread.start_time(), thread.now);
  EXPECT_EQ(thread.sent_ms(), 40u);
}

TEST(NdiSenderCbrRing, AReaderFallenBehindSkipsToTheOldestKeptFrame) {
  std::atomic<bool> stop{false};
  IdleSenderThread thread(&stop);
  for (uint64_t i = 0; i < 250; ++i) thread.Push(nullptr, i * 40);
  uint64_t read_count = 0;
  AVFrameWrapperPtr frame;
  uint64_t delay = 0;
  ASSERT_TRUE(thread.Pop(read_count, frame, delay));
  // Frames 0 to 149 were overwritten: frame 150 comes next.
  EXPECT_EQ(read_count, 151u);
  EXPECT_EQ(delay, (249u - 150u) * 40u);
  ASSERT_TRUE(thread.Pop(read_count, frame, delay));
  EXPECT_EQ(delay, (249u - 151u) * 40u);
}

// The ring counts as primed once 500 ms of media lie between the first and
// the newest frame pushed since the last refill, not after a few frames
// whose cumulative positions add up to 500.
TEST(NdiSenderCbrRing, PrimingWaitsForHalfASecondOfMediaEachTime) {
  std::atomic<bool> stop{false};
  IdleSenderThread thread(&stop);
  uint64_t read_count = 0;
  AVFrameWrapperPtr frame;
  uint64_t delay = 0;
  for (uint64_t i = 0; i < 13; ++i) thread.Push(nullptr, i * 40);  // 0..480 ms
  EXPECT_FALSE(thread.primed());
  EXPECT_FALSE(thread.Pop(read_count, frame, delay));
  thread.Push(nullptr, 520);
  EXPECT_TRUE(thread.primed());
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(thread.Pop(read_count, frame, delay)) << i;
    EXPECT_EQ(delay, 520u - 40u * static_cast<uint64_t>(i));
    thread.Pace(1, 25, delay);
  }
  EXPECT_TRUE(thread.started());
  // Ran empty: "buffer empty, wait for buffer refill", pacing restarts.
  EXPECT_FALSE(thread.Pop(read_count, frame, delay));
  EXPECT_FALSE(thread.primed());
  EXPECT_FALSE(thread.started());
  EXPECT_EQ(thread.sent_ms(), 0u);
  // Later positions are large: one frame is not half a second.
  thread.Push(nullptr, 5000);
  EXPECT_FALSE(thread.primed());
  EXPECT_FALSE(thread.Pop(read_count, frame, delay));
  for (uint64_t p = 5040; p < 5500; p += 40) thread.Push(nullptr, p);
  EXPECT_FALSE(thread.primed());
  thread.Push(nullptr, 5500);
  EXPECT_TRUE(thread.primed());
  ASSERT_TRUE(thread.Pop(read_count, frame, delay));
  EXPECT_EQ(delay, 500u);
}

TEST(NdiSenderCbrRing, APopperWaitingForFramesIsWokenByPriming) {
  std::atomic<bool> stop{false};
  IdleSenderThread thread(&stop);
  std::atomic<bool> popped{false};
  std::thread consumer([&] {
    uint64_t read_count = 0;
    AVFrameWrapperPtr frame;
    uint64_t delay = 0;
    for (int i = 0; i < 200 && !popped; ++i) popped = thread.Pop(read_count, frame, delay);
  });
  for (uint64_t p = 0; p <= 600; p += 40) thread.Push(nullptr, p);
  consumer.join();
  EXPECT_TRUE(popped);
}

// --- sender_sei_timecode ---

TEST(NdiSeiTimecodeAnchor, TimesWithinTenSecondsOfTheAnchor) {
  SeiTimecodeAnchor anchor;
  int64_t time = 0;
  EXPECT_FALSE(anchor.SystemTimeFor(5, time));
  anchor.timecode = 1000000000;
  EXPECT_FALSE(anchor.SystemTimeFor(5, time));  // no anchor pts yet
  anchor.pts = 500;
  ASSERT_TRUE(anchor.SystemTimeFor(500 + 99999999, time));
  EXPECT_EQ(time, 1000000000 + 99999999);
  EXPECT_FALSE(anchor.SystemTimeFor(500 + 100000000, time));
  ASSERT_TRUE(anchor.SystemTimeFor(500 - 99999999, time));
  EXPECT_EQ(time, 1000000000 - 99999999);
  EXPECT_FALSE(anchor.SystemTimeFor(500 - 100000000, time));
  EXPECT_FALSE(anchor.SystemTimeFor(INT64_MAX, time));
  EXPECT_FALSE(anchor.SystemTimeFor(INT64_MIN + 1, time));
}

// Both clocks under the test's control (system in 100-ns ticks).
class ManualClock final : public TrustedSystemTimeSourceInterface {
 public:
  explicit ManualClock(std::atomic<int64_t>* steady, std::atomic<int64_t>* system) : steady_(steady), system_(system) {}
  int64_t SteadyNow() override { return steady_->load(); }
  int64_t SystemNow() override { return system_->load(); }

 private:
  std::atomic<int64_t>* steady_;
  std::atomic<int64_t>* system_;
};

std::mutex g_sent_mutex;
std::vector<std::string> g_sent;
void RecordVideo(NdiHandle, const NdiVideoFrame* frame) {
  std::lock_guard<std::mutex> lock(g_sent_mutex);
  g_sent.push_back("v" + std::to_string(frame->timecode));
}
void RecordAudio(NdiHandle, const NdiAudioFrameSent* frame) {
  std::lock_guard<std::mutex> lock(g_sent_mutex);
  g_sent.push_back("a" + std::to_string(frame->timecode));
}
std::vector<std::string> Sent() {
  std::lock_guard<std::mutex> lock(g_sent_mutex);
  return g_sent;
}

TEST(NdiSeiTimecodeSender, AdmitsFramesDueWithinTenSecondsInOrderAndSendsAudioFirstOnATie) {
  constexpr int64_t kSystem = 16000000000000000;  // 100-ns ticks
  std::atomic<int64_t> steady{kT0};
  std::atomic<int64_t> system{kSystem};
  NdiFunctionTable table{};
  table.send_video = &RecordVideo;
  table.send_audio = &RecordAudio;
  std::atomic<bool> stop{false};
  NDISenderSeiTimecodeThread thread(&table, nullptr, 1, "Camera 1", &stop,
                                    std::make_unique<ManualClock>(&steady, &system));
  // The output thread's sleeps move the steady clock.
  thread.SetSleep([&](int64_t ns) { steady += ns; });
  auto video = [](int64_t tag) {
    NdiVideoFrame frame;
    frame.timecode = tag;
    return frame;
  };
  auto audio = [](int64_t tag) {
    NdiAudioFrameSent frame;
    frame.timecode = tag;
    return frame;
  };
  const int64_t ms = 10000;
  thread.EnqueueVideoFrame(video(1), nullptr, kSystem - 1);           // too late
  thread.EnqueueVideoFrame(video(2), nullptr, kSystem + 11000 * ms);  // too early
  thread.EnqueueVideoFrame(video(3), nullptr, kSystem + 200 * ms);
  thread.EnqueueVideoFrame(video(4), nullptr, kSystem + 199 * ms);  // out of order
  thread.EnqueueVideoFrame(video(5), nullptr, kSystem + 240 * ms);
  thread.EnqueueAudioFrame(audio(6), nullptr, kSystem + 200 * ms);
  thread.EnqueueAudioFrame(audio(7), nullptr, kSystem + 10000 * ms);  // ten seconds: still admitted
  EXPECT_EQ(thread.QueuedVideo(), 2u);
  EXPECT_EQ(thread.QueuedAudio(), 2u);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(test::WaitFor([&] { return Sent().size() >= 4; }, 10s));
  stop = true;
  thread.Join();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"a6", "v3", "v5", "a7"}));
  // Each frame left at its own due time.
  EXPECT_EQ(steady.load(), kT0 + 10000 * kMs);
}

}  // namespace
