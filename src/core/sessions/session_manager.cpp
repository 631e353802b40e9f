#include "core/sessions/session_manager.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/seams/access_control.h"
#include "core/seams/advertising_sessions.h"
#include "core/base/config.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/session_types.h"
#include "core/base/string_utils.h"
#include "core/base/time_service.h"
#include "core/base/url_utils.h"
#include "core/sessions/statistics.h"

namespace {

// Sessions that an idle HTTP player keeps counted this long without media.
constexpr int64_t kActiveIdleSeconds = 30;

bool IsStreamSessionType(int32_t type) {
  return type == SessionTypes::kRtmp || type == SessionTypes::kRtsp || type == SessionTypes::kSrt;
}

// The host a session is registered under: without its port when
// strip_port_from_session_host is on. Only a port is cut: after "]" of a
// bracketed address, or after the one ":" of a name or IPv4 address (a bare
// IPv6 address has several and stays whole).
std::string SessionHost(const std::string& host) {
  static const bool strip = GetConfig().GetStripPortFromSessionHost();
  if (!strip) return host;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':') {
      return host.substr(0, close + 1);
    }
    return host;
  }
  const size_t colon = host.find(':');
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) return host.substr(0, colon);
  return host;
}

// Whether a request path asks for a list or manifest a player reloads (as
// opposed to media): HLS lists, DASH and HDS manifests, Smooth manifests.
bool NamesList(std::string_view url) {
  const size_t query = url.find('?');
  if (query != std::string_view::npos) url = url.substr(0, query);
  auto ends_with = [&url](std::string_view tail) {
    if (url.size() < tail.size()) return false;
    for (size_t i = 0; i < tail.size(); ++i) {
      char c = url[url.size() - tail.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != tail[i]) return false;
    }
    return true;
  };
  return ends_with(".m3u8") || ends_with(".mpd") || ends_with(".f4m") || ends_with("/manifest");
}

// What makes two sessions the same viewer's: address (the index's key),
// user agent, type, stream and signed-link client.
uint64_t ViewerKey(const SessionRecord& record) {
  const std::hash<std::string> hash;
  uint64_t key = hash(record.user_agent_hash);
  for (const std::string* part : {&record.app, &record.stream, &record.ppv_client_id}) {
    key = (key ^ hash(*part)) * 0x100000001b3ull;
  }
  return key ^ static_cast<uint64_t>(static_cast<uint32_t>(record.type));
}

bool SessionsLogEnabled() {
  const Config& config = GetConfig();
  return config.GetLogSessionsToFile() || config.GetLogSessionsToSyslog();
}

}  // namespace

SessionRecord::SessionRecord() : destroyed(std::make_shared<bool>(false)) { log_entry.status = 200; }

SessionRecord::SessionRecord(const SessionRecord& other)
    : id(other.id),
      created(other.created),
      last_access(other.last_access),
      ppv_last_delta_time(other.ppv_last_delta_time),
      ppv_delta(other.ppv_delta),
      ppv_bytes_sent(other.ppv_bytes_sent),
      extra_client_ips(other.extra_client_ips),
      user_agents(other.user_agents),
      type(other.type),
      content_kind(other.content_kind),
      ip(other.ip),
      host(other.host),
      url(other.url),
      app(other.app),
      stream(other.stream),
      user_agent_code(other.user_agent_code),
      user_agent_hash(other.user_agent_hash),
      user_agent(other.user_agent),
      origin_params(other.origin_params),
      manifest_params(other.manifest_params),
      ppv_client_id(other.ppv_client_id),
      url_key(other.url_key),
      log_entry(other.log_entry),
      shared(other.shared),
      ads_context(other.ads_context),
      terminated(other.terminated),
      bytes_received(other.bytes_received),
      bytes_sent(other.bytes_sent),
      destroyed(std::make_shared<bool>(false)),
      named(other.named),
      superseded(other.superseded),
      viewer_key(other.viewer_key) {}

SessionRecord::~SessionRecord() {
  if (destroyed) *destroyed = true;
}

SessionManager::SessionManager(Statistics* statistics, ITimeService* time_service, IAccessControl* access_control)
    : statistics_(statistics), time_service_(time_service), access_control_(access_control) {
  if (statistics_ == nullptr) throw std::invalid_argument("statistics_ != NULL");
  if (time_service_ == nullptr) throw std::invalid_argument("time_service_ != NULL");
}

SessionManager::~SessionManager() = default;

SessionRecord* SessionManager::FindSession(uint32_t id) {
  const auto it = index_.find(id);
  return it != index_.end() ? it->second : nullptr;
}

SessionRecord& SessionManager::StoreSession(std::unique_ptr<SessionRecord> record, bool active) {
  SessionRecord& stored = *record;
  stored.counted = active;
  index_[stored.id] = &stored;
  // Ids only grow (until they wrap): a new one belongs at the end, which the
  // hint makes constant time however many sessions there are.
  SessionMap& map = active ? active_ : inactive_;
  map.emplace_hint(map.end(), stored.id, std::move(record));
  return stored;
}

SessionManager::SessionMap::iterator SessionManager::EraseSession(SessionMap& map, SessionMap::iterator position) {
  index_.erase(position->first);
  deleted_ids_.erase(position->first);
  return map.erase(position);
}

void SessionManager::RemoveFromIpIndex(const SessionRecord& record) {
  if (record.ip.empty()) return;
  const auto entry = address_index_.find(record.ip);
  if (entry == address_index_.end()) {
    LogError("failed to find session ip='%s' for session id=%u type=%d", record.ip.c_str(), record.id, record.type);
    return;
  }
  AddressSessions& sessions = entry->second;
  const size_t removed = sessions.ids.erase(record.id);
  if (removed != 1) {
    LogError("removed %zu sessions instead of expected 1 for id=%u ip='%s' type=%u url='%s'", removed, record.id,
             record.ip.c_str(), static_cast<unsigned>(record.type), record.url.c_str());
  } else if ((record.named.Get() & SessionRecord::kNamed) == 0) {
    sessions.unnamed.fetch_sub(1, std::memory_order_relaxed);
  }
  const auto newest = sessions.newest.find(record.viewer_key);
  if (newest != sessions.newest.end() && newest->second == record.id) sessions.newest.erase(newest);
  if (sessions.ids.empty()) address_index_.erase(entry);
}

SessionManager::SessionMap::iterator SessionManager::DropInactive(SessionMap::iterator position) {
  const SessionRecord& record = *position->second;
  LogVerbose("session %u for %s#%s is expired (%s%s)", record.id, record.ip.c_str(),
             StatisticsProtocolName(record.type), record.host.c_str(), record.url.c_str());
  RemoveFromIpIndex(record);
  if (record.shared) {
    bool found = false;
    for (auto entry = shared_list_.begin(); entry != shared_list_.end(); ++entry) {
      if (entry->second == record.id && entry->first == record.url) {
        shared_list_.erase(entry);
        found = true;
        break;
      }
    }
    if (!found) {
      LogError("InvalidateSessions failed to find shared session url='%s' id=%u",
               Utils::MaskUrlSecrets(record.url).c_str(), record.id);
    }
  }
  return EraseSession(inactive_, position);
}

int64_t SessionManager::KeepSeconds(const SessionRecord& record, int64_t timeout) {
  const uint8_t named = record.named.Get();
  const bool replaced = record.superseded && (named & SessionRecord::kNamedByList) == 0;
  if ((named & SessionRecord::kNamed) == 0 || replaced) return std::min(timeout, kUnnamedKeepSeconds);
  return timeout;
}

bool SessionManager::MakeRoom(const std::string& ip, int64_t now) {
  // One client that never comes back with its ids (a poller, a load tool)
  // keeps no more than the allowance: its oldest such sessions go first, a
  // batch at a time so that each new one does not walk the address again.
  const auto entry = address_index_.find(ip);
  if (entry != address_index_.end() &&
      entry->second.unnamed.load(std::memory_order_relaxed) >= kMaxUnnamedPerAddress) {
    uint32_t unnamed = entry->second.unnamed.load(std::memory_order_relaxed);
    const uint32_t keep = kMaxUnnamedPerAddress - kMaxUnnamedPerAddress / 8;
    std::vector<uint32_t> victims;
    for (const uint32_t id : entry->second.ids) {
      if (unnamed <= keep) break;
      const SessionRecord* record = FindSession(id);
      if (record == nullptr || record->counted || record->shared ||
          (record->named.Get() & SessionRecord::kNamed) != 0) {
        continue;
      }
      victims.push_back(id);
      --unnamed;
    }
    for (const uint32_t id : victims) {
      const auto it = inactive_.find(id);
      if (it != inactive_.end()) DropInactive(it);
    }
    if (!victims.empty()) {
      LogVerbose("dropped %zu sessions of %s that no request came back to", victims.size(), ip.c_str());
    }
  }

  const size_t limit = static_cast<size_t>(GetConfig().GetMaxSessions());
  if (limit == 0 || index_.size() < limit) return true;
  // Full: the idlest inactive sessions make room, a batch at a time.
  std::vector<std::pair<int64_t, uint32_t>> idlest;
  idlest.reserve(inactive_.size());
  for (const auto& [id, record] : inactive_) {
    if (!record->shared) idlest.emplace_back(record->last_access.Get(), id);
  }
  const bool log = now >= full_logged_ + 60 || full_logged_ == INT64_MIN;
  if (idlest.empty()) {
    if (log) {
      full_logged_ = now;
      LogError("sessions limit of %zu (max_sessions) reached with every session counted: new viewers are refused",
                 limit);
    }
    return false;
  }
  const size_t batch = std::min(idlest.size(), std::max<size_t>(1, limit / 64));
  std::nth_element(idlest.begin(), idlest.begin() + static_cast<std::ptrdiff_t>(batch - 1), idlest.end());
  for (size_t i = 0; i < batch; ++i) {
    const auto it = inactive_.find(idlest[i].second);
    if (it != inactive_.end()) DropInactive(it);
  }
  if (log) {
    full_logged_ = now;
    LogError("sessions limit of %zu (max_sessions) reached: dropped the %zu idlest inactive sessions", limit,
               batch);
  }
  return true;
}

void SessionManager::WriteLogLines(const std::vector<PendingLogLine>& lines) {
  for (const PendingLogLine& line : lines) {
    line.entry.Write(line.id, line.duration, line.bytes_received, line.bytes_sent);
  }
}

uint32_t SessionManager::OpenSession(int32_t type, const std::string& ip, const std::string& host,
                                     const std::string& url, const std::string& user_agent,
                                     const std::string& referer, const std::string& signature, int32_t& status,
                                     const std::string& request_line, bool shared, std::string* ppv_client_id,
                                     bool merge_pd) {
  status = 1;
  const std::string session_host = SessionHost(host);
  std::string app;
  std::string stream;
  if (!Utils::SplitStreamPath(type, url, app, stream, nullptr, true, false)) {
    LogError("failed to split url='%s' session_type=%d", Utils::MaskUrlSecrets(url).c_str(), type);
    return 0;
  }
  std::string client_id;
  if (access_control_ != nullptr) {
    const int32_t result = access_control_->Authorize(session_host, app, stream, ip, type, user_agent, referer,
                                                      signature, client_id, true);
    if (result != AccessResults::kNoRules && result != AccessResults::kAllowed) {
      status = result;
      return 0;
    }
  }
  std::string shared_url;
  if (shared) {
    stream = "http_origin_common";
    shared_url = "/" + app + "/" + stream;
    type = SessionTypes::kShared;
  }

  // Everything that needs no lock is prepared first, the record's memory
  // included: every viewer without a session id opens one, and the workers
  // queue on this lock.
  const int64_t now = time_service_->Now();
  auto owned = std::make_unique<SessionRecord>();
  SessionRecord& record = *owned;
  record.type = type;
  record.host = session_host;
  record.url = shared ? shared_url : url;
  if (!shared) record.ip = ip;
  record.app = std::move(app);
  record.stream = std::move(stream);
  record.user_agent_code = Utils::UserAgentCode(user_agent);
  record.user_agent_hash = Utils::ClientHash(ip, user_agent);
  record.user_agent = user_agent;
  record.created = record.last_access = record.ppv_last_delta_time = now;
  record.shared = shared;
  record.ppv_client_id = client_id;
  record.log_entry.start_time = static_cast<uint64_t>(now);
  record.log_entry.client_ip = ip;
  record.log_entry.referer = referer;
  record.log_entry.user_agent = user_agent;
  record.log_entry.request_line = request_line;

  std::lock_guard<std::shared_mutex> lock(mutex_);
  // The shared lookup and the insertion under one holding of the lock: two
  // first viewers of an application cannot make two shared sessions.
  if (shared) {
    for (const auto& [entry_url, entry_id] : shared_list_) {
      if (entry_url == shared_url) {
        LogDebug("reusing shared session=%u shared_url='%s'", entry_id, Utils::MaskUrlSecrets(shared_url).c_str());
        return entry_id;
      }
    }
  }
  if (merge_pd && type == SessionTypes::kPd) {
    const auto entry = address_index_.find(ip);
    if (entry != address_index_.end()) {
      for (uint32_t candidate : entry->second.ids) {
        const SessionRecord* other_record = FindSession(candidate);
        if (other_record == nullptr || !other_record->counted) continue;
        const SessionRecord& other = *other_record;
        if (other.type == SessionTypes::kPd && other.user_agent_hash == record.user_agent_hash && other.url == url) {
          return candidate;
        }
      }
    }
  }
  if (report_user_agents_ != 0) record.user_agents.insert(user_agent);
  if (!shared && !MakeRoom(ip, now)) return 0;

  uint32_t id = 0;
  for (int attempt = 0; attempt < 100 && id == 0; ++attempt) {
    uint32_t candidate = last_id_ + 1;
    if (candidate == 0) candidate = 1;
    last_id_ = candidate;
    if (index_.count(candidate) != 0) {
      LogError("session=%u already exists", candidate);
      continue;
    }
    id = candidate;
  }
  if (id == 0) {
    LogError("failed to generate a new session id");
    return 0;
  }
  record.id = id;
  const bool counted = IsStreamSessionType(type) || type == SessionTypes::kKwiq;
  // Sessions that live with their connection, and the shared ones, are not
  // waiting for a viewer to come back.
  if (counted || shared) record.named = SessionRecord::kNamed | SessionRecord::kNamedByList;
  SessionRecord& stored = StoreSession(std::move(owned), counted);
  if (counted) {
    statistics_->Connected(stored.ip, stored.host, stored.app, stored.stream, stored.shared);
  }
  if (shared) {
    shared_list_.emplace_back(shared_url, id);
    LogVerbose("registered shared session id=%u host='%s' shared_url='%s' url='%s'", id, stored.host.c_str(),
               shared_url.c_str(), url.c_str());
  } else {
    if (!stored.ip.empty()) {
      AddressSessions& sessions = address_index_[stored.ip];
      sessions.ids.insert(sessions.ids.end(), id);
      if ((stored.named.Get() & SessionRecord::kNamed) == 0) {
        sessions.unnamed.fetch_add(1, std::memory_order_relaxed);
        // The viewer's previous session, when it used that one only for
        // media, is not coming back: it need not outlive its traffic long.
        stored.viewer_key = ViewerKey(stored);
        const auto [newest, inserted] = sessions.newest.try_emplace(stored.viewer_key, id);
        if (!inserted) {
          if (SessionRecord* previous = FindSession(newest->second)) previous->superseded = true;
          newest->second = id;
        }
      }
    }
    LogVerbose("registered session=%u type=%d client='%s' host='%s' url='%s'", id, type, ip.c_str(),
               stored.host.c_str(), Utils::MaskUrlSecrets(url).c_str());
  }
  if (ppv_client_id != nullptr) *ppv_client_id = client_id;
  return id;
}

bool SessionManager::CheckPpvClient(const std::string& ip, uint32_t id, int32_t& type, const std::string& url,
                                    const std::string& user_agent, const std::string& referer,
                                    const std::string& signature, int32_t& status, std::string* ppv_client_id) {
  const Config& config = GetConfig();
  std::shared_lock<std::shared_mutex> lock(mutex_);
  status = 1;
  if (config.GetRestrictSessionIp()) {
    const auto entry = address_index_.find(ip);
    if (entry == address_index_.end() || entry->second.ids.count(id) == 0) return false;
  }
  SessionRecord* record = FindSession(id);
  if (record == nullptr || record->terminated) return false;
  type = record->type;
  if (config.GetRestrictSessionUrl()) {
    std::string app;
    std::string stream;
    if (!Utils::SplitStreamPath(record->type, url, app, stream, nullptr, true, false)) {
      LogError("failed to split URL='%s'", Utils::MaskUrlSecrets(url).c_str());
      return false;
    }
    // Variant and chunk paths under the stream pass.
    if (app != record->app || !Utils::StartsWith(stream, record->stream)) return false;
  }
  std::string client_id;
  if (access_control_ != nullptr) {
    const std::shared_ptr<bool> destroyed = record->destroyed;
    const std::string host = record->host;
    const std::string app = record->app;
    const std::string stream = record->stream;
    int32_t session_type = record->type;
    lock.unlock();
    const int32_t result = access_control_->Authorize(host, app, stream, ip, session_type, user_agent, referer,
                                                      signature, client_id, false);
    // An expired link does not end a session that is already running.
    if (result != AccessResults::kNoRules && result != AccessResults::kAllowed &&
        result != AccessResults::kExpired) {
      status = result;
      return false;
    }
    lock.lock();
    if (*destroyed) return false;
    record = FindSession(id);
    if (record == nullptr) return false;
  }
  if (record->ppv_client_id != client_id) {
    LogError("ppv client %s[ppv_id=%s] tried to use ppv_id=%s", ip.c_str(), record->ppv_client_id.c_str(),
             client_id.c_str());
    status = 3;
    return false;
  }
  if (ppv_client_id != nullptr) *ppv_client_id = client_id;
  const uint8_t named = SessionRecord::kNamed | (NamesList(url) ? SessionRecord::kNamedByList : 0);
  if ((record->named.Get() & named) != named &&
      (record->named.Mark(named) & SessionRecord::kNamed) == 0 && !record->ip.empty()) {
    const auto entry = address_index_.find(record->ip);
    if (entry != address_index_.end()) entry->second.unnamed.fetch_sub(1, std::memory_order_relaxed);
  }
  // The report's lists of a session's addresses and user agents change
  // rarely; only then is the lock taken alone.
  const bool restrict_ip = config.GetRestrictSessionIp();
  const int64_t limit =
      report_client_ips_ != 0 ? report_client_ips_ : static_cast<int64_t>(config.GetPpvMaxClientIpsInReport());
  auto adds_ip = [&](const SessionRecord& r) {
    return !restrict_ip && limit > 1 && ip != r.ip && r.extra_client_ips.count(ip) == 0 &&
           static_cast<int64_t>(r.extra_client_ips.size()) < limit - 1;
  };
  auto adds_agent = [&](const SessionRecord& r) {
    return r.user_agents.size() < report_user_agents_ && r.user_agents.count(user_agent) == 0;
  };
  if (!adds_ip(*record) && !adds_agent(*record)) return true;
  const std::shared_ptr<bool> destroyed = record->destroyed;
  lock.unlock();
  std::lock_guard<std::shared_mutex> alone(mutex_);
  // The request passed its check; a record gone meanwhile has nothing to note.
  if (*destroyed) return true;
  record = FindSession(id);
  if (record == nullptr) return true;
  if (adds_ip(*record)) record->extra_client_ips.insert(ip);
  if (adds_agent(*record)) record->user_agents.insert(user_agent);
  return true;
}

void SessionManager::ReportTraffic(SessionRecord& record, bool wait) {
  const uint64_t received = record.unreported_received.Take();
  const uint64_t sent = record.unreported_sent.Take();
  if (wait) {
    statistics_->UpdateSessionStatistics(record.ip, record.host, record.app, record.stream, received, sent);
  } else if (!statistics_->TryUpdateSessionStatistics(record.host, record.app, record.stream, received, sent)) {
    record.unreported_received += received;
    record.unreported_sent += sent;
  }
}

void SessionManager::UpdateStatistics(uint32_t id, int32_t bytes_received, int32_t bytes_sent, bool activate) {
  const int64_t now = time_service_->Now();
  // A negative delta is a caller's mistake: the statistics only ever add.
  auto add_transfer = [&](SessionRecord& record) {
    record.last_access = now;
    record.ppv_bytes_sent += static_cast<uint32_t>(bytes_sent);
    record.bytes_sent += static_cast<uint64_t>(static_cast<int64_t>(bytes_sent));
    record.bytes_received += static_cast<uint64_t>(static_cast<int64_t>(bytes_received));
    record.unreported_received += bytes_received > 0 ? static_cast<uint64_t>(bytes_received) : 0;
    record.unreported_sent += bytes_sent > 0 ? static_cast<uint64_t>(bytes_sent) : 0;
  };
  {
    // The common case, every transfer of a counted session: only counters
    // change, and workers serving the same session do not wait for each
    // other, nor for the statistics (what they could not add now, the next
    // transfer or the sweep adds).
    std::shared_lock<std::shared_mutex> lock(mutex_);
    SessionRecord* record = FindSession(id);
    if (record == nullptr) {
      LogDebug("no session=%u to update statistics for", id);
      return;
    }
    if (record->counted || !activate) {
      add_transfer(*record);
      ReportTraffic(*record, false);
      return;
    }
  }
  std::lock_guard<std::shared_mutex> lock(mutex_);
  SessionRecord* record = FindSession(id);
  if (record == nullptr) {
    LogDebug("no session=%u to update statistics for", id);
    return;
  }
  if (!record->counted && activate) {
    // Usually the newest of the active ones: the hint saves the search.
    active_.insert(active_.end(), inactive_.extract(id));
    record->counted = true;
    statistics_->Connected(record->ip, record->host, record->app, record->stream, record->shared);
    record->log_entry.start_time = static_cast<uint64_t>(now);
  }
  add_transfer(*record);
  ReportTraffic(*record, true);
}

bool SessionManager::CloseSession(uint32_t id) {
  std::vector<PendingLogLine> lines;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    auto it = active_.find(id);
    if (it != active_.end()) {
      SessionRecord& record = *it->second;
      if (!IsStreamSessionType(record.type)) return false;
      const int32_t duration = SessionDurationSeconds(record.created, time_service_->Now());
      ReportTraffic(record, true);
      statistics_->Disconnected(record.type, record.ip, record.host, record.app, record.stream,
                                record.user_agent_code, record.user_agent_hash, duration);
      RemoveFromIpIndex(record);
      if (SessionsLogEnabled()) {
        record.log_entry.status = 0;
        record.log_entry.request_line = "PLAY /" + record.app + "/" + record.stream + " " +
                                        StatisticsProtocolName(record.type);
        lines.push_back({record.log_entry, id, duration, record.bytes_received, record.bytes_sent});
      }
      EraseSession(active_, it);
    } else {
      it = inactive_.find(id);
      if (it == inactive_.end() || it->second->shared) return false;
      ReportTraffic(*it->second, true);
      RemoveFromIpIndex(*it->second);
      EraseSession(inactive_, it);
      return true;
    }
  }
  WriteLogLines(lines);
  return true;
}

void SessionManager::InvalidateSessions() {
  const int64_t now = time_service_->Now();
  const int64_t timeout = GetConfig().GetSessionTimeout();
  IAdvertisingSessions* const advertising = GetConfig().GetAdvertisingUrl().empty() ? nullptr : advertising_;
  const bool log_sessions = SessionsLogEnabled();
  std::vector<PendingLogLine> lines;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    // Traffic that transfers could not add while the statistics were busy.
    for (SessionMap* map : {&active_, &inactive_}) {
      for (auto& entry : *map) {
        SessionRecord& record = *entry.second;
        if (record.unreported_received.Get() != 0 || record.unreported_sent.Get() != 0) ReportTraffic(record, true);
      }
    }
    for (auto it = active_.begin(); it != active_.end();) {
      SessionRecord& record = *it->second;
      // Stream sessions end only when their sender closes them.
      if (IsStreamSessionType(record.type) || (record.last_access + kActiveIdleSeconds >= now && !record.terminated)) {
        ++it;
        continue;
      }
      if (!record.shared) {
        const int32_t duration = SessionDurationSeconds(record.created, record.last_access);
        statistics_->Disconnected(record.type, record.ip, record.host, record.app, record.stream,
                                  record.user_agent_code, record.user_agent_hash, duration);
        if (log_sessions) {
          lines.push_back({record.log_entry, record.id, duration, record.bytes_received, record.bytes_sent});
        }
      }
      if (advertising != nullptr) {
        advertising->AddFinishedSession(record.id, record.app, record.stream, record.ppv_client_id, record.ip,
                                        record.user_agent);
      }
      const auto next = std::next(it);
      record.counted = false;
      inactive_.insert(active_.extract(it));
      it = next;
    }
    for (auto it = inactive_.begin(); it != inactive_.end();) {
      const SessionRecord& record = *it->second;
      if (record.last_access + KeepSeconds(record, timeout) >= now && !record.terminated) {
        ++it;
        continue;
      }
      it = DropInactive(it);
    }
  }
  WriteLogLines(lines);
}

bool SessionManager::IsSessionTerminated(uint32_t id) {
  if (id == 0) return false;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const SessionRecord* record = FindSession(id);
  return record == nullptr || record->terminated;
}

void SessionManager::DeleteSessions(const std::set<uint32_t>& ids) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  for (uint32_t id : ids) {
    SessionRecord* record = FindSession(id);
    if (record == nullptr || record->shared) continue;
    record->terminated = true;
    deleted_ids_.insert(id);
  }
}

void SessionManager::CopySessionIds(std::set<uint32_t>& ids) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  ids = deleted_ids_;
}

size_t SessionManager::GetActiveCount() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return active_.size();
}

size_t SessionManager::GetInactiveCount() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return inactive_.size();
}
