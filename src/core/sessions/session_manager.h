#pragma once
// The registry of viewer sessions. Every counted viewer connection (HTTP
// players, RTMP, RTSP, KWIQ, SRT) gets a session id here; the registry
// checks new viewers with the access control, binds later requests that
// carry the id to the first one, reports connections, traffic and
// disconnections to Statistics, writes the sessions-log lines, expires idle
// sessions, keeps the sessions file across restarts and a few values per
// session for the HTTP delivery.
//
// Lock order: the sessions lock, then Statistics, the sessions log and the
// advertising hooks. The HTTP-origin lock is never held with it. The
// per-request calls (the id check, transfers of a counted session, the
// per-session values) hold the sessions lock shared, so the workers serving
// one session's requests do not queue on each other; whatever adds or
// removes records, or changes more than a counter, holds it alone.
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/log_files.h"

class AdsHlsContext;
class IAccessControl;
class IAdvertisingSessions;
class ITimeService;
class Statistics;
struct json_object;

// Sessions-file load modes (sessions_load_mode).
namespace SessionsLoadModes {
inline constexpr int32_t kAuto = 0;
inline constexpr int32_t kPartially = 1;
inline constexpr int32_t kEntirely = 2;
}  // namespace SessionsLoadModes

// Origin content kinds of a session.
namespace OriginContentKinds {
inline constexpr int32_t kUnknown = 0;
inline constexpr int32_t kOnDemand = 1;
inline constexpr int32_t kLive = 2;
}  // namespace OriginContentKinds

using SessionUrlKey = std::array<uint8_t, 16>;

// Whole seconds from from to to; 0 when to is not later, capped at the
// 32-bit limit.
inline int32_t SessionDurationSeconds(int64_t from, int64_t to) {
  if (to <= from) return 0;
  return to - from > INT32_MAX ? INT32_MAX : static_cast<int32_t>(to - from);
}

// A counter of a record that the per-transfer update changes while other
// workers read the registry (they hold its lock shared); a copy of the record
// takes the value.
template <typename T>
class SessionCounter {
 public:
  SessionCounter(T value = 0) noexcept : value_(value) {}  // NOLINT: a plain number where one was
  SessionCounter(const SessionCounter& other) noexcept : value_(other.Get()) {}
  SessionCounter& operator=(const SessionCounter& other) noexcept {
    Set(other.Get());
    return *this;
  }
  SessionCounter& operator=(T value) noexcept {
    Set(value);
    return *this;
  }
  SessionCounter& operator+=(T delta) noexcept {
    value_.fetch_add(delta, std::memory_order_relaxed);
    return *this;
  }
  operator T() const noexcept { return Get(); }  // NOLINT: read like the number it counts
  T Get() const noexcept { return value_.load(std::memory_order_relaxed); }
  void Set(T value) noexcept { value_.store(value, std::memory_order_relaxed); }
  T Take() noexcept { return value_.exchange(0, std::memory_order_relaxed); }
  // Sets bits; the value before.
  T Mark(T bits) noexcept { return value_.fetch_or(bits, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

struct SessionRecord {
  SessionRecord();
  // A copy (the pay-per-view snapshot) shares the advertising context but
  // has a destroyed flag of its own.
  SessionRecord(const SessionRecord& other);
  SessionRecord(SessionRecord&& other) noexcept = default;
  SessionRecord& operator=(const SessionRecord&) = delete;
  SessionRecord& operator=(SessionRecord&&) = delete;
  // Sets the destroyed flag, so a holder of the flag learns the record is
  // gone.
  ~SessionRecord();

  // Shared and terminated sessions never match; an empty filter matches all.
  bool MatchesFilter(const std::string& app, const std::string& stream, const std::string& client_ip) const;
  // The management API's object of the session.
  void WriteJson(std::ostream& out) const;

  uint32_t id = 0;
  int64_t created = 0;      // seconds since 1970
  SessionCounter<int64_t> last_access = 0;  // last traffic
  int64_t ppv_last_delta_time = 0;
  int64_t ppv_delta = 0;  // milliseconds covered by the last snapshot
  SessionCounter<uint32_t> ppv_bytes_sent = 0;
  std::set<std::string> extra_client_ips;
  std::set<std::string> user_agents;
  int32_t type = 0;
  int32_t content_kind = 0;
  std::string ip;
  std::string host;
  std::string url;
  std::string app;
  std::string stream;
  std::string user_agent_code;
  std::string user_agent_hash;
  std::string user_agent;
  std::string origin_params;
  std::string manifest_params;
  std::string ppv_client_id;
  SessionUrlKey url_key{};  // all zero: none
  SessionLogEntry log_entry;
  bool shared = false;
  std::shared_ptr<AdsHlsContext> ads_context;
  bool terminated = false;
  SessionCounter<uint64_t> bytes_received = 0;
  SessionCounter<uint64_t> bytes_sent = 0;
  // Traffic not yet added to Statistics: a transfer whose update finds the
  // statistics busy leaves its bytes here for the next update or the sweep.
  SessionCounter<uint64_t> unreported_received = 0;
  SessionCounter<uint64_t> unreported_sent = 0;
  std::shared_ptr<bool> destroyed;
  // In the registry's active map (its own bookkeeping).
  bool counted = false;
  // Which later requests named the id (kNamed, kNamedByList): a session
  // nobody ever came back to, or one a player used only for media and then
  // replaced with a newer one, needs no hour of memory.
  static constexpr uint8_t kNamed = 1;
  static constexpr uint8_t kNamedByList = 2;
  SessionCounter<uint8_t> named = 0;
  // A newer session of the same viewer (address, user agent, type, stream)
  // was opened after this one.
  bool superseded = false;
  // Hash of what makes two sessions the same viewer's.
  uint64_t viewer_key = 0;
};

class SessionManager {
 public:
  // statistics and time_service must be given (std::invalid_argument
  // otherwise); access_control may be null (every viewer allowed).
  SessionManager(Statistics* statistics, ITimeService* time_service, IAccessControl* access_control);
  virtual ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Set before any session exists; null keeps advertising out.
  void SetAdvertising(IAdvertisingSessions* advertising) { advertising_ = advertising; }

  // A new session id, or 0 with status 1 (internal failure) or the access
  // control's refusal code. A shared session (HTTP-origin application) and,
  // with merge, a progressive download of the same viewer and url reuse an
  // existing id.
  uint32_t OpenSession(int32_t type, const std::string& ip, const std::string& host, const std::string& url,
                       const std::string& user_agent, const std::string& referer, const std::string& signature,
                       int32_t& status, const std::string& request_line, bool shared, std::string* ppv_client_id,
                       bool merge_pd);
  // Whether a request naming session id may go on; type receives the
  // session's type. False with status 1 (refuse with 403) or a refusal code.
  bool CheckPpvClient(const std::string& ip, uint32_t id, int32_t& type, const std::string& url,
                      const std::string& user_agent, const std::string& referer, const std::string& signature,
                      int32_t& status, std::string* ppv_client_id);
  // After each transfer; activate says the bytes were media, which counts a
  // new or idle session.
  void UpdateStatistics(uint32_t id, int32_t bytes_received, int32_t bytes_sent, bool activate);
  // Ends an RTMP, RTSP or SRT session, or forgets an uncounted one. False
  // for counted HTTP and KWIQ sessions (they end by expiry), shared sessions
  // and unknown ids.
  bool CloseSession(uint32_t id);
  // The expiry sweep of the utility thread.
  void InvalidateSessions();
  bool IsSessionTerminated(uint32_t id);
  // Marks the sessions terminated (management API); the sweep removes them.
  void DeleteSessions(const std::set<uint32_t>& ids);
  void CopySessionIds(std::set<uint32_t>& ids);

  // The sessions file: loaded before the listener starts, saved after every
  // thread ended (no lock: nothing else uses the registry then). An empty
  // path is the default file.
  void LoadSessions(const std::string& path, int32_t mode);
  void SaveSessions(const std::string& path);
  static std::string SerializeSession(const SessionRecord& record);
  // "/manage/sessions": a JSON array of the active (or inactive) sessions
  // matching the filters.
  void WriteSessionsJson(std::ostream& out, bool active, const std::string& app, const std::string& stream,
                         const std::string& client_ip);

  // Values of a session for the HTTP delivery; unknown ids give empty
  // values and change nothing.
  bool SetOriginPlaylistParams(uint32_t id, const std::string& origin_params, const std::string& manifest_params);
  std::string GetOriginPlaylistParams(uint32_t id);
  std::string GetOriginPlaylistExtra(uint32_t id);
  void SetOriginPlaylistKind(uint32_t id, int32_t kind);
  int32_t GetOriginPlaylistKind(uint32_t id);
  bool GetSessionUrlKey(uint32_t id, SessionUrlKey& key);
  bool SetSessionUrlKey(uint32_t id, const SessionUrlKey& key);
  void SetSessionStatusCode(uint32_t id, uint32_t status);
  // The session's advertising context for app/stream (made on first use);
  // empty for an unknown id or when the session's context is another
  // stream's.
  std::shared_ptr<AdsHlsContext> GetAdsHlsContext(uint32_t id, const std::string& app, const std::string& stream);
  // One advertisement a viewer was shown, handed to advertising (nothing
  // without it).
  void ReportAdvertisement(uint32_t id, const std::string& app, const std::string& stream, const std::string& user,
                           const std::string& client_ip, const std::string& user_agent, const std::string& content_id,
                           const std::string& rule_id, const std::string& uri);
  // Copies of the counted sessions for the pay-per-view report; restarts
  // their pay-per-view counters.
  void CollectPpvSessions(std::vector<SessionRecord>& sessions);
  void SetPpvReportLimits(uint16_t report_client_ips, uint16_t report_user_agents);
  void ReleaseAdvertisingState();

  // HTTP-origin applications (their viewers share one session per
  // application); under their own lock.
  bool SetHttpOriginApps(const std::string& hash, const std::vector<std::string>& apps);
  bool IsHttpOriginApp(const std::string& path);
  std::string GetHttpOriginAppsHash();
  // The "HttpOriginApps" member of rules.conf.
  void WriteHttpOriginAppsJson(std::ostream& out);

  // Sessions of one address that no request came back to, kept at most;
  // the oldest go first beyond it.
  static constexpr uint32_t kMaxUnnamedPerAddress = 1000;
  // Seconds without traffic after which such a session (and a media-only
  // one its viewer replaced) is forgotten.
  static constexpr int64_t kUnnamedKeepSeconds = 30;

  // Counts of both maps (tests and the benchmark).
  size_t GetActiveCount();
  size_t GetInactiveCount();

 private:
  // Records live apart from the tree nodes: an id lookup walks small nodes
  // only, and moving a record between the maps moves a pointer.
  using SessionMap = std::map<uint32_t, std::unique_ptr<SessionRecord>>;
  // A sessions-log line to write once the lock is released.
  struct PendingLogLine {
    SessionLogEntry entry;
    uint32_t id;
    int32_t duration;
    uint64_t bytes_received;
    uint64_t bytes_sent;
  };

  // The record of an id in either map, or null; the caller holds the lock.
  SessionRecord* FindSession(uint32_t id);
  // Puts a new record into the active or inactive map and the id index.
  SessionRecord& StoreSession(std::unique_ptr<SessionRecord> record, bool active);
  // Destroys a record of map (the index forgets it); the next position.
  SessionMap::iterator EraseSession(SessionMap& map, SessionMap::iterator position);
  void RemoveFromIpIndex(const SessionRecord& record);
  // Removes an inactive record with everything that indexes it (the
  // shared list included); the next position.
  SessionMap::iterator DropInactive(SessionMap::iterator position);
  // Before a new record of ip is stored: drops the oldest sessions of the
  // address nobody came back to beyond its allowance, and the idlest
  // inactive sessions when the registry is full. False when the registry is
  // full of counted sessions (the new one is refused).
  bool MakeRoom(const std::string& ip, int64_t now);
  // How long an inactive record is kept without traffic.
  static int64_t KeepSeconds(const SessionRecord& record, int64_t timeout);
  void LoadSessionsFile(const std::string& path);
  void LoadSessionsFilePartially(const std::string& path);
  std::unique_ptr<SessionRecord> ParseSessionRecord(json_object* object);
  void InsertLoadedSession(std::unique_ptr<SessionRecord> record, bool active);
  static void WriteLogLines(const std::vector<PendingLogLine>& lines);
  // The record's unreported traffic to Statistics; with wait false only when
  // the statistics are free at once (the bytes stay otherwise).
  void ReportTraffic(SessionRecord& record, bool wait);

  std::shared_mutex mutex_;
  SessionMap active_;
  SessionMap inactive_;
  // Every record of both maps by id: the lookup of the per-transfer calls.
  std::unordered_map<uint32_t, SessionRecord*> index_;
  // Sessions by client address.
  struct AddressSessions {
    std::set<uint32_t> ids;
    // Those of ids no request has named yet.
    std::atomic<uint32_t> unnamed{0};
    // The newest session of each viewer key.
    std::unordered_map<uint64_t, uint32_t> newest;
  };
  std::map<std::string, AddressSessions> address_index_;
  // When the registry last said it was full (a line a minute at most).
  int64_t full_logged_ = INT64_MIN;
  std::list<std::pair<std::string, uint32_t>> shared_list_;
  std::set<uint32_t> deleted_ids_;
  Statistics* const statistics_;
  uint32_t last_id_ = 0;
  ITimeService* const time_service_;
  IAccessControl* const access_control_;
  IAdvertisingSessions* advertising_ = nullptr;
  std::mutex origin_mutex_;
  std::set<std::string> http_origin_apps_;
  // http_origin_apps_ is not empty: without such apps a request asks no lock.
  std::atomic<bool> any_http_origin_apps_{false};
  std::string http_origin_apps_hash_;
  uint16_t report_client_ips_ = 0;
  uint16_t report_user_agents_ = 0;
};
