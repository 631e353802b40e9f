#pragma once
// WorkerThread: an HTTP worker ("work1".."workN"), the event loop on which
// every HTTP client connection of the server lives. Each worker owns a
// selector and a table of sessions by socket; it takes accepted sockets
// from its own lane of the server's queue, opened at its first pass (while
// its table holds fewer than 5000 entries; a full table closes its idlest
// client sessions for clients waiting; an eventfd in its selector wakes
// it for a new one),
// makes a ClientSession for each, and drives every session through
// ISession: socket events, timers, fast-polled conditions and the
// inactivity sweep. A session never moves to another worker; everything
// below runs on the worker's own thread. An idle worker sleeps in its
// selector until the next wall-clock second; the same eventfd wakes it
// for whatever other threads queue for it and for the exit.
#include <openssl/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/wake_list.h"
#include "core/seams/advertising_observers.h"
#include "core/cache/data_cache.h"
#include "core/seams/client_auth.h"
#include "core/seams/http2_upgrade.h"
#include "core/live/http_live_manager.h"
#include "core/server/requests_queue.h"
#include "core/server/server_thread.h"
#include "core/http/worker_send_copies.h"
#include "core/http/worker_shared_objects.h"
#include "core/http_common/session.h"
#include "core/client/url_request.h"
#include "platform/selector.h"

class AdvertisingPlaylistCache;
class ClientSession;
class IdleClientConnection;
class IHighFrequencyConditionChecker;
class ServerExitWaker;
class SessionManager;
class SslContextCache;
class IUrlMapper;

// An answer of the external authorisation handler, queued for the worker.
struct ClientAuthResult {
  uint64_t request_id = 0;
  std::string location;
  uint16_t status = 0;
  bool request_failed = false;
  bool auth_failed = false;
};

// Besides its own sessions' events, a worker is the hub through which
// other threads reach them: its sessions register what they wait for (cache
// keys, live streams, advertisement objects, authorisation answers) with
// the worker, the worker registers once per subject with the producer, the
// producer's call only queues the subject, and the loop delivers the queued
// subjects to the registered sessions on the worker's thread. The first
// worker also runs the server's outgoing HTTP requests.
class WorkerThread : public ServerThread,
                     public OS::ISelectorEventHandler,
                     public ICacheObserver,
                     public IHTTPStreamsObserver,
                     public IAdvertisingPlaylistObserver,
                     public IAdvertisingContentObserver,
                     public IAdvertisingTransmuxerRequestObserver,
                     public IAdvertisingRulesRequestObserver,
                     public ClientAuthClient,
                     public IUrlRequestHandler,
                     public IWakeable {
 public:
  // Table entries (sockets, not sessions) at which the intake stops until
  // the idlest client sessions are closed for the clients waiting: the
  // worker_max_connections key, else the workers' share of the open files
  // limit (7/8 of it, the rest left to files, origins and ingest), never
  // below kMaxSessionEntries.
  static constexpr size_t kMaxSessionEntries = 5000;
  static size_t TableLimit(int32_t configured, uint64_t open_files, int workers);
  size_t GetTableLimit() const { return table_limit_; }
  // Client sessions a full table closes at once to take waiting clients.
  static constexpr size_t kMinIdleCloseBatch = 32;
  static constexpr size_t kMaxIdleCloseBatch = 256;
  // Live output kinds ("protocol indices") of the stream registries.
  static constexpr int kStreamKinds = 8;

  // ssl_contexts: the TLS contexts of HTTPS clients; null takes the
  // server's.
  WorkerThread(Server* server, std::string name, AcceptedClientsQueue* clients, const WorkerSharedObjects& shared,
               SslContextCache* ssl_contexts = nullptr);
  // Does not delete sessions (Run does when it ends).
  ~WorkerThread() override;

  // Condition checkers are polled this often while any is registered; a
  // checker's wake list has them checked at the next pass.
  static constexpr int kConditionPollMs = 10;

  int Run() override;
  // One pass of the loop: a selector wait of at most wait_ms, then (unless
  // the exit was requested, which gives false) conditions, the sweep,
  // timers and the intake, all with the same now.
  bool RunPass(int wait_ms = 10);
  // The wait Run gives its next pass: kConditionPollMs while condition
  // checkers are registered (or the intake waits for room in a full table,
  // or there is no wake descriptor); otherwise until just after the next
  // wall-clock second (timers, the sweep, the live re-checks all count in
  // whole seconds). Socket events, new clients, everything the producers'
  // slots queue and the exit end the wait early.
  int IdleWaitMs() const;
  // Ends the current or next selector wait early (any thread).
  void Wake();
  // A wake list of a registered checker: the next pass checks the
  // conditions, however recently they were polled (any thread).
  void WakeFromList() override;

  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;

  // One-shot timer of timeout seconds for session; ids are never -1.
  int64_t AddTimer(ISession* session, int32_t timeout);
  void CancelTimer(int64_t id);
  // Takes the checker; polled about every 10 ms until it reports.
  int64_t AddConditionChecker(ISession* session, std::unique_ptr<IHighFrequencyConditionChecker> checker);
  // Cancels and destroys a registered checker; unknown ids are ignored.
  void RemoveConditionChecker(int64_t id);
  // While conditions deliver their results: session has written its whole
  // answer and puts off what follows (statistics, the access log line,
  // re-arming, parking) until every woken session has written its own, so
  // 1000 viewers of one part get their bytes before any bookkeeping. True:
  // the worker calls session->CompleteDeferredAnswer later in the pass;
  // false (outside the delivery): the session completes at once.
  bool DeferAnswerCompletion(ISession* session);

  void DeleteSession(ISession* session);
  // Deletes a finished session; parks one that can park (see
  // IdleClientConnection).
  void DeleteIfFinished(ISession* session);
  // The event of a parked connection: a spare session (else a new one)
  // takes the connection back from idle and handles the event.
  void ResumeParkedClient(IdleClientConnection& idle, int fd, uint32_t events, int64_t now);
  // Spare sessions kept for parked connections to resume into.
  static constexpr size_t kSpareClientSessions = 16;
  size_t GetSpareClientSessions() const { return spare_sessions_.size(); }

  // The steps of a pass, in their order.
  void CheckConditions(int64_t now);
  void ProcessNotifications(int64_t now);
  void CloseInactiveSessions(int64_t now);
  void ProcessTimers(int64_t now);
  void ProcessUrlRequests(int64_t now);
  void TakeNewClients(int64_t now);
  // Closes the client sessions idle longest (at least kMinIdleCloseBatch,
  // at most kMaxIdleCloseBatch), for waiting clients queued.
  void CloseIdlestClients(size_t waiting, int64_t now);
  // What Run does after its loop: every session deleted once.
  void DeleteAllSessions();

  // Registrations of the worker's sessions, on the worker's thread. Adding
  // a session already registered for the subject, or one the producer
  // refuses, gives false.
  bool AddObserver(const std::string& key, ISession* session);
  void RemoveObserver(const std::string& key, ISession* session);
  // kind: the session's type, used as the live output kind (5 MPEG-TS and
  // 6 Icecast are notified by their managers; 1 HLS and 7 DASH are offered
  // a re-check once a second).
  bool AddStreamObserver(int kind, const std::string& key, ISession* session);
  void RemoveStreamObserver(int kind, const std::string& key, ISession* session);
  bool AddAdvertisingPlaylistObserver(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                                      ISession* session);
  void RemoveAdvertisingPlaylistObserver(const std::shared_ptr<IObservableAdvertisingPlaylist>& playlist,
                                         ISession* session);
  bool AddAdvertisingContentObserver(const std::string& content_id, ISession* session);
  void RemoveAdvertisingContentObserver(const std::string& content_id, ISession* session);
  bool AddAdvertisingTransmuxerRequestObserver(const std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& request,
                                               ISession* session);
  void RemoveAdvertisingTransmuxerRequestObserver(
      const std::shared_ptr<IObservableAdvertisingTransmuxerRequest>& request, ISession* session);
  void AddAdvertisingRulesRequestObserver(uint32_t viewer_session_id, ISession* session);
  void RemoveAdvertisingRulesRequestObserver(uint32_t viewer_session_id, ISession* session);

  // Producers' slots (any thread): they only queue the subject.
  void OnCacheItemUpdated(const std::string& key) override;
  void StreamChunkAdded(int kind, const std::string& key) override;
  void StreamUnregistered(int kind, const std::string& key) override;
  void OnAdvertisingPlaylistStateChanged(const std::string& playlist_id) override;
  void OnAdvertisingContentLoaded(const std::string& content_id) override;
  void OnAdvertisingTransmuxerRequestCompleted(int request_id) override;
  void OnAdvertisingRulesRequestCompleted(uint32_t viewer_session_id) override;

  // External authorisation on behalf of a session (worker's thread). The
  // answer reaches client on this thread; a session that stops waiting
  // cancels its request first.
  bool IsAuthRequired(const std::string& path, bool* allow_by_default);
  uint64_t RequestAuth(const std::string& host, const std::string& url, const std::string& client_ip,
                       const std::string& user_agent, const std::string& referer, uint32_t session_id,
                       int32_t session_type, ClientAuthClient* client, ISession* session);
  void CancelAuthRequest(uint64_t request_id);
  // The manager's answers (any thread): queued.
  void OnAuthSuccess(uint64_t request_id) override;
  void OnAuthFail(uint64_t request_id, uint16_t status, const std::string& location) override;
  void OnAuthRequestFailed(uint64_t request_id) override;

  // Makes this worker the requests processor (the first worker, once).
  void CreateRequestQueue();
  bool IsRequestsProcessor() const { return url_requests_ != nullptr; }
  // Outgoing requests (any thread); false on a worker that is not the
  // requests processor, for an empty url or without requestor.
  bool RequestExternalResource(int32_t method, const std::string& url, bool is_https, IUrlRequestor* requestor,
                               uint64_t range_from, uint64_t range_to, uint8_t* buffer, uint32_t buffer_capacity,
                               const S3Credentials& credentials, const std::string& body,
                               uint64_t request_id) override;
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor* requestor) override;

  // Hands an upgraded websocket viewer to the websocket live senders; false
  // when their queue refuses it (the caller answers 500).
  bool PassWebsocketClient(int socket, SSL_CTX* tls_context, SSL* tls, SslContextCache* tls_cache,
                           const std::string& request_target, uint32_t session_id, const std::string& ppv_id,
                           const std::string& user_agent, const std::string& client_ip, const std::string& app_alias,
                           std::string bytes_read = std::string());

  // The websocket hand-off queue can take one more viewer now.
  bool HasWebsocketRoom() const;

  // A downloader that reads the rest of item's body off an origin
  // connection a client session already read the header of; it stands in
  // the session table under fd. False (nothing made) for a null item or a
  // descriptor of 0 or less.
  bool CreateDownloaderSession(CacheItem* item, int fd, SSL_CTX* tls_context, SSL* tls, SslContextCache* tls_cache,
                               uint64_t offset, uint64_t size);

  SessionTable& GetSessions() { return sessions_; }
  // Connections this worker took from the accepted-clients queue since it
  // was made (any thread: statistics and tests).
  uint64_t GetTakenClients() const { return taken_clients_.load(std::memory_order_relaxed); }
  OS::ISelector* GetSelector() const { return selector_.get(); }
  SslContextCache* GetSslContextCache() const { return ssl_contexts_; }
  const WorkerSharedObjects& GetSharedObjects() const { return shared_; }

  // Clocks: wall-clock seconds (timers, the sweep, session times) and the
  // steady clock of the conditions. Tests set their own.
  using WallClock = std::function<int64_t()>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  void SetClocks(WallClock wall, SteadyClock steady);
  int64_t WallNow() const;

  // This worker's own copy of a ready shared-memory item to send with
  // sendfile, or null to send from the item's pages (see WorkerSendCopies).
  WorkerSendCopies::CopyPtr SendCopyFor(const CacheItem& item);
  const WorkerSendCopies& GetSendCopies() const { return send_copies_; }

  // Where a session renders a list it sends at once: one buffer, warm and
  // large enough after the first, for every viewer of the worker. What a
  // write leaves unsent the session copies into its own buffer before
  // another session renders here.
  std::string& GetListScratch() { return list_scratch_; }

 private:
  // Sessions waiting on one subject, in pointer order.
  using ObserverSet = std::set<ISession*>;
  template <typename Key>
  using Registry = std::map<Key, ObserverSet, std::less<>>;
  // An HLS or DASH live wait, ordered by the time its next re-check is due.
  struct StreamWaiter {
    int64_t due;
    ISession* session;
    std::string key;
    bool operator<(const StreamWaiter& other) const {
      if (due != other.due) return due < other.due;
      if (session != other.session) return session < other.session;
      return key < other.key;
    }
  };
  struct PendingAuth {
    ClientAuthClient* client;
    ISession* session;
  };
  struct UrlRequestQueue {
    std::mutex mutex;
    std::vector<std::pair<std::unique_ptr<UrlRequest>, IUrlRequestor*>> requests;
  };

  // The producer of a live output kind, null when none is installed.
  static BaseHTTPLiveManager* StreamProducer(int kind);
  // Index of the polled waiters for kind (1 and 7), -1 for the others.
  static int WaiterIndex(int kind);
  // Calls call(session) on a snapshot of the subject's sessions, skipping
  // any that left the registry meanwhile; guarded; deletes finished ones.
  template <typename Key, typename Call>
  void Deliver(Registry<Key>& registry, const Key& key, Call call);
  void GuardedCall(ISession* session, const std::function<void(ISession*)>& call);
  void CheckStreamWaiters(int64_t now, int kind);
  void DeliverAuthResults();

  struct Timer {
    ISession* session;
    int64_t expiry;
  };
  struct Condition {
    ISession* session;
    std::unique_ptr<IHighFrequencyConditionChecker> checker;
    WakeList* wake_list;
  };
  // The worker's place in a wake list, while conditions use it.
  struct WakeListUse {
    std::shared_ptr<WakeList> list;
    size_t conditions = 0;
  };
  void ReleaseWakeList(WakeList* list);
  // When the poll must look at checker (registered with list) again.
  static std::chrono::steady_clock::time_point PollFrom(const IHighFrequencyConditionChecker* checker,
                                                        const WakeList* list);

  void FireTimer(int64_t id, int64_t now);
  // Leaves the accepted-clients queue (its clients go to the common lane).
  void CloseClientsLane();
  void HandOverToHttp2(ISession* session, UpgradeToHttp2Context& context, int64_t now);
  // A socket event delivered to session, guarded; deletes it when finished.
  void DispatchEvent(ISession* session, int fd, uint32_t events, int64_t now);
  // The session's connection moves to a new IdleClientConnection, which
  // stands for it in the table; the session becomes a spare (or is
  // deleted when enough are kept).
  void ParkClient(ClientSession* session);
  // Moves the connection's entries (table and admitted clients) from one
  // session to the other.
  void MoveClient(int fd, ISession* from, ISession* to);
  void DeleteSpareSessions();
  // The place of a connection that ended in its address's count.
  void ReleaseClient(const AcceptedClient& client);

  SessionTable sessions_;
  // Reset sessions without a connection, for parked ones to resume into: a
  // busy persistent connection neither allocates nor builds a session per
  // request.
  std::vector<ClientSession*> spare_sessions_;
  int64_t last_sweep_ = 0;
  // The second of the last pass that closed expired open VOD files.
  int64_t last_open_files_drop_ = 0;
  // The wall-clock second of the current pass.
  int64_t pass_now_ = 0;
  WorkerSendCopies send_copies_;
  std::string list_scratch_;
  AcceptedClientsQueue* clients_;
  // Where the listener counted the clients per address (null without a
  // server), and the client sessions made from the queue's connections
  // (HTTP/1.x or, after the hand-over, HTTP/2), with what they came as.
  ConnectionCounts* connection_counts_;
  std::unordered_map<ISession*, AcceptedClient> admitted_;
  std::vector<std::pair<int64_t, ISession*>> idle_scratch_;
  // This worker's lane of clients_ and the eventfd a push wakes it with.
  int clients_lane_ = -1;
  bool clients_lane_closed_ = false;
  bool intake_blocked_ = false;
  size_t table_limit_ = kMaxSessionEntries;
  // Written by the lane's pushes, Wake and the exit; open until the
  // destructor's end, since producers may call the slots until their
  // registrations are removed there.
  int wake_fd_ = -1;
  // Set by the first Wake after a pass began: later ones skip the write.
  std::atomic<bool> wake_pending_{false};
  std::unique_ptr<ServerExitWaker> exit_waker_;
  std::atomic<uint64_t> taken_clients_{0};
  WorkerSharedObjects shared_;
  SslContextCache* ssl_contexts_;
  std::unique_ptr<OS::ISelector> selector_;
  int64_t timer_counter_ = -1;
  std::map<int64_t, Timer> timers_;
  int64_t last_timer_pass_ = 0;
  std::chrono::steady_clock::time_point last_condition_pass_{};
  int64_t condition_counter_ = -1;
  std::map<int64_t, Condition> conditions_;
  std::map<WakeList*, WakeListUse> wake_lists_;
  std::atomic<bool> conditions_woken_{false};
  // The earliest time a registered condition needs a poll (the earliest
  // deadline of the wake-listed ones, at once for the others): until then
  // an unwoken pass does not walk the conditions.
  std::chrono::steady_clock::time_point conditions_poll_from_ = std::chrono::steady_clock::time_point::min();
  // Sessions that put off their completion in the current delivery (null
  // once deleted meanwhile); delivering_ while CheckConditions runs them.
  std::vector<ISession*> deferred_completions_;
  bool delivering_conditions_ = false;
  WallClock wall_clock_;
  SteadyClock steady_clock_;

  // Queues filled by producers, each under its own mutex.
  std::mutex cache_queue_mutex_;
  std::set<std::string> cache_queue_;
  std::mutex stream_queue_mutex_;
  std::array<std::set<std::string>, kStreamKinds> chunk_added_queue_;
  std::array<std::set<std::string>, kStreamKinds> unregistered_queue_;
  std::mutex content_queue_mutex_;
  std::set<std::string> content_queue_;
  std::mutex transmux_queue_mutex_;
  std::set<int> transmux_queue_;
  std::mutex playlist_queue_mutex_;
  std::set<std::string> playlist_queue_;
  std::mutex auth_queue_mutex_;
  std::mutex rules_queue_mutex_;
  std::set<uint32_t> rules_queue_;
  std::vector<ClientAuthResult> auth_results_;

  // Registries, on the worker's thread only.
  std::map<uint64_t, PendingAuth> pending_auths_;
  Registry<std::string> cache_observers_;
  std::array<Registry<std::string>, kStreamKinds> stream_observers_;
  // The due time of each polled waiter (kinds 1 and 7), to find its entry.
  std::array<std::map<std::pair<std::string, ISession*>, int64_t>, 2> waiter_due_;
  std::array<std::set<StreamWaiter>, 2> stream_waiters_;
  Registry<std::string> playlist_observers_;
  Registry<std::string> content_observers_;
  std::map<int, ISession*> transmux_observers_;
  Registry<uint32_t> rules_observers_;
  // Delivery snapshots, reused from pass to pass.
  std::vector<ISession*> delivery_scratch_;
  std::vector<StreamWaiter> waiter_scratch_;

  std::unique_ptr<UrlRequestQueue> url_requests_;
};
