// Full TLS handshakes per second that the server's TLS path sustains:
// `openssl s_time -new` against an echo server built from SslContextCache,
// PeerSocket, BaseSession and the selector, then against `openssl s_server`
// with the same certificate, in one run. Target: x_ref (our rate over
// s_server's) at least 0.8.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "../../../tests/core/net/echo_server.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/net/ssl_context_cache.h"
#include "core/net/tls_setup.h"

namespace {

constexpr int kSeconds = 5;
constexpr int kRounds = 2;

// Handshakes per wall-clock second that s_time completed against port.
double HandshakeRate(uint16_t port) {
  const std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                              std::to_string(kSeconds) + " 2>/dev/null";
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  long connections = -1;
  char line[512];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    long count = 0;
    if (connections < 0 && std::sscanf(line, "%ld connections in", &count) == 1) connections = count;
  }
  pclose(pipe);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return connections > 0 && seconds > 0 ? static_cast<double>(connections) / seconds : 0;
}

bool WaitForPort(uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void BM_TlsHandshakeRate(benchmark::State& state) {
  char directory[] = "/tmp/tarvex-bench-XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string dir = directory;
  const std::string certificate = dir + "/srv.crt", key = dir + "/srv.key";
  if (std::system(("openssl req -x509 -newkey rsa:2048 -days 2 -subj /CN=bench.test -noenc -keyout " + key +
                   " -out " + certificate + " >/dev/null 2>&1")
                      .c_str()) != 0) {
    state.SkipWithError("openssl req failed");
    return;
  }
  std::istringstream config("ssl_certificate = " + certificate + "\nssl_certificate_key = " + key + "\n");
  LoadConfigFile(config, GetConfig());
  Utils::InitSslExDataIndex();
  SslContextCache cache;
  if (!cache.Reload(false)) {
    state.SkipWithError("the TLS context could not be built");
    return;
  }
  double own = 0, reference = 0;
  for (auto _ : state) {
    // Alternating rounds, best of each: a busy moment of the machine does
    // not land on one side only.
    for (int round = 0; round < kRounds; ++round) {
      {
        nettest::EchoServer server(&cache);
        own = std::max(own, HandshakeRate(server.Port()));
      }
      // The same certificate and the same key-exchange group as the
      // server's default (ssl_ecdh_curve prime256v1).
      const uint16_t port = static_cast<uint16_t>(20000 + (getpid() + round) % 20000);
      const std::string command = "openssl s_server -quiet -groups prime256v1 -accept " + std::to_string(port) +
                                  " -cert " + certificate + " -key " + key + " >/dev/null 2>&1 & echo $!";
      FILE* pipe = popen(command.c_str(), "r");
      long pid = 0;
      if (pipe != nullptr) {
        if (std::fscanf(pipe, "%ld", &pid) != 1) pid = 0;
        pclose(pipe);
      }
      if (pid > 0 && WaitForPort(port)) reference = std::max(reference, HandshakeRate(port));
      if (pid > 0) kill(static_cast<pid_t>(pid), SIGTERM);
    }
  }
  std::system(("rm -rf " + dir).c_str());
  state.counters["handshakes_per_s"] = own;
  state.counters["ref_per_s"] = reference;
  state.counters["x_ref"] = reference > 0 ? own / reference : 0;
  std::printf("TLS handshakes per second: %.0f through the server's TLS path, %.0f through openssl s_server "
              "(x%.2f, target at least 0.8)\n",
              own, reference, reference > 0 ? own / reference : 0);
}
BENCHMARK(BM_TlsHandshakeRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
