#pragma once
// Pulls of remote streams that players start on demand. The "LivePullSettings"
// entries say which local streams are pullable and from where; the first
// RTMP or HTTP player of such a stream makes a pull task, which registers
// the local stream at once (the players wait on it) and goes to one of the
// pull threads; a task without players and HTTP requests for its idle time
// stops and unregisters its stream.
//
// The pull threads live here; the protocol clients that they drive are
// installed by the program (RTMP now), so this layer never names them.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "core/live/live_pull_requests.h"
#include "core/live/live_stream_interfaces.h"
#include "core/live/rtmp_stream_buffer.h"
#include "core/server/server_thread.h"
#include "platform/selector.h"

struct json_object;
class LivePullManager;

// Protocol codes of a pull entry.
enum LivePullProtocol : int32_t { kPullNone = 0, kPullRtmp = 1, kPullIcecast = 2, kPullRtsp = 3 };

// One element of "LivePullSettings"."streams".
struct LivePullSettingsEntry {
  std::string id;
  std::vector<std::string> urls;
  std::string app;
  std::string stream;
  int32_t protocol = kPullNone;
  int32_t idle_time = 0;
  bool multi_streams = false;
  int32_t rtsp_mode = 0;
  std::string http_proxy;
  int32_t probe_interval = 0;

  static LivePullSettingsEntry FromJson(json_object* object);
  void ToJson(std::ostream& out) const;
  bool IsValid() const { return !id.empty() && protocol != kPullNone && !urls.empty(); }
  // Serves every stream of app, each from url + "/" + name.
  bool IsAppWide() const { return multi_streams || stream.empty(); }
};

// A stream name a player asked for that may become part of a pull URL.
bool IsPullableStreamName(const std::string& name);

class LivePullTask;
using LivePullTaskPtr = std::shared_ptr<LivePullTask>;
using LivePullHandle = LivePullTask*;

// The status entry {app, stream, state} of one pull connection.
class LivePullStatusKey {
 public:
  LivePullStatusKey(const std::string& task_key, const std::string& text);
  void SetConnected();
  // bytes x 8 / elapsed (0 for elapsed <= 0), with the state.
  void ReportBandwidth(int64_t elapsed, uint64_t bytes);
  const std::string& GetApp() const { return app_; }
  const std::string& GetStream() const { return stream_; }
  int GetState() const { return state_; }
  const std::string& GetText() const { return text_; }

 private:
  std::string app_;
  std::string stream_;
  std::string text_;
  int state_ = 0;
};

// One pull: a local stream fed from a list of source URLs.
class LivePullTask {
 public:
  LivePullTask(std::string app, std::string stream, std::vector<std::string> urls, int32_t protocol,
               int32_t idle_time);
  const std::string& GetKey() const { return key_; }
  const std::string& GetApp() const { return app_; }
  const std::string& GetStream() const { return stream_; }
  int32_t GetProtocol() const { return protocol_; }
  int32_t GetIdleSeconds() const { return idle_seconds_; }
  // The current source URLs (they change when the settings change).
  std::vector<std::string> GetUrls() const;
  void SetUrls(std::vector<std::string> urls);
  // The next URL to try (round robin).
  std::string NextUrl();
  // RTSP sources: the transport mode (0 "TCP_UDP" .. 4 "HTTP") and the
  // HTTP proxy of the tunnel, as the settings entry gives them.
  void SetRtspSettings(int32_t mode, std::string http_proxy) {
    rtsp_mode_ = mode;
    http_proxy_ = std::move(http_proxy);
  }
  int32_t GetRtspMode() const { return rtsp_mode_; }
  const std::string& GetHttpProxy() const { return http_proxy_; }

  // The registered local stream (under the task's lock).
  LiveStreamInfoPtr GetLiveStream() const;
  RtmpStreamBufferPtr GetRing() const;
  // Registers the local stream when it is not registered any more.
  bool EnsureRegistered();
  void Unregister();
  // The task's connection reached its source's stream, which feeds the
  // ring registered now. Until then what a ring holds (a description the
  // source sent before it refused to play) is no stream a viewer can play.
  void MarkReached();
  bool HasReached(const RtmpStreamBuffer& ring) const;

  int64_t GetLastUseMs() const { return last_use_ms_.load(); }
  void Touch(int64_t now_ms) { last_use_ms_.store(now_ms); }
  int32_t GetUsers() const { return users_.load(); }
  void AddUser() { ++users_; }
  void RemoveUser() { --users_; }
  bool IsRemoved() const { return removed_.load(); }
  void MarkRemoved() { removed_.store(true); }

 private:
  const std::string app_;
  const std::string stream_;
  const std::string key_;
  const int32_t protocol_;
  const int32_t idle_seconds_;
  mutable std::mutex lock_;
  std::vector<std::string> urls_;
  size_t next_url_ = 0;
  LiveStreamInfoPtr live_;
  RtmpStreamBufferPtr ring_;
  // The key of the last ring the pull reached (unique per ring).
  std::string reached_key_;
  std::atomic<int64_t> last_use_ms_{0};
  std::atomic<int32_t> users_{0};
  std::atomic<bool> removed_{false};
  // Set before the task reaches its thread, read only there.
  int32_t rtsp_mode_ = 0;
  std::string http_proxy_;
};

// One connection of a pull thread, whatever its protocol.
class ILivePullConnection {
 public:
  virtual ~ILivePullConnection() = default;
  virtual int GetSocket() const = 0;
  virtual void OnSocketEvent(uint32_t events, int64_t now) = 0;
  virtual bool IsClosed() const = 0;
  // One idle tick: true when the connection reached its idle limit.
  virtual bool OnIdleTick() = 0;
  // The statistics report, about every 10 s.
  virtual void OnStatsTimer(int64_t elapsed) = 0;
  virtual const std::string& GetSourceUrl() const = 0;
  // Why the source ended the connection before its stream started, when
  // the protocol said (the transports an RTSP source refused, a status);
  // empty otherwise. Named in the failed attempt's line.
  virtual std::string GetRefusal() const { return std::string(); }
  // Takeover: a second connection of the task holds what it receives until
  // it has enough (GetHeldCount), then takes the stream of the running one
  // (or fallback when there is none), replays what it held and becomes the
  // task's connection; the stream is never unregistered in between.
  virtual size_t GetHeldCount() const { return 0; }
  virtual bool TakeOver(ILivePullConnection* /*previous*/, LiveStreamInfoPtr /*fallback*/) { return false; }
  // A connection this one opened that the thread must drive from now on
  // (the UDP sockets of an RTSP session); null when none waits. Asked after
  // creation and after each event.
  virtual std::unique_ptr<ILivePullConnection> TakeAttached() { return nullptr; }
};

class PeerSocket;
class Server;

// Makes the connection of one protocol on a connected socket (peer set for
// TLS); stream: the task's registered local stream.
class ILivePullClient {
 public:
  virtual std::unique_ptr<ILivePullConnection> Create(OS::ISelector* selector, int socket,
                                                      std::shared_ptr<PeerSocket> peer, const LivePullTaskPtr& task,
                                                      const std::string& url, const std::string& host, uint32_t port,
                                                      const std::string& app, const std::string& stream,
                                                      LiveStreamInfoPtr live,
                                                      std::shared_ptr<LivePullStatusKey> status, bool takeover) = 0;

 protected:
  ~ILivePullClient() = default;
};

class LivePullManager final : public ILivePullRequests {
 public:
  static LivePullManager& Instance();

  // True when pull settings exist for app/stream or for the whole app.
  bool IsPullStream(const std::string& app, const std::string& stream) const override;

  // Starts or keeps the on-demand pull of app/stream for a player. When
  // `ring` is empty it receives the ring of the pulled stream. Null when
  // nothing was started or taken.
  LivePullHandle RequestOnDemand(const std::string& app, const std::string& stream, RtmpStreamBufferPtr& ring);
  void ReleaseOnDemand(LivePullHandle handle);

  // HTTP players keep a pull alive by asking again; the answer is not used.
  void RequestOnDemandHttp(const std::string& app, const std::string& stream, int64_t now_ms) override;

  // Replaces the entries (hash stored); running tasks take their new URLs.
  void ApplySettings(const std::string& hash, std::vector<LivePullSettingsEntry> entries);
  // Hash of the applied "LivePullSettings" section; empty until applied.
  std::string GetHash() const;
  // "LivePullSettings":{"hash":..,"streams":[..]}
  void ToJson(std::ostream& out) const;

  // The status of a pull connection, reported to the panel.
  void SetPullStatus(const LivePullStatusKey& key, int state, uint64_t bandwidth);
  // "LivePullStats":[{"app","stream","state":"online"|"offline","bandwidth"}]
  // of the sync request, one object per reported pull.
  void WriteStatsJson(std::string& out) const;
  int GetPullState(const std::string& task_key) const;

  // The pull threads: their count (hash of the key picks one) and the
  // protocol clients they drive.
  void SetThreadCount(int32_t count);
  void SetClient(int32_t protocol, ILivePullClient* client);
  ILivePullClient* GetClient(int32_t protocol) const;
  // The new tasks of thread index.
  std::vector<LivePullTaskPtr> TakeNewTasks(int32_t index);
  // Removes a task that has been idle for its idle time (the thread then
  // closes its connection); true when it was removed.
  bool ExpireIfIdle(const LivePullTaskPtr& task, int64_t now_ms);
  size_t GetTaskCount() const;
  // Forgets tasks and settings (tests).
  void Reset();

  static constexpr size_t kMaxTasks = 1000;
  static constexpr int32_t kDefaultIdleSeconds = 30;

 private:
  LivePullManager() = default;
  // The entry serving app/stream and the URLs it pulls it from; false when
  // none (or the name may not enter a URL).
  bool FindSourceLocked(const std::string& app, const std::string& stream, const LivePullSettingsEntry*& entry,
                        std::vector<std::string>& urls) const;
  LivePullTaskPtr CreateTaskLocked(const std::string& app, const std::string& stream, int64_t now_ms);

  mutable std::mutex lock_;
  std::string hash_;
  std::vector<LivePullSettingsEntry> entries_;
  std::map<std::string, LivePullTaskPtr> tasks_;
  std::map<int32_t, std::vector<LivePullTaskPtr>> new_tasks_;
  std::map<std::string, std::pair<int, uint64_t>> status_;
  int32_t thread_count_ = 1;
  ILivePullClient* clients_[4] = {};
  int64_t last_refusal_log_ms_ = -1;
};

// The pull thread "livepull": connects the tasks given to its index, ticks
// and replaces their connections, and stops idle ones.

class LivePullThread : public ServerThread, public OS::ISelectorEventHandler {
 public:
  LivePullThread(Server* server, ITimeService* time, int32_t index, LivePullManager* manager = &LivePullManager::Instance());
  ~LivePullThread() override;
  int Run() override;
  void OnSocketEvent(int fd, uint32_t events, int64_t now) override;
  // One pass of the body (tests).
  void RunOnce(int64_t now);
  size_t GetConnectionCount() const { return connections_.size(); }

  // A connection that has not reached its source's stream this long after
  // it was opened is a failed attempt: a viewer waiting on the pull is told
  // well within 10 s.
  static constexpr int64_t kAttemptSeconds = 6;
  // Retries after failed attempts wait twice as long each time, up to this.
  static constexpr int64_t kMaxRetrySeconds = 32;
  // A source that played and dropped (a camera rebooting, a link that
  // went away) is expected back within seconds: for this long after the
  // drop it is retried every kReturnRetrySeconds, so that it plays again
  // within a few seconds of its return; the back-off takes over after.
  static constexpr int64_t kReturnWindowSeconds = 60;
  static constexpr int64_t kReturnRetrySeconds = 1;

 private:
  struct Entry {
    LivePullTaskPtr task;
    int socket = -1;
    int64_t next_attempt = 0;
    // The status of the connection at socket: connected once it plays.
    std::shared_ptr<LivePullStatusKey> status;
    int64_t opened = 0;
    // Attempts failed in a row; the pull's state is "failing" while > 0.
    int failures = 0;
    bool was_connected = false;
    // When the stream last dropped after playing; -1 when it never played.
    int64_t dropped_at = -1;
    // The connection that will take over from socket (a changed source).
    int takeover = -1;
    int64_t next_takeover = 0;
  };
  // A connection to the task's next URL: its socket, or -1.
  int Open(Entry& entry, int64_t now, bool takeover);
  void Connect(Entry& entry, int64_t now);
  // An attempt that never reached the stream: the stream goes (waiting
  // viewers get their 404), the retry backs off, the first failure of a
  // run is logged.
  void OnAttemptFailed(Entry& entry, int64_t now, const char* reason);
  void StepTakeover(Entry& entry, int64_t now);
  void Close(Entry& entry);
  // Moves the connections that socket's connection opened into the map.
  void AdoptAttached(int socket);

  ITimeService* time_;
  int32_t index_;
  LivePullManager* manager_;
  std::shared_ptr<OS::ISelector> selector_;
  std::map<std::string, Entry> tasks_;
  std::map<int, std::unique_ptr<ILivePullConnection>> connections_;
  // Sockets of connections opened by another connection, not by a task.
  std::set<int> attached_;
  int64_t last_tick_ = 0;
  int64_t last_stats_ = 0;
};
