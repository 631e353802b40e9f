#pragma once
// Helpers of the listener tests: loopback clients, a settable clock, a
// connection set driven on the test's own thread.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/base/time_service.h"
#include "core/net/socket_utils.h"
#include "rtmp/rtmp_camera.h"
#include "rtmp/rtmp_camera_thread.h"
#include "rtmp_test_seam.h"

namespace test {

class ManualClock : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1000000};
};

inline int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

inline bool SendAll(int fd, const Bytes& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

// Up to n bytes; fewer when the peer closed or 10 s passed.
inline Bytes RecvUpTo(int fd, size_t n) {
  Bytes out(n);
  size_t at = 0;
  while (at < n) {
    const ssize_t got = ::recv(fd, out.data() + at, n - at, 0);
    if (got <= 0) break;
    at += static_cast<size_t>(got);
  }
  out.resize(at);
  return out;
}

// True when the peer closed (EOF or reset) within 10 s.
inline bool PeerClosed(int fd) {
  uint8_t scrap[4096];
  for (int i = 0; i < 1000; ++i) {
    const ssize_t got = ::recv(fd, scrap, sizeof(scrap), 0);
    if (got == 0) return true;
    if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  return false;
}

inline Bytes ZeroC0C1() {
  Bytes c0c1(1537, 0);
  c0c1[0] = 3;
  return c0c1;
}

// Runs selector cycles of a set on the calling thread until done() or the
// cycle limit.
struct SetDriver : OS::ISelectorEventHandler {
  explicit SetDriver(RtmpConnectionSet& set) : set(set) {}
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override { set.OnEvent(fd, events, now); }
  template <class Done>
  bool RunUntil(Done done, int cycles = 400) {
    for (int i = 0; i < cycles; ++i) {
      if (done()) return true;
      set.GetSelector()->Wait(this, 25);
    }
    return done();
  }
  RtmpConnectionSet& set;
};

// A camera on one end of a socket pair, taken through the handshake.
struct PairedCamera {
  explicit PairedCamera(RtmpConnectionSet& set) : driver(set) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
    server_fd = fds[0];
    client_fd = fds[1];
    const int flags = 0;
    (void)flags;
    camera = set.Add(server_fd, 77, false);
  }
  ~PairedCamera() { ::close(client_fd); }
  bool Handshake() {
    SendAll(client_fd, ZeroC0C1());
    if (!driver.RunUntil([&] { return Current() && Current()->GetState() == RtmpConnectionState::ServerAwaitingC2; })) {
      return false;
    }
    if (ReadClient(3073).size() != 3073) return false;
    SendAll(client_fd, Bytes(1536, 0));
    return driver.RunUntil([&] { return Current() && Current()->GetState() == RtmpConnectionState::Established; });
  }
  RTMPCamera* Current() const { return driver.set.Find(server_fd); }
  // Reads what the camera wrote, driving the set meanwhile.
  Bytes ReadClient(size_t n) {
    Bytes out;
    driver.RunUntil([&] {
      uint8_t buffer[4096];
      const ssize_t got = ::recv(client_fd, buffer, std::min(sizeof(buffer), n - out.size()), MSG_DONTWAIT);
      if (got > 0) out.insert(out.end(), buffer, buffer + got);
      return out.size() >= n;
    });
    return out;
  }
  SetDriver driver;
  int server_fd = -1;
  int client_fd = -1;
  RTMPCamera* camera = nullptr;
};

}  // namespace test
