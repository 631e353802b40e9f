#include "ads/advertising_rules.h"

#include <json-c/json.h>

#include <charconv>
#include <ctime>

#include "core/base/json_values.h"
#include "core/base/logger.h"

namespace {

bool IsType(json_object* value, json_type type) { return value != nullptr && json_object_is_type(value, type); }

// Calls visit for every element of an array value, or once for a single
// value of any other type.
template <class Visit>
void ForEachValue(json_object* value, Visit visit) {
  if (IsType(value, json_type_array)) {
    const size_t count = json_object_array_length(value);
    for (size_t i = 0; i < count; ++i) visit(json_object_array_get_idx(value, i));
  } else if (value != nullptr) {
    visit(value);
  }
}

uint32_t ProtocolBit(const std::string& name) {
  if (name == "hls") return kAdvertisingHls;
  if (name == "rtmp") return kAdvertisingRtmp;
  if (name == "icecast") return kAdvertisingIcecast;
  if (name == "kwiq") return kAdvertisingKwiq;
  return 0;
}

// "%Y-%m-%d %T" as UTC, the whole text.
bool ParseUtc(const std::string& text, uint64_t& seconds) {
  std::tm parts{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %T", &parts);
  if (end == nullptr || *end != '\0') return false;
  const time_t value = timegm(&parts);
  if (value < 0) return false;
  seconds = uint64_t(value);
  return true;
}

// A decimal count of seconds; anything else is 0.
uint64_t ParseSeconds(const std::string& text) {
  uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() ? value : 0;
}

AdvertisingContentGroup ReadGroup(json_object* element, const AdvertisingContentsMap& contents,
                                  const std::string& rule_id) {
  AdvertisingContentGroup group;
  json_object_object_foreach(element, key, value) {
    const std::string name(key);
    if (name == "id") {
      ForEachValue(value, [&](json_object* id_value) {
        const std::string id = Utils::JsonGetString(id_value);
        auto found = contents.find(id);
        if (found != contents.end()) {
          group.contents.push_back(found->second);
          return;
        }
        LogError("failed to find content.id=%s in content list, added empty content to rule.id=%s", id.c_str(),
                 rule_id.c_str());
        group.contents.push_back(std::make_shared<AdvertisingContent>(id, ""));
      });
    } else if (name == "onerror") {
      group.onerror_stop = Utils::JsonGetString(value) == "stop";
    } else if (name == "wait") {
      group.wait = Utils::JsonGetInt(value);
    }
  }
  group.logger_info = std::make_shared<AdvertisingLoggerInfo>(rule_id);
  return group;
}

// One rule object; null when it must be dropped.
std::shared_ptr<AdvertisingRule> ReadRule(json_object* object, const AdvertisingContentsMap& contents) {
  auto rule = std::make_shared<AdvertisingRule>();
  std::string offset_text;
  bool break_on_splice_in = false;
  json_object_object_foreach(object, key, value) {
    const std::string name(key);
    if (name == "id") {
      rule->id = Utils::JsonGetString(value);
    } else if (name == "protocols") {
      if (IsType(value, json_type_array)) {
        ForEachValue(value, [&](json_object* item) { rule->protocols |= ProtocolBit(Utils::JsonGetString(item)); });
      }
    } else if (name == "users") {
      if (IsType(value, json_type_array)) {
        ForEachValue(value, [&](json_object* item) { rule->users.push_back(Utils::JsonGetString(item)); });
      }
    } else if (name == "type") {
      const std::string type = Utils::JsonGetString(value);
      rule->type = type == "app"       ? kAdvertisingRuleApp
                   : type == "stream"  ? kAdvertisingRuleStreams
                   : type == "session" ? kAdvertisingRuleSession
                                       : kAdvertisingRuleAny;
    } else if (name == "app") {
      rule->app = Utils::JsonGetString(value);
    } else if (name == "stream") {
      ForEachValue(value, [&](json_object* item) { rule->streams.insert(Utils::JsonGetString(item)); });
    } else if (name == "time_sync") {
      const std::string sync = Utils::JsonGetString(value);
      rule->time_sync = sync == "gmt" ? kAdvertisingTimeGmt : sync == "scte35" ? kAdvertisingTimeScte35
                                                                               : kAdvertisingTimeStream;
    } else if (name == "time_offset") {
      offset_text = Utils::JsonGetString(value);
    } else if (name == "time_interval") {
      // A negative interval means no repetition rather than a huge one.
      const int32_t interval = Utils::JsonGetInt(value);
      rule->time_interval = interval > 0 ? uint32_t(interval) : 0;
    } else if (name == "contents") {
      if (!IsType(value, json_type_array)) continue;
      const size_t count = json_object_array_length(value);
      for (size_t i = 0; i < count; ++i) {
        json_object* element = json_object_array_get_idx(value, i);
        if (!IsType(element, json_type_object)) {
          LogError("invalid content type=%d", Utils::JsonTypeNumber(element));
          continue;
        }
        rule->contents.push_back(ReadGroup(element, contents, rule->id));
      }
    } else if (name == "break_on_splice_in") {
      break_on_splice_in = Utils::JsonGetBool(value);
    }
  }
  for (AdvertisingContentGroup& group : rule->contents) group.break_on_splice_in = break_on_splice_in;
  if (rule->time_sync == kAdvertisingTimeGmt) {
    if (!ParseUtc(offset_text, rule->time_offset)) {
      LogError("failed to parse time_offset=%s rule.id=%s", offset_text.c_str(), rule->id.c_str());
      return nullptr;
    }
  } else {
    rule->time_offset = ParseSeconds(offset_text);
  }
  return rule;
}

}  // namespace

void ReadAdvertisingContents(json_object* root, AdvertisingContentsMap& out, bool& seen) {
  seen = false;
  if (!IsType(root, json_type_object)) return;
  json_object_object_foreach(root, key, value) {
    if (std::string(key) != "contents") continue;
    seen = true;
    if (!IsType(value, json_type_array)) continue;
    const size_t count = json_object_array_length(value);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(value, i);
      if (!IsType(element, json_type_object)) {
        LogError("invalid content type=%d", Utils::JsonTypeNumber(element));
        continue;
      }
      const std::string id = Utils::JsonGetString(Utils::JsonMember(element, "id"));
      auto content = std::make_shared<AdvertisingContent>(id, Utils::JsonGetString(Utils::JsonMember(element, "uri")));
      json_object* width = Utils::JsonMember(element, "width");
      json_object* height = Utils::JsonMember(element, "height");
      content->SetWidth(width != nullptr ? Utils::JsonGetInt(width) : -1);
      content->SetHeight(height != nullptr ? Utils::JsonGetInt(height) : -1);
      out[id] = std::move(content);
    }
  }
}

void ReadAdvertisingRules(json_object* root, const AdvertisingContentsMap& contents, AdvertisingRulesMap& out) {
  if (!IsType(root, json_type_object)) return;
  json_object_object_foreach(root, key, value) {
    if (std::string(key) != "rules" || !IsType(value, json_type_array)) continue;
    const size_t count = json_object_array_length(value);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(value, i);
      if (!IsType(element, json_type_object)) {
        LogError("invalid rule type=%d", Utils::JsonTypeNumber(element));
        continue;
      }
      std::shared_ptr<AdvertisingRule> rule = ReadRule(element, contents);
      if (rule != nullptr) {
        const std::string id = rule->id;
        out[id] = std::move(rule);
      }
    }
  }
}

AdvertisingSessionHandlerSettings ReadAdvertisingSessionHandler(json_object* root) {
  AdvertisingSessionHandlerSettings settings;
  json_object* handler = Utils::JsonMember(root, "session_handler");
  if (handler == nullptr) return settings;
  if (!IsType(handler, json_type_object)) {
    LogError("invalid session_handler type=%d", Utils::JsonTypeNumber(handler));
    return settings;
  }
  json_object_object_foreach(handler, key, value) {
    const std::string name(key);
    if (name == "url") {
      settings.url = Utils::JsonGetString(value);
    } else if (name == "apps") {
      if (IsType(value, json_type_array)) {
        ForEachValue(value, [&](json_object* app) { settings.apps.insert(Utils::JsonGetString(app)); });
      }
    } else if (name == "timeout") {
      settings.timeout = Utils::JsonGetInt(value);
    } else if (name == "onerror") {
      settings.onerror_stop = Utils::JsonGetString(value) == "stop";
    }
  }
  return settings;
}

const char* AdvertisingProtocolName(uint32_t protocol) {
  switch (protocol) {
    case kAdvertisingHls:
      return "hls";
    case kAdvertisingRtmp:
      return "rtmp";
    case kAdvertisingIcecast:
      return "icecast";
    case kAdvertisingKwiq:
      return "kwiq";
    default:
      return "unknown";
  }
}
