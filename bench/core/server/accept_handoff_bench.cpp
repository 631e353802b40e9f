// Accepted connections per second through the HTTP listener thread, the
// accepted-clients queue and a stub consumer that takes and closes them,
// against a bare accept4 loop that accepts and closes, in the same run. A
// client thread opens and closes 50 000 loopback connections for each.
// Target: ratio (listener over bare loop) at least 0.8.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "core/server/listener_thread.h"
#include "core/server/server.h"
#include "platform/selector.h"
#include "rate_reporter.h"

namespace {

constexpr int kConnections = 50000;

int Listen(bool non_blocking, sockaddr_in* address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(*address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(address), sizeof(*address)) != 0 || listen(fd, 4096) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    std::perror("listen");
    std::abort();
  }
  return fd;
}

// Opens and closes count connections one after the other. A reset on close
// leaves no TIME_WAIT behind, so two runs fit in the ephemeral port range.
void Client(const sockaddr_in& address, int count) {
  const linger reset{1, 0};
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      std::perror("connect");
      std::abort();
    }
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
  }
}

void SetRate(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  state.SetIterationTime(seconds);
  state.counters["connections_per_s"] = kConnections / seconds;
}

void BM_BareAccept4Loop(benchmark::State& state) {
  for (auto _ : state) {
    sockaddr_in address;
    const int listener = Listen(false, &address);
    const auto start = std::chrono::steady_clock::now();
    std::thread acceptor([listener] {
      for (int accepted = 0; accepted < kConnections;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        close(fd);
        ++accepted;
      }
    });
    Client(address, kConnections);
    acceptor.join();
    SetRate(state, std::chrono::steady_clock::now() - start);
    close(listener);
  }
}
BENCHMARK(BM_BareAccept4Loop)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ListenerQueueConsumer(benchmark::State& state) {
  for (auto _ : state) {
    sockaddr_in address;
    const int listener = Listen(true, &address);
    Server server;
    std::unique_ptr<OS::SelectBasedSelector> selector(CreateSelectBasedSelector());
    selector->Add(listener, OS::kEventIn);
    AcceptedClientsQueue queue(kConnections);
    const std::vector<ListeningSocket> sockets = {{listener, false}};
    ListenerThread thread(&server, selector.get(), &queue, &sockets);
    const auto start = std::chrono::steady_clock::now();
    thread.Start();
    // The stub worker: takes what is queued, closes it, naps when idle.
    std::thread consumer([&queue] {
      for (int taken = 0; taken < kConnections;) {
        const AcceptedClient client = queue.Pop();
        if (client.socket < 1) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          continue;
        }
        close(client.socket);
        ++taken;
      }
    });
    Client(address, kConnections);
    consumer.join();
    SetRate(state, std::chrono::steady_clock::now() - start);
    server.Stop();
    thread.Join();
    close(listener);
  }
}
BENCHMARK(BM_ListenerQueueConsumer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter("connections_per_s");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double bare = reporter.Rate("BM_BareAccept4Loop");
  const double ours = reporter.Rate("BM_ListenerQueueConsumer");
  if (bare > 0 && ours > 0) {
    std::printf("bare accept4 loop: %.0f connections/s\nlistener + queue + consumer: %.0f connections/s\n", bare,
                ours);
    std::printf("ratio (target >= 0.8): %.2f\n", ours / bare);
  }
  benchmark::Shutdown();
  return 0;
}
