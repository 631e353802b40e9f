// The per-request path of the HTTP/1.x server, each against a reference
// measured in the same run:
// - ParseHttpRequest on a typical player request, against http-parser run
//   over the same bytes with empty callbacks (the floor of any parser
//   built on it);
// - rendering an answer's header block with the header writers into a
//   reserved string, against the same lines written to an ostringstream,
//   with heap allocations per block (must be 0);
// - keep-alive requests through a WorkerThread and its ClientSessions on
//   loopback (16 connections, one request in flight on each), against a
//   bare epoll loop that reads up to the blank line and sends a fixed
//   answer of the same size, with heap allocations per request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "malloc_counter.h"
#include "core/base/config.h"
#include "core/base/text_templates.h"
#include "core/http_common/http_header_writers.h"
#include "core/http_common/http_helpers.h"
#include "core/http_common/http_request.h"
#include "core/http_common/http_status.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "core/http/worker_thread.h"
#include "rate_reporter.h"

namespace {

using namespace std::chrono_literals;

const std::string kRequest =
    "GET /live/stream/chunk_1697_000123.ts?tarvexsessionid=123456789&qorAuthSign=abcdef0123456789 HTTP/1.1\r\n"
    "Host: media.example.com:8081\r\n"
    "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15\r\n"
    "Accept: */*\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Referer: https://player.example.com/watch?v=1\r\n"
    "Origin: https://player.example.com\r\n"
    "Accept-Encoding: identity\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

void BM_ParseHttpRequest(benchmark::State& state) {
  HttpRequest request;
  for (auto _ : state) {
    request.Clear();
    size_t consumed = 0;
    const bool ok = ParseHttpRequest(kRequest.data(), kRequest.size(), request, &consumed);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(request.host.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHttpRequest);

int Nothing(http_parser*) { return 0; }
int NothingData(http_parser*, const char*, size_t) { return 0; }

void BM_BareHttpParser(benchmark::State& state) {
  http_parser_settings settings{};
  settings.on_url = NothingData;
  settings.on_header_field = NothingData;
  settings.on_header_value = NothingData;
  settings.on_headers_complete = Nothing;
  settings.on_body = NothingData;
  settings.on_message_complete = Nothing;
  for (auto _ : state) {
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    const size_t parsed = http_parser_execute(&parser, &settings, kRequest.data(), kRequest.size());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHttpParser);

constexpr char kOrigin[] = "https://player.example.com";
double g_header_allocations = -1;

void BM_HeaderWriters(benchmark::State& state) {
  std::string header;
  header.reserve(1024);
  AppendDateLine(header);  // the per-second date text is made
  uint64_t blocks = 0;
  bench::g_allocations = 0;
  bench::g_counting = true;
  for (auto _ : state) {
    header.clear();
    AppendStatusLine(header, 200);
    AppendDateLine(header);
    AppendServerLine(header);
    AppendHeaderLine(header, "Content-Length: ", uint64_t{1234567});
    header.append("Cache-Control: no-cache\r\nContent-Type: video/mp2t\r\n");
    WriteCorsHeaders(header, kOrigin, sizeof(kOrigin) - 1);
    WriteConnectionHeader(header, true);
    header.append("\r\n");
    benchmark::DoNotOptimize(header.data());
    ++blocks;
  }
  // A new second may have come: at most one date text per second.
  bench::g_counting = false;
  g_header_allocations = blocks > 0 ? static_cast<double>(bench::g_allocations.load()) / blocks : -1;
  state.counters["allocations_per_block"] = g_header_allocations;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderWriters);

// The same block the way stream writers would render it.
void BM_OstringstreamHeader(benchmark::State& state) {
  for (auto _ : state) {
    std::ostringstream out;
    out << "HTTP/1.1 " << HttpStatusText(200) << "\r\n"
        << "Date: " << FormatHttpDate(0) << "\r\n"
        << "Server: " << GetServerName() << "\r\n"
        << "Content-Length: " << 1234567 << "\r\n"
        << "Cache-Control: no-cache\r\nContent-Type: video/mp2t\r\n";
    bool is_list = false;
    out << "Access-Control-Allow-Origin: " << GetConfig().MatchAllowedOrigin(kOrigin, sizeof(kOrigin) - 1, is_list)
        << "\r\n"
        << "Connection: Keep-Alive\r\n\r\n";
    std::string header = out.str();
    benchmark::DoNotOptimize(header.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OstringstreamHeader);

// Keep-alive round trips.

constexpr int kConnections = 16;
constexpr int kRequestsPerConnection = 20000;
const std::string kKeepAliveRequest = "GET /a/clientaccesspolicy.xml HTTP/1.1\r\nHost: a\r\nUser-Agent: bench\r\n\r\n";

int Listen(sockaddr_in* address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(*address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(address), sizeof(*address)) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0) {
    std::perror("listen");
    std::abort();
  }
  return fd;
}

std::vector<int> Connect(const sockaddr_in& address) {
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      std::perror("connect");
      std::abort();
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    clients.push_back(fd);
  }
  return clients;
}

// Every connection sends a request, waits for the whole answer (its size is
// known from the first one), and sends the next; no allocation here.
bool RunClients(const std::vector<int>& clients, size_t answer_size) {
  std::vector<size_t> received(clients.size(), 0);
  std::vector<int> left(clients.size(), kRequestsPerConnection);
  std::vector<pollfd> polls(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    polls[i] = pollfd{clients[i], POLLIN, 0};
    if (send(clients[i], kKeepAliveRequest.data(), kKeepAliveRequest.size(), MSG_NOSIGNAL) < 0) return false;
  }
  size_t active = clients.size();
  char buffer[65536];
  while (active > 0) {
    if (poll(polls.data(), polls.size(), 5000) <= 0) return false;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      const ssize_t count = recv(clients[i], buffer, sizeof(buffer), 0);
      if (count <= 0) return false;
      received[i] += static_cast<size_t>(count);
      if (received[i] < answer_size) continue;
      received[i] -= answer_size;
      if (--left[i] == 0) {
        polls[i].fd = -1;
        --active;
      } else if (send(clients[i], kKeepAliveRequest.data(), kKeepAliveRequest.size(), MSG_NOSIGNAL) < 0) {
        return false;
      }
    }
  }
  return true;
}

// The answer both servers give: the worker's, rendered once here.
std::string KeepAliveAnswer() {
  std::string answer;
  AppendStatusLine(answer, 200);
  AppendDateLine(answer);
  AppendServerLine(answer);
  AppendHeaderLine(answer, "Content-Length: ", uint64_t{sizeof(kClientAccessPolicyXml) - 1});
  answer.append("Cache-Control: no-cache\r\nContent-Type: text/xml\r\n");
  WriteCorsHeaders(answer, nullptr, 0);
  WriteConnectionHeader(answer, true);
  answer.append("\r\n");
  answer.append(kClientAccessPolicyXml);
  return answer;
}

// One request on every connection, so that every session is warm.
void WarmUp(const std::vector<int>& clients, size_t answer_size) {
  char buffer[4096];
  for (int client : clients) {
    send(client, kKeepAliveRequest.data(), kKeepAliveRequest.size(), MSG_NOSIGNAL);
    for (size_t received = 0; received < answer_size;) {
      const ssize_t count = recv(client, buffer, sizeof(buffer), 0);
      if (count <= 0) std::abort();
      received += static_cast<size_t>(count);
    }
  }
}

// Requests per second.
double Report(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  state.SetIterationTime(seconds);
  const double rate = kConnections * kRequestsPerConnection / seconds;
  state.counters["requests_per_s"] = rate;
  return rate;
}

double g_worker_rate = 0, g_bare_rate = 0;

double g_requests_allocations = -1;

void BM_WorkerKeepAlive(benchmark::State& state) {
  for (auto _ : state) {
    sockaddr_in address;
    const int listener = Listen(&address);
    Server server;
    AcceptedClientsQueue queue(100);
    WorkerThread worker(&server, "work1", &queue, WorkerSharedObjects());
    worker.Start();
    std::vector<int> clients = Connect(address);
    for (size_t i = 0; i < clients.size(); ++i) {
      int fd = -1;
      while ((fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) < 0) {
      }
      queue.Push(fd, false);
    }
    const size_t answer = KeepAliveAnswer().size();
    WarmUp(clients, answer);
    bench::g_allocations = 0;
    bench::g_counting = true;
    const auto start = std::chrono::steady_clock::now();
    if (!RunClients(clients, answer)) std::abort();
    g_worker_rate = Report(state, std::chrono::steady_clock::now() - start);
    bench::g_counting = false;
    g_requests_allocations =
        static_cast<double>(bench::g_allocations.load()) / (kConnections * kRequestsPerConnection);
    state.counters["allocations_per_request"] = g_requests_allocations;
    for (int fd : clients) close(fd);
    server.Stop();
    worker.Join();
    close(listener);
  }
}
BENCHMARK(BM_WorkerKeepAlive)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: epoll, read until the blank line, send a fixed answer.
void BM_BareEpollKeepAlive(benchmark::State& state) {
  for (auto _ : state) {
    sockaddr_in address;
    const int listener = Listen(&address);
    std::vector<int> clients = Connect(address);
    std::vector<int> accepted;
    for (size_t i = 0; i < clients.size(); ++i) {
      int fd = -1;
      while ((fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) < 0) {
      }
      accepted.push_back(fd);
    }
    const std::string answer = KeepAliveAnswer();
    std::atomic<bool> stop{false};
    std::thread server([&] {
      const int epoll = epoll_create1(EPOLL_CLOEXEC);
      for (int fd : accepted) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
      }
      std::vector<std::string> pending(1024);
      epoll_event ready[64];
      char buffer[16384];
      while (!stop.load()) {
        const int count = epoll_wait(epoll, ready, 64, 10);
        for (int i = 0; i < count; ++i) {
          const int fd = ready[i].data.fd;
          const ssize_t read = recv(fd, buffer, sizeof(buffer), 0);
          if (read <= 0) continue;
          std::string& held = pending[static_cast<size_t>(fd)];
          held.append(buffer, static_cast<size_t>(read));
          for (size_t end; (end = held.find("\r\n\r\n")) != std::string::npos;) {
            held.erase(0, end + 4);
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          }
        }
      }
      close(epoll);
    });
    WarmUp(clients, answer.size());
    const auto start = std::chrono::steady_clock::now();
    if (!RunClients(clients, answer.size())) std::abort();
    g_bare_rate = Report(state, std::chrono::steady_clock::now() - start);
    stop = true;
    server.join();
    for (int fd : clients) close(fd);
    for (int fd : accepted) close(fd);
    close(listener);
  }
}
BENCHMARK(BM_BareEpollKeepAlive)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  bench::RateReporter items;
  benchmark::RunSpecifiedBenchmarks(&items);
  const double parse = items.Rate("BM_ParseHttpRequest"), bare_parse = items.Rate("BM_BareHttpParser");
  const double writers = items.Rate("BM_HeaderWriters"), stream = items.Rate("BM_OstringstreamHeader");
  if (parse > 0 && bare_parse > 0) {
    std::printf("ParseHttpRequest: %.0f requests/s, %.2f of bare http-parser (%.0f/s)\n", parse, parse / bare_parse,
                bare_parse);
  }
  if (writers > 0 && stream > 0) {
    std::printf("header writers: %.0f blocks/s, %.1f x an ostringstream (%.0f/s); heap allocations per block: %g\n",
                writers, writers / stream, stream, g_header_allocations);
  }
  if (g_worker_rate > 0 && g_bare_rate > 0) {
    std::printf("keep-alive requests through the worker: %.0f/s, %.2f of a bare epoll loop (%.0f/s); heap "
                "allocations per request: %g\n",
                g_worker_rate, g_worker_rate / g_bare_rate, g_bare_rate, g_requests_allocations);
  }
  benchmark::Shutdown();
  return 0;
}
