#include "panel/panel_sync_settings.h"

#include <json-c/json.h>

#include <cstring>
#include <ostream>

#include "core/base/config.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"

namespace {

SyncTarget ConfiguredTarget() {
  const Config& config = GetConfig();
  SyncTarget target;
  target.domain = config.GetPanelHost();
  target.port = config.GetPanelPort();
  target.ssl_disabled = config.GetPanelSslDisabled();
  return target;
}

}  // namespace

PanelSyncSettings& PanelSyncSettings::Instance() {
  static PanelSyncSettings settings;
  return settings;
}

PanelSyncSettings::PanelSyncSettings() : PanelSyncSettings(ConfiguredTarget()) {}

PanelSyncSettings::PanelSyncSettings(SyncTarget default_target)
    : default_target_(std::move(default_target)), targets_{default_target_} {}

std::string PanelSyncSettings::GetHash() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return hash_;
}

void PanelSyncSettings::Set(const std::string& hash, const std::vector<SyncTarget>& targets) {
  std::lock_guard<std::mutex> guard(mutex_);
  hash_ = hash;
  targets_.clear();
  ++version_;
  bool has_default = false;
  for (const SyncTarget& target : targets) {
    targets_.push_back(target);
    if (target == default_target_) has_default = true;
  }
  if (!has_default) targets_.push_back(default_target_);
}

void PanelSyncSettings::FirstLocked(SyncTargetCursor& cursor) const {
  cursor.target = targets_.front();
  cursor.version = version_;
  cursor.index = 0;
}

void PanelSyncSettings::FirstTarget(SyncTargetCursor& cursor) const {
  std::lock_guard<std::mutex> guard(mutex_);
  FirstLocked(cursor);
}

void PanelSyncSettings::RefreshTarget(SyncTargetCursor& cursor) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (cursor.version != version_) FirstLocked(cursor);
}

void PanelSyncSettings::NextTarget(SyncTargetCursor& cursor) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (cursor.version != version_) {
    FirstLocked(cursor);
    return;
  }
  cursor.index = cursor.index + 1 < targets_.size() ? cursor.index + 1 : 0;
  cursor.target = targets_[cursor.index];
}

std::vector<SyncTarget> PanelSyncSettings::GetTargets() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return targets_;
}

bool PanelSyncSettings::ToJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (hash_.empty()) return false;
  out << "\"PanelSyncSettings\":{";
  JsonWriteStringField(out, "hash", hash_) << ",\"SyncDomains\":[";
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (i > 0) out << ',';
    // Escaped: a quote in a domain from the panel must not break the file.
    out << '{';
    JsonWriteStringField(out, "domain", targets_[i].domain);
    if (targets_[i].port != 443) out << ",\"port\":" << targets_[i].port;
    out << '}';
  }
  out << "]}";
  return true;
}

bool PanelSyncSettings::Apply(json_object* section, const std::string& log_text) {
  if (!json_object_is_type(section, json_type_object)) {
    LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(section), log_text.c_str());
    return false;
  }
  std::string hash;
  std::vector<SyncTarget> targets;
  if (json_object* value = Utils::JsonMember(section, "hash")) hash = Utils::JsonGetString(value);
  json_object* domains = Utils::JsonMember(section, "SyncDomains");
  if (domains != nullptr && json_object_is_type(domains, json_type_array)) {
    const size_t count = json_object_array_length(domains);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(domains, i);
      if (!json_object_is_type(element, json_type_object)) {
        LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(element), log_text.c_str());
        continue;
      }
      // Panel-listed endpoints start from its API host and always use TLS.
      SyncTarget target;
      target.domain = kPanelApiHost;
      if (json_object* domain = Utils::JsonMember(element, "domain")) target.domain = Utils::JsonGetString(domain);
      // 0: the entry is left out, as one without a domain is.
      Utils::JsonReadIntField(Utils::JsonMember(element, "port"), 0, 65535, target.port);
      if (target.domain.empty() || target.port == 0) continue;
      targets.push_back(std::move(target));
    }
  }
  Set(hash, targets);
  return true;
}
