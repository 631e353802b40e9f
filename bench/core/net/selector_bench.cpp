// The cost of one wait cycle of OS::SelectBasedSelector with 100 active
// loopback connections, beside 0 or 10000 idle ones, against a bare
// epoll_wait loop over the same sockets doing the same read per ready
// socket, measured in the same run. Targets: x_ref (own time over the
// bare loop's) at most 1.5, and the wait with 10000 idle sockets within
// 10 % of the wait with none: the cost follows the ready sockets only.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "bench_timing.h"
#include "platform/selector.h"

namespace {

constexpr int kActive = 100;
constexpr int kIdleWanted = 10000;

struct Sockets {
  std::vector<int> active;  // readable in every cycle
  std::vector<int> idle;    // never ready
  std::vector<int> peers;
  int idle_available = 0;
};

// Both ends of loopback pairs are watched, so an idle pair gives two idle
// sockets.
bool MakePairs(int count, std::vector<int>& ours, std::vector<int>& theirs) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client < 0) break;
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (server < 0) {
      close(client);
      break;
    }
    ours.push_back(server);
    theirs.push_back(client);
  }
  close(listener);
  return static_cast<int>(ours.size()) == count;
}

Sockets& Shared() {
  static Sockets* sockets = [] {
    auto* s = new Sockets();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t needed = kIdleWanted + 2 * kActive + 64;
    int idle_pairs = kIdleWanted / 2;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
      idle_pairs = static_cast<int>((limit.rlim_cur - 2 * kActive - 64) / 2);
      std::printf("RLIMIT_NOFILE hard limit %llu is below %llu: measuring %d idle sockets instead of %d\n",
                  static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(needed),
                  idle_pairs * 2, kIdleWanted);
    } else {
      std::printf("RLIMIT_NOFILE raised to %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
    }
    MakePairs(kActive, s->active, s->peers);
    // Data that stays: every cycle finds the active sockets readable.
    for (int peer : s->peers) send(peer, "0123456789", 10, MSG_NOSIGNAL);
    std::vector<int> idle_ours, idle_theirs;
    MakePairs(idle_pairs, idle_ours, idle_theirs);
    s->idle = idle_ours;
    s->idle.insert(s->idle.end(), idle_theirs.begin(), idle_theirs.end());
    s->idle_available = static_cast<int>(s->idle.size());
    return s;
  }();
  return *sockets;
}

// The read each ready socket gets (peeking, so the data stays).
inline void ReadOne(int fd) {
  char byte;
  benchmark::DoNotOptimize(recv(fd, &byte, 1, MSG_PEEK));
}

struct Handler : OS::ISelectorEventHandler {
  int calls = 0;
  void OnSocketEvent(int fd, uint32_t, int64_t) override {
    ++calls;
    ReadOne(fd);
  }
};

using bench::NanosecondsPerCall;

std::map<int, double> g_wait_ns;  // by idle count
std::map<int, double> g_ratio;

void BM_SelectorWait(benchmark::State& state) {
  Sockets& sockets = Shared();
  const int idle = std::min(static_cast<int>(state.range(0)), sockets.idle_available);
  std::unique_ptr<OS::ISelector> selector(CreateSelectBasedSelector());
  const int bare = epoll_create1(EPOLL_CLOEXEC);
  auto watch = [&](int fd) {
    selector->Add(fd, OS::kEventIn);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(bare, EPOLL_CTL_ADD, fd, &event);
  };
  for (int fd : sockets.active) watch(fd);
  for (int i = 0; i < idle; ++i) watch(sockets.idle[i]);

  Handler handler;
  epoll_event ready[1024];
  auto own = [&] { selector->Wait(&handler, 0); };
  auto reference = [&] {
    const int count = epoll_wait(bare, ready, 1024, 0);
    for (int i = 0; i < count; ++i) ReadOne(ready[i].data.fd);
  };
  for (auto _ : state) own();
  if (handler.calls < state.iterations() * kActive) {
    state.SkipWithError("the active sockets did not all report");
  }
  const int64_t calls = std::max<int64_t>(state.iterations(), 2000);
  // Alternate the two and keep the best of three, so neither pays for a
  // noisy moment the other did not see.
  double own_ns = 1e18, ref_ns = 1e18;
  for (int round = 0; round < 3; ++round) {
    own_ns = std::min(own_ns, NanosecondsPerCall(calls, own));
    ref_ns = std::min(ref_ns, NanosecondsPerCall(calls, reference));
  }
  state.counters["idle"] = idle;
  state.counters["ns_per_wait"] = own_ns;
  state.counters["ref_ns"] = ref_ns;
  state.counters["x_ref"] = ref_ns > 0 ? own_ns / ref_ns : 0;
  g_wait_ns[static_cast<int>(state.range(0))] = own_ns;
  g_ratio[static_cast<int>(state.range(0))] = ref_ns > 0 ? own_ns / ref_ns : 0;
  close(bare);
}
BENCHMARK(BM_SelectorWait)->Arg(0)->Arg(kIdleWanted);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_wait_ns.count(0) && g_wait_ns.count(kIdleWanted) && g_wait_ns[0] > 0) {
    std::printf("selector wait with %d active sockets: %.0f ns with 0 idle, %.0f ns with %d idle (x%.3f, target "
                "within 1.10)\n",
                kActive, g_wait_ns[0], g_wait_ns[kIdleWanted], kIdleWanted, g_wait_ns[kIdleWanted] / g_wait_ns[0]);
    std::printf("selector wait over bare epoll_wait: x%.3f with 0 idle, x%.3f with %d idle (target at most 1.5)\n",
                g_ratio[0], g_ratio[kIdleWanted], kIdleWanted);
  }
  return 0;
}
