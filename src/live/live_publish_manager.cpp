#include "live/live_publish_manager.h"

#include <json-c/json.h>
#include <strings.h>

#include <ostream>
#include <set>
#include <sstream>

#include "core/base/digest.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/live/live_stream_manager.h"
#include "core/seams/hls_key_source.h"
#include "drm/drm_manager.h"

namespace {

constexpr const char* kSchemaNames[] = {"NONE", "TARVEX", "DIGEST", "AKAMAI", "LIMELIGHT", "PERISCOPE", "RTMP"};
constexpr int32_t kSchemaCount = 7;
// 65535 is left out, as for every listen interface.
constexpr int32_t kMaxPort = 65534;

std::string Text(json_object* object, const char* key) { return Utils::JsonGetString(Utils::JsonMember(object, key)); }

}  // namespace

const char* PublishAuthSchemaName(PublishAuthSchema schema) {
  const auto index = static_cast<int32_t>(schema);
  return index >= 0 && index < kSchemaCount ? kSchemaNames[index] : "NONE";
}

int32_t ParsePublishAuthSchema(json_object* value) {
  if (value == nullptr) return 0;
  if (json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_double)) {
    const int32_t number = Utils::JsonGetInt(value);
    return number >= 0 && number < kSchemaCount ? number : -1;
  }
  const std::string text = Utils::JsonGetString(value);
  if (text.empty()) return 0;
  for (int32_t i = 0; i < kSchemaCount; ++i) {
    if (strcasecmp(text.c_str(), kSchemaNames[i]) == 0) return i;
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] < '0' + kSchemaCount) return text[0] - '0';
  return -1;
}

LivePublishRouteConfig LivePublishRouteConfig::FromJson(json_object* object) {
  LivePublishRouteConfig rule;
  rule.id = Text(object, "id");
  rule.rid = Text(object, "rid");
  rule.src_app = Text(object, "src_app");
  rule.src_stream = Text(object, "src_stream");
  rule.dest_addr = Text(object, "dest_addr");
  // Anything but a port reads as none (the rule is not valid): Problem
  // names it, one line rather than a number reader's "read as 0" too.
  json_object* port = Utils::JsonMember(object, "dest_port");
  int64_t number = 0;
  rule.dest_port = PortProblem(port).empty() && Utils::JsonWholeNumber(port, &number) ? static_cast<int32_t>(number) : 0;
  rule.dest_app = Text(object, "dest_app");
  rule.dest_stream = Text(object, "dest_stream");
  rule.dest_app_params = Text(object, "dest_app_params");
  rule.dest_stream_params = Text(object, "dest_stream_params");
  rule.dest_login = Text(object, "dest_login");
  rule.dest_password = Text(object, "dest_password");
  const int32_t schema = ParsePublishAuthSchema(Utils::JsonMember(object, "auth_schema"));
  // An unknown schema makes the rule unusable rather than silently unauthenticated.
  rule.auth_schema = static_cast<PublishAuthSchema>(schema < 0 ? 0 : schema);
  if (schema < 0) rule.dest_port = 0;
  rule.akamai_stream_id = Text(object, "akamai_stream_id");
  rule.ssl = Utils::JsonGetBool(Utils::JsonMember(object, "ssl"));
  rule.keep_src_stream_params = Utils::JsonGetBool(Utils::JsonMember(object, "keep_src_stream_params"));
  return rule;
}

void LivePublishRouteConfig::ToJson(std::ostream& out) const {
  out << '{';
  JsonWriteStringField(out, "id", id) << ',';
  JsonWriteStringField(out, "rid", rid) << ',';
  JsonWriteStringField(out, "src_app", src_app) << ',';
  JsonWriteStringField(out, "src_stream", src_stream) << ',';
  JsonWriteStringField(out, "dest_addr", dest_addr) << ',';
  out << "\"dest_port\":" << dest_port << ',';
  JsonWriteStringField(out, "dest_app", dest_app) << ',';
  JsonWriteStringField(out, "dest_stream", dest_stream) << ',';
  JsonWriteStringField(out, "dest_app_params", dest_app_params) << ',';
  JsonWriteStringField(out, "dest_stream_params", dest_stream_params) << ',';
  JsonWriteStringField(out, "dest_login", dest_login) << ',';
  JsonWriteStringField(out, "dest_password", dest_password) << ',';
  JsonWriteStringField(out, "auth_schema", PublishAuthSchemaName(auth_schema)) << ',';
  JsonWriteStringField(out, "akamai_stream_id", akamai_stream_id) << ',';
  out << "\"ssl\":" << (ssl ? "true" : "false") << ",\"keep_src_stream_params\":"
      << (keep_src_stream_params ? "true" : "false") << '}';
}

bool LivePublishRouteConfig::IsValid() const {
  return dest_port >= 1 && dest_port <= kMaxPort && !id.empty() && !src_app.empty() && !dest_addr.empty();
}

std::string LivePublishRouteConfig::PortProblem(json_object* value) {
  if (value == nullptr) return "dest_port is missing";
  int64_t port = 0;
  const bool whole = Utils::JsonWholeNumber(value, &port);
  if (whole && port >= 1 && port <= kMaxPort) return std::string();
  return std::string("dest_port ") + json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN) +
         " is not a port from 1 to " + std::to_string(kMaxPort);
}

std::string LivePublishRouteConfig::Problem(json_object* object) const {
  std::string port = PortProblem(Utils::JsonMember(object, "dest_port"));
  if (!port.empty()) return port;
  if (ParsePublishAuthSchema(Utils::JsonMember(object, "auth_schema")) < 0) {
    return "auth_schema '" + Text(object, "auth_schema") + "' is none of NONE, TARVEX, DIGEST, AKAMAI, LIMELIGHT, "
           "PERISCOPE, RTMP (or 0 to 6)";
  }
  if (id.empty()) return "id is empty";
  if (src_app.empty()) return "src_app is empty";
  if (dest_addr.empty()) return "dest_addr is empty";
  return std::string();
}

std::string LivePublishRouteConfig::IdentityText() const {
  std::ostringstream out;
  out << id << '/' << rid << '/' << src_app << '/' << src_stream << '/' << dest_addr << '/' << dest_port << '/'
      << dest_app << '/' << dest_stream << '/' << dest_app_params << '/' << dest_stream_params << '/' << dest_login
      << '/' << dest_password << '/' << static_cast<int32_t>(auth_schema) << '/' << akamai_stream_id << '/' << ssl
      << '/' << keep_src_stream_params;
  return out.str();
}

std::string LivePublishRouteConfig::Describe() const {
  std::ostringstream out;
  out << "id=" << id << " src=" << src_app << '/' << src_stream << " dest=" << (ssl ? "rtmps://" : "rtmp://")
      << dest_addr << ':' << dest_port << '/' << dest_app << '/' << dest_stream << " login=" << dest_login
      << " password=" << (dest_password.empty() ? "" : "***") << " auth_schema=" << PublishAuthSchemaName(auth_schema);
  return out.str();
}

// ---- LivePublisherStats ----

void LivePublisherStats::Start(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  last_time_ = now;
  bytes_received_ = 0;
  bytes_sent_ = 0;
  // A new connection counts its bytes from zero: an older, larger count
  // would make its first bandwidth negative.
  last_bytes_ = 0;
  ++retry_count_;
}

void LivePublisherStats::SetState(int state) {
  std::lock_guard<std::mutex> guard(lock_);
  connected_ = state == 1;
}

void LivePublisherStats::SetState(int state, uint64_t duration, uint64_t bytes_received, uint64_t bytes_sent,
                                  uint64_t bandwidth) {
  std::lock_guard<std::mutex> guard(lock_);
  connected_ = state == 1;
  session_duration_ = duration;
  bytes_received_ = bytes_received;
  bytes_sent_ = bytes_sent;
  bandwidth_ = bandwidth;
}

void LivePublisherStats::Update(int64_t now, uint64_t bytes_sent, uint64_t bytes_received) {
  std::lock_guard<std::mutex> guard(lock_);
  if (now > last_time_) {
    const uint64_t elapsed = static_cast<uint64_t>(now - last_time_);
    session_duration_ += elapsed;
    const uint64_t delta = bytes_sent >= last_bytes_ ? bytes_sent - last_bytes_ : 0;
    bandwidth_ = delta * 8 / elapsed;
    bytes_sent_ = bytes_sent;
    bytes_received_ = bytes_received;
    connected_ = true;
  }
  last_time_ = now;
  last_bytes_ = bytes_sent;
}

void LivePublisherStats::WriteJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (retry_count_ != 0) out << "\"retry_count\":" << retry_count_ << ',';
  out << "\"state\":\"" << (connected_ ? "connected" : "disconnected") << '"';
  if (connected_) out << ",\"session_duration\":" << session_duration_ << ",\"bandwidth\":" << bandwidth_;
}

bool LivePublisherStats::IsConnected() const {
  std::lock_guard<std::mutex> guard(lock_);
  return connected_;
}
uint32_t LivePublisherStats::GetRetryCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return retry_count_;
}
uint64_t LivePublisherStats::GetSessionDuration() const {
  std::lock_guard<std::mutex> guard(lock_);
  return session_duration_;
}
uint64_t LivePublisherStats::GetBandwidth() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bandwidth_;
}
uint64_t LivePublisherStats::GetBytesSent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_sent_;
}

void WritePublishStatusEntry(std::ostream& out, const std::string& rid, const std::string& app,
                             const std::string& stream, const LivePublisherStats& stats) {
  out << '{';
  JsonWriteStringField(out, "rid", rid) << ',';
  JsonWriteStringField(out, "src_app", app) << ',';
  JsonWriteStringField(out, "src_stream", stream) << ',';
  stats.WriteJson(out);
  out << '}';
}

// ---- LivePublisherConfig ----

LivePublisherConfig::LivePublisherConfig(RtmpStreamBufferPtr source, LivePublishRouteConfig route,
                                         int32_t owner_index)
    : source_(std::move(source)),
      route_(std::move(route)),
      owner_index_(owner_index),
      stats_(std::make_shared<LivePublisherStats>()) {
  key_ = (source_ ? source_->GetKey() : std::string()) + "/" + route_.id;
}

// ---- BasePublishManager ----

BasePublishManager::BasePublishManager(std::string section) : section_(std::move(section)), changed_(1, false) {}

void BasePublishManager::SetThreadCount(int32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  thread_count_ = count < 1 ? 1 : count;
  changed_.assign(static_cast<size_t>(thread_count_), true);
}

int32_t BasePublishManager::GetThreadCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return thread_count_;
}

bool BasePublishManager::Matches(const LivePublishRouteConfig& rule, const RtmpStreamBuffer& ring) {
  return ring.GetApp() == rule.src_app && (rule.src_stream.empty() || rule.src_stream == ring.GetStream());
}

void BasePublishManager::MarkAllLocked() {
  for (size_t i = 0; i < changed_.size(); ++i) changed_[i] = true;
  ++version_;
}

void BasePublishManager::MarkAllThreadsChanged() {
  std::lock_guard<std::mutex> guard(lock_);
  MarkAllLocked();
}

void BasePublishManager::ApplySettings(const std::string& hash, std::map<std::string, LivePublishRouteConfig> rules) {
  std::lock_guard<std::mutex> guard(lock_);
  if (hash == hash_) return;
  MarkAllLocked();
  rules_ = std::move(rules);
  hash_ = hash;
  LivePublisherConfigMap wanted;
  for (const auto& [rule_key, rule] : rules_) {
    for (const auto& [stream_key, ring] : streams_) {
      if (!Matches(rule, *ring)) continue;
      auto job = std::make_shared<LivePublisherConfig>(ring, rule, 0);
      wanted[job->GetKey()] = job;
    }
  }
  MergePanelJobs(jobs_, std::move(wanted));
}

std::string BasePublishManager::GetHash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hash_;
}

void BasePublishManager::ToJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  out << '"' << section_ << "\":{";
  JsonWriteStringField(out, "hash", hash_) << ",\"settings\":[";
  bool first = true;
  for (const auto& [key, rule] : rules_) {
    if (!first) out << ',';
    first = false;
    rule.ToJson(out);
  }
  out << "]}";
}

std::string BasePublishManager::WriteStatusJson() const {
  std::lock_guard<std::mutex> guard(lock_);
  return StatusJsonLocked();
}

std::string BasePublishManager::StatusJsonLocked() const {
  std::ostringstream out;
  out << '[';
  bool first = true;
  for (const auto& [key, job] : jobs_) {
    const LivePublishRouteConfig& rule = job->GetRoute();
    if (!job->GetStats() || rule.rid.empty()) continue;
    if (!first) out << ',';
    first = false;
    WritePublishStatusEntry(out, rule.rid, rule.src_app,
                            rule.src_stream.empty() && job->GetSource() ? job->GetSource()->GetStream() : rule.src_stream,
                            *job->GetStats());
  }
  out << ']';
  return out.str();
}

namespace {
constexpr int32_t kApiOwnerIndex = 1;
constexpr char kReplyOk[] = "{\"status\": \"Ok\"";
constexpr char kReplyNotFound[] = "{\"status\": \"NotFound\"}";
}  // namespace

void BasePublishManager::WriteStatsJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  out << kReplyOk << ",\"stats\":" << StatusJsonLocked() << '}';
}

void BasePublishManager::WriteRulesJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  out << kReplyOk << ",\"rules\":[";
  bool first = true;
  for (const auto& [id, rule] : api_rules_) {
    if (!first) out << ',';
    first = false;
    rule.ToJson(out);
  }
  out << "]}";
}

void BasePublishManager::WriteRuleJson(std::ostream& out, const std::string& id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = api_rules_.find(id);
  if (found == api_rules_.end()) {
    out << kReplyNotFound;
    return;
  }
  out << kReplyOk << ",\"rule\":";
  found->second.ToJson(out);
  out << '}';
}

bool BasePublishManager::EraseApiJobsLocked(const std::string& id) {
  bool erased = false;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->second->GetOwnerIndex() == kApiOwnerIndex && it->second->GetRoute().id == id) {
      it = jobs_.erase(it);
      erased = true;
    } else {
      ++it;
    }
  }
  return erased;
}

// A rule added for a stream not yet published must not see its publish
// refused as going nowhere.
void BasePublishManager::NameApiConsumersLocked() const {
  std::set<std::string> apps;
  for (const auto& [id, rule] : api_rules_) {
    apps.insert(rule.src_app);
  }
  LiveStreamManager::GetInstance().SetAppConsumers(section_ + " (management API)", std::move(apps));
}

void BasePublishManager::DeleteRuleJson(std::ostream& out, const std::string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (api_rules_.erase(id) == 0) {
    out << kReplyNotFound;
    return;
  }
  EraseApiJobsLocked(id);
  MarkAllLocked();
  NameApiConsumersLocked();
  out << kReplyOk << '}';
}

void BasePublishManager::AddRuleJson(std::ostream& out, const LivePublishRouteConfig& rule) {
  std::lock_guard<std::mutex> guard(lock_);
  EraseApiJobsLocked(rule.id);
  api_rules_[rule.id] = rule;
  NameApiConsumersLocked();
  for (const auto& [stream_key, ring] : streams_) {
    if (!Matches(rule, *ring)) continue;
    auto job = std::make_shared<LivePublisherConfig>(ring, rule, kApiOwnerIndex);
    // A panel job under the same key keeps running.
    jobs_.emplace(job->GetKey(), job);
  }
  MarkAllLocked();
  out << kReplyOk << ",\"rule\":";
  rule.ToJson(out);
  out << '}';
}

bool BasePublishManager::GetThreadConfigs(std::string& state, LivePublisherConfigMap& configs, int32_t index,
                                          int32_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  // The protections take part: the jobs of an application protected by a
  // reload stop within the threads' next poll.
  const std::string version =
      hash_ + "#" + std::to_string(version_) + "#" + std::to_string(ProtectionGeneration());
  const size_t slot = index >= 0 ? static_cast<size_t>(index) : 0;
  if (slot >= changed_.size()) changed_.resize(slot + 1, true);
  if (!changed_[slot] && state == version) return false;
  changed_[slot] = false;
  state = version;
  configs.clear();
  DrmManager& drm = DrmManager::Instance();
  for (const auto& [key, job] : jobs_) {
    if (count <= 1 || static_cast<int32_t>(Utils::Md5FirstWordModulo(key, static_cast<uint32_t>(count))) == index) {
      // Another server would get a protected stream in the clear: its
      // jobs stay listed but never run (refused with one line).
      const RtmpStreamBufferPtr& source = job->GetSource();
      if (source && drm.RefusesOutput(source->GetApp(), source->GetStream(), DrmManager::kOutputRepublish)) continue;
      configs[key] = job;
    }
  }
  return true;
}

void BasePublishManager::OnStreamAdded(const RtmpStreamBufferPtr& ring) {
  if (!ring) return;
  std::lock_guard<std::mutex> guard(lock_);
  streams_[ring->GetKey()] = ring;
  bool added = false;
  for (const auto& [rule_key, rule] : rules_) {
    if (!Matches(rule, *ring)) continue;
    auto job = std::make_shared<LivePublisherConfig>(ring, rule, 0);
    jobs_[job->GetKey()] = job;
    added = true;
  }
  for (const auto& [id, rule] : api_rules_) {
    if (!Matches(rule, *ring)) continue;
    auto job = std::make_shared<LivePublisherConfig>(ring, rule, kApiOwnerIndex);
    jobs_.emplace(job->GetKey(), job);
    added = true;
  }
  if (added) MarkAllLocked();
}

void BasePublishManager::OnStreamRemoved(const RtmpStreamBufferPtr& ring) {
  if (!ring) return;
  std::lock_guard<std::mutex> guard(lock_);
  streams_.erase(ring->GetKey());
  bool removed = false;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->second->GetSource() == ring) {
      it = jobs_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) MarkAllLocked();
}

size_t BasePublishManager::GetJobCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return jobs_.size();
}

std::vector<std::string> BasePublishManager::GetJobKeys() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> keys;
  for (const auto& entry : jobs_) keys.push_back(entry.first);
  return keys;
}

LivePublisherConfigPtr BasePublishManager::FindJob(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = jobs_.find(key);
  return found == jobs_.end() ? nullptr : found->second;
}

void BasePublishManager::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  hash_.clear();
  rules_.clear();
  api_rules_.clear();
  streams_.clear();
  jobs_.clear();
  MarkAllLocked();
}

size_t BasePublishManager::FlagCountLocked() const { return changed_.size(); }

BasePublishManager& GetRtmpPublishManager() {
  static BasePublishManager manager("RtmpPublishSettings");
  return manager;
}

BasePublishManager& GetRtspPublishManager() {
  static BasePublishManager manager("RtspPublishSettings");
  return manager;
}
