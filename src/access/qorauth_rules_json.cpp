// The "ServerAuthorizationProperties" section: read from the panel's reply
// (or the rules file) and written back into the rules file.
#include <json-c/json.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <sstream>

#include "access/qorauth_manager.h"
#include "access/signed_link.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

void LogTypeError(json_object* value, const std::string& log_text) {
  LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(value), log_text.c_str());
}

// Texts of an array's elements in order; anything but an array gives none.
template <typename Add>
void ForEachText(json_object* array, Add add) {
  if (!json_object_is_type(array, json_type_array)) return;
  const size_t count = json_object_array_length(array);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(array, i);
    if (element != nullptr) add(Utils::JsonGetString(element));
  }
}

void ReadList(json_object* array, std::vector<std::string>& list) {
  ForEachText(array, [&list](std::string text) { list.push_back(std::move(text)); });
}

// A number's JSON text or a string's content, read as an unsigned decimal
// the way stream extraction does ("100" and 100 alike; unreadable is 0).
uint64_t ReadUnsigned64(json_object* value) {
  std::istringstream in(Utils::JsonGetString(value));
  uint64_t number = 0;
  in >> number;
  return number;
}

void ReadAuth(json_object* auth, AuthRule& rule, const std::string& log_text) {
  if (!json_object_is_type(auth, json_type_object)) {
    LogTypeError(auth, log_text);
    return;
  }
  ReadList(Utils::JsonMember(auth, "AllowRule"), rule.allow_rule);
  ReadList(Utils::JsonMember(auth, "DenyRule"), rule.deny_rule);
  ReadList(Utils::JsonMember(auth, "DeniedUserAgentGroups"), rule.denied_user_agent_groups);
  ReadList(Utils::JsonMember(auth, "DeniedRefererGroups"), rule.denied_referer_groups);
}

void ReadSigning(json_object* signing, AuthRule& rule, const std::string& log_text, size_t& unknown_words) {
  if (!json_object_is_type(signing, json_type_object)) {
    LogTypeError(signing, log_text);
    return;
  }
  Utils::JsonReadIntField(Utils::JsonMember(signing, "TimeTolerance"), 0, INT32_MAX, rule.time_tolerance);
  if (json_object* value = Utils::JsonMember(signing, "Password")) rule.password = Utils::JsonGetString(value);
  json_object* protocols = Utils::JsonMember(signing, "Protocols");
  if (!json_object_is_type(protocols, json_type_array)) return;
  const size_t count = json_object_array_length(protocols);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(protocols, i);
    if (element == nullptr) continue;
    std::string word = Utils::JsonGetString(element);
    // A word no output has would leave the output the operator meant
    // unsigned without a word.
    if (SignedLinkWordTypes(word) == 0) {
      ++unknown_words;
      const std::string expected = std::string("a protocol name (") + SignedLinkWordList() + ")";
      Utils::LogJsonWrongType(element, expected.c_str(), "nothing: it asks no link a signature");
    }
    rule.protocols.insert(std::move(word));
  }
}

AuthRule ReadRule(json_object* element, const std::string& log_text, size_t& unknown_words) {
  AuthRule rule;
  using Utils::JsonMember;
  static constexpr std::pair<const char*, std::string AuthRule::*> kTexts[] = {
      {"VHostName", &AuthRule::vhost_name},
      {"AppName", &AuthRule::app_name},
      {"StreamName", &AuthRule::stream_name},
      {"QorAuthGroupId", &AuthRule::group_id}};
  Utils::JsonReadTexts(element, kTexts, rule);
  // Compared as unsigned: a negative count would be no limit.
  Utils::JsonReadIntField(JsonMember(element, "MaxConnectionCount"), 0, INT32_MAX, rule.max_connection_count);
  if (json_object* value = JsonMember(element, "MaxBandwidth")) rule.max_bandwidth = ReadUnsigned64(value);
  if (json_object* value = JsonMember(element, "Auth")) ReadAuth(value, rule, log_text);
  if (json_object* value = JsonMember(element, "QorAuth")) ReadSigning(value, rule, log_text, unknown_words);
  if (json_object* value = JsonMember(element, "AllowPreferred")) rule.allow_preferred = Utils::JsonGetBool(value);
  return rule;
}

template <typename List>
void WriteTextArray(std::ostream& out, const List& list) {
  out << '[';
  bool first = true;
  for (const std::string& text : list) {
    if (!first) out << ',';
    first = false;
    out << '"';
    Utils::JsonEscapeTo(out, text);
    out << '"';
  }
  out << ']';
}

void WriteRule(std::ostream& out, const AuthRule& rule) {
  out << '{';
  if (!rule.group_id.empty()) JsonWriteStringField(out, "QorAuthGroupId", rule.group_id) << ',';
  JsonWriteStringField(out, "VHostName", rule.vhost_name) << ',';
  JsonWriteStringField(out, "AppName", rule.app_name) << ',';
  JsonWriteStringField(out, "StreamName", rule.stream_name) << ',';
  out << "\"MaxConnectionCount\":" << rule.max_connection_count << ",\"MaxBandwidth\":" << rule.max_bandwidth << ','
      << JsonBoolField("AllowPreferred", rule.allow_preferred) << ',';
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"AllowRule", &rule.allow_rule},
      {"DenyRule", &rule.deny_rule},
      {"DeniedUserAgentGroups", &rule.denied_user_agent_groups},
      {"DeniedRefererGroups", &rule.denied_referer_groups},
  };
  bool auth = false;
  for (const auto& [name, list] : lists) {
    if (list->empty()) continue;
    out << (auth ? "," : "\"Auth\":{") << '"' << name << "\":";
    WriteTextArray(out, *list);
    auth = true;
  }
  if (auth) out << "},";
  out << "\"QorAuth\":{\"TimeTolerance\":" << rule.time_tolerance << ',';
  JsonWriteStringField(out, "Password", rule.password) << ",\"Protocols\":";
  WriteTextArray(out, rule.protocols);
  out << "}}";
}

}  // namespace

bool ReadAuthRulesSection(json_object* section, const std::string& log_text, std::vector<AuthRule>& rules,
                          std::string& hash, size_t* unknown_words) {
  size_t unknown = 0;
  rules.clear();
  hash.clear();
  if (!json_object_is_type(section, json_type_object)) {
    LogTypeError(section, log_text);
    return false;
  }
  if (json_object* value = Utils::JsonMember(section, "ServerAuthPropertiesHash")) hash = Utils::JsonGetString(value);
  json_object* list = Utils::JsonMember(section, "AuthRule");
  if (list != nullptr && json_object_is_type(list, json_type_array)) {
    const size_t count = json_object_array_length(list);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(list, i);
      if (!json_object_is_type(element, json_type_object)) {
        LogTypeError(element, log_text);
        continue;
      }
      rules.push_back(ReadRule(element, log_text, unknown));
    }
  }
  if (unknown_words != nullptr) *unknown_words = unknown;
  return true;
}

void QorAuthManager::SerializeRules(std::ostream& out) const {
  const std::shared_ptr<const RuleSet> set = Snapshot();
  out << "\"ServerAuthorizationProperties\":{";
  // Escaped like every other text: a quote in the panel's hash must not
  // break the rules file.
  JsonWriteStringField(out, "ServerAuthPropertiesHash", set->hash);
  if (!set->rules.empty()) {
    out << ",\"AuthRule\":[";
    for (size_t i = 0; i < set->rules.size(); ++i) {
      if (i != 0) out << ',';
      WriteRule(out, set->rules[i]);
    }
    out << ']';
  }
  out << '}';
}
