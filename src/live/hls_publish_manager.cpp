#include "live/hls_publish_manager.h"

#include <json-c/json.h>

#include <ostream>
#include <sstream>

#include "core/base/json_values.h"
#include "core/base/json_writer.h"

HlsPublishRouteConfig HlsPublishRouteConfig::FromJson(json_object* object) {
  HlsPublishRouteConfig rule;
  const std::pair<const char*, std::string HlsPublishRouteConfig::*> keys[] = {
      {"id", &HlsPublishRouteConfig::id},         {"rid", &HlsPublishRouteConfig::rid},
      {"app", &HlsPublishRouteConfig::app},       {"stream", &HlsPublishRouteConfig::stream},
      {"url", &HlsPublishRouteConfig::url},
  };
  for (const auto& [key, field] : keys) {
    if (json_object* value = Utils::JsonMember(object, key)) rule.*field = Utils::JsonGetString(value);
  }
  if (json_object* value = Utils::JsonMember(object, "delete_on_stop")) rule.delete_on_stop = Utils::JsonGetBool(value);
  return rule;
}

void HlsPublishRouteConfig::ToJson(std::ostream& out) const {
  out << '{';
  JsonWriteStringField(out, "id", id) << ',';
  JsonWriteStringField(out, "rid", rid) << ',';
  JsonWriteStringField(out, "app", app) << ',';
  JsonWriteStringField(out, "stream", stream) << ',';
  JsonWriteStringField(out, "url", url);
  // Written only when set: rules files without it read the same back.
  if (delete_on_stop) out << ",\"delete_on_stop\":true";
  out << '}';
}

HlsPublisherConfig::HlsPublisherConfig(RtmpStreamBufferPtr source, HlsPublishRouteConfig route, int32_t owner_index)
    : source_(std::move(source)),
      route_(std::move(route)),
      owner_index_(owner_index),
      stats_(std::make_shared<LivePublisherStats>()) {
  key_ = (source_ ? source_->GetKey() : std::string()) + "/" + route_.IdentityText();
}

HlsPublishManager& HlsPublishManager::Instance() {
  static HlsPublishManager manager;
  return manager;
}

bool HlsPublishManager::Matches(const HlsPublishRouteConfig& rule, const RtmpStreamBuffer& ring) {
  return ring.GetApp() == rule.app && (rule.stream.empty() || rule.stream == ring.GetStream());
}

void HlsPublishManager::ApplySettings(const std::string& hash, std::map<std::string, HlsPublishRouteConfig> rules) {
  std::lock_guard<std::mutex> guard(lock_);
  if (received_ && hash == hash_) return;
  received_ = true;
  changed_ = true;
  hash_ = hash;
  rules_ = std::move(rules);
  HlsPublisherConfigMap wanted;
  for (const auto& [rule_key, rule] : rules_) {
    for (const auto& [stream_key, ring] : streams_) {
      if (!Matches(rule, *ring)) continue;
      auto job = std::make_shared<HlsPublisherConfig>(ring, rule, 0);
      wanted[job->GetKey()] = job;
    }
  }
  MergePanelJobs(jobs_, std::move(wanted));
}

std::string HlsPublishManager::GetHash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hash_;
}

std::map<std::string, HlsPublishRouteConfig> HlsPublishManager::GetRules() const {
  std::lock_guard<std::mutex> guard(lock_);
  return rules_;
}

bool HlsPublishManager::ToJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!received_) return false;
  out << "\"HlsPublishSettings\":{";
  JsonWriteStringField(out, "hash", hash_) << ",\"settings\":[";
  bool first = true;
  for (const auto& [id, rule] : rules_) {
    if (!first) out << ',';
    first = false;
    rule.ToJson(out);
  }
  out << "]}";
  return true;
}

std::string HlsPublishManager::WriteStatusJson() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::ostringstream out;
  out << '[';
  bool first = true;
  for (const auto& [key, job] : jobs_) {
    const HlsPublishRouteConfig& rule = job->GetRoute();
    if (!job->GetStats() || rule.rid.empty()) continue;
    if (!first) out << ',';
    first = false;
    WritePublishStatusEntry(out, rule.rid, rule.app,
                            rule.stream.empty() && job->GetSource() ? job->GetSource()->GetStream() : rule.stream,
                            *job->GetStats());
  }
  out << ']';
  return out.str();
}

void HlsPublishManager::MarkAllThreadsChanged() {
  std::lock_guard<std::mutex> guard(lock_);
  changed_ = true;
}

bool HlsPublishManager::GetThreadConfigs(HlsPublisherConfigMap& configs) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!changed_) return false;
  changed_ = false;
  configs = jobs_;
  return true;
}

void HlsPublishManager::OnStreamAdded(const RtmpStreamBufferPtr& ring) {
  if (!ring) return;
  std::lock_guard<std::mutex> guard(lock_);
  streams_[ring->GetKey()] = ring;
  for (const auto& [rule_key, rule] : rules_) {
    if (!Matches(rule, *ring)) continue;
    auto job = std::make_shared<HlsPublisherConfig>(ring, rule, 0);
    jobs_[job->GetKey()] = job;
    changed_ = true;
  }
}

void HlsPublishManager::OnStreamRemoved(const RtmpStreamBufferPtr& ring) {
  if (!ring) return;
  std::lock_guard<std::mutex> guard(lock_);
  streams_.erase(ring->GetKey());
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->second->GetSource() == ring) {
      it = jobs_.erase(it);
      changed_ = true;
    } else {
      ++it;
    }
  }
}

std::vector<std::string> HlsPublishManager::GetJobKeys() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> keys;
  for (const auto& entry : jobs_) keys.push_back(entry.first);
  return keys;
}

HlsPublisherConfigPtr HlsPublishManager::FindJob(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = jobs_.find(key);
  return found == jobs_.end() ? nullptr : found->second;
}

void HlsPublishManager::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  received_ = false;
  hash_.clear();
  rules_.clear();
  streams_.clear();
  jobs_.clear();
  changed_ = true;
}
