// The item ring under sender-thread load: one writer storing video (20 KB)
// and audio (400 B) items, 1000 cursors spread over 4 reader threads that
// each loop over their cursors with HasNext -> NextChecked until nothing is
// new, as sender threads do.
//
// Prints, for a run paced at 1000 items/s and one at full speed: items/s per
// cursor (minimum and median), the overrun count, and the writer's ns per
// write (mean, p99) with 0 and with 1000 cursors, with their ratio.
//   bench_core_live_ring_bench [seconds of the paced run, default 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/live/rtmp_stream_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReaderThreads = 4;
constexpr int kCursors = 1000;
constexpr uint32_t kVideoBytes = 20 * 1024;
constexpr uint32_t kAudioBytes = 400;

struct Cursor {
  int64_t position = -1;
  uint64_t items = 0;
  uint64_t overruns = 0;
};

struct WriteTimes {
  std::vector<int64_t> ns;
  double seconds = 0;
};

// Stores one item of the mix: one video item for every two audio items
// (about 25 fps video with 48 kHz AAC).
void WriteOne(RtmpStreamBuffer& ring, uint64_t i) {
  static const std::vector<uint8_t> video(kVideoBytes, 0x5A), audio(kAudioBytes, 0xA5);
  static const uint8_t tag[2] = {0xAF, 0x01};
  const uint64_t t = i * 13;
  if (i % 3 == 0) {
    ring.AddAvcFrame(video.data(), kVideoBytes, t, 40, i % 150 == 0 ? 1 : 2);
  } else {
    ring.AddAudioFrame(tag, 2, audio.data(), kAudioBytes, t);
  }
}

// Fills the ring once, so that the timed writes replace items as they do in
// a running stream.
void WarmUp(RtmpStreamBuffer& ring) {
  for (uint64_t i = 0; i < ring.GetCapacity(); ++i) WriteOne(ring, i);
}

// Stores count items paced at rate items/s (0 = full speed), timing every
// write.
WriteTimes Write(RtmpStreamBuffer& ring, uint64_t count, double rate) {
  WriteTimes times;
  times.ns.reserve(count);
  const auto start = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    if (rate > 0) {
      auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
      std::this_thread::sleep_until(due);
    }
    const auto before = Clock::now();
    WriteOne(ring, i);
    times.ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
  }
  times.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return times;
}

// A sender thread: loops over its cursors until the writer is done and
// every cursor has caught up. An overrun restarts the cursor at the newest
// item, as the MPEG-TS senders do.
void Read(const RtmpStreamBuffer& ring, std::vector<Cursor>& cursors, const std::atomic<bool>& done) {
  RtmpBufferItemPtr item;
  uint64_t sink = 0;
  for (;;) {
    const bool last_round = done.load(std::memory_order_acquire);
    bool any = false;
    for (Cursor& cursor : cursors) {
      if (cursor.position < 0) {
        if (ring.Next(cursor.position, item, 0) != kRingItem) continue;
        ++cursor.items;
      }
      while (ring.HasNext(cursor.position)) {
        int result = ring.NextChecked(cursor.position, item);
        if (result == kRingOverrun) {
          ++cursor.overruns;
          ring.GetLast(cursor.position, item);
        } else if (result != kRingItem) {
          break;
        }
        sink += item->GetData()[0];  // "send" it
        ++cursor.items;
        any = true;
      }
    }
    if (last_round) break;
    if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (sink == 1) std::puts("");
}

struct RunResult {
  double min_rate = 0;
  double median_rate = 0;
  uint64_t overruns = 0;
  uint64_t min_items = 0;
  double mean_ns = 0;
  int64_t p99_ns = 0;
};

void Summarize(WriteTimes& times, RunResult& result) {
  double sum = 0;
  for (int64_t ns : times.ns) sum += static_cast<double>(ns);
  result.mean_ns = times.ns.empty() ? 0 : sum / static_cast<double>(times.ns.size());
  std::sort(times.ns.begin(), times.ns.end());
  result.p99_ns = times.ns.empty() ? 0 : times.ns[times.ns.size() * 99 / 100];
}

RunResult Run(uint64_t count, double rate, int cursors) {
  LiveRingSettings settings;
  RtmpStreamBuffer ring("live", "bench", "", false, 0, settings);
  std::atomic<bool> done{false};
  std::vector<std::vector<Cursor>> groups(kReaderThreads);
  for (int c = 0; c < cursors; ++c) groups[c % kReaderThreads].emplace_back();
  WarmUp(ring);
  // Readers start at the newest warm-up item, so each should see every
  // timed one.
  const int64_t start = static_cast<int64_t>(ring.GetWriteCounter()) - 1;
  for (auto& group : groups) {
    for (Cursor& cursor : group) cursor.position = start;
  }
  std::vector<std::thread> threads;
  if (cursors > 0) {
    for (auto& group : groups) threads.emplace_back([&ring, &group, &done] { Read(ring, group, done); });
  }
  WriteTimes times = Write(ring, count, rate);
  done.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();

  RunResult result;
  Summarize(times, result);
  std::vector<double> rates;
  result.min_items = UINT64_MAX;
  for (auto& group : groups) {
    for (Cursor& cursor : group) {
      rates.push_back(static_cast<double>(cursor.items) / times.seconds);
      result.overruns += cursor.overruns;
      result.min_items = std::min(result.min_items, cursor.items);
    }
  }
  if (!rates.empty()) {
    std::sort(rates.begin(), rates.end());
    result.min_rate = rates.front();
    result.median_rate = rates[rates.size() / 2];
  } else {
    result.min_items = 0;
  }
  return result;
}

void Print(const char* name, uint64_t count, const RunResult& idle, const RunResult& loaded) {
  std::printf("%s: %llu items\n", name, static_cast<unsigned long long>(count));
  std::printf("  items/s per cursor: min %.0f, median %.0f; fewest items %llu of %llu; overruns %llu\n",
              loaded.min_rate, loaded.median_rate, static_cast<unsigned long long>(loaded.min_items),
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(loaded.overruns));
  std::printf("  write ns: 0 cursors mean %.0f p99 %lld; %d cursors mean %.0f p99 %lld; ratio mean %.2f p99 %.2f\n",
              idle.mean_ns, static_cast<long long>(idle.p99_ns), kCursors, loaded.mean_ns,
              static_cast<long long>(loaded.p99_ns), loaded.mean_ns / std::max(idle.mean_ns, 1.0),
              static_cast<double>(loaded.p99_ns) / static_cast<double>(std::max<int64_t>(idle.p99_ns, 1)));
}

}  // namespace

int main(int argc, char** argv) {
  const double paced_seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const uint64_t paced_count = static_cast<uint64_t>(1000 * paced_seconds);
  RunResult paced_idle = Run(paced_count, 1000, 0);
  RunResult paced = Run(paced_count, 1000, kCursors);
  Print("paced at 1000 items/s", paced_count, paced_idle, paced);
  // Every cursor got every item stored after its start.
  bool complete = paced.overruns == 0 && paced.min_items == paced_count;
  std::printf("  every cursor got every item: %s\n", complete ? "yes" : "NO");

  const uint64_t full_count = 200000;
  RunResult full_idle = Run(full_count, 0, 0);
  RunResult full = Run(full_count, 0, kCursors);
  Print("full speed", full_count, full_idle, full);
  return complete ? 0 : 1;
}
