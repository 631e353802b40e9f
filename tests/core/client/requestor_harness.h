#pragma once
// What the outgoing-request tests and benchmark share: a loop that drives
// RequestorSessions the way a worker thread does (10 ms waits, events to the
// session of the descriptor, deletion once finished, the inactivity sweep),
// a requestor that records every call, and the scripted python3 HTTP stub.
#include <poll.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/http_common/http_response.h"
#include "core/net/peer_socket.h"
#include "core/client/requestor_session.h"
#include "core/client/url_request.h"
#include "platform/selector.h"
#include "support/test_support.h"

namespace requestortest {

class Harness : public OS::ISelectorEventHandler {
 public:
  explicit Harness(int sweep_interval_seconds = 5)
      : selector_(CreateSelectBasedSelector()), sweep_interval_(sweep_interval_seconds) {}
  ~Harness() override {
    for (ISession* session : sessions_) delete session;
  }

  // As the worker's run loop does; null when the constructor threw.
  RequestorSession* Start(const UrlRequest& request, IUrlRequestor* requestor) {
    try {
      auto* session = new RequestorSession(time(nullptr), request, requestor, &table_, selector_.get());
      sessions_.insert(session);
      return session;
    } catch (...) {
      LogError("failed to create requestor session for url='%s'", request.url.c_str());
      return nullptr;
    }
  }

  void OnSocketEvent(int fd, uint32_t events, int64_t now) override {
    const auto entry = table_.find(fd);
    if (entry == table_.end()) return;
    ISession* session = entry->second;
    try {
      session->ProcessEvent(fd, events, now);
    } catch (...) {
      session->Finish();
    }
    if (session->IsFinished()) Delete(session);
  }

  void Step() {
    selector_->Wait(this, 10);
    const int64_t now = time(nullptr);
    if (now - last_sweep_ < sweep_interval_) return;
    last_sweep_ = now;
    const int64_t timeout = GetConfig().GetClientInactivityTimeout();
    std::vector<ISession*> idle;
    for (ISession* session : sessions_) {
      if (now - session->GetLastActivityTime() >= timeout) idle.push_back(session);
    }
    for (ISession* session : idle) {
      LogVerbose("closing inactive session=%p last activity time=%llu current time=%llu", static_cast<void*>(session),
                 static_cast<unsigned long long>(session->GetLastActivityTime()),
                 static_cast<unsigned long long>(now));
      Delete(session);
    }
  }

  // Steps until no session is left (or the time is up); true when none is.
  bool RunUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!sessions_.empty() && std::chrono::steady_clock::now() < deadline) Step();
    return sessions_.empty();
  }

  size_t SessionCount() const { return sessions_.size(); }
  const SessionTable& Table() const { return table_; }
  OS::SelectBasedSelector* Selector() { return selector_.get(); }

 private:
  void Delete(ISession* session) {
    sessions_.erase(session);
    delete session;
  }

  std::unique_ptr<OS::SelectBasedSelector> selector_;
  SessionTable table_;
  std::set<ISession*> sessions_;
  int64_t sweep_interval_;
  int64_t last_sweep_ = 0;
};

struct Call {
  bool processed = false;
  int32_t method = 0;
  std::string url;
  uint64_t range_from = 0;
  uint64_t range_to = 0;
  bool has_response = false;
  uint16_t status = 0;
  std::string body;
  const char* body_pointer = nullptr;
  uint64_t request_id = 0;
  std::shared_ptr<PeerSocket> connection;
  std::thread::id thread;
};

class Recorder : public IUrlRequestor {
 public:
  void OnRequestProcessed(int32_t method, const std::string& url, uint64_t range_from, uint64_t range_to,
                          HttpResponseParser& response, uint64_t request_id,
                          std::shared_ptr<PeerSocket> connection) override {
    Call call = Common(method, url, &response, request_id, std::move(connection));
    call.processed = true;
    call.range_from = range_from;
    call.range_to = range_to;
    calls.push_back(std::move(call));
  }
  void OnRequestFailed(int32_t method, const std::string& url, HttpResponseParser* response, uint64_t request_id,
                       std::shared_ptr<PeerSocket> connection) override {
    calls.push_back(Common(method, url, response, request_id, std::move(connection)));
  }

  std::vector<Call> calls;

 private:
  static Call Common(int32_t method, const std::string& url, HttpResponseParser* response, uint64_t request_id,
                     std::shared_ptr<PeerSocket> connection) {
    Call call;
    call.method = method;
    call.url = url;
    call.request_id = request_id;
    call.connection = std::move(connection);
    call.thread = std::this_thread::get_id();
    if (response != nullptr) {
      call.has_response = true;
      call.status = response->GetStatus();
      call.body_pointer = response->GetBody();
      if (response->GetBody() != nullptr) call.body.assign(response->GetBody(), response->GetBodyLength());
    }
    return call;
  }
};

#ifdef TARVEX_SOURCE_DIR
// The python3 stub (tests/core/client/http_stub.py) with its script; the
// destructor stops it.
class HttpStub {
 public:
  // script_json: the "connections" array, e.g. R"([[{"read":1},{"send":"..."}]])".
  HttpStub(const std::string& dir, const std::string& connections_json, const std::string& cert = std::string(),
           const std::string& key = std::string())
      : dir_(dir) {
    test::WriteFile(dir_ + "/script.json", "{\"connections\": " + connections_json + "}");
    std::vector<std::string> args = {std::string(TARVEX_SOURCE_DIR) + "/tests/core/client/http_stub.py", "--port-file",
                                     dir_ + "/port", "--record-dir", dir_, "--script", dir_ + "/script.json"};
    if (!cert.empty()) {
      args.insert(args.end(), {"--cert", cert, "--key", key});
    }
    process_ = std::make_unique<test::ChildProcess>("/usr/bin/python3", args, dir_ + "/stub.out");
    if (test::WaitFor([&] { return test::FileExists(dir_ + "/port"); })) {
      port_ = std::stoi(test::ReadFile(dir_ + "/port"));
    }
  }

  int port() const { return port_; }
  // Raw bytes of every request read on connection i.
  std::string Requests(int connection) const {
    const std::string path = dir_ + "/conn" + std::to_string(connection) + ".req";
    return test::FileExists(path) ? test::ReadFile(path) : std::string();
  }
  int Connections() const {
    const std::string path = dir_ + "/connections";
    return test::FileExists(path) ? std::stoi(test::ReadFile(path)) : 0;
  }
  std::string Sni() const {
    const std::string path = dir_ + "/sni";
    return test::FileExists(path) ? test::ReadFile(path) : std::string();
  }

 private:
  std::string dir_;
  std::unique_ptr<test::ChildProcess> process_;
  int port_ = 0;
};
#endif

// Escapes text for a JSON string of the stub's script.
inline std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A connection that reads one request and sends reply (then stays open).
inline std::string Reply(const std::string& reply) { return R"([{"read":1},{"send":)" + Json(reply) + "}]"; }
// The same, then closes.
inline std::string ReplyAndClose(const std::string& reply) {
  return R"([{"read":1},{"send":)" + Json(reply) + R"(},{"close":1}])";
}

}  // namespace requestortest
