// The HLS master playlist of a 6-rendition ABR group, as thousands of
// viewers fetch it when an event begins: the same group from 1 and from 8
// threads, with fixed per-stream readings copied under each stream's own
// lock. Prints the per-fetch time at 8 threads over the one at 1 thread
// (1.0: no contention).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "core/live/abr_settings.h"
#include "core/live/live_stream_manager.h"
#include "rate_reporter.h"

namespace {

class BenchStream final : public ILiveStreamInfo {
 public:
  explicit BenchStream(const LiveStreamInfoParams& params) : params_(params) {}
  ~BenchStream() = default;
  void Stop() override {}
  bool IsNotRemovable() const override { return false; }
  bool IsPulled() const override { return false; }
  uint32_t GetProtocol() const override { return params_.protocol; }
  uint32_t GetDashStreamId() const override { return static_cast<uint32_t>(params_.stream.size()); }
  void SetInterleavingSettings(const InterleavedCompensation&) override {}
  void QueueSpliceCommand(SpliceRequest) override {}
  void FillIcecastMetadata(const std::string&, const std::string&) override {}
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }
  void GetStreamDescription(LiveStreamDescription& description) override {
    std::lock_guard<std::mutex> guard(mutex_);
    description.app = params_.app;
    description.stream = params_.stream;
    description.video_codec = "avc1.4d401f";
    description.audio_codec = "mp4a.40.2";
    description.resolution = "1280x720";
  }
  const std::string attributes = "BANDWIDTH=2000000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\"";
  std::mutex mutex_;

 private:
  LiveStreamInfoParams params_;
};

class BenchReadings final : public IAbrStreamReadings {
 public:
  bool IsHlsFmp4(ILiveStreamInfo&) override { return false; }
  void GetFmp4PlaylistInfo(ILiveStreamInfo&, AbrFmp4Info&) override {}
  void GetStreamDescription(ILiveStreamInfo& stream, LiveStreamDescription& description) override {
    stream.GetStreamDescription(description);
  }
  std::string GetVariantAttributes(ILiveStreamInfo& stream, uint64_t& bandwidth, const std::string&) override {
    auto& bench = static_cast<BenchStream&>(stream);
    std::lock_guard<std::mutex> guard(bench.mutex_);
    if (bandwidth == 0) bandwidth = 2000000;
    return bench.attributes;
  }
  bool WriteMasterPlaylist(ILiveStreamInfo&, std::string&, const std::string&, const std::string&) override {
    return false;
  }
  bool HasClosedCaptions() override { return false; }
  std::string GetClosedCaptionLines(const std::string&, const std::string&, const std::string&) override {
    return std::string();
  }
  bool IsKwiqEnabled(ILiveStreamInfo&) override { return false; }
  AbrThumbnail GetThumbnail(ILiveStreamInfo&, int) override { return nullptr; }
  void SetJpegThumbnail(ILiveStreamInfo&, AbrThumbnail) override {}
};

struct Group {
  BenchReadings readings;
  LiveStreamManager registry;
  Group() {
    registry.SetLiveStreamInfoFactory(
        [](const LiveStreamInfoParams& params) { return std::make_shared<BenchStream>(params); });
    registry.GetAbrSettings().SetStreamReadings(&readings);
    AbrSettings fresh;
    AbrGroup group;
    group.app = "live";
    group.stream = "event";
    const char* names[] = {"s1080", "s720", "s540", "s480", "s360", "s240"};
    uint64_t index = 0;
    for (const char* name : names) {
      AbrStream stream;
      stream.app = "live";
      stream.stream = name;
      stream.index = index;
      stream.bandwidth = 6000000 - 1000000 * index++;
      group.streams[stream.Key()] = stream;
      registry.registerStream("live", name, kLiveProtocolRtmp, false, false, "", "", "");
    }
    fresh.AddGroup(group);
    registry.GetAbrSettings().Assign(fresh);
  }
};

Group& TheGroup() {
  static Group group;
  return group;
}

void Fetch(benchmark::State& state, const AbrSettings& abr) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!abr.WriteMasterPlaylist("live/event", "live", "event", "session=1234", "", out)) {
      state.SkipWithError("no master");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteMasterPlaylist(benchmark::State& state) { Fetch(state, TheGroup().registry.GetAbrSettings()); }
BENCHMARK(BM_WriteMasterPlaylist)->Threads(1)->Threads(8)->UseRealTime();

// The reference: the same work on a group and streams of each thread's
// own, so nothing is shared; what it loses at 8 threads is the machine's
// (cores, load, memory), not contention.
void BM_ReferencePrivateGroup(benchmark::State& state) {
  static thread_local Group own;
  Fetch(state, own.registry.GetAbrSettings());
}
BENCHMARK(BM_ReferencePrivateGroup)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheGroup();
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double one = reporter.Rate("BM_WriteMasterPlaylist/real_time/threads:1");
  const double eight = reporter.Rate("BM_WriteMasterPlaylist/real_time/threads:8");
  const double own_one = reporter.Rate("BM_ReferencePrivateGroup/real_time/threads:1");
  const double own_eight = reporter.Rate("BM_ReferencePrivateGroup/real_time/threads:8");
  if (one > 0 && eight > 0 && own_one > 0 && own_eight > 0) {
    // Per-fetch time of one thread: threads / aggregate rate.
    const double shared_ratio = (8.0 / eight) / (1.0 / one);
    const double private_ratio = (8.0 / own_eight) / (1.0 / own_one);
    std::printf("6-rendition master: %.0f/s at 1 thread, %.0f/s at 8; per-fetch time 8 threads / 1 thread = %.2f\n",
                one, eight, shared_ratio);
    std::printf("reference, a group per thread: per-fetch time 8 / 1 = %.2f; shared group / reference = %.2f\n",
                private_ratio, shared_ratio / private_ratio);
  }
  benchmark::Shutdown();
  return 0;
}
