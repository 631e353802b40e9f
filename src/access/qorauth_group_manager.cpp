#include "access/qorauth_group_manager.h"

#include <json-c/json.h>

#include <exception>
#include <memory>
#include <ostream>
#include <utility>

#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

BaseQorauthGroupManager::BaseQorauthGroupManager() : installed_(std::make_shared<const Installed>()) {}

BaseQorauthGroupManager::~BaseQorauthGroupManager() = default;

void BaseQorauthGroupManager::ApplySettings(const std::string& hash, std::vector<QorauthGroup> groups) {
  // Compiled before publishing: viewers keep matching the old groups
  // meanwhile.
  auto installed = std::make_shared<Installed>();
  for (const QorauthGroup& group : groups) {
    std::vector<SearchPattern> patterns;
    for (const std::string& rule : group.rules) {
      try {
        patterns.emplace_back(rule);
      } catch (const std::exception&) {
        LogError("UserAgentManager: [%s] is wrong regex pattern", rule.c_str());
      }
    }
    // A later group of the same id wins.
    installed->index[group.id] = std::move(patterns);
  }
  installed->hash = hash;
  installed->groups = std::move(groups);
  installed_.Publish(std::move(installed));
}

bool BaseQorauthGroupManager::MatchId(const Installed& installed, const std::string& value, const std::string& id) {
  const auto entry = installed.index.find(id);
  if (entry == installed.index.end()) return false;
  for (const SearchPattern& pattern : entry->second) {
    try {
      if (pattern.Search(value)) return true;
    } catch (const std::exception& e) {
      // A pattern too complex for this value: it does not deny.
      LogError("group %s pattern '%s' failed on '%s': %s", id.c_str(), pattern.text().c_str(), value.c_str(),
               e.what());
    }
  }
  return false;
}

bool BaseQorauthGroupManager::Match(const std::string& value, const std::set<std::string>& ids) const {
  const SnapshotView<Installed> installed = installed_.Read();
  for (const std::string& id : ids) {
    if (MatchId(*installed, value, id)) return true;
  }
  return false;
}

bool BaseQorauthGroupManager::Match(const std::string& value, std::span<const std::string* const> ids) const {
  const SnapshotView<Installed> installed = installed_.Read();
  for (const std::string* id : ids) {
    if (MatchId(*installed, value, *id)) return true;
  }
  return false;
}

std::string BaseQorauthGroupManager::GetHash() const { return installed_.Get()->hash; }

std::vector<QorauthGroup> BaseQorauthGroupManager::GetGroups() const { return installed_.Get()->groups; }

void BaseQorauthGroupManager::ToJson(std::ostream& out) const {
  const std::shared_ptr<const Installed> installed = installed_.Get();
  const std::vector<QorauthGroup>& groups = installed->groups;
  // Every text escaped: one quote in a hash or an id would otherwise make
  // the whole rules file unreadable.
  out << '"' << SettingsKey() << "\":{";
  JsonWriteStringField(out, "hash", installed->hash) << ",\"settings\":[";
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i != 0) out << ',';
    out << '{';
    JsonWriteStringField(out, "id", groups[i].id) << ",\"rules\":[";
    for (size_t j = 0; j < groups[i].rules.size(); ++j) {
      if (j != 0) out << ',';
      out << '"';
      Utils::JsonEscapeTo(out, groups[i].rules[j]);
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
