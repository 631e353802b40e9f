// One sender thread with 2500 sessions on socket pairs, registered in its
// selector as play sessions are, in three cases:
// - idle: nothing to send (no session plays);
// - playing: every session plays, none has data;
// - sending: every session plays, 10% send 1 KB per send step.
// Prints the thread's CPU time per pass of its loop (accept, checks, wait,
// send step), passes per second, and the ratio of the CPU per pass to a bare
// loop reading the same 2500 session flags in the same run.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/senders/sender_thread.h"
#include "core/server/server.h"
#include "rate_reporter.h"

namespace {

constexpr int kSessions = 2500;
constexpr size_t kChunk = 1024;

enum Mode { kIdle = 0, kPlaying = 1, kSending = 2 };

double ThreadCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double WallUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct BenchContext {
  int socket = -1;
  int mode = kIdle;
};

class BenchSender {
 public:
  BenchSender(OS::ISelector* selector, BenchContext&& context, SessionManager*, IAdvertisingObserverProxy*)
      : selector_(selector), fd_(context.socket), playing_(context.mode != kIdle), sending_(context.mode == kSending) {
    selector_->Add(fd_, OS::kEventConnClosed);
  }
  ~BenchSender() {
    selector_->Remove(fd_);
    close(fd_);
  }
  BenchSender(const BenchSender&) = delete;
  BenchSender& operator=(const BenchSender&) = delete;

  const std::string& GetClientId() const { return client_id_; }
  uint32_t GetSessionId() const { return 0; }
  void OnSocketEvent(uint32_t, int64_t) {}
  bool IsClosed() const { return false; }
  bool IsWriteArmed() const { return false; }
  bool IsPlaying() const { return playing_; }
  bool HasDataToSend() const { return sending_; }
  bool Process(int64_t) {
    static const char chunk[kChunk] = {};
    send(fd_, chunk, sizeof(chunk), MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  }
  bool OnTimer() { return false; }

 private:
  const std::string client_id_;
  OS::ISelector* selector_;
  int fd_;
  bool playing_;
  bool sending_;
};

// The thread's selector, counting passes: the measured span runs from the
// first wait to the last one, and the exit is requested at the last.
class CountingSelector final : public OS::ISelector {
 public:
  CountingSelector(Server* server, int passes) : server_(server), passes_(passes) {}
  bool Add(int fd, uint32_t events) override { return inner_.Add(fd, events); }
  bool Modify(int fd, uint32_t events) override { return inner_.Modify(fd, events); }
  bool Remove(int fd) override { return inner_.Remove(fd); }
  void Close() override { inner_.Close(); }
  int NativeHandle() const override { return inner_.NativeHandle(); }
  void Wait(OS::ISelectorEventHandler* handler, int timeout_ms) override {
    ++count_;
    if (count_ == 1) {
      cpu_start_ = ThreadCpuUs();
      wall_start_ = WallUs();
    }
    if (count_ == passes_) {
      cpu_us_ = ThreadCpuUs() - cpu_start_;
      wall_us_ = WallUs() - wall_start_;
      server_->Stop();
      return;
    }
    inner_.Wait(handler, timeout_ms);
  }
  double CpuUsPerPass() const { return cpu_us_ / (passes_ - 1); }
  double PassesPerSecond() const { return (passes_ - 1) * 1e6 / wall_us_; }

 private:
  OS::SelectBasedSelector inner_;
  Server* server_;
  int passes_;
  int count_ = 0;
  double cpu_start_ = 0, wall_start_ = 0, cpu_us_ = 0, wall_us_ = 1;
};

// Reads and drops what the sending sessions write.
class Drain {
 public:
  explicit Drain(const std::vector<int>& fds) : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    for (int fd : fds) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    thread_ = std::thread([this] {
      epoll_event events[256];
      char buffer[65536];
      while (!stop_.load()) {
        const int n = epoll_wait(epoll_, events, 256, 50);
        for (int i = 0; i < n; ++i) {
          while (recv(events[i].data.fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
          }
        }
      }
    });
  }
  ~Drain() {
    stop_.store(true);
    thread_.join();
    close(epoll_);
  }

 private:
  int epoll_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void RaiseOpenFileLimit() {
  static bool done = false;
  if (done) return;
  done = true;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * kSessions + 100) {
    std::printf("RLIMIT_NOFILE %llu is below %d: the runs fail\n", static_cast<unsigned long long>(limit.rlim_cur),
                2 * kSessions + 100);
  }
}

// Session i's mode in a case.
int ModeOf(int mode, int index) {
  if (mode != kSending) return mode;
  return index % 10 == 0 ? kSending : kPlaying;
}

void BM_SenderLoop(benchmark::State& state) {
  RaiseOpenFileLimit();
  const int mode = static_cast<int>(state.range(0));
  const int passes = mode == kSending ? 100 : 30;
  double cpu_per_pass = 0;
  double passes_per_second = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Server server;
    TimeService time_service;
    SessionContextQueue<BenchContext> queue(kSessions);
    std::vector<int> clients;
    std::vector<int> sending_clients;
    for (int i = 0; i < kSessions; ++i) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair failed (open file limit?)");
        for (int fd : clients) close(fd);
        return;
      }
      clients.push_back(pair[1]);
      if (ModeOf(mode, i) == kSending) sending_clients.push_back(pair[1]);
      queue.Push(BenchContext{pair[0], ModeOf(mode, i)});
    }
    auto counting = std::make_unique<CountingSelector>(&server, passes);
    CountingSelector* selector = counting.get();
    SenderThreadHooks hooks;
    hooks.selector = std::move(counting);
    SenderThread<BenchSender, BenchContext> thread(&server, "snd", &time_service, queue, nullptr, kSessions, nullptr,
                                                   std::move(hooks));
    {
      Drain drain(sending_clients);
      state.ResumeTiming();
      thread.Run();
      state.PauseTiming();
    }
    cpu_per_pass = selector->CpuUsPerPass();
    passes_per_second = selector->PassesPerSecond();
    for (int fd : clients) close(fd);
    state.ResumeTiming();
  }
  state.counters["cpu_us_per_pass"] = cpu_per_pass;
  state.counters["passes_per_s"] = passes_per_second;
}
BENCHMARK(BM_SenderLoop)->Arg(kIdle)->Arg(kPlaying)->Arg(kSending)->Iterations(1)->Unit(benchmark::kMillisecond);

// The reference: one pass reading the three flags of 2500 sessions, as the
// send step does, with nothing else.
struct Flags {
  bool write_armed = false;
  bool playing = false;
  bool has_data = false;
};

void BM_BareFlagsLoop(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  std::vector<Flags> flags(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    flags[i].playing = ModeOf(mode, i) != kIdle;
    flags[i].has_data = ModeOf(mode, i) == kSending;
  }
  const double start = ThreadCpuUs();
  int64_t passes = 0;
  for (auto _ : state) {
    int due = 0;
    for (Flags& session : flags) {
      benchmark::DoNotOptimize(session);
      due += !session.write_armed && session.playing && session.has_data;
    }
    benchmark::DoNotOptimize(due);
    ++passes;
  }
  state.counters["cpu_us_per_pass"] = (ThreadCpuUs() - start) / static_cast<double>(passes);
}
BENCHMARK(BM_BareFlagsLoop)->Arg(kIdle)->Arg(kPlaying)->Arg(kSending);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter("cpu_us_per_pass");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* names[] = {"idle", "playing", "sending 10%"};
  for (int mode = kIdle; mode <= kSending; ++mode) {
    const std::string arg = "/" + std::to_string(mode);
    const double loop = reporter.Rate("BM_SenderLoop" + arg);
    const double bare = reporter.Rate("BM_BareFlagsLoop" + arg);
    if (loop > 0 && bare > 0) {
      std::printf("%-12s %8.1f us CPU per pass, bare flags loop %6.2f us: x%.1f\n", names[mode], loop, bare,
                  loop / bare);
    }
  }
  benchmark::Shutdown();
  return 0;
}
