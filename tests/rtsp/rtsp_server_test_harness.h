#pragma once
// The RTSP server thread driven in-process: a real listener on a port
// chosen at run time, the process registry making packager streams, a
// settable clock, and loopback clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/live/live_stream_manager.h"
#include "core/live/server_interfaces_manager.h"
#include "live/live_stream_info.h"
#include "rtsp/rtsp_server_thread.h"
#include "support/test_support.h"

namespace test {

class ManualClock : public ITimeService {
 public:
  int64_t Now() override { return now.load(); }
  std::atomic<int64_t> now{1000000};
};

// The server thread's body runs on a thread of the harness until it is
// destroyed; everything the connections own stays on that thread.
class RtspHarness {
 public:
  explicit RtspHarness(const std::string& login = "", const std::string& password = "",
                       uint32_t protocols = LiveProtocolFlags::kRtmp) {
    LiveStreamManager& registry = LiveStreamManager::GetInstance();
    registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    LiveStreamSettings global;
    global.login = login;
    global.password = password;
    global.protocols = protocols;
    registry.SetRtmpSettings("h", RtmpInterfaceList(), global, {}, AbrSettings());
    port = FreeTcpPort();
    RtmpInterface entry;
    entry.ip = "127.0.0.1";
    entry.port = port;
    interfaces.SetInterfaces("t1", {entry});
    thread = std::make_unique<RTSPServerThread>(nullptr, &clock, &queue, &interfaces, &registry);
    runner = std::thread([this] {
      while (!stop.load()) thread->Poll(20);
    });
    WaitFor([this] { return thread->GetBoundCount() == 1; });
  }
  ~RtspHarness() {
    stop.store(true);
    runner.join();
    thread.reset();
  }
  // Moves the clock past the next periodic check and lets it run.
  void Tick() {
    clock.now += 11;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  LiveStreamInfoPtr Find(const std::string& name) const { return LiveStreamManager::GetInstance().FindStream(name); }

  ManualClock clock;
  ServerInterfacesManager interfaces{"RtspSettings"};
  RtspContextQueue queue{4};
  std::unique_ptr<RTSPServerThread> thread;
  std::thread runner;
  std::atomic<bool> stop{false};
  int port = 0;
};

// A blocking loopback client.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Send(const std::string& bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Until text arrived, the peer closed (closed set) or wait passed.
  std::string ReadUntil(const std::string& text, bool* closed = nullptr,
                        std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
    std::string data;
    if (closed) *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while ((text.empty() || data.find(text) == std::string::npos) && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        if (closed) *closed = true;
        break;
      }
      data.append(buffer, static_cast<size_t>(got));
    }
    return data;
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline std::string Request(const std::string& method, const std::string& url, int cseq,
                           const std::string& headers = "", const std::string& sdp = "") {
  std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
  if (!sdp.empty()) text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n";
  return text + "\r\n" + sdp;
}

}  // namespace test
