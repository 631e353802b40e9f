// UDP ingest cost: one camera thread's processor with 4 UDP cameras, fed by
// a paced in-process sender at 4 x 20 Mbit/s of an ffmpeg-made transport
// stream (1316-byte datagrams, round robin over the 4 ports); a listener
// that follows every PID counts PES. The reference, measured in the same
// run with the same sender, is a bare loop over 4 sockets of the same
// receive buffer that drains them with recvmmsg and walks the packet
// headers. Prints datagrams received/sent of both (all must arrive at the
// default udp_so_receive_buffer), the receiving thread's CPU per Mbit/s of
// both and their ratio (target: at most 2).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/time_service.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_camera_thread.h"

namespace {

constexpr int kCameras = 4;
constexpr double kMbitPerCamera = 20;
constexpr size_t kDatagram = 1316;
constexpr double kSeconds = 4;

std::vector<uint8_t> g_stream;

bool LoadFixture() {
  char path[] = "/tmp/udp_ingest_benchXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  const std::string command =
      std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i "
                  "sine=r=48000 -t 4 -vf noise=alls=12:allf=t -pix_fmt yuv420p -c:v libx264 -preset ultrafast "
                  "-b:v 8M -maxrate 8M -bufsize 8M -g 50 -c:a aac -f mpegts ") +
      path;
  const bool made = std::system(command.c_str()) == 0;
  std::ifstream file(path, std::ios::binary);
  g_stream.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  unlink(path);
  g_stream.resize(g_stream.size() / kDatagram * kDatagram);
  return made && !g_stream.empty();
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Sends the stream, looped, to every port at kMbitPerCamera each; returns
// the datagrams sent.
uint64_t SendPaced(const std::vector<int>& ports) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  std::vector<sockaddr_in> targets;
  for (int port : ports) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    targets.push_back(to);
  }
  const double per_second = kMbitPerCamera * 1e6 / 8 / kDatagram * ports.size();
  const auto interval = std::chrono::duration<double>(1.0 / per_second);
  const uint64_t total = static_cast<uint64_t>(per_second * kSeconds);
  const auto start = std::chrono::steady_clock::now();
  size_t offset = 0;
  uint64_t sent = 0;
  for (uint64_t i = 0; i < total; ++i) {
    const sockaddr_in& to = targets[i % targets.size()];
    if (sendto(fd, g_stream.data() + offset, kDatagram, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
        static_cast<ssize_t>(kDatagram)) {
      ++sent;
    }
    if (i % targets.size() == targets.size() - 1) offset = (offset + kDatagram) % g_stream.size();
    // Paced in bursts of 8 datagrams.
    if (i % 8 == 7) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                interval * static_cast<double>(i + 1)));
    }
  }
  close(fd);
  return sent;
}

class CountingListener final : public IMpeg2TSTransportListener {
 public:
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return false; }
  bool OnTransportStreamOpened(const std::string&, std::atomic<bool>*, bool, std::atomic<bool>*,
                               const std::string&) override {
    return true;
  }
  void OnPesPacket(const std::string&, uint16_t, const uint8_t*, uint32_t, int64_t, int64_t, bool) override { ++pes; }
  void OnProgramsUpdated(Mpeg2tsTransportStream&, const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap&,
                         const Mpeg2tsDescriptorMap&, const Mpeg2tsExtraDescriptorMap&,
                         Mpeg2tsPidSet& selected) override {
    for (const auto& [pid, type] : types) selected.insert(pid);
  }
  uint64_t pes = 0;
};

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

struct Result {
  uint64_t sent = 0;
  uint64_t received = 0;
  double cpu = 0;
  uint64_t units = 0;  // PES or payload unit starts
};

Result RunCameras() {
  std::vector<int> ports;
  std::vector<UDPCameraInfo> list;
  for (int i = 0; i < kCameras; ++i) {
    ports.push_back(FreeUdpPort());
    UDPCameraInfo camera;
    camera.id = "cam" + std::to_string(i);
    camera.ip = "127.0.0.1";
    camera.port = static_cast<uint16_t>(ports.back());
    list.push_back(camera);
  }
  Result result;
  CountingListener listener;
  FixedClock clock;
  std::atomic<bool> ready{false}, done{false};
  std::thread receiver([&] {
    Mpeg2TSProcessor processor(nullptr, &clock, &listener);
    processor.ApplyCameras(list, "bench");
    ready = true;
    const double start = ThreadCpuSeconds();
    while (!done) processor.Process();
    // What is still queued.
    for (int i = 0; i < 4; ++i) processor.Process();
    result.cpu = ThreadCpuSeconds() - start;
    for (const UDPCameraInfo& camera : list) {
      Mpeg2tsCameraStatus sample;
      if (processor.FindCamera(camera.id)->TakeBitrateSample(2000000000, sample)) result.received += sample.bytes / kDatagram;
    }
    result.units = listener.pes;
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  result.sent = SendPaced(ports);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  receiver.join();
  return result;
}

Result RunReference() {
  std::vector<int> ports;
  std::vector<int> sockets;
  const int epoll = epoll_create1(0);
  for (int i = 0; i < kCameras; ++i) {
    ports.push_back(FreeUdpPort());
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int size = GetConfig().GetUdpSoReceiveBuffer();
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(ports.back()));
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    sockets.push_back(fd);
  }
  Result result;
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    constexpr int kBatch = 32;
    static uint8_t buffers[kBatch][18800];
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    const double start = ThreadCpuSeconds();
    int quiet = 0;
    while (!done || quiet < 4) {
      epoll_event events[8];
      const int n = epoll_wait(epoll, events, 8, 100);
      quiet = n == 0 ? quiet + 1 : 0;
      for (int e = 0; e < n; ++e) {
        for (int i = 0; i < kBatch; ++i) {
          vectors[i] = {buffers[i], sizeof(buffers[i])};
          messages[i] = {};
          messages[i].msg_hdr.msg_iov = &vectors[i];
          messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(events[e].data.fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        for (int i = 0; i < got; ++i) {
          ++result.received;
          const uint8_t* data = buffers[i];
          for (uint32_t at = 0; at + 188 <= messages[i].msg_len; at += 188) {
            if (data[at] == 0x47 && (data[at + 1] & 0x40)) ++result.units;
          }
        }
      }
    }
    result.cpu = ThreadCpuSeconds() - start;
  });
  result.sent = SendPaced(ports);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  receiver.join();
  for (int fd : sockets) close(fd);
  close(epoll);
  return result;
}

// CPU milliseconds of the receiving thread per megabit received.
double CpuPerMbit(const Result& r) {
  const double megabits = r.received * kDatagram * 8 / 1e6;
  return megabits > 0 ? r.cpu * 1000 / megabits : 0;
}

}  // namespace

int main() {
  if (!LoadFixture()) {
    std::fprintf(stderr, "could not make the transport stream fixture (is ffmpeg installed?)\n");
    return 1;
  }
  std::printf("fixture: %zu datagrams of %zu bytes; %d cameras at %.0f Mbit/s each for %.0f s, "
              "udp_so_receive_buffer %d\n",
              g_stream.size() / kDatagram, kDatagram, kCameras, kMbitPerCamera, kSeconds,
              GetConfig().GetUdpSoReceiveBuffer());
  const Result reference = RunReference();
  const Result cameras = RunCameras();
  const double camera_cost = CpuPerMbit(cameras);
  const double reference_cost = CpuPerMbit(reference);
  std::printf("camera thread: %llu/%llu datagrams (%.2f%%), %.4f CPU ms per Mbit, %llu PES\n",
              static_cast<unsigned long long>(cameras.received), static_cast<unsigned long long>(cameras.sent),
              cameras.sent ? 100.0 * cameras.received / cameras.sent : 0, camera_cost,
              static_cast<unsigned long long>(cameras.units));
  std::printf("recvmmsg reference: %llu/%llu datagrams (%.2f%%), %.4f CPU ms per Mbit\n",
              static_cast<unsigned long long>(reference.received), static_cast<unsigned long long>(reference.sent),
              reference.sent ? 100.0 * reference.received / reference.sent : 0, reference_cost);
  if (reference_cost > 0) {
    std::printf("udp_ingest: CPU per Mbit/s ratio %.2f (target <= 2)\n", camera_cost / reference_cost);
  }
  return 0;
}
