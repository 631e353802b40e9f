#pragma once
// What the HTTP session tests share: a real worker looping on its own
// thread behind a loopback listener (clients are curl or raw sockets), a
// URL mapper answering from a table, an alias resolver, and a recorder
// standing in for the handlers of the dispatch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/seams/app_alias_resolver.h"
#include "core/http/client_session.h"
#include "core/net/socket_utils.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "core/seams/url_mapping.h"
#include "core/http/worker_thread.h"
#include "support/test_support.h"

namespace sessiontest {

// Routes by the longest matching path prefix of the URL.
class TableMapper final : public IUrlMapper {
 public:
  struct Route {
    RouteKind kind;
    std::string origin;
    std::string origin_prefix;  // replaces the matched prefix in the origin path
    bool origin_tls = false;
  };
  void Add(const std::string& prefix, Route route) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[prefix] = std::move(route);
  }
  RouteKind MapRequest(const std::string& client_ip, const std::string& host, const std::string& url,
                       std::string& origin, std::string& origin_path, const uint8_t* url_key, bool*,
                       bool* origin_tls, OriginSettings*, bool*, bool*, uint64_t*, uint32_t*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_client_ip = client_ip;
    last_host = host;
    last_url = url;
    urls.push_back(url);
    had_url_key = url_key != nullptr;
    const Route* best = nullptr;
    size_t best_length = 0;
    for (const auto& [prefix, route] : routes_) {
      if (url.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best_length) {
        best = &route;
        best_length = prefix.size();
      }
    }
    if (best == nullptr) return RouteKind::None;
    origin = best->origin;
    origin_path = best->origin_prefix + url.substr(best_length);
    if (origin_tls != nullptr && best->origin_tls) *origin_tls = true;
    return best->kind;
  }
  bool GetNextOrigin(const std::string&, uint64_t&, std::string&, std::string&, bool&) override { return false; }
  // A "file://" route's directory is its origin prefix.
  bool GetLocalDirectory(const std::string&, const std::string& url, std::string& directory) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Route* best = nullptr;
    size_t best_length = 0;
    for (const auto& [prefix, route] : routes_) {
      if (url.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best_length) {
        best = &route;
        best_length = prefix.size();
      }
    }
    if (best == nullptr || best->origin.rfind("file://", 0) != 0) return false;
    directory = best->origin_prefix;
    return true;
  }
  RouteKind GetWebsocketRoute(const std::string& url) const override {
    return url.find("/ws/") == 0 ? RouteKind::Websocket : RouteKind::None;
  }

  std::string last_client_ip;
  std::string last_host;
  std::string last_url;
  std::vector<std::string> urls;  // every URL mapped, in order
  bool had_url_key = false;

 private:
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
};

class TableAliases final : public IAppAliasResolver {
 public:
  explicit TableAliases(std::map<std::string, std::string> aliases) : aliases_(std::move(aliases)) {}
  bool ResolveHttp(const std::string& requested, std::string& resolved) const override {
    const auto found = aliases_.find(requested);
    resolved = found != aliases_.end() ? found->second : std::string();
    return found != aliases_.end();
  }
  bool ResolveRtmp(const std::string&, std::string& resolved) const override {
    resolved.clear();
    return false;
  }
  bool ResolveRtsp(const std::string&, std::string& resolved) const override {
    resolved.clear();
    return false;
  }

 private:
  std::map<std::string, std::string> aliases_;
};

// One dispatch as the hook saw it, with the session's routing results.
struct Dispatched {
  std::string handler;
  ClientSession::PendingDispatch args;
  uint32_t session_type = 0;
  uint32_t session_id = 0;
  int32_t route_kind = 0;
  bool activate_on_data = false;
  bool untracked = false;
  std::string origin;
  std::string origin_path;
  std::string rewritten_target;
  std::string app_alias;
};

// Records every dispatch; then lets answer (when set) answer it, or answers
// 200 "ok" itself. Installed for the lifetime of the recorder.
class DispatchRecorder {
 public:
  using Answer = std::function<void(ClientSession&, const Dispatched&)>;
  explicit DispatchRecorder(Answer answer = nullptr) : answer_(std::move(answer)) {
    ClientSession::SetDispatchHookForTesting(
        [this](ClientSession& session, const char* handler, const ClientSession::PendingDispatch& args) {
          Dispatched d;
          d.handler = handler;
          d.args = args;
          d.session_type = session.GetSessionType();
          d.session_id = session.GetSessionId();
          d.route_kind = session.GetRouteKind();
          d.activate_on_data = session.IsActivateOnData();
          d.untracked = session.IsUntracked();
          d.origin = session.GetOrigin();
          d.origin_path = session.GetOriginPath();
          d.rewritten_target = session.GetRewrittenTarget();
          d.app_alias = session.GetAppAlias();
          {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(d);
          }
          if (answer_) {
            answer_(session, d);
          } else {
            session.SetResponseBody("ok");
            session.SendResponse(false, "text/plain", nullptr, 0, 200, std::string());
          }
        });
  }
  ~DispatchRecorder() { ClientSession::SetDispatchHookForTesting(nullptr); }
  std::vector<Dispatched> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  Answer answer_;
  std::mutex mutex_;
  std::vector<Dispatched> calls_;
};

// A worker looping on its own thread, fed by a loopback listener; with
// TLS contexts its clients are TLS clients.
class SessionHarness {
 public:
  explicit SessionHarness(const WorkerSharedObjects& shared, SslContextCache* contexts = nullptr)
      : queue_(100), shared_(shared), tls_(contexts != nullptr), worker_(&server_, "work1", &queue_, shared_, contexts) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 64);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~SessionHarness() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  WorkerThread& Worker() { return worker_; }
  // Runs task on the worker's thread between two passes and waits for it.
  void RunOnWorker(std::function<void()> task) {
    std::atomic<bool> done{false};
    {
      std::lock_guard<std::mutex> lock(tasks_mutex_);
      tasks_.push_back([&] {
        task();
        done = true;
      });
    }
    test::WaitFor([&] { return done.load(); }, std::chrono::seconds(20));
  }
  // Waits (20 s at most) until at least count client sessions sit in
  // state; false if they never do.
  bool WaitForClients(uint32_t state, size_t count = 1) {
    return test::WaitFor(
        [&] {
          size_t found = 0;
          RunOnWorker([&] {
            for (const auto& [fd, session] : worker_.GetSessions()) {
              auto* client = dynamic_cast<ClientSession*>(session);
              if (client != nullptr && client->GetState() == state) ++found;
            }
          });
          return found >= count;
        },
        std::chrono::seconds(20));
  }
  size_t SessionCount() {
    size_t count = 0;
    RunOnWorker([&] { count = worker_.GetSessions().size(); });
    return count;
  }

 private:
  void Loop() {
    while (!stop_) {
      for (;;) {
        const int fd = AcceptSocket(listener_, nullptr, nullptr);
        if (fd < 0) break;
        queue_.Push(fd, tls_);
      }
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) task();
      worker_.RunPass(5);
    }
    worker_.DeleteAllSessions();
  }

  Server server_;
  AcceptedClientsQueue queue_;
  WorkerSharedObjects shared_;
  bool tls_;
  WorkerThread worker_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex tasks_mutex_;
  std::vector<std::function<void()>> tasks_;
  std::thread thread_;
};

// curl's status line and headers (-D), body to a file; the exit code.
struct CurlResult {
  int exit_code = -1;
  std::string headers;
  std::string body;
};

inline CurlResult Curl(const test::TempDir& dir, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"-s", "-D", dir.File("headers"), "-o", dir.File("body"), "--max-time", "20"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::remove(dir.File("headers").c_str());
  std::remove(dir.File("body").c_str());
  CurlResult result;
  result.exit_code = test::Run("/usr/bin/curl", args).exit_code;
  result.headers = test::FileExists(dir.File("headers")) ? test::ReadFile(dir.File("headers")) : std::string();
  result.body = test::FileExists(dir.File("body")) ? test::ReadFile(dir.File("body")) : std::string();
  return result;
}

}  // namespace sessiontest
