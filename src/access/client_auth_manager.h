#pragma once
// The external authorisation handler: for the applications its settings
// name, a viewer's request waits while a JSON description of the viewer is
// posted to an outside service, whose answer admits, refuses or redirects
// it. The posts run on the requests processor (the first worker); at most
// "concurrency" wait for the handler at once, the rest queue in order.
//
// A viewer waits for the handler's answer at most the answer deadline
// (auth_handler_timeout), queued or posted; then the default decision
// applies, and a stall of the handler is logged once until it answers in
// time again. A post whose viewer was answered that way keeps its slot
// until the handler's reply or the request's own failure frees it, so a
// stalled handler is never sent more than "concurrency" posts.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/client/url_request.h"
#include "core/seams/client_auth.h"

class Server;

struct ClientAuthSettings {
  std::string auth_handler_url;  // empty: the feature is off
  uint32_t concurrency = 10;     // 0: no limit
  bool allow_by_default = false;
  std::set<std::string> apps;  // empty: every application
};

// The name the handler is told for a session type code ("" for the
// protocols it never sees: RTMP, RTSP, SRT...).
const char* GetSessionTypeName(int32_t session_type);

class ClientAuthManager final : public IClientAuthManager, public IUrlRequestor {
 public:
  // Where posts go: the server's requests processor, or null while there is
  // none (the post then fails and the session decides by itself).
  using HandlerSource = std::function<IUrlRequestHandler*()>;

  using Clock = std::chrono::steady_clock;

  // The answer deadline is the configuration's auth_handler_timeout.
  explicit ClientAuthManager(Server& server);
  explicit ClientAuthManager(HandlerSource handler);
  // Drops pending and queued requests without calling anybody back.
  ~ClientAuthManager() override;
  // Zero: no deadline of our own (the request's inactivity still ends it).
  void SetAnswerDeadline(std::chrono::milliseconds deadline);
  ClientAuthManager(const ClientAuthManager&) = delete;
  ClientAuthManager& operator=(const ClientAuthManager&) = delete;

  bool IsAuthRequired(const std::string& path, bool* allow_by_default) override;
  uint64_t RequestAuth(const std::string& server_id, const std::string& host, const std::string& url,
                       const std::string& client_ip, const std::string& user_agent, const std::string& referer,
                       uint32_t session_id, int32_t session_type, ClientAuthClient* client) override;
  void CancelRequest(uint64_t request_id) override;

  // False when hash is the one already held (nothing changes).
  bool ApplySettings(const std::string& hash, const ClientAuthSettings& settings);
  std::string GetHash();
  // The "AuthHandlerSettings" member of the rules file.
  void ToJson(std::ostream& out);

  // The handler's reply body decides (only 200/206 replies arrive here).
  void OnRequestProcessed(int32_t method, const std::string& url, uint64_t range_from, uint64_t range_to,
                          HttpResponseParser& response, uint64_t request_id,
                          std::shared_ptr<PeerSocket> connection) override;
  void OnRequestFailed(int32_t method, const std::string& url, HttpResponseParser* response, uint64_t request_id,
                       std::shared_ptr<PeerSocket> connection) override;
  // The decision on a reply body for client (public for the fuzz target).
  static void DeliverReply(ClientAuthClient& client, uint64_t request_id, const std::string& body);

  size_t GetPendingCount();
  size_t GetQueuedCount();

 private:
  struct Queued {
    ClientAuthClient* client;
    uint64_t id;
    std::string body;
    Clock::time_point deadline;
  };
  struct Pending {
    ClientAuthClient* client;
    Clock::time_point deadline;
    // The default decision was given at the deadline; the reply only frees
    // the slot.
    bool answered = false;
  };

  // Under pending_mutex_.
  bool Post(const std::string& url, uint64_t id, const std::string& body);
  void SendQueuedRequests();
  void StartDeadlineThreadLocked();
  // Answers every request whose deadline passed by now; the earliest
  // deadline still ahead (max() when none).
  Clock::time_point ExpireLocked(Clock::time_point now);
  void RunDeadlines();

  HandlerSource handler_;

  std::mutex settings_mutex_;
  std::string hash_;
  ClientAuthSettings settings_;

  // Taken before settings_mutex_ whenever both are needed.
  std::mutex pending_mutex_;
  uint64_t last_id_ = 0;
  std::map<uint64_t, Pending> pending_;
  std::deque<Queued> queue_;
  std::chrono::milliseconds deadline_;
  // The handler missed a deadline and has not answered in time since.
  bool stalled_ = false;
  bool stopping_ = false;
  // The deadline thread waits for a request with nothing to watch.
  bool idle_ = false;
  std::condition_variable deadline_changed_;
  // Started with the first request: servers without the feature have none.
  std::thread deadline_thread_;
};
