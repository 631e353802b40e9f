// Blocking LL-HLS reloads at scale, in one process: the real HTTP workers
// and sessions, the real packager and registry, 1000 loopback viewers
// parked on the next part (_HLS_msn/_HLS_part). The benchmark stores that
// part itself through the packager, so it knows when it was stored, and
// measures for each viewer the time from the store to its whole answer;
// 50th and 99th percentile for 1, 2 and 4 workers. The reference of the
// same run: a bare loop writing the same answer bytes to 1000 loopback
// sockets, read the same way. Then the same with one viewer on one worker:
// the cost of the wake-up itself, without the renderings and the writes.
// One store is a few milliseconds and moves with whatever else the machine
// does, so each figure is the median over 20 part stores (the viewers park
// again on the next part over their kept-alive connections, and the bare
// loop runs as often), with the spread of the 20 p50s beside it.
// Run by hand; it is not a test.
//
// Targets, on the medians: p50 at most 1.5 x the bare loop's p50 at 1 and 4
// workers (the packager wakes the parked viewers' workers when it stores
// the part), and p99 under 50 ms at 4 workers.
//
// Then, on the same workers and kept-alive viewers, the heap allocations
// per request of the live delivery path: the master, the chunk list, a
// chunk and a part, each asked for again and again once warm (the readers'
// buffers here are reused, so what is counted is the server's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/base/url_query.h"
#include "core/cache/data_cache.h"
#include "core/http/worker_thread.h"
#include "core/live/hls_sequence_tracker.h"
#include "core/live/live_stream_manager.h"
#include "core/seams/url_mapping.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "live/live_stream_info.h"
#include "malloc_counter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kViewers = 1000;
// Part stores (and bare loops) per configuration; figures are their medians.
constexpr int kStores = 20;

// Every request under /live/ is a live HLS request.
class LiveMapper final : public IUrlMapper {
 public:
  RouteKind MapRequest(const std::string&, const std::string&, const std::string& url, std::string& origin,
                       std::string& origin_path, const uint8_t*, bool*, bool*, OriginSettings*, bool*, bool*,
                       uint64_t*, uint32_t*) override {
    if (url.compare(0, 6, "/live/") != 0) return RouteKind::None;
    origin = "cameras://";
    origin_path = url;
    return RouteKind::LiveHls;
  }
  bool GetNextOrigin(const std::string&, uint64_t&, std::string&, std::string&, bool&) override { return false; }
  RouteKind GetWebsocketRoute(const std::string&) const override { return RouteKind::None; }
};

const std::vector<uint8_t> kAvcc = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x64,
                                    0x00, 0x1F, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80};
const std::vector<uint8_t> kAsc = {0x11, 0x90};

// One 40-ms video frame (a key frame each second) and its audio.
void PushFrame(LiveStreamInfo& stream, int round) {
  static const std::vector<uint8_t> key = {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x10};
  static const std::vector<uint8_t> inter = {0, 0, 0, 4, 0x41, 0x9A, 0x02, 0x03};
  static const std::vector<uint8_t> audio(200, 0x21);
  const uint64_t ms = static_cast<uint64_t>(round) * 40;
  const bool is_key = round % 25 == 0;
  const std::vector<uint8_t>& frame = is_key ? key : inter;
  stream.PushVideoAvc(frame.data(), static_cast<uint32_t>(frame.size()), ms, 0, is_key ? 1 : 2);
  stream.PushAudio(audio.data(), 200, ms);
}

int Listen(sockaddr_in& address) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return listener;
}

// viewers connected pairs: (client side, server side).
std::vector<std::pair<int, int>> Connect(int viewers) {
  sockaddr_in address;
  const int listener = Listen(address);
  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < viewers; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const int server = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (server < 0) {
      std::perror("accept");
      std::exit(1);
    }
    pairs.emplace_back(client, server);
  }
  close(listener);
  return pairs;
}

// Reads every client's whole answer (headers and Content-Length bytes);
// the time each one completed, in ms after from. Empty on a timeout.
std::vector<double> ReadAnswers(const std::vector<int>& clients, Clock::time_point from, std::string* sample) {
  const int poll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::string> got(clients.size());
  std::vector<double> done;
  for (size_t i = 0; i < clients.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(poll, EPOLL_CTL_ADD, clients[i], &event);
  }
  epoll_event ready[256];
  char buffer[65536];
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (done.size() < clients.size() && Clock::now() < deadline) {
    const int count = epoll_wait(poll, ready, 256, 100);
    for (int k = 0; k < count; ++k) {
      const size_t i = ready[k].data.u64;
      const ssize_t n = recv(clients[i], buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n <= 0) continue;
      got[i].append(buffer, static_cast<size_t>(n));
      const size_t end = got[i].find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const size_t at = got[i].find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::strtoull(got[i].c_str() + at + 16, nullptr, 10);
      if (got[i].size() < end + 4 + length) continue;
      done.push_back(std::chrono::duration<double, std::milli>(Clock::now() - from).count());
      if (sample != nullptr && sample->empty()) *sample = got[i];
      epoll_ctl(poll, EPOLL_CTL_DEL, clients[i], nullptr);
    }
  }
  close(poll);
  if (done.size() < clients.size()) {
    std::fprintf(stderr, "only %zu of %zu answers came\n", done.size(), clients.size());
    done.clear();
  }
  std::sort(done.begin(), done.end());
  return done;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return -1;
  const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[index];
}

// One request over a kept-alive blocking connection, its whole answer
// (headers and Content-Length bytes) read into buffer, which keeps its
// size from one call to the next. The answer's status, 0 on a failure.
int Fetch(int client, const std::string& request, std::vector<char>& buffer, size_t* size) {
  if (send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  size_t have = 0;
  size_t want = 0;
  while (want == 0 || have < want) {
    if (have == buffer.size()) return 0;
    const ssize_t n = recv(client, buffer.data() + have, buffer.size() - have, 0);
    if (n <= 0) return 0;
    have += static_cast<size_t>(n);
    if (want != 0) continue;
    const char* end = static_cast<const char*>(memmem(buffer.data(), have, "\r\n\r\n", 4));
    if (end == nullptr) continue;
    const char* length = static_cast<const char*>(memmem(buffer.data(), end - buffer.data(), "Content-Length: ", 16));
    want = static_cast<size_t>(end + 4 - buffer.data()) + (length ? std::strtoull(length + 16, nullptr, 10) : 0);
  }
  *size = have;
  return have > 12 ? std::atoi(buffer.data() + 9) : 0;
}

// The first line of text after marker (up to the quote or end of line).
std::string After(const std::string& text, const std::string& marker, char end) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return std::string();
  const size_t from = at + marker.size();
  return text.substr(from, text.find_first_of(std::string(1, end) + "\r\n", from) - from);
}

struct Allocations {
  std::string what;
  int status = 0;
  double per_request = -1;
};

// Heap allocations per request of each live name, counted over kCounted
// requests dealt to the viewers in turn once kWarm have gone.
std::vector<Allocations> CountAllocations(const std::vector<int>& clients, const std::string& name) {
  constexpr int kWarm = 200;
  constexpr int kCounted = 2000;
  const size_t viewers = std::min<size_t>(clients.size(), 64);
  timeval wait{5, 0};
  for (size_t i = 0; i < viewers; ++i) setsockopt(clients[i], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::vector<char> buffer(4 << 20);
  size_t size = 0;
  const auto request = [&](const std::string& path) {
    return "GET /live/" + name + "/" + path + " HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\n\r\n";
  };
  std::vector<Allocations> counted;
  // A player's way in: the master opens its session, whose id the lists'
  // names then carry.
  if (Fetch(clients[0], request("playlist.m3u8"), buffer, &size) != 200) return counted;
  const std::string master(buffer.data(), size);
  const std::string chunks = After(master, "\n" + std::string("chunks.m3u8"), '\n').empty()
                                 ? std::string("chunks.m3u8")
                                 : "chunks.m3u8" + After(master, "\nchunks.m3u8", '\n');
  if (Fetch(clients[0], request(chunks), buffer, &size) != 200) return counted;
  const std::string list(buffer.data(), size);
  // The last whole chunk listed and the first part of the list.
  std::string chunk;
  for (size_t at = list.find("#EXTINF:"); at != std::string::npos; at = list.find("#EXTINF:", at + 1)) {
    const size_t line = list.find('\n', at) + 1;
    chunk = list.substr(line, list.find_first_of("\r\n", line) - line);
  }
  const std::string part = After(list, "#EXT-X-PART:", '"').empty() ? std::string() : After(list, "URI=\"", '"');
  for (const std::string& path : {std::string("playlist.m3u8"), chunks, chunk, part}) {
    Allocations entry;
    entry.what = path.substr(0, path.find('?'));
    // Asked for without a session id, as a new viewer does: each one opens
    // a session.
    if (entry.what == "playlist.m3u8") entry.what += " (new viewer)";
    const std::string text = request(path);
    for (int i = 0; i < kWarm; ++i) entry.status = Fetch(clients[i % viewers], text, buffer, &size);
    if (entry.status == 200) {
      bench::g_allocations = 0;
      bench::g_counting = true;
      int ok = 0;
      for (int i = 0; i < kCounted; ++i) ok += Fetch(clients[i % viewers], text, buffer, &size) == 200;
      bench::g_counting = false;
      if (ok == kCounted) entry.per_request = static_cast<double>(bench::g_allocations.load()) / kCounted;
    }
    counted.push_back(entry);
  }
  return counted;
}

// Time the worker threads ("work*") have waited for a CPU while runnable,
// in ms, from the scheduler's statistics: on a shared machine more workers
// than free cores wait their turn, and the answers with them.
double WorkerRunQueueMs() {
  double total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::ifstream(dir + "/comm") >> comm;
    if (comm.compare(0, 4, "work") != 0) continue;
    double on_cpu = 0, waited = 0;
    std::ifstream(dir + "/schedstat") >> on_cpu >> waited;
    total += waited / 1e6;
  }
  closedir(tasks);
  return total;
}

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  return values.size() % 2 != 0 ? values[half] : (values[half - 1] + values[half]) / 2;
}

struct Result {
  // Medians over the stores.
  double p50 = -1, p99 = -1, bare_p50 = -1, bare_p99 = -1;
  // The lowest and highest p50 ratio (ours over the bare loop) of one store.
  double ratio_low = -1, ratio_high = -1;
  size_t bytes = 0;
  // The workers' run-queue wait per store, all workers together.
  double queued_ms = -1;
  std::vector<Allocations> allocations;
};

Result Run(int workers, int viewers, DataCache& cache, SessionManager& sessions) {
  Result result;
  LiveStreamManager& registry = LiveStreamManager::GetInstance();
  registry.SetLiveStreamInfoFactory([](const LiveStreamInfoParams& given) {
    LiveStreamInfoParams params = given;
    params.protocols = LiveProtocolFlags::kHls;
    params.chunk_duration = 1;
    params.chunk_count = 6;
    params.part_duration = 200;
    return MakeLiveStreamInfo(params);
  });
  LiveStreamInfoPtr registered =
      registry.registerStream("live", "s" + std::to_string(workers) + "v" + std::to_string(viewers),
                              kLiveProtocolRtmp, false, false, "", "", "");
  std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(registered);
  const std::string name = "s" + std::to_string(workers) + "v" + std::to_string(viewers);
  stream->SetAudioAac(kAsc.data(), 2, 1000);
  stream->SetVideoAvc(kAvcc.data(), static_cast<uint32_t>(kAvcc.size()), 1000);
  int round = 0;
  for (; round < 25 * 4; ++round) PushFrame(*stream, round);
  std::shared_ptr<HlsSequenceTracker> tracker = registry.GetChunkListSequenceTracker("live", name, false);
  if (tracker == nullptr) {
    std::fprintf(stderr, "no low-latency tracker\n");
    std::exit(1);
  }

  Server server;
  AcceptedClientsQueue queue(4 * kViewers);
  WorkerSharedObjects shared;
  LiveMapper mapper;
  shared.url_mapper = &mapper;
  shared.session_manager = &sessions;
  shared.data_cache = &cache;
  std::vector<std::unique_ptr<WorkerThread>> threads;
  for (int i = 1; i <= workers; ++i) {
    threads.push_back(std::make_unique<WorkerThread>(&server, "work" + std::to_string(i), &queue, shared));
  }
  for (auto& thread : threads) thread->Start();
  const auto lanes_deadline = Clock::now() + std::chrono::seconds(10);
  while (queue.OpenLaneCount() < static_cast<size_t>(workers) && Clock::now() < lanes_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const std::vector<std::pair<int, int>> pairs = Connect(viewers);
  std::vector<int> clients;
  for (const auto& [client, served] : pairs) {
    clients.push_back(client);
    queue.Push(served, false);
  }
  std::vector<double> p50s, p99s;
  std::string answer;
  const double queued_before = WorkerRunQueueMs();
  for (int store = 0; store < kStores; ++store) {
    const HlsSequenceTracker::NextPart next = tracker->GetNextPart();
    const std::string request = "GET /live/" + name + "/chunks.m3u8?_HLS_msn=" +
                                std::to_string(next.next_media_sequence) + "&_HLS_part=" +
                                std::to_string(next.next_part) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int client : clients) {
      if (send(client, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        std::perror("send");
        std::exit(1);
      }
    }
    // Every viewer parks on the part (a bench may wait; nothing answers yet).
    std::this_thread::sleep_for(std::chrono::milliseconds(store == 0 ? 500 : 300));

    // Stores frames until the part is stored: its time is right after that
    // call.
    Clock::time_point stored;
    bool moved = false;
    for (int limit = round + 200; round < limit; ++round) {
      PushFrame(*stream, round);
      const HlsSequenceTracker::NextPart now = tracker->GetNextPart();
      if (now.next_media_sequence != next.next_media_sequence || now.next_part != next.next_part) {
        stored = Clock::now();
        ++round;
        moved = true;
        break;
      }
    }
    if (!moved) {
      std::fprintf(stderr, "store %d: the part was not stored after 200 frames\n", store + 1);
      std::exit(1);
    }
    std::string sample;
    const std::vector<double> ours = ReadAnswers(clients, stored, &sample);
    if (sample.compare(0, 15, "HTTP/1.1 200 OK") != 0) {
      std::fprintf(stderr, "store %d: unexpected answer: %s\n", store + 1, sample.substr(0, sample.find('\r')).c_str());
      std::exit(1);
    }
    answer = sample;
    p50s.push_back(Percentile(ours, 0.50));
    p99s.push_back(Percentile(ours, 0.99));
  }
  result.bytes = answer.size();
  result.queued_ms = (WorkerRunQueueMs() - queued_before) / kStores;
  result.p50 = Median(p50s);
  result.p99 = Median(p99s);
  if (viewers == kViewers) result.allocations = CountAllocations(clients, name);

  server.Stop();
  for (auto& thread : threads) thread->Join();
  threads.clear();
  for (int client : clients) close(client);
  registry.unregisterStream(registered);

  // The reference: the same bytes written by a bare loop to 1000 sockets,
  // as many times as the part was stored.
  if (!answer.empty()) {
    std::vector<double> bare_p50s, bare_p99s;
    for (int store = 0; store < kStores; ++store) {
      const std::vector<std::pair<int, int>> bare = Connect(viewers);
      std::vector<int> readers;
      for (const auto& [client, served] : bare) readers.push_back(client);
      const Clock::time_point start = Clock::now();
      std::thread writer([&] {
        for (const auto& [client, served] : bare) {
          size_t sent = 0;
          while (sent < answer.size()) {
            const ssize_t n = send(served, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
          }
        }
      });
      const std::vector<double> reference = ReadAnswers(readers, start, nullptr);
      writer.join();
      bare_p50s.push_back(Percentile(reference, 0.50));
      bare_p99s.push_back(Percentile(reference, 0.99));
      for (const auto& [client, served] : bare) {
        close(client);
        close(served);
      }
    }
    result.bare_p50 = Median(bare_p50s);
    result.bare_p99 = Median(bare_p99s);
    if (result.bare_p50 > 0) {
      const auto [low, high] = std::minmax_element(p50s.begin(), p50s.end());
      result.ratio_low = *low / result.bare_p50;
      result.ratio_high = *high / result.bare_p50;
    }
  }
  return result;
}

}  // namespace

int main() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("RLIMIT_NOFILE raised to its hard limit: %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
  if (limit.rlim_cur < 4 * kViewers + 100) {
    std::printf("the hard limit of open files (%llu) is too low for %d viewers (needs %d): raise it (ulimit -Hn)\n",
                static_cast<unsigned long long>(limit.rlim_cur), kViewers, 4 * kViewers + 100);
    return 1;
  }
  std::istringstream settings("logging = error\n");
  LoadConfigFile(settings, GetConfig());
  SetLogLevel(kLogError);
  InitOriginQueryExclusions();
  TimeService clock;
  DataCache cache(256 << 20, &clock);
  DataCache::SetInstance(&cache);
  Statistics statistics(&clock);
  SessionManager sessions(&statistics, &clock, nullptr);

  std::printf("%d viewers parked on the next part; times from the part's store to the whole answer,\n"
              "medians over %d part stores (p50 ratio range: one store's p50 over the bare median)\n",
              kViewers, kStores);
  std::printf("%-8s %10s %10s %14s %14s %10s %13s %10s %8s %12s\n", "workers", "p50 ms", "p99 ms", "bare p50 ms",
              "bare p99 ms", "p50 ratio", "range", "p99 ratio", "answer", "queued ms");
  if (!bench::MallocCounterWorks()) std::printf("the allocation counter sees nothing here: its figures mean nothing\n");
  std::vector<std::pair<int, Result>> results;
  const auto print = [](const char* label, const Result& r) {
    std::printf("%-8s %10.2f %10.2f %14.2f %14.2f %10.2f %6.2f-%-6.2f %10.2f %7zuB %12.2f\n", label, r.p50, r.p99,
                r.bare_p50, r.bare_p99, r.bare_p50 > 0 ? r.p50 / r.bare_p50 : -1.0, r.ratio_low, r.ratio_high,
                r.bare_p99 > 0 ? r.p99 / r.bare_p99 : -1.0, r.bytes, r.queued_ms);
  };
  for (const int workers : {1, 2, 4}) {
    const Result r = Run(workers, kViewers, cache, sessions);
    print(std::to_string(workers).c_str(), r);
    results.emplace_back(workers, r);
  }
  // One parked viewer: what the wake-up itself costs, without the 1000
  // renderings and writes.
  print("1, 1 vwr", Run(1, 1, cache, sessions));
  std::printf("targets (on the medians): p50 ratio at most 1.5 at 1 and 4 workers; p99 under 50 ms at 4 workers\n"
              "queued ms: the time per store the workers, all together, were runnable but waited for a CPU (a\n"
              "machine with fewer free cores than workers, the bench's reader and the store's thread shows it)\n");
  std::printf("\nheap allocations per request once warm (kept-alive viewers, whole process)\n");
  for (const auto& [workers, r] : results) {
    std::printf("%d worker(s):", workers);
    for (const Allocations& a : r.allocations) {
      if (a.per_request < 0) {
        std::printf("  %s status %d", a.what.c_str(), a.status);
      } else {
        std::printf("  %s %.2f", a.what.c_str(), a.per_request);
      }
    }
    std::printf("\n");
  }
  DataCache::SetInstance(nullptr);
  return 0;
}
