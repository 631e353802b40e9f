// RTMP load client for bench/rtmp_fanout (run by hand, not by the tests):
// one process, N play connections to one stream, dealt over one epoll loop
// per thread: one thread per CPU the process may use (at most 8), or
// RTMP_LOAD_THREADS. One loop falls behind a server that writes many small
// pieces (nginx-rtmp at 2,000 players): the players then read late and the
// server drops, which would measure the client instead of the server. Each
// completes the handshake, connect, createStream, play and SetBufferLength,
// then counts the bytes it receives and checks that its video starts with a
// key frame. Works against any RTMP server (ours and the reference).
//
// usage: bench_rtmp_rtmp_load_client_bench HOST PORT APP STREAM N JOIN_S WINDOW_S
// After every player received media (or JOIN_S passed) it prints "JOINED k",
// counts bytes for WINDOW_S seconds, then prints "WINDOW_BYTES b1 b2 ..."
// (per player, in the window) and "KEYFRAME_FIRST ok bad" and exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void PutU24(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void PutU32BE(std::string& out, uint32_t v) {
  PutU24(out, v >> 8);
  out.push_back(static_cast<char>(v));
}

std::string AmfString(const std::string& text) {
  std::string out = "\x02";
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size()));
  return out + text;
}

std::string AmfNumber(double value) {
  std::string out = "\x00";
  out.resize(9);
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  return out;
}

// One message in a single chunk of form 0 (bodies here are short).
std::string Message(uint8_t cs, uint8_t type, uint32_t stream_id, const std::string& body) {
  std::string out(1, static_cast<char>(cs));
  PutU24(out, 0);
  PutU24(out, static_cast<uint32_t>(body.size()));
  out.push_back(static_cast<char>(type));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(stream_id >> (8 * i)));
  return out + body;
}

struct ChunkState {
  uint32_t length = 0;
  uint8_t type = 0;
  uint32_t received = 0;
  bool extended = false;
  uint8_t first[2] = {0, 0};
};

struct Player {
  int fd = -1;
  int stage = 0;  // 0 connecting, 1 waiting S0S1S2, 2 streaming
  std::string out;
  std::string in;
  uint32_t chunk_size = 128;
  std::map<uint32_t, ChunkState> streams;
  ChunkState* current = nullptr;
  uint32_t chunk_left = 0;
  bool media = false;
  bool first_frame_seen = false;
  bool key_first = false;
  uint64_t window_bytes = 0;
};

// Parses what is held; returns false on a protocol error.
bool Parse(Player& p) {
  size_t at = 0;
  const std::string& d = p.in;
  while (true) {
    if (p.chunk_left > 0) {
      const size_t take = std::min<size_t>(p.chunk_left, d.size() - at);
      if (take == 0) break;
      ChunkState& s = *p.current;
      for (size_t i = 0; i < take && s.received + i < 2; ++i) s.first[s.received + i] = static_cast<uint8_t>(d[at + i]);
      // Set Chunk Size bodies are tiny: read them when complete.
      if (s.type == 1 && s.length == 4 && s.received + take == 4 && take == 4) {
        p.chunk_size = (uint8_t(d[at]) << 24 | uint8_t(d[at + 1]) << 16 | uint8_t(d[at + 2]) << 8 | uint8_t(d[at + 3])) &
                       0x7FFFFFFF;
      }
      s.received += static_cast<uint32_t>(take);
      p.chunk_left -= static_cast<uint32_t>(take);
      at += take;
      if (s.received == s.length) {
        if (s.type == 9 || s.type == 8) p.media = true;
        if (s.type == 9 && s.length >= 2 && s.first[1] == 1 && !p.first_frame_seen) {
          p.first_frame_seen = true;
          p.key_first = (s.first[0] >> 4) == 1;
        }
        s.received = 0;
      }
      continue;
    }
    if (at >= d.size()) break;
    const uint8_t b0 = static_cast<uint8_t>(d[at]);
    const int form = b0 >> 6;
    uint32_t cs = b0 & 0x3F;
    size_t basic = 1;
    if (cs == 0) basic = 2;
    if (cs == 1) basic = 3;
    static const size_t kSizes[4] = {11, 7, 3, 0};
    size_t need = basic + kSizes[form];
    if (d.size() - at < need) break;
    if (cs == 0) cs = 64 + uint8_t(d[at + 1]);
    if (cs == 1) cs = 64 + uint8_t(d[at + 1]) + 256 * uint8_t(d[at + 2]);
    ChunkState& s = p.streams[cs];
    const uint8_t* h = reinterpret_cast<const uint8_t*>(d.data() + at + basic);
    bool extended = s.extended;
    if (form <= 2) extended = (h[0] << 16 | h[1] << 8 | h[2]) == 0xFFFFFF;
    if (extended) need += 4;
    if (d.size() - at < need) break;
    if (form <= 1) {
      s.length = h[3] << 16 | h[4] << 8 | h[5];
      s.type = h[6];
      s.received = 0;
    }
    s.extended = extended;
    at += need;
    p.current = &s;
    p.chunk_left = std::min(p.chunk_size, s.length - s.received);
    if (s.length == 0) continue;
  }
  p.in.erase(0, at);
  return true;
}


// What the loops share: the players with media so far, and the join.
struct Shared {
  int count = 0;
  int join_s = 0;
  int window_s = 0;
  const std::string* commands = nullptr;
  Clock::time_point start;
  std::atomic<int> with_media{0};
  std::atomic<bool> joined{false};
};

// One loop over players[0, n): each counts its own window from when it saw
// the join (at most one 10-ms wait after it), so every player is counted
// over the same length.
void Loop(Shared& shared, Player* players, size_t n) {
  const int ep = epoll_create1(0);
  for (size_t i = 0; i < n; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, players[i].fd, &ev);
  }
  Clock::time_point window_start{};
  bool joined = false;
  std::vector<epoll_event> events(1024);
  std::vector<char> buffer(1 << 20);
  const std::string& commands = *shared.commands;
  while (true) {
    const Clock::time_point now = Clock::now();
    if (!joined) {
      if (!shared.joined.load() &&
          (shared.with_media.load() >= shared.count || now - shared.start > std::chrono::seconds(shared.join_s))) {
        bool expected = false;
        if (shared.joined.compare_exchange_strong(expected, true)) {
          std::printf("JOINED %d\n", shared.with_media.load());
          std::fflush(stdout);
        }
      }
      if (shared.joined.load()) {
        joined = true;
        window_start = now;
        for (size_t i = 0; i < n; ++i) players[i].window_bytes = 0;
      }
    } else if (now - window_start > std::chrono::seconds(shared.window_s)) {
      break;
    }
    const int got_events = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
    for (int e = 0; e < got_events; ++e) {
      Player& p = players[events[e].data.u32];
      if (events[e].events & EPOLLOUT && !p.out.empty()) {
        const ssize_t sent = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
        if (sent > 0) p.out.erase(0, static_cast<size_t>(sent));
        if (p.out.empty()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u32 = events[e].data.u32;
          epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
        }
      }
      if (events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        while (true) {
          const ssize_t got = recv(p.fd, buffer.data(), buffer.size(), 0);
          if (got <= 0) break;
          if (joined) p.window_bytes += static_cast<uint64_t>(got);
          if (p.stage == 2 && p.media && p.first_frame_seen) continue;  // counting only
          p.in.append(buffer.data(), static_cast<size_t>(got));
          if (p.stage <= 1) {
            p.stage = 1;
            if (p.in.size() < 3073) continue;
            // C2 echoes S1; then the commands, all at once.
            std::string reply = p.in.substr(1, 1536) + commands;
            p.in.erase(0, 3073);
            p.stage = 2;
            p.out += reply;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u32 = events[e].data.u32;
            epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
          }
          const bool had_media = p.media;
          Parse(p);
          if (!had_media && p.media) shared.with_media.fetch_add(1);
        }
      }
    }
  }
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s HOST PORT APP STREAM N JOIN_S WINDOW_S\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string app = argv[3];
  const std::string stream = argv[4];
  const int count = std::atoi(argv[5]);
  const int join_s = std::atoi(argv[6]);
  const int window_s = std::atoi(argv[7]);

  const std::string c0c1 = std::string(1, '\x03') + std::string(1536, '\0');
  const std::string tc_url = "rtmp://" + host + ":" + std::to_string(port) + "/" + app;
  const std::string commands =
      Message(3, 20, 0,
              AmfString("connect") + AmfNumber(1) + std::string("\x03\x00\x03" "app", 6) + AmfString(app) +
                  std::string("\x00\x05" "tcUrl", 7) + AmfString(tc_url) + std::string("\x00\x08" "flashVer", 10) +
                  AmfString("LNX 9,0,124,2") + std::string("\x00\x00\x09", 3)) +
      Message(3, 20, 0, AmfString("createStream") + AmfNumber(2) + std::string("\x05", 1)) +
      Message(8, 20, 1, AmfString("play") + AmfNumber(3) + std::string("\x05", 1) + AmfString(stream)) +
      [] {
        std::string body("\x00\x03", 2);
        PutU32BE(body, 1);
        PutU32BE(body, 3000);
        return Message(2, 4, 0, body);
      }();

  std::vector<Player> players(count);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  for (int i = 0; i < count; ++i) {
    Player& p = players[i];
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (p.fd < 0) {
      std::perror("socket");
      return 1;
    }
    connect(p.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    p.out = c0c1;
  }

  int threads = 1;
  if (const char* given = std::getenv("RTMP_LOAD_THREADS")) {
    threads = std::atoi(given);
  } else {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) threads = CPU_COUNT(&cpus);
  }
  threads = std::clamp(threads, 1, std::min(8, std::max(count, 1)));
  Shared shared;
  shared.count = count;
  shared.join_s = join_s;
  shared.window_s = window_s;
  shared.commands = &commands;
  shared.start = Clock::now();
  std::vector<std::thread> loops;
  for (int t = 0; t < threads; ++t) {
    const size_t from = players.size() * t / threads;
    const size_t to = players.size() * (t + 1) / threads;
    loops.emplace_back([&, from, to] { Loop(shared, players.data() + from, to - from); });
  }
  for (std::thread& loop : loops) loop.join();
  std::printf("WINDOW_BYTES");
  int key_ok = 0;
  int key_bad = 0;
  for (const Player& p : players) {
    std::printf(" %llu", static_cast<unsigned long long>(p.window_bytes));
    if (p.first_frame_seen) (p.key_first ? key_ok : key_bad)++;
  }
  std::printf("\nKEYFRAME_FIRST %d %d\n", key_ok, key_bad);
  for (Player& p : players) close(p.fd);
  return 0;
}
