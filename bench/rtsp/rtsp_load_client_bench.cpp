// RTSP load client and bare reference for bench/rtsp_fanout (run by hand,
// not by the tests). One process, one epoll loop.
//
//   play HOST PORT PATH N JOIN_S WINDOW_S
//     N players of rtsp://HOST:PORT/PATH: DESCRIBE, SETUP of streamid=1 and
//     streamid=2 over TCP interleaved, PLAY; then bytes are counted. After
//     every player received media (or JOIN_S passed) it prints "JOINED k",
//     counts for WINDOW_S seconds, prints "WINDOW_BYTES b1 b2 ..." and
//     "KEYFRAME_FIRST ok bad" (the first video packet is no plain slice).
//   record HOST PORT PATH SECONDS FILE
//     one player; the interleaved frames it receives, grouped into items
//     (consecutive frames of one channel and RTP time), with their arrival
//     offsets, go to FILE.
//   serve PORT FILE N
//     the reference: accepts N players, answers their requests with bare
//     200 replies and, once all played, writes the recorded items to every
//     player at their recorded pace, one blocking writev per item and
//     player, until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Player {
  int fd = -1;
  int stage = 0;  // requests answered so far (DESCRIBE, SETUP, SETUP, PLAY)
  std::string out;
  std::string in;
  std::string session;  // of the first SETUP's reply, sent with the requests after it (RFC 2326 12.37)
  bool media = false;
  bool first_video_seen = false;
  bool key_first = false;
  uint64_t window_bytes = 0;
};

std::string Request(const std::string& method, const std::string& url, int cseq, const std::string& extra) {
  return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// Bytes of a complete reply (headers and body) at the front of in; 0 when
// incomplete.
size_t ReplySize(const std::string& in) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t body = 0;
  const size_t at = in.find("Content-length: ");
  if (at != std::string::npos && at < end) body = std::strtoul(in.c_str() + at + 16, nullptr, 10);
  return in.size() >= end + 4 + body ? end + 4 + body : 0;
}

// The session id of a reply's "Session:" header (without its ";timeout=");
// empty when it has none.
std::string SessionOf(const std::string& reply) {
  size_t at = reply.find("\r\nSession:");
  if (at == std::string::npos) return "";
  at += 10;
  while (at < reply.size() && reply[at] == ' ') ++at;
  const size_t end = reply.find_first_of(";\r", at);
  return reply.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// request with "Session: id" added to its headers.
std::string WithSession(const std::string& request, const std::string& id) {
  if (id.empty()) return request;
  return request.substr(0, request.size() - 2) + "Session: " + id + "\r\n\r\n";
}

int Connect(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd >= 0) connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return fd;
}

void Arm(int ep, int fd, uint32_t index, bool write) {
  epoll_event ev{};
  ev.events = EPOLLIN | (write ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.u32 = index;
  epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

// Walks the "$" frames of in from at: calls frame(channel, bytes, size) for
// each complete one; returns the offset of the first incomplete one.
template <class Frame>
size_t WalkFrames(const std::string& in, size_t at, Frame&& frame) {
  while (in.size() - at >= 4 && in[at] == '$') {
    const size_t length = static_cast<uint8_t>(in[at + 2]) << 8 | static_cast<uint8_t>(in[at + 3]);
    if (in.size() - at - 4 < length) break;
    frame(static_cast<uint8_t>(in[at + 1]), in.data() + at, length + 4);
    at += 4 + length;
  }
  return at;
}

int Play(const std::string& host, int port, const std::string& path, int count, int join_s, int window_s,
         int record_seconds, const std::string& record_file) {
  const std::string url = "rtsp://" + host + ":" + std::to_string(port) + "/" + path;
  const std::string requests[4] = {
      Request("DESCRIBE", url, 1, ""),
      Request("SETUP", url + "/streamid=1", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
      Request("SETUP", url + "/streamid=2", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"),
      Request("PLAY", url, 4, "")};
  const int ep = epoll_create1(0);
  std::vector<Player> players(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    Player& p = players[static_cast<size_t>(i)];
    p.fd = Connect(host, port);
    if (p.fd < 0) {
      std::perror("socket");
      return 1;
    }
    p.out = requests[0];
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
  }
  std::ofstream record;
  if (record_seconds > 0) record.open(record_file, std::ios::binary);
  std::string pending_item;
  int item_channel = -1;
  uint32_t item_time = 0;
  Clock::time_point record_start{};
  // The recording starts at the first video item (a key frame): what a
  // session sends before it is audio only, thinner than the stream.
  bool video_seen = false;
  auto flush_item = [&](Clock::time_point now) {
    if (pending_item.empty()) return;
    if (!video_seen) {
      if (item_channel != 0) {
        pending_item.clear();
        return;
      }
      video_seen = true;
      record_start = now;
    }
    const uint32_t offset_ms =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - record_start).count());
    const uint32_t size = static_cast<uint32_t>(pending_item.size());
    record.write(reinterpret_cast<const char*>(&offset_ms), 4);
    record.write(reinterpret_cast<const char*>(&size), 4);
    record.write(pending_item.data(), pending_item.size());
    pending_item.clear();
  };

  const Clock::time_point start = Clock::now();
  Clock::time_point window_start{};
  bool joined = false;
  std::vector<epoll_event> events(1024);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (record_seconds > 0) {
      if (record_start != Clock::time_point{} && now - record_start > std::chrono::seconds(record_seconds)) break;
      if (now - start > std::chrono::seconds(record_seconds + 30)) break;
    } else if (!joined) {
      int with_media = 0;
      for (const Player& p : players) with_media += p.media ? 1 : 0;
      if (with_media == count || now - start > std::chrono::seconds(join_s)) {
        joined = true;
        window_start = now;
        for (Player& p : players) p.window_bytes = 0;
        std::printf("JOINED %d\n", with_media);
        std::fflush(stdout);
      }
    } else if (now - window_start > std::chrono::seconds(window_s)) {
      break;
    }
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < n; ++e) {
      const uint32_t index = events[e].data.u32;
      Player& p = players[index];
      if ((events[e].events & EPOLLOUT) && !p.out.empty()) {
        const ssize_t sent = send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
        if (sent > 0) p.out.erase(0, static_cast<size_t>(sent));
        if (p.out.empty()) Arm(ep, p.fd, index, false);
      }
      if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
      for (;;) {
        const ssize_t got = recv(p.fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) break;
        if (joined) p.window_bytes += static_cast<uint64_t>(got);
        // Once media flows and the first video packet was looked at, only
        // the count matters.
        if (p.stage == 4 && p.first_video_seen && record_seconds == 0) continue;
        p.in.append(buffer.data(), static_cast<size_t>(got));
        while (p.stage < 4) {
          const size_t size = ReplySize(p.in);
          if (size == 0) break;
          if (p.stage == 1) p.session = SessionOf(p.in.substr(0, size));
          p.in.erase(0, size);
          if (++p.stage < 4) {
            p.out += WithSession(requests[p.stage], p.session);
            Arm(ep, p.fd, index, true);
          } else if (record_seconds > 0) {
            record_start = Clock::now();
          }
        }
        if (p.stage < 4) continue;
        const size_t used = WalkFrames(p.in, 0, [&](int channel, const char* bytes, size_t size) {
          p.media = true;
          if (channel == 0 && !p.first_video_seen && size > 16) {
            p.first_video_seen = true;
            const uint8_t nal = static_cast<uint8_t>(bytes[16]) & 0x1F;
            const uint8_t inner = static_cast<uint8_t>(bytes[17]) & 0x1F;
            p.key_first = (nal == 28 ? inner : nal) != 1;
          }
          if (record_seconds == 0) return;
          uint32_t time = 0;
          if (size >= 12) std::memcpy(&time, bytes + 8, 4);
          if (channel != item_channel || time != item_time) flush_item(Clock::now());
          item_channel = channel;
          item_time = time;
          pending_item.append(bytes, size);
        });
        p.in.erase(0, used);
      }
    }
  }
  if (record_seconds > 0) {
    flush_item(Clock::now());
    return record.good() ? 0 : 1;
  }
  std::printf("WINDOW_BYTES");
  int key_ok = 0;
  int key_bad = 0;
  for (const Player& p : players) {
    std::printf(" %llu", static_cast<unsigned long long>(p.window_bytes));
    if (p.first_video_seen) (p.key_first ? key_ok : key_bad)++;
  }
  std::printf("\nKEYFRAME_FIRST %d %d\n", key_ok, key_bad);
  for (Player& p : players) close(p.fd);
  return 0;
}

int Serve(int port, const std::string& file, int count) {
  struct Item {
    uint32_t offset_ms;
    std::string bytes;
  };
  signal(SIGPIPE, SIG_IGN);
  std::vector<Item> items;
  std::ifstream in(file, std::ios::binary);
  for (;;) {
    uint32_t header[2];
    if (!in.read(reinterpret_cast<char*>(header), 8)) break;
    Item item{header[0], std::string(header[1], '\0')};
    if (!in.read(item.bytes.data(), header[1])) break;
    items.push_back(std::move(item));
  }
  if (items.empty()) {
    std::fprintf(stderr, "no items in %s\n", file.c_str());
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  // Bare replies: each request gets a 200 with its CSeq (a DESCRIBE an
  // empty body); the player's fourth request is its PLAY.
  std::vector<int> playing;
  std::vector<char> buffer(65536);
  while (static_cast<int>(playing.size()) < count) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string held;
    int answered = 0;
    while (answered < 4) {
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      held.append(buffer.data(), static_cast<size_t>(got));
      for (size_t end; (end = held.find("\r\n\r\n")) != std::string::npos;) {
        const size_t at = held.find("CSeq: ");
        const std::string cseq = at < end ? held.substr(at + 6, held.find("\r\n", at) - at - 6) : "0";
        held.erase(0, end + 4);
        const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nSession: 1\r\nContent-length: 0\r\n\r\n";
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ++answered;
      }
    }
    if (answered < 4) {
      close(fd);
      continue;
    }
    // Blocking, with room for the largest item: every writev takes its
    // item whole, and nothing is dropped or held back.
    const int room = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    playing.push_back(fd);
  }
  // The recorded pace, looped.
  for (;;) {
    const Clock::time_point start = Clock::now();
    for (const Item& item : items) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(item.offset_ms));
      iovec vector{const_cast<char*>(item.bytes.data()), item.bytes.size()};
      // A player that left is dropped; the reference runs until killed.
      for (size_t i = 0; i < playing.size();) {
        if (writev(playing[i], &vector, 1) < 0) {
          close(playing[i]);
          playing.erase(playing.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        ++i;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "play" && argc >= 8) {
    return Play(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]), 0,
                "");
  }
  if (mode == "record" && argc >= 7)
    return Play(argv[2], std::atoi(argv[3]), argv[4], 1, 0, 0, std::atoi(argv[5]), argv[6]);
  if (mode == "serve" && argc >= 5) return Serve(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: %s play HOST PORT PATH N JOIN_S WINDOW_S | record HOST PORT PATH SECONDS FILE | "
               "serve PORT FILE N\n",
               argv[0]);
  return 2;
}
