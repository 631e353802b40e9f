// Demultiplexing speed: a 20 Mbit/s two-program H.264 + AAC transport
// stream (made by ffmpeg at start, held in memory and looped) through
// Mpeg2tsTransportStream::ProcessPacket with a listener that follows every
// PID and counts the PES it gets. The reference, measured in the same run,
// is a bare loop over the same packets that reads each header and copies
// the payload into a per-PID buffer. Reports packets/s of both, their ratio
// and the heap allocations per packet after a warm-up pass (malloc hook;
// they must be 0). Rates are per CPU second of the measuring thread.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "malloc_counter.h"
#include "mpegts/mpeg2ts_transport_stream.h"

namespace {

std::vector<uint8_t> g_packets;  // whole packets only
double g_demux_rate = 0;         // packets/s
double g_bare_rate = 0;
double g_allocations_per_packet = -1;
uint64_t g_pes = 0;

bool LoadFixture() {
  char path[] = "/tmp/ts_demux_benchXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  const std::string command =
      std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i "
                  "sine=r=48000 -f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i sine=r=48000:f=880 -t 6 "
                  "-map 0:v -map 1:a -map 2:v -map 3:a -vf noise=alls=12:allf=t -pix_fmt yuv420p -c:v libx264 "
                  "-preset ultrafast -b:v 9M -maxrate 9M -bufsize 9M -g 50 -c:a aac "
                  "-program program_num=1:st=0:st=1 -program program_num=2:st=2:st=3 -f mpegts ") +
      path;
  const bool made = std::system(command.c_str()) == 0;
  std::ifstream file(path, std::ios::binary);
  g_packets.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  unlink(path);
  g_packets.resize(g_packets.size() / kTsPacketSize * kTsPacketSize);
  return made && !g_packets.empty();
}

// Thread CPU time: the machine may be shared, and both loops are measured
// the same way.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

double Rate(uint64_t packets, double seconds) { return seconds > 0 ? packets / seconds : 0; }

// Like the live stream manager, it raises the update flag itself rather
// than being asked on every packet.
class CountingListener final : public IMpeg2TSTransportListener {
 public:
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return false; }
  bool OnTransportStreamOpened(const std::string&, std::atomic<bool>*, bool, std::atomic<bool>*,
                               const std::string&) override {
    return true;
  }
  void OnPesPacket(const std::string&, uint16_t, const uint8_t* data, uint32_t size, int64_t, int64_t,
                   bool) override {
    ++pes;
    bytes += size;
    benchmark::DoNotOptimize(data);
  }
  void OnProgramsUpdated(Mpeg2tsTransportStream&, const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap&,
                         const Mpeg2tsDescriptorMap&, const Mpeg2tsExtraDescriptorMap&,
                         Mpeg2tsPidSet& selected) override {
    for (const auto& [pid, type] : types) selected.insert(pid);
  }
  uint64_t pes = 0;
  uint64_t bytes = 0;
};

void BM_TransportStream(benchmark::State& state) {
  CountingListener listener;
  Mpeg2tsTransportStream ts;
  ts.Create(&listener, "bench", false, "");
  const size_t count = g_packets.size() / kTsPacketSize;
  // Warm-up: tables parsed, processors made, buffers grown.
  for (size_t i = 0; i < count; ++i) ts.ProcessPacket(g_packets.data() + i * kTsPacketSize);
  uint64_t packets = 0;
  bench::g_allocations = 0;
  bench::g_counting = true;
  const double start = CpuSeconds();
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) ts.ProcessPacket(g_packets.data() + i * kTsPacketSize);
    packets += count;
  }
  const double elapsed = CpuSeconds() - start;
  bench::g_counting = false;
  g_allocations_per_packet = packets ? static_cast<double>(bench::g_allocations.load()) / packets : -1;
  g_demux_rate = Rate(packets, elapsed);
  g_pes = listener.pes;
  state.counters["packets_per_s"] = g_demux_rate;
  state.counters["allocations_per_packet"] = g_allocations_per_packet;
}

// The reference: header read and payload copied into a per-PID buffer that
// is emptied at each payload_unit_start_indicator.
void BM_BareLoop(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> buffers(kTsPidCount);
  for (auto& buffer : buffers) buffer.reserve(1 << 20);
  const size_t count = g_packets.size() / kTsPacketSize;
  uint64_t packets = 0;
  uint64_t units = 0;
  const double start = CpuSeconds();
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = g_packets.data() + i * kTsPacketSize;
      if (p[0] != 0x47) continue;
      const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
      uint32_t payload = 4;
      if (p[3] & 0x20) payload = 5u + p[4];
      if (payload >= kTsPacketSize) continue;
      std::vector<uint8_t>& buffer = buffers[pid];
      if (p[1] & 0x40) {
        units += !buffer.empty();
        buffer.clear();
      }
      if (buffer.size() + (kTsPacketSize - payload) <= buffer.capacity()) {
        buffer.insert(buffer.end(), p + payload, p + kTsPacketSize);
      }
      benchmark::DoNotOptimize(buffer.data());
    }
    packets += count;
  }
  g_bare_rate = Rate(packets, CpuSeconds() - start);
  state.counters["packets_per_s"] = g_bare_rate;
  state.counters["units"] = static_cast<double>(units);
}

BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportStream)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!LoadFixture()) {
    std::fprintf(stderr, "could not make the transport stream fixture (is ffmpeg installed?)\n");
    return 1;
  }
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  std::printf("fixture: %zu packets, %.1f Mbit/s over 6 s\n", g_packets.size() / kTsPacketSize,
              g_packets.size() * 8.0 / 6 / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  if (g_demux_rate > 0 && g_bare_rate > 0) {
    std::printf("ts_demux: %.0f packets/s, bare loop %.0f packets/s, ratio %.3f (target >= 0.5); "
                "heap allocations per packet after warm-up: %g; PES delivered: %llu\n",
                g_demux_rate, g_bare_rate, g_demux_rate / g_bare_rate, g_allocations_per_packet,
                static_cast<unsigned long long>(g_pes));
  }
  benchmark::Shutdown();
  return 0;
}
