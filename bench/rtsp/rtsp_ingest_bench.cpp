// An RTSP publish replayed through the parser and the receive sessions: an
// H.264 + AAC publish by ffmpeg, recorded on loopback at the start (the
// fuzz seed script's stand-in server), whose interleaved frames are parsed
// by RTSPParser and depacketised into a stream of an application with every
// output off. Prints MB/s, the ratio to a memcpy of the same bytes in the
// same run (aim: at least 0.25), and heap allocations per RTP packet once
// warm (aim: 0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "core/live/live_stream_settings.h"
#include "live/live_stream_info.h"
#include "malloc_counter.h"
#include "rtsp/rtp_receive_session.h"
#include "rtsp/rtsp_parser.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes g_frames;  // the interleaved frames of the recording
std::vector<SdpMediaTrack> g_tracks;
std::string g_url;
size_t g_packets = 0;
double g_memcpy_rate = 0;
double g_ingest_rate = 0;
double g_allocations = 0;
double g_discard_rate = 0;
double g_discard_allocations = 0;

// Takes every set-up and frame and keeps nothing: the RTSP layer alone.
class DiscardSink : public RtpMediaSink {
 public:
  bool HasStream() const override { return true; }
  bool SetVideoAvc(const uint8_t*, uint32_t, uint32_t) override { return true; }
  bool SetVideoHevc(const NalUnitList&, const NalUnitList&, const NalUnitList&, uint32_t) override { return true; }
  bool SetVideoVp8(uint32_t) override { return true; }
  bool SetVideoVp9(uint32_t) override { return true; }
  bool SetAudioAac(const uint8_t*, uint32_t, uint32_t) override { return true; }
  void SetAudioMp3(uint32_t, uint32_t) override {}
  void SetAudioAc3(uint32_t, uint8_t, uint32_t) override {}
  void SetAudioEac3(uint32_t, uint8_t, uint32_t) override {}
  void SetAudioMulaw(uint32_t, uint32_t, uint32_t) override {}
  void SetAudioAlaw(uint32_t, uint32_t, uint32_t) override {}
  bool PushVideoAvc(const uint8_t* f, uint32_t, uint64_t, uint32_t, uint8_t) override { return Keep(f); }
  bool PushVideoHevc(const uint8_t* f, uint32_t, uint64_t, uint32_t, uint8_t) override { return Keep(f); }
  bool PushVideoVp8(const uint8_t* f, uint32_t, uint64_t, uint8_t) override { return Keep(f); }
  bool PushVideoVp9(const uint8_t* f, uint32_t, uint64_t, uint8_t) override { return Keep(f); }
  bool PushAudio(const uint8_t* f, uint32_t, uint64_t) override { return Keep(f); }
  bool PushAudioAc3(const uint8_t* f, uint32_t, uint64_t, uint8_t) override { return Keep(f); }
  bool PushAudioEac3(const uint8_t* f, uint32_t, uint64_t, uint8_t) override { return Keep(f); }
  bool PushAudioG711(const uint8_t* f, uint32_t, uint64_t) override { return Keep(f); }

 private:
  static bool Keep(const uint8_t* f) {
    benchmark::DoNotOptimize(f);
    return true;
  }
};

bool Record() {
  const std::string script =
      "import sys; sys.path.insert(0, sys.argv[1]); import make_seeds; "
      "r = make_seeds.record_rtsp_publish(('-f','lavfi','-i','testsrc2=s=640x360:r=25','-f','lavfi','-i',"
      "'sine=r=48000','-c:v','libx264','-bf','2','-g','50','-c:a','aac'), '6'); "
      "sys.stdout.buffer.write(r)";
  const test::RunResult run = test::Run(
      "/usr/bin/python3", {"-c", script, std::string(TARVEX_BENCH_SOURCE_DIR) + "/fuzz"}, std::chrono::seconds(120));
  if (run.exit_code != 0 || run.output.empty()) {
    std::fprintf(stderr, "recording: exit code %d, %zu bytes\n", run.exit_code, run.output.size());
    return false;
  }
  // The requests up to the first frame: the ANNOUNCE's SDP gives the
  // tracks; the frames follow RECORD's reply.
  RTSPParser parser(false);
  const auto* data = reinterpret_cast<const uint8_t*>(run.output.data());
  size_t at = 0;
  while (at < run.output.size() && data[at] != '$') {
    size_t consumed = 0;
    if (parser.Parse({}, {}, data + at, run.output.size() - at, consumed) != 0 || consumed == 0) {
      std::fprintf(stderr, "recording: requests do not parse at %zu\n", at);
      return false;
    }
    at += consumed;
    if (parser.IsComplete() && parser.GetMethod() == "ANNOUNCE") {
      g_tracks = parser.GetTracks();
      g_url = parser.GetUrl();
    }
  }
  g_frames.assign(data + at, data + run.output.size());
  // Whole frames only: the TEARDOWN at the end and a cut last frame go.
  size_t end = 0;
  while (end + 4 <= g_frames.size() && g_frames[end] == '$') {
    const size_t next = end + 4 + ((g_frames[end + 2] << 8) | g_frames[end + 3]);
    if (next > g_frames.size()) break;
    if ((g_frames[end + 1] & 1) == 0) ++g_packets;
    end = next;
  }
  g_frames.resize(end);
  if (g_tracks.size() != 2 || g_packets == 0) {
    std::fprintf(stderr, "recording: %zu tracks, %zu packets\n", g_tracks.size(), g_packets);
    return false;
  }
  return true;
}

// range(0): 0 a packager stream with every output off, 1 the discard sink.
void BM_RtspIngest(benchmark::State& state) {
  const bool discard = state.range(0) == 1;
  DiscardSink sink;
  LiveStreamInfoParams params;
  params.app = "live";
  params.stream = "bench";
  params.protocols = 0;
  std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
  std::vector<std::unique_ptr<RtpReceiveSession>> sessions;
  InterleavedKindMap kinds;
  InterleavedSessionMap routes;
  for (SdpMediaTrack track : g_tracks) {
    auto session = discard ? std::make_unique<RtpReceiveSession>(sink, g_url, nullptr)
                           : std::make_unique<RtpReceiveSession>(stream, g_url, nullptr);
    if (!session->Configure(track)) {
      state.SkipWithError("track refused");
      return;
    }
    const int channel = static_cast<int>(sessions.size()) * 2;
    kinds[channel] = kInterleavedRtp;
    kinds[channel + 1] = kInterleavedRtcp;
    routes[channel] = session.get();
    routes[channel + 1] = session.get();
    sessions.push_back(std::move(session));
  }
  RTSPParser parser(false);
  uint64_t allocations = 0;
  uint64_t packets = 0;
  bool warm = false;
  for (auto _ : state) {
    const uint64_t before = bench::g_allocations.load();
    bench::g_counting = warm;
    // In 64 KiB reads, as a connection hands its input over.
    size_t at = 0;
    while (at < g_frames.size()) {
      const size_t n = std::min<size_t>(g_frames.size() - at, 65536);
      size_t consumed = 0;
      if (parser.Parse(kinds, routes, g_frames.data() + at, n, consumed) != 0) {
        bench::g_counting = false;
        state.SkipWithError("parse failed");
        return;
      }
      if (consumed == 0) consumed = n;  // never reached: the reads end on frame borders or carry on
      at += consumed;
    }
    bench::g_counting = false;
    if (warm) {
      allocations += bench::g_allocations.load() - before;
      packets += g_packets;
    }
    warm = true;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_frames.size()));
  (discard ? g_discard_allocations : g_allocations) = packets > 0 ? double(allocations) / double(packets) : 0;
  state.counters["MBps"] =
      benchmark::Counter(double(g_frames.size()) / 1048576.0, benchmark::Counter::kIsIterationInvariantRate);
}

// The reference: the same bytes copied once in 64 KiB reads.
void BM_Memcpy(benchmark::State& state) {
  Bytes target(g_frames.size());
  for (auto _ : state) {
    for (size_t at = 0; at < g_frames.size(); at += 65536) {
      const size_t n = std::min<size_t>(65536, g_frames.size() - at);
      std::memcpy(target.data() + at, g_frames.data() + at, n);
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.counters["MBps"] =
      benchmark::Counter(double(g_frames.size()) / 1048576.0, benchmark::Counter::kIsIterationInvariantRate);
}

// Both measured once warm: a publish runs for hours, and the first half
// second of the process (the heap and the frame block pools growing, their
// pages faulted in) is not what it costs then. Without it the figure of a
// run swung between about 0.16 and 0.26 of memcpy on the same machine.
BENCHMARK(BM_Memcpy)->MinWarmUpTime(0.5);
BENCHMARK(BM_RtspIngest)->Arg(0)->Arg(1)->MinWarmUpTime(0.5);

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("MBps");
      if (it == run.counters.end()) continue;
      // With repetitions the median stands for them; the other aggregates
      // are no rates.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // By the name's parts: options such as the warm-up time follow the
      // argument in the full name.
      if (run.run_name.function_name == "BM_Memcpy") {
        g_memcpy_rate = it->second.value;
      } else if (run.run_name.args == "1") {
        g_discard_rate = it->second.value;
      } else {
        g_ingest_rate = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SetLogLevel(kLogNone);
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation counter sees nothing\n");
    return 1;
  }
  if (!Record()) {
    std::fprintf(stderr, "cannot record an RTSP publish with ffmpeg\n");
    return 1;
  }
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_ingest_rate > 0) {
    std::printf("%.1f MB of interleaved frames, %zu RTP packets; ingest %.0f MB/s, memcpy %.0f MB/s, "
                "ingest/memcpy %.3f (aim: at least 0.25); heap allocations per RTP packet when warm: %.4f (aim: 0)\n",
                g_frames.size() / 1048576.0, g_packets, g_ingest_rate, g_memcpy_rate, g_ingest_rate / g_memcpy_rate,
                g_allocations);
    std::printf("parser and depacketisers alone (frames discarded): %.0f MB/s, ratio to memcpy %.3f; heap "
                "allocations per RTP packet when warm: %.4f (the ring item of each frame is the packager's)\n",
                g_discard_rate, g_discard_rate / g_memcpy_rate, g_discard_allocations);
  }
  benchmark::Shutdown();
  return 0;
}
