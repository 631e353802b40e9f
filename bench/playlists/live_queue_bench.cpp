// The live queue of a playlist live entry: interleaved ring items of a
// source (video at 25 frames/s, audio at 47 frames/s, a 31-s timestamp jump
// every 10 000 items) through ServerPlaylistLiveQueue::Push and the epoch
// mapping onto the output timeline, against a bare push and pop of the same
// shared pointers through a std::deque measured in the same run. Prints
// the ratio queue/deque (aim: at most 3) and the heap allocations per item
// once warm (aim: 0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <vector>

#include "malloc_counter.h"
#include "playlists/server_playlist_live_queue.h"

namespace {

constexpr size_t kItems = 100000;
constexpr size_t kJumpEvery = 10000;

std::vector<RtmpBufferItemPtr> g_items;
double g_deque_ns = 0;
double g_queue_ns = 0;
double g_allocations_per_item = -1;

void MakeItems() {
  const uint8_t header[5] = {0x17, 0x01, 0, 0, 0};
  const uint8_t payload[64] = {};
  int64_t base = 0;
  int64_t next_video = 0;
  int64_t next_audio = 0;
  int64_t audio_frames = 0;
  uint64_t sequence = 0;
  while (g_items.size() < kItems) {
    if (g_items.size() % kJumpEvery == kJumpEvery - 1) base += 31000;
    const bool video = next_video <= next_audio;
    const int64_t t = video ? next_video : next_audio;
    RtmpBufferItemType type = RtmpBufferItemType::AudioFrame;
    if (video) {
      type = (next_video / 40) % 25 == 0 ? RtmpBufferItemType::AvcKeyFrame : RtmpBufferItemType::AvcInterFrame;
      next_video += 40;
    } else {
      ++audio_frames;
      next_audio = audio_frames * 1000 / 47;
    }
    g_items.push_back(RtmpBufferItem::Make(header, video ? 5 : 2, payload, sizeof(payload),
                                           static_cast<uint64_t>(base + t), static_cast<uint64_t>(base + t), 0,
                                           type, ++sequence, 0));
  }
}

void BM_Deque(benchmark::State& state) {
  std::deque<RtmpBufferItemPtr> deque;
  for (auto _ : state) {
    for (const RtmpBufferItemPtr& item : g_items) {
      deque.push_back(item);
      if (deque.size() > 4) deque.pop_front();
    }
    benchmark::DoNotOptimize(deque.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_items.size()));
}

struct Pipeline {
  ServerPlaylistLiveQueue queue;
  ServerPlaylistLiveQueue::Output out;
  LiveEpochMapper mapper;
  uint64_t position = 0;
  uint64_t sink = 0;

  Pipeline() { queue.init(false, false, ItemsAndTimeout()); }
  void Pass() {
    for (const RtmpBufferItemPtr& item : g_items) {
      queue.Push(item, out);
      for (const LiveQueueOutputItem& element : out) {
        const RtmpBufferItem& each = *element.item;
        const bool audio = each.GetType() == RtmpBufferItemType::AudioFrame;
        const uint64_t ts = each.GetTimestampMs64() * 90;
        uint64_t decode = 0, presentation = 0;
        mapper.Map(element.epoch, audio, ts, ts + each.GetCompositionOffset(), position, decode, presentation);
        sink += decode;
      }
    }
  }
};

void BM_Queue(benchmark::State& state) {
  Pipeline pipeline;
  pipeline.Pass();  // warm: lists and the output reach their sizes
  bench::g_allocations = 0;
  bench::g_counting = true;
  pipeline.Pass();
  bench::g_counting = false;
  g_allocations_per_item = static_cast<double>(bench::g_allocations.load()) / static_cast<double>(g_items.size());
  for (auto _ : state) {
    pipeline.Pass();
    benchmark::DoNotOptimize(pipeline.sink);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * g_items.size()));
}

BENCHMARK(BM_Deque)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queue)->Unit(benchmark::kMillisecond);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // CPU time: the machine may be shared, and the loop never waits.
      const double ns = run.GetAdjustedCPUTime() * 1e6 / static_cast<double>(g_items.size());
      if (run.benchmark_name().rfind("BM_Deque", 0) == 0) g_deque_ns = ns;
      if (run.benchmark_name().rfind("BM_Queue", 0) == 0) g_queue_ns = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation counter sees nothing\n");
    return 1;
  }
  MakeItems();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_deque_ns > 0 && g_queue_ns > 0) {
    std::printf("%zu items: deque %.1f ns/item, live queue and epoch mapping %.1f ns/item, ratio %.2f (aim: <= 3); "
                "heap allocations per item when warm: %.4f (aim: 0)\n",
                g_items.size(), g_deque_ns, g_queue_ns, g_queue_ns / g_deque_ns, g_allocations_per_item);
  }
  benchmark::Shutdown();
  return 0;
}
