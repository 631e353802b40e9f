#include "live/hls_publish_manager.h"

#include <json-c/json.h>

#include <ostream>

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
  return rule;
}

void HlsPublishRouteConfig::ToJson(std::ostream& out) const {
  out << '{';
  JsonWriteStringField(out, "id", id) << ',';
  JsonWriteStringField(out, "rid", rid) << ',';
  JsonWriteStringField(out, "app", app) << ',';
  JsonWriteStringField(out, "stream", stream) << ',';
  JsonWriteStringField(out, "url", url) << '}';
}

HlsPublishManager& HlsPublishManager::Instance() {
  static HlsPublishManager manager;
  return manager;
}

void HlsPublishManager::ApplySettings(const std::string& hash, std::map<std::string, HlsPublishRouteConfig> rules) {
  std::lock_guard<std::mutex> guard(lock_);
  if (received_ && hash == hash_) return;
  received_ = true;
  hash_ = hash;
  rules_ = std::move(rules);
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

void HlsPublishManager::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  received_ = false;
  hash_.clear();
  rules_.clear();
}
