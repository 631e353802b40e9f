#include "access/qorauth_group_manager.h"

#include <json-c/json.h>

#include <exception>
#include <mutex>
#include <ostream>
#include <utility>

#include "access/qorauth_manager.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

BaseQorauthGroupManager::~BaseQorauthGroupManager() = default;

void BaseQorauthGroupManager::ApplySettings(const std::string& hash, std::vector<QorauthGroup> groups) {
  // Compiled before the lock: viewers keep matching the old groups
  // meanwhile.
  std::map<std::string, std::vector<Pattern>, std::less<>> index;
  for (const QorauthGroup& group : groups) {
    std::vector<Pattern> patterns;
    for (const std::string& rule : group.rules) {
      try {
        Pattern pattern;
        pattern.regex.assign(rule);
        if (IsLiteralPattern(rule)) {
          pattern.literal = rule;
          pattern.is_literal = true;
        }
        patterns.push_back(std::move(pattern));
      } catch (const std::exception&) {
        LogError("UserAgentManager: [%s] is wrong regex pattern", rule.c_str());
      }
    }
    // A later group of the same id wins.
    index[group.id] = std::move(patterns);
  }
  std::unique_lock<std::shared_mutex> lock(lock_);
  hash_ = hash;
  groups_ = std::move(groups);
  index_ = std::move(index);
}

bool BaseQorauthGroupManager::MatchId(const std::string& value, const std::string& id) const {
  const auto entry = index_.find(id);
  if (entry == index_.end()) return false;
  for (const Pattern& pattern : entry->second) {
    if (pattern.is_literal) {
      if (value.find(pattern.literal) != std::string::npos) return true;
      continue;
    }
    try {
      if (boost::regex_search(value, pattern.regex)) return true;
    } catch (const std::exception& e) {
      // A pattern too complex for this value: it does not deny.
      LogError("group %s pattern '%s' failed on '%s': %s", id.c_str(), pattern.regex.str().c_str(), value.c_str(),
               e.what());
    }
  }
  return false;
}

bool BaseQorauthGroupManager::Match(const std::string& value, const std::set<std::string>& ids) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (const std::string& id : ids) {
    if (MatchId(value, id)) return true;
  }
  return false;
}

bool BaseQorauthGroupManager::Match(const std::string& value, std::span<const std::string* const> ids) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (const std::string* id : ids) {
    if (MatchId(value, *id)) return true;
  }
  return false;
}

std::string BaseQorauthGroupManager::GetHash() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return hash_;
}

std::vector<QorauthGroup> BaseQorauthGroupManager::GetGroups() const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return groups_;
}

void BaseQorauthGroupManager::ToJson(std::ostream& out) const {
  std::shared_lock<std::shared_mutex> lock(lock_);
  // Every text escaped: one quote in a hash or an id would otherwise make
  // the whole rules file unreadable.
  out << '"' << SettingsKey() << "\":{";
  JsonWriteStringField(out, "hash", hash_) << ",\"settings\":[";
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (i != 0) out << ',';
    out << '{';
    JsonWriteStringField(out, "id", groups_[i].id) << ",\"rules\":[";
    for (size_t j = 0; j < groups_[i].rules.size(); ++j) {
      if (j != 0) out << ',';
      out << '"';
      Utils::JsonEscapeTo(out, groups_[i].rules[j]);
      out << '"';
    }
    out << "]}";
  }
  out << "]}";
}

UserAgentGroupManager& UserAgentGroupManager::Instance() {
  static UserAgentGroupManager instance;
  return instance;
}

RefererGroupManager& RefererGroupManager::Instance() {
  static RefererGroupManager instance;
  return instance;
}

bool ReadQorauthGroupSection(json_object* section, const std::string& log_text, std::string& hash,
                             std::vector<QorauthGroup>& groups) {
  groups.clear();
  if (!json_object_is_type(section, json_type_object)) {
    LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(section), log_text.c_str());
    return false;
  }
  hash = Utils::JsonGetString(Utils::JsonMember(section, "hash"));
  json_object* settings = Utils::JsonMember(section, "settings");
  if (!json_object_is_type(settings, json_type_array)) return true;
  const size_t count = json_object_array_length(settings);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(settings, i);
    if (element == nullptr) continue;
    if (!json_object_is_type(element, json_type_object)) {
      LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(element), log_text.c_str());
      continue;
    }
    QorauthGroup group;
    group.id = Utils::JsonGetString(Utils::JsonMember(element, "id"));
    json_object* rules = Utils::JsonMember(element, "rules");
    if (json_object_is_type(rules, json_type_array)) {
      const size_t rule_count = json_object_array_length(rules);
      for (size_t j = 0; j < rule_count; ++j) {
        json_object* rule = json_object_array_get_idx(rules, j);
        if (rule != nullptr) group.rules.push_back(Utils::JsonGetString(rule));
      }
    }
    if (!group.id.empty() && !group.rules.empty()) groups.push_back(std::move(group));
  }
  return true;
}
