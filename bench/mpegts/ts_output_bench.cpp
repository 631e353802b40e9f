// MPEG-TS output cost: a 6 Mbit/s H.264 + AAC live ring (an FLV made by
// ffmpeg at start, held in memory and looped into the ring frame by frame)
// muxed by an Mpeg2tsUDPSender into 1316-byte datagrams to a loopback socket
// that a drain thread empties; once as it comes, once at a constant 8000
// kbit/s with null and PCR stuffing. The reference, measured in the same
// run, is a bare loop that sends as many 1316-byte datagrams with sendto to
// the same kind of drained socket. Prints datagrams/s of each, the ratios
// (targets: at least 0.6 without mux_rate and 0.5 with it) and the heap
// allocations per item inside the sender (target 0).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/live/live_ring_settings.h"
#include "flv_fixture.h"
#include "malloc_counter.h"
#include "mpegts/mpeg2ts_udp_sender.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "support/flv_reader.h"

namespace {

constexpr uint32_t kDatagram = 1316;

bench::FlvFrames g_flv;
std::vector<uint8_t> g_prefix;
double g_reference_rate = 0;
double g_plain_rate = 0;
double g_cbr_rate = 0;
double g_plain_allocations = -1;
double g_cbr_allocations = -1;
uint64_t g_reference_count = 0;

bool LoadFixture() {
  if (!bench::MakeFlvFrames("-f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i sine=r=48000 -t 8 "
                            "-vf noise=alls=12:allf=t -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 6M "
                            "-maxrate 6M -bufsize 6M -g 50 -c:a aac",
                            g_flv)) {
    return false;
  }
  test::AvcDecoderConfig config;
  if (!test::ParseAvcDecoderConfig(g_flv.avcc.data(), g_flv.avcc.size(), config)) return false;
  g_prefix = test::AvcKeyFramePrefix(config);
  return !g_flv.frames.empty() && !g_prefix.empty() && g_flv.asc.size() >= 2;
}

// A loopback UDP socket emptied by its own thread until it is destroyed.
class Drain {
 public:
  Drain() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    timeval timeout{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buffer(65536);
      while (!stop_.load()) recv(fd_, buffer.data(), buffer.size(), 0);
    });
  }
  ~Drain() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double Rate(uint64_t count, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? count / seconds : 0;
}

// Feeds the looped frames into a ring and lets the sender mux and send each
// one; returns datagrams/s and sets allocations per item inside Process.
void RunSender(benchmark::State& state, int64_t mux_rate, double& rate, double& allocations) {
  Drain drain;
  Mpeg2tsUDPSenderManager manager;
  auto ring = std::make_shared<RtmpStreamBuffer>("live", "bench", "bench", false, 1, LiveRingSettings{});
  ring->SetVideoTimescale(1000);
  ring->SetAudioTimescale(1000);
  ring->SetAvcSequenceHeader(g_flv.avcc.data(), uint32_t(g_flv.avcc.size()), g_prefix.data(),
                             uint32_t(g_prefix.size()));
  const uint8_t object_type = g_flv.asc[0] >> 3;
  const uint8_t sampling_index = uint8_t(((g_flv.asc[0] & 7) << 1) | (g_flv.asc[1] >> 7));
  const uint8_t channels = (g_flv.asc[1] >> 3) & 0x0F;
  ring->SetAacSequenceHeader(nullptr, g_flv.asc.data(), uint32_t(g_flv.asc.size()), object_type, sampling_index,
                             channels);

  Mpeg2tsOutputSettings settings;
  settings.id = "bench";
  settings.ip = "127.0.0.1";
  settings.port = drain.port();
  settings.mux_rate = mux_rate;
  settings.mux_delay = 100;
  settings.max_mux_delay = 5000;
  Mpeg2tsOutputSource source;
  source.app = "live";
  source.stream = "bench";
  source.pmt_pid = 4096;
  source.v_pid = 256;
  source.a_pid = 257;
  settings.src.push_back(source);
  Mpeg2tsUDPSender sender(settings, nullptr, {{"live/bench", ring}}, &manager);
  if (!sender.Open()) {
    state.SkipWithError("the sender did not open");
    return;
  }
  static const uint8_t kAudioTag[2] = {0xAF, 0x01};
  uint64_t loop_offset = 0;
  uint64_t items = 0;
  uint64_t sent_bytes = 0;
  uint64_t allocation_count = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const bench::FlvFrame& frame : g_flv.frames) {
      const uint64_t time = loop_offset + frame.timestamp;
      if (frame.video) {
        ring->AddAvcFrame(frame.data.data(), uint32_t(frame.data.size()), time, uint32_t(frame.composition),
                          frame.key ? 1 : 2);
      } else {
        ring->AddAudioFrame(kAudioTag, 2, frame.data.data(), uint32_t(frame.data.size()), time);
      }
      const uint64_t before_allocations = bench::g_allocations.load();
      bench::g_counting = true;
      sender.Process();
      bench::g_counting = false;
      // The first item builds the tables and grows the buffers once.
      if (items > 0) allocation_count += bench::g_allocations.load() - before_allocations;
      ++items;
      if (sender.GetState() == kMpeg2tsSenderFailed) {
        state.SkipWithError("the sender failed");
        return;
      }
    }
    loop_offset += g_flv.last_timestamp + 40;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  sent_bytes = sender.GetSentBytes();
  rate = Rate(sent_bytes / kDatagram, elapsed);
  allocations = items > 1 ? double(allocation_count) / double(items - 1) : -1;
  state.counters["datagrams_per_s"] = rate;
  state.counters["allocations_per_item"] = allocations;
}

void BM_SendtoReference(benchmark::State& state) {
  Drain drain;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(drain.port()));
  std::vector<uint8_t> datagram(kDatagram, 0x47);
  // About as many datagrams as one loop of the fixture takes at 6 Mbit/s.
  const uint64_t per_loop = (g_flv.payload_bytes + g_flv.payload_bytes / 20) / kDatagram + 1;
  uint64_t count = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (uint64_t i = 0; i < per_loop; ++i) {
      if (sendto(fd, datagram.data(), kDatagram, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
          ssize_t(kDatagram)) {
        ++count;
      }
    }
  }
  g_reference_rate = Rate(count, std::chrono::steady_clock::now() - start);
  g_reference_count = count;
  close(fd);
  state.counters["datagrams_per_s"] = g_reference_rate;
}

void BM_UdpSenderAsItComes(benchmark::State& state) { RunSender(state, -1, g_plain_rate, g_plain_allocations); }
void BM_UdpSenderConstantRate(benchmark::State& state) { RunSender(state, 8000, g_cbr_rate, g_cbr_allocations); }

BENCHMARK(BM_SendtoReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpSenderAsItComes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpSenderConstantRate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!LoadFixture()) {
    std::fprintf(stderr, "could not make or read the FLV fixture (is ffmpeg installed?)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double plain = g_reference_rate > 0 ? g_plain_rate / g_reference_rate : 0;
  const double cbr = g_reference_rate > 0 ? g_cbr_rate / g_reference_rate : 0;
  std::printf("sendto reference: %.0f datagrams/s\n", g_reference_rate);
  std::printf("sender as it comes: %.0f datagrams/s, ratio %.2f (target >= 0.6), %.3f allocations per item\n",
              g_plain_rate, plain, g_plain_allocations);
  std::printf("sender at 8000 kbit/s: %.0f datagrams/s, ratio %.2f (target >= 0.5), %.3f allocations per item\n",
              g_cbr_rate, cbr, g_cbr_allocations);
  return 0;
}
