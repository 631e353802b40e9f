// Per-session values of the session registry for the HTTP delivery, the
// pay-per-view snapshot and the HTTP-origin applications.
#include <ostream>

#include "core/seams/advertising_sessions.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/time_service.h"
#include "core/sessions/session_manager.h"

bool SessionManager::SetOriginPlaylistParams(uint32_t id, const std::string& origin_params,
                                             const std::string& manifest_params) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  SessionRecord* record = FindSession(id);
  if (record == nullptr) return false;
  if (GetConfig().GetUpdateOriginSessionParams() || record->origin_params.empty()) {
    record->origin_params = origin_params;
    LogVerbose("set origin params for session=%u params='%s'", id, origin_params.c_str());
  }
  record->manifest_params = manifest_params;
  return true;
}

std::string SessionManager::GetOriginPlaylistParams(uint32_t id) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const SessionRecord* record = FindSession(id);
  return record != nullptr ? record->origin_params : std::string();
}

std::string SessionManager::GetOriginPlaylistExtra(uint32_t id) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const SessionRecord* record = FindSession(id);
  return record != nullptr ? record->manifest_params : std::string();
}

void SessionManager::SetOriginPlaylistKind(uint32_t id, int32_t kind) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  SessionRecord* record = FindSession(id);
  if (record != nullptr) record->content_kind = kind;
}

int32_t SessionManager::GetOriginPlaylistKind(uint32_t id) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const SessionRecord* record = FindSession(id);
  return record != nullptr ? record->content_kind : OriginContentKinds::kUnknown;
}

bool SessionManager::GetSessionUrlKey(uint32_t id, SessionUrlKey& key) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const SessionRecord* record = FindSession(id);
  if (record == nullptr || record->url_key == SessionUrlKey{}) return false;
  key = record->url_key;
  return true;
}

bool SessionManager::SetSessionUrlKey(uint32_t id, const SessionUrlKey& key) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  SessionRecord* record = FindSession(id);
  if (record == nullptr) return false;
  record->url_key = key;
  return true;
}

void SessionManager::SetSessionStatusCode(uint32_t id, uint32_t status) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  SessionRecord* record = FindSession(id);
  if (record != nullptr) record->log_entry.status = status;
}

std::shared_ptr<AdsHlsContext> SessionManager::GetAdsHlsContext(uint32_t id, const std::string& app,
                                                                const std::string& stream) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  SessionRecord* record = FindSession(id);
  if (record == nullptr) return nullptr;
  if (record->ads_context) {
    if (record->ads_context->GetApp() == app && record->ads_context->GetStream() == stream) {
      return record->ads_context;
    }
    LogError("failed to get ads hls context, session=%u app=%s stream=%s", id, app.c_str(), stream.c_str());
    return nullptr;
  }
  record->ads_context = advertising_ != nullptr ? advertising_->CreateHlsContext(app, stream)
                                                : std::make_shared<AdsHlsContext>(app, stream);
  return record->ads_context;
}

void SessionManager::ReportAdvertisement(uint32_t id, const std::string& app, const std::string& stream,
                                         const std::string& user, const std::string& client_ip,
                                         const std::string& user_agent, const std::string& content_id,
                                         const std::string& rule_id, const std::string& uri) {
  if (advertising_ != nullptr) {
    advertising_->SetSessionInfo(id, app, stream, user, client_ip, user_agent, content_id, rule_id, uri);
  }
}

void SessionManager::CollectPpvSessions(std::vector<SessionRecord>& sessions) {
  const int64_t now = time_service_->Now();
  std::lock_guard<std::shared_mutex> lock(mutex_);
  sessions.clear();
  sessions.reserve(active_.size());
  for (auto& [id, pointer] : active_) {
    SessionRecord& record = *pointer;
    const int64_t delta = (now - record.ppv_last_delta_time) * 1000;
    record.ppv_delta = delta > 0 ? delta : 0;
    record.ppv_last_delta_time = now;
    sessions.push_back(record);
    record.ppv_bytes_sent = 0;
    record.extra_client_ips.clear();
    record.user_agents.clear();
  }
}

void SessionManager::SetPpvReportLimits(uint16_t report_client_ips, uint16_t report_user_agents) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  report_client_ips_ = report_client_ips;
  report_user_agents_ = report_user_agents;
}

void SessionManager::ReleaseAdvertisingState() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  for (SessionMap* map : {&active_, &inactive_}) {
    for (auto& entry : *map) entry.second->ads_context.reset();
  }
}

bool SessionManager::SetHttpOriginApps(const std::string& hash, const std::vector<std::string>& apps) {
  std::lock_guard<std::mutex> lock(origin_mutex_);
  if (hash == http_origin_apps_hash_) return false;
  http_origin_apps_.clear();
  http_origin_apps_.insert(apps.begin(), apps.end());
  http_origin_apps_hash_ = hash;
  any_http_origin_apps_.store(!http_origin_apps_.empty(), std::memory_order_release);
  return true;
}

bool SessionManager::IsHttpOriginApp(const std::string& path) {
  if (path.size() <= 2) return false;
  const size_t slash = path.find('/', 1);
  if (slash == std::string::npos) return false;
  if (GetConfig().GetHttpOrigin()) return true;
  if (!any_http_origin_apps_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(origin_mutex_);
  return http_origin_apps_.count(path.substr(1, slash - 1)) != 0;
}

std::string SessionManager::GetHttpOriginAppsHash() {
  std::lock_guard<std::mutex> lock(origin_mutex_);
  return http_origin_apps_hash_;
}

void SessionManager::WriteHttpOriginAppsJson(std::ostream& out) {
  std::lock_guard<std::mutex> lock(origin_mutex_);
  // Hash and names come from the panel: escaped, so rules.conf stays JSON.
  out << "\"HttpOriginApps\":{\"hash\":\"";
  Utils::JsonEscapeTo(out, http_origin_apps_hash_);
  out << "\",\"apps\":[";
  bool first = true;
  for (const std::string& app : http_origin_apps_) {
    if (!first) out << ',';
    first = false;
    out << "{\"name\":\"";
    Utils::JsonEscapeTo(out, app);
    out << "\"}";
  }
  out << "]}";
}
