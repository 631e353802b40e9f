#pragma once
// The one process-wide server: it prepares the listening sockets, creates
// its objects and threads through the start table (server_start_table.h),
// waits for them on the main thread and stops them on request.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/server/requests_queue.h"
#include "core/seams/advertising_observers.h"
#include "core/seams/rules_processor.h"
#include "core/server/server_start_table.h"
#include "core/server/session_context_queue.h"
#include "core/server/dvr_transmuxer_request.h"
#include "core/server/transmuxer_request.h"
#include "core/seams/websocket_live_client.h"

namespace OS {
class ISelector;
class SelectBasedSelector;
}  // namespace OS

class AccessLogEntry;
class IAccessControl;
class PeerSocket;
class IClientDenyList;
class IUrlRequestHandler;
class MediaCacheManager;
class ServerExitWaker;
class ServerThread;
class SessionManager;
class SslContextCache;
class Statistics;
class StreamCheckerSettings;
class ThumbnailRequestsQueue;
struct ThumbnailRequest;

using AdvertisingRequestsQueue = RequestsQueue<std::shared_ptr<IObservableAdvertisingTransmuxerRequest>>;

// A listening HTTP (tls false) or HTTPS (tls true) socket.
struct ListeningSocket {
  int socket = -1;
  bool tls = false;
};

class Server {
 public:
  // A server with the core's built-in steps only.
  Server();
  explicit Server(ServerStartTable table);
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Pidfile, listener selector, TLS contexts and listening sockets. False
  // after a fatal failure was logged: the process then ends with exit code 1
  // (nothing is closed and the pidfile stays).
  bool Prepare();
  // Creates the objects and starts the threads of the start table, then
  // waits until every thread has ended. 0 after a normal stop; 1 when
  // start-up gave up, after the threads already started were stopped and
  // joined.
  int Run();
  // Releases what Prepare made and logs "server stopped".
  void Shutdown();

  // Requests the exit and interrupts the interruptible threads; callable
  // from any thread, more than once.
  void Stop();
  bool IsExitRequested() const { return exit_requested_.load(); }
  // Something the start-up settings ask for cannot be had (a listener that
  // cannot be bound): the caller has logged it with LogFatal; the server
  // stops and the process ends with 1, as when the HTTP port is taken.
  void FailStartup();
  bool HasFailedStartup() const { return failed_startup_.load(); }

  // Sleeps up to seconds, in 500 ms steps; true ("exit requested" logged at
  // verbose level) as soon as the exit is requested, false when the time is
  // up or stop_flag (when given) was found set after a step. WaitExit(0)
  // returns false at once. An interruption point.
  bool WaitExit(int seconds, const std::atomic<bool>* stop_flag = nullptr);
  // Sleeps up to milliseconds; true when the exit was requested. Logs
  // nothing. An interruption point.
  bool WaitExitMs(int milliseconds);

  // For threads that sleep on something of their own (a queue, a
  // descriptor) rather than in WaitExit: Stop calls wake once, after the
  // exit flag is set. The registration ends with the returned handle; wake
  // is never called after that.
  [[nodiscard]] std::unique_ptr<ServerExitWaker> AddExitWaker(std::function<void()> wake);

  bool IsRunning() const { return running_.load(); }
  // The panel sync thread clears it when it stops.
  void SetRunning(bool running) { running_.store(running); }
  bool IsReopenLogsRequested() const { return reopen_logs_.load(); }
  void RequestReopenLogs() { reopen_logs_.store(true); }
  void ClearReopenLogsRequest() { reopen_logs_.store(false); }
  bool IsTranscoderEnabled() const { return transcoder_enabled_.load(); }
  void SetTranscoderEnabled(bool enabled) { transcoder_enabled_.store(enabled); }

  OS::ISelector* GetListenerSelector() const;
  const std::vector<ListeningSocket>& GetListeningSockets() const { return listening_sockets_; }
  SslContextCache* GetSslContextCache() const { return ssl_contexts_.get(); }
  AcceptedClientsQueue& GetAcceptedClientsQueue() { return accepted_clients_; }
  // The HTTP connections each client address holds (listener and workers).
  ConnectionCounts& GetConnectionCounts() { return connection_counts_; }
  // The hand-off from the HTTP workers to the websocket live sender
  // threads (capacity websocket_live_max_viewers x
  // websocket_live_worker_threads). False when the record was refused (a
  // negative socket, or the queue is full): the worker still owns the
  // connection.
  bool PushWebsocketLiveClient(WSLSClientContext context) { return websocket_live_clients_.Push(std::move(context)); }
  SessionContextQueue<WSLSClientContext>& GetWebsocketLiveQueue() { return websocket_live_clients_; }

  // The VOD transmux requests of the "tmux" threads (transmuxer_threads x
  // 2000), made by the start step StartSteps::kTransmuxerQueues. False,
  // nothing queued, for an empty request (file, chunk name and target key
  // all empty), a full queue, or before the queue exists.
  bool PushTransmuxRequest(const std::string& file, bool file_is_cache_key, const std::string& chunk_name,
                           const std::string& cache_item_key, int32_t video_index, int32_t audio_index,
                           const std::string& chunk_prefix, std::shared_ptr<DashSmilInfo> smil_info,
                           bool origin_is_https, const S3Credentials& s3_credentials, const std::string& app,
                           const std::string& stream, bool ads_enabled, bool read_ahead = false);
  // Set once, before the transmuxer threads start; the server owns it.
  void SetTransmuxQueue(std::unique_ptr<TransmuxerQueue> queue) { transmux_queue_ = std::move(queue); }
  TransmuxerQueue* GetTransmuxQueue() const { return transmux_queue_.get(); }
  // The DVR content requests of the "dvrtmux" threads
  // (dvr_transmuxer_threads x 2000), made with those threads' row. False,
  // nothing queued, for an empty request, a full queue, or before the queue
  // exists.
  bool PushDvrRequest(const std::string& app_stream, const std::string& cache_item_key,
                      const std::string& chunk_name);
  void SetDvrQueue(std::unique_ptr<DvrTransmuxerQueue> queue) { dvr_queue_ = std::move(queue); }
  DvrTransmuxerQueue* GetDvrQueue() const { return dvr_queue_.get(); }
  // The JPEG thumbnail queue, made by its start step (empty before). The
  // live stream registry holds a second reference.
  std::shared_ptr<ThumbnailRequestsQueue> GetThumbnailQueue() const;
  void SetThumbnailQueue(std::shared_ptr<ThumbnailRequestsQueue> queue);
  // False without a queue, or when the queue is closed or full.
  bool PushThumbnailRequest(std::shared_ptr<ThumbnailRequest> request);
  // The advertisement jobs of the "adtmux" threads
  // (advertising_transmuxers_count x 2000), made by the start step
  // StartSteps::kAdvertisingQueue only with advertising_url set. False,
  // nothing queued, for a null job, a full queue, or when there is no queue.
  bool PushAdvertisingRequest(std::shared_ptr<IObservableAdvertisingTransmuxerRequest> request) {
    AdvertisingRequestsQueue* queue = advertising_queue_.load(std::memory_order_acquire);
    return queue != nullptr && queue->Push(std::move(request));
  }
  // Set once, before the advertising threads start; the server owns it.
  void SetAdvertisingQueue(std::unique_ptr<AdvertisingRequestsQueue> queue);
  AdvertisingRequestsQueue* GetAdvertisingQueue() const { return advertising_queue_.load(std::memory_order_acquire); }

  // The first HTTP worker's request interface, through which every
  // subsystem runs its outgoing HTTP requests. Throws std::runtime_error
  // ("requests_processor_ is not assigned", also logged) before it is set.
  IUrlRequestHandler& GetRequestsProcessor() const;
  void SetRequestsProcessor(IUrlRequestHandler* processor) { requests_processor_ = processor; }
  // The filler of remote VOD items, made by object row 14 (null before
  // and after the run).
  MediaCacheManager* GetMediaCacheManager() const { return media_cache_manager_; }
  void SetMediaCacheManager(MediaCacheManager* manager) { media_cache_manager_ = manager; }

  // Connection statistics and the session registry, made by their object
  // rows; null before. The registry goes before the statistics it reports
  // to.
  Statistics* GetStatistics() const { return statistics_.get(); }
  void SetStatistics(std::unique_ptr<Statistics> statistics);
  SessionManager* GetSessionManager() const { return session_manager_.get(); }
  void SetSessionManager(std::unique_ptr<SessionManager> session_manager);
  // The viewers' hotlink-protection check, owned by the access control
  // (null without one).
  IAccessControl* GetAccessControl() const { return access_control_; }
  void SetAccessControl(IAccessControl* access_control) { access_control_ = access_control; }
  // The pay-per-view deny list, owned by the access control (null without
  // one: nobody is denied).
  IClientDenyList* GetClientDenyList() const { return client_deny_list_; }
  void SetClientDenyList(IClientDenyList* deny_list) { client_deny_list_ = deny_list; }
  // The panel's stream checker switch, made by object row 13 (null before).
  StreamCheckerSettings* GetStreamCheckerSettings() const { return stream_checker_.get(); }
  void SetStreamCheckerSettings(std::unique_ptr<StreamCheckerSettings> settings);

  // The owners of the panel-managed settings; object rows fill in their
  // own pointers. Emptied when the run's frame goes.
  RulesManagers& GetRulesManagers() { return rules_managers_; }
  // The MPEG-TS camera registry (object row 8; null before it or when the
  // top-level program registers none).
  Mpeg2TsCameraManager* GetCameraManager() const { return rules_managers_.cameras; }
  // The settings processor (not owned), registered by the top-level
  // program.
  void SetRulesProcessor(IRulesProcessor* processor) { rules_processor_ = processor; }
  // Re-reads "drm.conf" (the argument: log what was parsed); registered by
  // the DRM code.
  void SetDrmConfLoader(std::function<bool(bool)> loader) { drm_conf_loader_ = std::move(loader); }

  // Asks the panel sync thread for a settings-only sync (its
  // RequestSync). False, nothing done, without a sync thread or when ten
  // settings-only syncs came since the last full one.
  bool SyncPanelSettings();
  // Set by the sync thread's row once it started, cleared by the thread's
  // destructor.
  void SetPanelSyncRequester(std::function<bool()> requester);

  // Hands a management API cleanup request ("/manage/dvr/cleanup_archive/")
  // with its open connection and log entry to the DVR management threads.
  // False when nobody takes it (no DVR wiring, or its queue of 50 is full):
  // the caller still owns the connection and answers 503.
  bool PushDvrCleanupRequest(std::shared_ptr<PeerSocket> socket, const std::string& stream, const std::string& url,
                             std::shared_ptr<AccessLogEntry> log_entry);
  using DvrCleanupPusher = std::function<bool(std::shared_ptr<PeerSocket>, const std::string&, const std::string&,
                                              std::shared_ptr<AccessLogEntry>)>;
  // Set by the DVR wiring once its queue exists, before the management
  // thread starts.
  void SetDvrCleanupPusher(DvrCleanupPusher pusher);
  // The same road for an MP4 export ("/manage/dvr/export_mp4/"): the queue
  // is shared with the cleanups, so a full queue refuses either.
  bool PushDvrExportRequest(std::shared_ptr<PeerSocket> socket, const std::string& stream, const std::string& url,
                            std::shared_ptr<AccessLogEntry> log_entry);
  void SetDvrExportPusher(DvrCleanupPusher pusher);

  // Applies one settings text (a panel reply or the rules file) through the
  // settings processor; see RulesApplyCall for the arguments. False only
  // when the panel does not know this server. Without a processor nothing
  // is applied and the error output is set.
  bool ApplyRules(const RulesManagers& managers, const std::string& text, std::optional<uint32_t> active_users,
                  bool& full_report, bool* full_dvr_report, bool* log_requested, bool* send_republish_stats,
                  std::set<std::string>* dvr_timeline_requests, bool from_panel, bool* error, bool forced,
                  std::string* opaque, bool* send_srt_stats, RulesLoadReport* report = nullptr);
  // Applies the rules file ("rules.conf", or the "--rules=" file) to this
  // server's owners; forced (management API reloads) gives every section a
  // new hash. With drm_only, re-reads "drm.conf" instead. False when the
  // file cannot be read or is empty (nothing changes) or the text was not
  // usable.
  // report, when given, says what the rules did section by section.
  bool LoadRules(bool from_management_api, bool drm_only, bool log_drm_parse, RulesLoadReport* report = nullptr);

  // Creates and starts the GeoIP database update thread ("gupd") through
  // the factory the access control registers, at most once per run.
  // Nothing happens when update_geoip_database is 0; without forced only
  // when it is 1 (the settings processor forces it when rules use
  // countries). A failed start logs "failed to create GeoDB update thread"
  // and a later call may try again. True when the thread runs afterwards.
  bool StartGeoDbUpdateThread(bool forced);
  void SetGeoDbUpdateThreadFactory(std::function<std::unique_ptr<ServerThread>(Server&)> factory);
  // Joins and deletes the thread (main wait step 3, and the destructor).
  void JoinGeoDbUpdateThread();

 private:
  friend class ServerExitWaker;
  struct ExitSignal;

  void AddBuiltInRows();
  bool WritePidfile();
  bool OpenListeningSockets();
  int StartAll(StartContext& run);
  bool StartThreads(StartContext& run, const ThreadRow& row);
  void MainWait(StartContext& run);
  void DrainAcceptedClients();
  bool IsInterruptible(ServerThread* thread);
  void ForgetInterruptible(ServerThread* thread);

  ServerStartTable table_;
  std::mutex panel_sync_mutex_;
  std::function<bool()> panel_sync_requester_;
  std::unique_ptr<OS::SelectBasedSelector> listener_selector_;
  std::vector<ListeningSocket> listening_sockets_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> failed_startup_{false};
  std::atomic<bool> reopen_logs_{false};
  std::atomic<bool> transcoder_enabled_{false};
  std::atomic<bool> running_{true};
  IUrlRequestHandler* requests_processor_ = nullptr;
  MediaCacheManager* media_cache_manager_ = nullptr;
  IAccessControl* access_control_ = nullptr;
  IClientDenyList* client_deny_list_ = nullptr;
  std::unique_ptr<Statistics> statistics_;
  std::unique_ptr<SessionManager> session_manager_;
  std::unique_ptr<StreamCheckerSettings> stream_checker_;
  RulesManagers rules_managers_;
  IRulesProcessor* rules_processor_ = nullptr;
  std::function<bool(bool)> drm_conf_loader_;
  std::mutex dvr_cleanup_mutex_;
  DvrCleanupPusher dvr_cleanup_pusher_;
  DvrCleanupPusher dvr_export_pusher_;
  std::mutex geo_thread_mutex_;
  std::function<std::unique_ptr<ServerThread>(Server&)> geo_thread_factory_;
  std::unique_ptr<ServerThread> geo_thread_;
  AcceptedClientsQueue accepted_clients_;
  ConnectionCounts connection_counts_;
  SessionContextQueue<WSLSClientContext> websocket_live_clients_;
  std::unique_ptr<TransmuxerQueue> transmux_queue_;
  std::unique_ptr<DvrTransmuxerQueue> dvr_queue_;
  mutable std::mutex thumbnail_queue_mutex_;
  std::shared_ptr<ThumbnailRequestsQueue> thumbnail_queue_;
  // Published once for the HTTP workers, which are already running; the
  // owner keeps it until the server goes away.
  std::unique_ptr<AdvertisingRequestsQueue> advertising_queue_owner_;
  std::vector<std::unique_ptr<AdvertisingRequestsQueue>> retired_advertising_queues_;
  std::atomic<AdvertisingRequestsQueue*> advertising_queue_{nullptr};
  std::unique_ptr<SslContextCache> ssl_contexts_;

  std::unique_ptr<ExitSignal> exit_signal_;
  std::mutex exit_wakers_mutex_;
  uint64_t next_exit_waker_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> exit_wakers_;
  // Threads that Stop interrupts; Stop and the main wait share the mutex.
  std::mutex interrupt_mutex_;
  std::vector<ServerThread*> interruptible_;
};

// A registration of Server::AddExitWaker; ends when destroyed.
class ServerExitWaker {
 public:
  ServerExitWaker(Server* server, uint64_t id) : server_(server), id_(id) {}
  ~ServerExitWaker();
  ServerExitWaker(const ServerExitWaker&) = delete;
  ServerExitWaker& operator=(const ServerExitWaker&) = delete;

 private:
  Server* server_;
  uint64_t id_;
};

// Prepare, Run and Shutdown of a constructed server: the process exit code
// (0, or 1 when Prepare failed or Run gave up).
int RunServerSteps(Server& server);
