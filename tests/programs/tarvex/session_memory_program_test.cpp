// The real server under a flood of requests that carry no session id, as a
// poller or a load tool sends them from one address: its memory stays where
// it was, and a real viewer of the same address keeps its session.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "live_http_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;
using test::LiveHttpTest;

int64_t RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Sends count GETs of path over one keep-alive connection, depth at a time,
// reading every answer whole; the number answered 200. A silence of 10 s
// ends it early.
int64_t Flood(int port, const std::string& path, int64_t count, int64_t depth = 16) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: flood/1.0\r\n\r\n";
  const std::regex content_length("\r\nContent-Length: *([0-9]+)", std::regex::icase);
  int64_t sent = 0, answered = 0, ok = 0;
  std::string data;
  char buffer[65536];
  while (answered < count) {
    std::string batch;
    while (sent < count && sent - answered < depth) {
      batch += request;
      ++sent;
    }
    if (!batch.empty() && send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) {
      break;
    }
    bool failed = false;
    while (answered < sent && !failed) {
      const size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = data.substr(0, head_end);
        std::smatch length;
        const size_t body = std::regex_search(head, length, content_length) ? std::stoul(length[1]) : 0;
        if (data.size() >= head_end + 4 + body) {
          ok += head.rfind("HTTP/1.1 200", 0) == 0;
          data.erase(0, head_end + 4 + body);
          ++answered;
          continue;
        }
      }
      pollfd ready{fd, POLLIN, 0};
      const ssize_t got = poll(&ready, 1, 10000) == 1 ? recv(fd, buffer, sizeof(buffer), 0) : -1;
      if (got <= 0) {
        failed = true;
      } else {
        data.append(buffer, static_cast<size_t>(got));
      }
    }
    if (failed) break;
  }
  close(fd);
  return ok;
}

class SessionMemoryTest : public LiveHttpTest {
 protected:
  std::string Sessions(const std::string& state) {
    const test::RunResult run = test::Run(
        "/usr/bin/curl", {"-s", "-m", "20", "http://127.0.0.1:" + std::to_string(manage_) + "/manage/sessions?state=" + state},
        30s);
    return run.output;
  }
  int manage_ = 0;
};

TEST_F(SessionMemoryTest, SessionlessFloodFromOneAddressLeavesMemoryFlat) {
  do manage_ = test::FreeTcpPort();
  while (manage_ == port_);
  extra_conf_ = "management_port = " + std::to_string(manage_) +
                "\nmanagement_listen_interfaces = 127.0.0.1\nmax_http_connections_per_ip = 0\n";
  ASSERT_NO_FATAL_FAILURE(Start("info"));
  ASSERT_TRUE(test::WaitFor([&] { return Sessions("active").rfind("[", 0) == 0; }, 30s)) << MainLog();
  // Long enough for the whole flood on a busy machine (the later -t wins).
  Publish("live", 50, {"-t", "300"});
  const HttpAnswer master = WaitFor200("/live/s1/playlist.m3u8");
  ASSERT_EQ(master.status, 200) << MainLog();
  std::smatch id;
  ASSERT_TRUE(std::regex_search(master.body, id, std::regex("chunks\\.m3u8\\?tarvexsessionid=([1-9][0-9]*)")))
      << master.body;
  const std::string viewer = id[1];
  const std::string viewer_list = "/live/s1/chunks.m3u8?tarvexsessionid=" + viewer;
  // A player that takes the id from its first answer: its reloads name it.
  ASSERT_TRUE(test::WaitFor([&] { return Get(viewer_list).Has("#EXTINF"); }, 30s));

  // The allocator's own working set first, then the reference.
  const pid_t pid = server_->pid();
  ASSERT_EQ(Flood(port_, "/live/s1/chunks.m3u8", 5000), 5000);
  const int64_t before = RssKib(pid);
  ASSERT_GT(before, 0);

  int64_t answered = 0;
  for (int round = 0; round < 10; ++round) {
    answered += Flood(port_, "/live/s1/chunks.m3u8", 10000);
    // The viewer goes on reloading meanwhile.
    const HttpAnswer list = Get(viewer_list);
    EXPECT_EQ(list.status, 200) << round;
  }
  EXPECT_EQ(answered, 100000);
  const int64_t after = RssKib(pid);
  std::printf("server RSS %lld KiB before the flood, %lld KiB after\n", static_cast<long long>(before),
              static_cast<long long>(after));
  if (test::kMemoryBoundsApply) {
    EXPECT_LT(after - before, 20 * 1000) << "RSS " << before << " KiB before, " << after << " KiB after";
  }

  // The viewer's session is still the one it was given.
  const std::string listed = Sessions("inactive") + Sessions("active");
  EXPECT_NE(listed.find("{\"id\":" + viewer + ","), std::string::npos) << viewer;
  const HttpAnswer list = Get(viewer_list);
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.Has("tarvexsessionid=" + viewer)) << list.body;
  // The flood's sessions are bounded, not one for each request.
  size_t flood_sessions = 0;
  for (size_t at = listed.find("\"user_agent\":\"flood/1.0\""); at != std::string::npos;
       at = listed.find("\"user_agent\":\"flood/1.0\"", at + 1)) {
    ++flood_sessions;
  }
  EXPECT_LE(flood_sessions, 1000u);
}

}  // namespace
