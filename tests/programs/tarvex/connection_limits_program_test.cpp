// What one host with thousands of idle connections can take from everyone
// else, on the real server: the per-address cap answers its extra
// connections 503 and closes them, a full worker closes its idlest
// connections for new clients, and neither leaves another client
// unanswered. Also the TLS suites offered without ssl_ciphers. Real peers:
// raw sockets bound to 127.0.0.2 (the host) and 127.0.0.1 (everyone
// else), curl, openssl s_client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "raw_client.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kFlood = 5000;
constexpr char kPolicyRequest[] = "GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\n\r\n";

// A blocking TCP connection from source (an address of the loopback net)
// to 127.0.0.1:port; -1 when it cannot be made within 10 s.
int ConnectFrom(const char* source, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A full accept backlog drops the handshake: connect retries, bounded.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What each of many connections receives until the server closes it, read
// for at most wait, or until closes of them have closed.
struct Received {
  std::string data;
  bool closed = false;
};
std::vector<Received> ReadAll(const std::vector<int>& fds, std::chrono::milliseconds wait,
                              size_t closes = SIZE_MAX) {
  std::vector<Received> received(fds.size());
  std::vector<pollfd> open;
  std::vector<size_t> index;
  for (size_t i = 0; i < fds.size(); ++i) {
    open.push_back({fds[i], POLLIN, 0});
    index.push_back(i);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  size_t closed = 0;
  while (!open.empty() && closed < closes && std::chrono::steady_clock::now() < deadline) {
    if (poll(open.data(), open.size(), 100) <= 0) continue;
    for (size_t i = 0; i < open.size();) {
      if (open[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[4096];
      const ssize_t count = recv(open[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      Received& into = received[index[i]];
      if (count > 0) {
        into.data.append(buffer, static_cast<size_t>(count));
        open[i].revents = 0;
        ++i;
        continue;
      }
      into.closed = true;
      ++closed;
      open[i] = open.back();
      index[i] = index.back();
      open.pop_back();
      index.pop_back();
    }
  }
  return received;
}

class ConnectionLimitsTest : public test::ProgramDirsTest {
 protected:
  // The flood, the server's side of it and a margin, in this process and
  // in the server it starts (which inherits the limit); false (why in
  // skip_reason_) when the hard limit is lower.
  bool RaiseFileLimit() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t wanted = 3 * kFlood;
    if (files.rlim_cur >= wanted) return true;
    if (files.rlim_max < wanted) {
      skip_reason_ = "RLIMIT_NOFILE hard limit " + std::to_string(files.rlim_max) + " is below the " +
                     std::to_string(wanted) + " descriptors a flood of " + std::to_string(kFlood) +
                     " connections needs";
      return false;
    }
    files.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &files) == 0;
  }
  void TearDown() override {
    CloseFlood();
    Stop();
  }
  void Start(const std::string& settings) {
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nworker_threads = 1\n" + settings);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 20s)) << MainLog();
  }
  void Stop() {
    if (!server_) return;
    server_->Signal(SIGINT);
    EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    server_.reset();
  }
  // count idle connections from 127.0.0.2, appended to flood_; paced
  // (batch at a time) for a server that logs every one, so that the
  // accepted-clients queue (2000 a worker) never overflows.
  void Flood(size_t count, size_t batch = SIZE_MAX) {
    for (size_t i = 0; i < count; ++i) {
      if (i > 0 && i % batch == 0) std::this_thread::sleep_for(200ms);
      const int fd = ConnectFrom("127.0.0.2", port_);
      ASSERT_GE(fd, 0) << "connection " << flood_.size() << ": errno " << errno;
      flood_.push_back(fd);
    }
  }
  void CloseFlood() {
    for (const int fd : flood_) close(fd);
    flood_.clear();
  }
  // How long a new client on 127.0.0.1 waits for the policy file.
  std::chrono::milliseconds TimeToAnswer() {
    const auto start = std::chrono::steady_clock::now();
    test::RawClient client(port_);
    EXPECT_TRUE(client.ok());
    EXPECT_TRUE(client.Send(kPolicyRequest));
    const std::string answer = client.ReadUntil("</cross-domain-policy>");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    return took;
  }

  std::vector<int> flood_;
  std::string skip_reason_ = "RLIMIT_NOFILE could not be raised";
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(ConnectionLimitsTest, OneAddressIsCappedAndOthersAreStillServed) {
  if (!RaiseFileLimit()) GTEST_SKIP() << skip_reason_;
  ASSERT_NO_FATAL_FAILURE(Start("max_http_connections_per_ip = 1000\n"));
  ASSERT_NO_FATAL_FAILURE(Flood(kFlood));
  // The held ones stay open: the read ends with the refused ones' closes,
  // and a little later, for any held one that would close too.
  std::vector<Received> received = ReadAll(flood_, 30s, kFlood - 1000);
  const std::vector<Received> more = ReadAll(flood_, 1s);
  for (size_t i = 0; i < received.size(); ++i) {
    received[i].data += more[i].data;
    received[i].closed = received[i].closed || more[i].closed;
  }
  size_t refused = 0;
  size_t held = 0;
  for (size_t i = 0; i < received.size(); ++i) {
    const Received& r = received[i];
    if (r.closed && r.data.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0) {
      EXPECT_NE(r.data.find("\r\nConnection: close\r\n"), std::string::npos) << r.data;
      ++refused;
    } else {
      EXPECT_FALSE(r.closed) << i << ": " << r.data;
      EXPECT_EQ(r.data, "") << i;
      ++held;
    }
  }
  EXPECT_EQ(held, 1000u);
  EXPECT_EQ(refused, kFlood - 1000);
  EXPECT_TRUE(Logged("closing connections from 127.0.0.2: it holds 1000 HTTP connections")) << MainLog();

  // The acceptance bound: everyone else is answered within a second.
  EXPECT_LT(TimeToAnswer(), 1000ms);

  // Connections the host closes give their places back (the first ones
  // are those held).
  for (int i = 0; i < 10; ++i) close(flood_[i]);
  flood_.erase(flood_.begin(), flood_.begin() + 10);
  std::string answer;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const int fd = ConnectFrom("127.0.0.2", port_);
        if (fd < 0) return false;
        const std::vector<int> one{fd};
        send(fd, kPolicyRequest, sizeof(kPolicyRequest) - 1, MSG_NOSIGNAL);
        answer = ReadAll(one, 5s).front().data;
        close(fd);
        return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
      },
      20s))
      << answer;
}

TEST_F(ConnectionLimitsTest, FullWorkerClosesItsIdlestConnectionsForNewClients) {
  if (!RaiseFileLimit()) GTEST_SKIP() << skip_reason_;
  // No cap per address: the host's connections alone fill the worker's
  // table of 5000 entries (set: the default follows the open files limit).
  // The debug lines tell when all are taken.
  ASSERT_NO_FATAL_FAILURE(Start("max_http_connections_per_ip = 0\nworker_max_connections = 5000\nlogging = debug\n"));
  ASSERT_NO_FATAL_FAILURE(Flood(kFlood - 1, 250));
  // Idleness counts in whole seconds from when the worker takes a
  // connection in, which a loaded machine does well after the connect: the
  // worker first takes in the whole flood, and two seconds later comes a
  // client whose connection has been active since, not among the idlest.
  ASSERT_TRUE(test::WaitFor([&] { return test::CountOccurrences(MainLog(), "adding client s=") >= kFlood - 1; }, 60s))
      << test::CountOccurrences(MainLog(), "adding client s=");
  std::this_thread::sleep_for(2100ms);
  test::RawClient active(port_);
  ASSERT_TRUE(active.ok());
  ASSERT_TRUE(active.Send(kPolicyRequest));
  ASSERT_NE(active.ReadUntil("</cross-domain-policy>").find("200 OK"), std::string::npos);
  ASSERT_TRUE(test::WaitFor([&] { return test::CountOccurrences(MainLog(), "adding client s=") >= kFlood; }, 60s))
      << test::CountOccurrences(MainLog(), "adding client s=");

  EXPECT_LT(TimeToAnswer(), 1000ms);
  // Room was made by closing idle connections of the host, without a word
  // to them (there was no request to answer).
  const std::vector<Received> received = ReadAll(flood_, 3s);
  size_t closed = 0;
  for (const Received& r : received) {
    EXPECT_EQ(r.data, "");
    closed += r.closed ? 1 : 0;
  }
  EXPECT_GE(closed, 1u);
  EXPECT_LE(closed, 256u);
  EXPECT_TRUE(Logged("clients waiting: closing the ")) << MainLog().substr(MainLog().size() - 4000);
  // The active client kept its connection.
  ASSERT_TRUE(active.Send(kPolicyRequest));
  EXPECT_NE(active.ReadUntil("</cross-domain-policy>").find("200 OK"), std::string::npos);
}

// Suites offered on the TLS port: without ssl_ciphers only forward-secret
// AEAD ones in TLS 1.2 (and TLS 1.3's own), as set they stand.
TEST_F(ConnectionLimitsTest, TlsSuitesAreForwardSecretAeadUnlessSet) {
  // The fixture's self-signed certificate; its TLS RTMP port, unused
  // here, is this test's HTTPS port.
  ASSERT_NO_FATAL_FAILURE(SetUpRtmpInterfaces());
  const std::string& cert = rtmp_cert_;
  const int ssl_port = rtmp_tls_;
  const struct {
    const char* settings;
    const char* options;
    bool accepted;
  } cases[] = {
      {"", "-tls1_2 -cipher AES128-SHA", false},
      {"", "-tls1_2 -cipher AES128-GCM-SHA256", false},
      {"", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
      {"", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", true},
      {"", "-tls1_3", true},
      {"ssl_ciphers = AES128-SHA\n", "-tls1_2 -cipher AES128-SHA", true},
  };
  std::string running;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + c.options);
    if (!server_ || running != c.settings) {
      Stop();
      // Start waits for the listening lines of the next server's log.
      std::filesystem::remove(log_ + "/tarvex.log");
      ASSERT_NO_FATAL_FAILURE(Start("ssl_port = " + std::to_string(ssl_port) + "\nssl_certificate = " + cert +
                                    ".crt\nssl_certificate_key = " + cert + ".key\n" + c.settings));
      ASSERT_TRUE(
          test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port) + "' (SSL)"); }, 20s))
          << MainLog();
      running = c.settings;
    }
    const test::RunResult run =
        test::Run("/bin/sh",
                  {"-c", "printf 'GET /crossdomain.xml HTTP/1.0\\r\\n\\r\\n' | openssl s_client -ign_eof -connect "
                         "127.0.0.1:" + std::to_string(ssl_port) + " " + c.options + " 2>&1"},
                  30s);
    EXPECT_EQ(run.output.find("HTTP/1.1 200 OK") != std::string::npos, c.accepted) << run.output;
  }
}

}  // namespace
