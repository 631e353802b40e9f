#pragma once
// What the HTTP/2 tests share: a real HTTP worker looping on its own thread
// behind a TLS listener on 127.0.0.1 (port chosen at run time, certificate
// made with `openssl req`), "ssl_http2_enabled = true" and the HTTP/2
// factory registered for the test's lifetime, and the clients that talk to
// it: the raw-frame client h2_client.py, openssl s_client, nghttp, curl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client_session_harness.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/net/net_fixture.h"
#include "core/net/socket_utils.h"
#include "core/net/ssl_context_cache.h"
#include "core/net/tls_setup.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "support/test_support.h"

namespace h2test {

// One line of h2_client.py: a frame ("GOAWAY 6", "RST_STREAM 13 s=1",
// "PING ACK", ...) or how the connection ended ("close eof").
struct ClientLine {
  std::string json;
  std::string Short() const {
    const std::string type = Field("type");
    if (!type.empty()) {
      std::string text = type;
      const std::string error = Field("error");
      if (!error.empty()) text += " " + error;
      if (type == "PING" || type == "SETTINGS") text += Field("flags") == "1" ? " ACK" : "";
      if (type == "WINDOW_UPDATE") text += " " + Field("increment");
      if (type == "RST_STREAM" || (type == "WINDOW_UPDATE" && Field("stream") != "0")) {
        text += " s=" + Field("stream");
      }
      return text;
    }
    const std::string close = Field("close");
    if (!close.empty()) return "close " + close;
    return json;
  }
  // A scalar field's text (strings without quotes), empty when absent.
  std::string Field(const std::string& name) const {
    const std::regex pattern("\"" + name + "\": (\"([^\"]*)\"|[-0-9a-z]+)");
    std::smatch match;
    if (!std::regex_search(json, match, pattern)) return std::string();
    return match[2].matched ? match[2].str() : match[1].str();
  }
};

struct ClientRun {
  int exit_code = -1;
  std::vector<ClientLine> lines;
  // The short forms of every line.
  std::vector<std::string> Shorts() const {
    std::vector<std::string> out;
    for (const ClientLine& line : lines) out.push_back(line.Short());
    return out;
  }
  // The last n short forms.
  std::vector<std::string> Tail(size_t n) const {
    std::vector<std::string> all = Shorts();
    if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
    return all;
  }
  std::string Text() const {
    std::string out;
    for (const ClientLine& line : lines) out += line.json + "\n";
    return out;
  }
  const ClientLine* Find(const std::string& field) const {
    for (const ClientLine& line : lines) {
      if (!line.Field(field).empty()) return &line;
    }
    return nullptr;
  }
};

inline std::string ClientScript() { return std::string(TARVEX_SOURCE_DIR) + "/tests/core/http2/h2_client.py"; }

// A worker on its own thread serving TLS clients of a loopback listener.
class TlsWorker : public sessiontest::SessionHarness {
 public:
  explicit TlsWorker(SslContextCache* contexts, const WorkerSharedObjects& shared = WorkerSharedObjects())
      : SessionHarness(shared, contexts) {}
};

// The fixture: StartServer (after any configuration of the test) makes the
// certificate, loads the configuration and starts the worker.
class H2Test : public nettest::LoggedTest {
 protected:
  void SetUp() override {
    // OpenSSL writes with write(2): a peer that went away must not kill
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    Utils::InitSslExDataIndex();
    SetHttp2SessionFactory(&MakeHttp2Connection);
  }
  void TearDown() override {
    worker_.reset();
    SetHttp2SessionFactory(nullptr);
  }
  // The settings are process-wide: each start sets again what a test's
  // extra lines may change, so the tests of one process do not leak into
  // each other.
  void StartServer(const std::string& extra_config = std::string()) {
    const std::string cert = dir_.File("server");
    ASSERT_TRUE(nettest::MakeCertificate(cert, "localhost", "DNS:localhost"));
    LoadConfig("ssl_certificate = " + cert + ".crt\nssl_certificate_key = " + cert +
               ".key\nssl_http2_enabled = true\nclient_inactivity_timeout = 60\nwebrtc_whip_support = false\n" +
               extra_config);
    ASSERT_TRUE(contexts_.Reload(false)) << Log();
    worker_ = std::make_unique<TlsWorker>(&contexts_, shared_objects_);
  }
  int Port() const { return worker_->Port(); }
  std::string Https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(Port()) + path;
  }

  // h2_client.py playing scenario; extra arguments follow the scenario.
  ClientRun RunClient(const std::string& scenario, const std::vector<std::string>& extra = {},
                      std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> args = {ClientScript(), std::to_string(Port()), scenario};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::RunResult run = test::Run("/usr/bin/python3", args, timeout);
    ClientRun result;
    result.exit_code = run.exit_code;
    std::istringstream in(run.output);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) result.lines.push_back({line});
    }
    return result;
  }

  // A command line run by bash (the tests' /bin/sh is dash, whose printf
  // knows no \x); its standard output.
  test::RunResult Bash(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return test::Run("/bin/bash", {"-c", command}, timeout);
  }

  size_t CountLogged(const std::string& text) const { return test::CountOccurrences(Log(), text); }

  SslContextCache contexts_;
  // What the worker is given (URL mapper, sessions...); set before
  // StartServer.
  WorkerSharedObjects shared_objects_;
  std::unique_ptr<TlsWorker> worker_;
};

}  // namespace h2test
