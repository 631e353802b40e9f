#pragma once
// WorkerThread: an HTTP worker ("work1".."workN"), the event loop on which
// every HTTP client connection of the server lives. Each worker owns a
// selector and a table of sessions by socket; it takes accepted sockets
// from the server's queue (while its table holds fewer than 5000 entries),
// makes a ClientSession for each, and drives every session through
// ISession: socket events, timers, fast-polled conditions and the
// inactivity sweep. A session never moves to another worker; everything
// below runs on the worker's own thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/http2_upgrade.h"
#include "core/server_thread.h"
#include "core/session.h"
#include "platform/selector.h"

class AcceptedClientsQueue;
class AdvertisingPlaylistCache;
class ClientAuthManager;
class DataCache;
class IHighFrequencyConditionChecker;
class SessionManager;
class SslContextCache;
class IUrlMapper;

// The server's shared objects that every session of a worker is given;
// any may be null while its subsystem is absent.
struct WorkerSharedObjects {
  IUrlMapper* url_mapper = nullptr;
  DataCache* data_cache = nullptr;
  SessionManager* session_manager = nullptr;
  AdvertisingPlaylistCache* ads_playlist_cache = nullptr;
  ClientAuthManager* client_auth_manager = nullptr;
};

class WorkerThread : public ServerThread, public OS::ISelectorEventHandler {
 public:
  // Table entries (sockets, not sessions) beyond which no socket is taken.
  static constexpr size_t kMaxSessionEntries = 5000;

  // ssl_contexts: the TLS contexts of HTTPS clients; null takes the
  // server's.
  WorkerThread(Server* server, std::string name, AcceptedClientsQueue* clients, const WorkerSharedObjects& shared,
               SslContextCache* ssl_contexts = nullptr);
  // Does not delete sessions (Run does when it ends).
  ~WorkerThread() override;

  int Run() override;
  // One pass of the loop: a selector wait of at most wait_ms, then (unless
  // the exit was requested, which gives false) conditions, the sweep,
  // timers and the intake, all with the same now.
  bool RunPass(int wait_ms = 10);

  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;

  // One-shot timer of timeout seconds for session; ids are never -1.
  int64_t AddTimer(ISession* session, int32_t timeout);
  void CancelTimer(int64_t id);
  // Takes the checker; polled about every 10 ms until it reports.
  int64_t AddConditionChecker(ISession* session, std::unique_ptr<IHighFrequencyConditionChecker> checker);
  // Cancels and destroys a registered checker; unknown ids are ignored.
  void RemoveConditionChecker(int64_t id);

  void DeleteSession(ISession* session);
  void DeleteIfFinished(ISession* session);

  // The steps of a pass, in their order.
  void CheckConditions(int64_t now);
  void CloseInactiveSessions(int64_t now);
  void ProcessTimers(int64_t now);
  void TakeNewClients(int64_t now);
  // What Run does after its loop: every session deleted once.
  void DeleteAllSessions();

  SessionTable& GetSessions() { return sessions_; }
  OS::ISelector* GetSelector() const { return selector_.get(); }
  SslContextCache* GetSslContextCache() const { return ssl_contexts_; }
  const WorkerSharedObjects& GetSharedObjects() const { return shared_; }

  // Clocks: wall-clock seconds (timers, the sweep, session times) and the
  // steady clock of the conditions. Tests set their own.
  using WallClock = std::function<int64_t()>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  void SetClocks(WallClock wall, SteadyClock steady);
  int64_t WallNow() const;

 private:
  struct Timer {
    ISession* session;
    int64_t expiry;
  };
  struct Condition {
    ISession* session;
    std::unique_ptr<IHighFrequencyConditionChecker> checker;
  };

  void FireTimer(int64_t id, int64_t now);
  void HandOverToHttp2(ISession* session, UpgradeToHttp2Context& context, int64_t now);

  SessionTable sessions_;
  int64_t last_sweep_ = 0;
  AcceptedClientsQueue* clients_;
  WorkerSharedObjects shared_;
  SslContextCache* ssl_contexts_;
  std::unique_ptr<OS::ISelector> selector_;
  int64_t timer_counter_ = -1;
  std::map<int64_t, Timer> timers_;
  int64_t last_timer_pass_ = 0;
  std::chrono::steady_clock::time_point last_condition_pass_{};
  int64_t condition_counter_ = -1;
  std::map<int64_t, Condition> conditions_;
  WallClock wall_clock_;
  SteadyClock steady_clock_;
};
