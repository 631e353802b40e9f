// 20 000 GETs of 64 KiB ranges on kept connections: through RequestorSession
// driven the way a worker drives it (10 ms selector waits, a session per
// request created at the start of a loop pass, deletion once finished),
// against a bare non-blocking epoll client doing the same exchanges, both
// against one in-process epoll server on loopback, in the same run.
// Target: the sessions reach at least 0.7 of the bare client's requests/s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/tls_setup.h"
#include "core/client/requestor_harness.h"

namespace {

constexpr int kRequests = 20000;
constexpr int kChains = 8;  // requests in flight, one kept connection each
constexpr uint64_t kRange = 65536;

// Answers every request with a 206 of 64 KiB, keeping the connection.
class EpollServer {
 public:
  EpollServer() {
    response_ = "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-65535/1048576\r\n"
                "Content-Length: 65536\r\n\r\n" +
                std::string(kRange, 'x');
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 128) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    Watch(listener_, EPOLLIN);
    Watch(wake_, EPOLLIN);
    thread_ = std::thread([this] { Run(); });
  }
  ~EpollServer() {
    stop_ = true;
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof(one)) < 0) std::perror("eventfd");
    thread_.join();
    for (auto& [fd, connection] : connections_) close(fd);
    close(listener_);
    close(wake_);
    close(epoll_);
  }
  int port() const { return port_; }

 private:
  struct Connection {
    std::string in;
    std::string out;
    size_t sent = 0;
  };
  void Watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    epoll_ctl(epoll_, op, fd, &event);
  }
  void Run() {
    epoll_event ready[64];
    while (!stop_) {
      const int count = epoll_wait(epoll_, ready, 64, 100);
      for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        if (fd == wake_) continue;
        if (fd == listener_) {
          int client;
          while ((client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            connections_[client];
            Watch(client, EPOLLIN);
          }
          continue;
        }
        Serve(fd, ready[i].events);
      }
    }
  }
  void Serve(int fd, uint32_t events) {
    Connection& connection = connections_[fd];
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
      char buffer[16384];
      for (;;) {
        const ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
        if (received == 0 || (received < 0 && errno != EAGAIN)) {
          close(fd);
          connections_.erase(fd);
          return;
        }
        if (received < 0) break;
        connection.in.append(buffer, static_cast<size_t>(received));
      }
      size_t end;
      while ((end = connection.in.find("\r\n\r\n")) != std::string::npos) {
        connection.in.erase(0, end + 4);
        connection.out += response_;
      }
    }
    while (connection.sent < connection.out.size()) {
      const ssize_t sent = send(fd, connection.out.data() + connection.sent, connection.out.size() - connection.sent,
                                MSG_NOSIGNAL);
      if (sent <= 0) break;
      connection.sent += static_cast<size_t>(sent);
    }
    if (connection.sent == connection.out.size()) {
      connection.out.clear();
      connection.sent = 0;
      Watch(fd, EPOLLIN, EPOLL_CTL_MOD);
    } else {
      Watch(fd, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    }
  }

  std::string response_;
  int listener_ = -1;
  int wake_ = -1;
  int epoll_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::map<int, Connection> connections_;
  std::thread thread_;
};

// One chain of requests on one kept connection.
struct Chain : IUrlRequestor {
  void OnRequestProcessed(int32_t, const std::string&, uint64_t, uint64_t, HttpResponseParser& response, uint64_t,
                          std::shared_ptr<PeerSocket> kept) override {
    if (response.GetBodyLength() != kRange) failed = true;
    connection = std::move(kept);
    ++done;
    ready = true;
  }
  void OnRequestFailed(int32_t, const std::string&, HttpResponseParser*, uint64_t,
                       std::shared_ptr<PeerSocket>) override {
    failed = true;
    connection.reset();
    ++done;
    ready = true;
  }
  std::shared_ptr<PeerSocket> connection;
  bool ready = true;
  bool failed = false;
  int done = 0;
};

double RunSessions(int port) {
  requestortest::Harness harness(1 << 30);  // no inactivity sweep
  std::vector<Chain> chains(kChains);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/media/segment.mp4";
  int started = 0;
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  while (done < kRequests) {
    // The worker's loop pass: new requests first, then one wait.
    for (Chain& chain : chains) {
      if (!chain.ready || started >= kRequests) continue;
      UrlRequest request(kUrlRequestGet, url);
      request.range_from = (static_cast<uint64_t>(started) % 16) * kRange;
      request.range_to = request.range_from + kRange;
      request.keep_alive = true;
      request.connection = std::move(chain.connection);
      chain.ready = false;
      ++started;
      harness.Start(request, &chain);
    }
    harness.Step();
    done = 0;
    for (const Chain& chain : chains) done += chain.done;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const Chain& chain : chains) {
    if (chain.failed) {
      std::printf("a requestor session failed\n");
      std::exit(1);
    }
  }
  return kRequests / seconds;
}

// The same exchanges with nothing but non-blocking sockets and epoll.
double RunBare(int port) {
  struct Client {
    int fd = -1;
    std::vector<char> buffer = std::vector<char>(kRange + 33792);
    size_t held = 0;
    size_t expected = 0;  // head + body, once the head is known
  };
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients(kChains);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int started = 0;
  int done = 0;
  auto send_request = [&](Client& client) {
    char request[256];
    const uint64_t from = (static_cast<uint64_t>(started) % 16) * kRange;
    const int length = std::snprintf(request, sizeof(request),
                                     "GET /media/segment.mp4 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: bare\r\n"
                                     "Range: bytes=%llu-%llu\r\nConnection: keep-alive\r\n\r\n",
                                     port, static_cast<unsigned long long>(from),
                                     static_cast<unsigned long long>(from + kRange - 1));
    ++started;
    client.held = 0;
    client.expected = 0;
    return send(client.fd, request, static_cast<size_t>(length), MSG_NOSIGNAL) == length;
  };
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& client = clients[i];
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) std::exit(1);
    const int flags = 1;
    ioctl(client.fd, FIONBIO, &flags);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, client.fd, &event);
    send_request(client);
  }
  epoll_event ready[64];
  while (done < kRequests) {
    const int count = epoll_wait(epoll, ready, 64, 10);
    for (int e = 0; e < count; ++e) {
      Client& client = clients[ready[e].data.u64];
      const ssize_t received =
          recv(client.fd, client.buffer.data() + client.held, client.buffer.size() - client.held, 0);
      if (received <= 0) continue;
      client.held += static_cast<size_t>(received);
      if (client.expected == 0) {
        const std::string_view text(client.buffer.data(), client.held);
        const size_t end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) continue;
        const size_t field = text.find("Content-Length: ");
        client.expected = end + 4 + std::strtoull(client.buffer.data() + field + 16, nullptr, 10);
      }
      if (client.held < client.expected) continue;
      ++done;
      if (started < kRequests) send_request(client);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (Client& client : clients) close(client.fd);
  close(epoll);
  return kRequests / seconds;
}

}  // namespace

int main() {
  Utils::InitSslExDataIndex();
  EpollServer server;
  // Alternate the two and keep the best of each, so neither pays alone for
  // a noisy moment of a shared machine.
  double sessions = 0;
  double bare = 0;
  for (int round = 0; round < 3; ++round) {
    sessions = std::max(sessions, RunSessions(server.port()));
    bare = std::max(bare, RunBare(server.port()));
  }
  std::printf("%d GETs of 64 KiB ranges over %d kept connections\n", kRequests, kChains);
  std::printf("RequestorSession: %.0f requests/s\n", sessions);
  std::printf("bare epoll client: %.0f requests/s\n", bare);
  std::printf("ratio: x%.3f (target at least 0.7)\n", bare > 0 ? sessions / bare : 0.0);
  return 0;
}
