#include "core/base/json_values.h"

#include <json-c/json.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/base/json_masking.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/number_conversions.h"

namespace Utils {

struct JsonSectionScope::Tracking {
  std::unordered_set<json_object*> read;
  std::set<std::pair<json_object*, std::string>> looked_up;
  std::vector<std::string> refused;
};

namespace {

thread_local JsonSectionScope::Tracking* g_tracking = nullptr;
thread_local JsonKeyLog* g_key_log = nullptr;

inline void NoteRead(json_object* value) {
  if (g_tracking != nullptr && value != nullptr) g_tracking->read.insert(value);
}

}  // namespace

std::string JsonGetString(json_object* value) {
  if (value == nullptr) return std::string();
  NoteRead(value);
  const char* text = json_object_get_string(value);
  if (text == nullptr) return std::string();
  if (json_object_is_type(value, json_type_string)) {
    return std::string(text, static_cast<size_t>(json_object_get_string_len(value)));
  }
  return std::string(text);
}

namespace {

thread_local const char* g_section = nullptr;
thread_local json_object* g_section_root = nullptr;

// The path of target under node ("a.b[2].c"), appended to path; false when
// target is not inside node.
bool FindJsonPath(json_object* node, json_object* target, std::string& path) {
  if (json_object_is_type(node, json_type_object)) {
    json_object_object_foreach(node, key, member) {
      const size_t mark = path.size();
      if (!path.empty()) path.push_back('.');
      path.append(key);
      if (member == target || FindJsonPath(member, target, path)) return true;
      path.resize(mark);
    }
  } else if (json_object_is_type(node, json_type_array)) {
    const size_t count = json_object_array_length(node);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(node, i);
      const size_t mark = path.size();
      path.append("[").append(std::to_string(i)).append("]");
      if (element == target || FindJsonPath(element, target, path)) return true;
      path.resize(mark);
    }
  }
  return false;
}

bool IsWholeDecimal(const char* text) {
  if (*text == '-') ++text;
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// The path of value in the section, kept among the refused ones.
std::string NoteRefused(json_object* value) {
  std::string path;
  if (!FindJsonPath(g_section_root, value, path)) path = "?";
  if (g_tracking != nullptr) g_tracking->refused.push_back(path);
  return path;
}

void LogWrongType(json_object* value, const char* expected, const std::string& read_as) {
  if (g_section == nullptr) return;
  const std::string path = NoteRefused(value);
  // A value inside a settings text may hold anything (a whole rule with
  // its password): it is shown masked and bounded.
  std::string shown = MaskJsonSecrets(json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN));
  if (shown.size() > 64) shown = shown.substr(0, 64) + "...";
  LogError("settings section '%s' key '%s': %s is not %s, read as %s", g_section, path.c_str(), shown.c_str(),
           expected, read_as.c_str());
}

// Numbers, numeric strings, booleans and null read as documented without a
// word; other values are logged when a section scope is set.
void CheckNumber(json_object* value, int64_t read_as) {
  if (g_section == nullptr) return;
  switch (json_object_get_type(value)) {
    case json_type_int:
    case json_type_double:
    case json_type_null:
    case json_type_boolean:
      return;
    case json_type_string:
      if (IsWholeDecimal(json_object_get_string(value))) return;
      break;
    default:
      break;
  }
  LogWrongType(value, "a number", std::to_string(read_as));
}

}  // namespace

JsonSectionScope::JsonSectionScope(const char* section, json_object* root)
    : previous_section_(g_section),
      previous_root_(g_section_root),
      previous_tracking_(g_tracking),
      root_(root),
      tracking_(std::make_unique<Tracking>()) {
  g_section = section;
  g_section_root = root;
  g_tracking = tracking_.get();
}

JsonSectionScope::~JsonSectionScope() {
  g_section = previous_section_;
  g_section_root = previous_root_;
  g_tracking = previous_tracking_;
}

namespace {

// True when the reader touched node or anything inside it; the unread
// members of the objects it looked into are appended to unread.
bool CollectUnread(const JsonSectionScope::Tracking& tracking, json_object* node, std::string& path,
                   std::vector<std::string>& unread) {
  bool touched = tracking.read.count(node) != 0;
  if (json_object_is_type(node, json_type_object)) {
    std::vector<std::pair<std::string, bool>> members;
    bool looked_into = touched;
    json_object_object_foreach(node, key, member) {
      const size_t mark = path.size();
      if (!path.empty()) path.push_back('.');
      path.append(key);
      const bool read = CollectUnread(tracking, member, path, unread) ||
                        tracking.looked_up.count({node, std::string(key)}) != 0;
      if (read) looked_into = true;
      members.emplace_back(path, read);
      path.resize(mark);
    }
    if (looked_into) {
      for (const auto& [member_path, read] : members) {
        if (!read) unread.push_back(member_path);
      }
    }
    return looked_into;
  }
  if (json_object_is_type(node, json_type_array)) {
    const size_t count = json_object_array_length(node);
    for (size_t i = 0; i < count; ++i) {
      const size_t mark = path.size();
      path.append("[").append(std::to_string(i)).append("]");
      if (CollectUnread(tracking, json_object_array_get_idx(node, i), path, unread)) touched = true;
      path.resize(mark);
    }
  }
  return touched;
}

}  // namespace

std::vector<std::string> JsonSectionScope::UnreadMembers() const {
  std::vector<std::string> unread;
  std::string path;
  if (root_ != nullptr) CollectUnread(*tracking_, root_, path, unread);
  // Members found under a member that was never read say nothing new.
  return unread;
}

const std::vector<std::string>& JsonSectionScope::RefusedValues() const { return tracking_->refused; }

void NoteJsonRefusal(json_object* value) {
  if (g_section != nullptr) NoteRefused(value);
}

void LogJsonWrongType(json_object* value, const char* expected, const char* read_as) {
  NoteRead(value);
  LogWrongType(value, expected, read_as);
}

int32_t JsonGetInt(json_object* value) {
  if (value == nullptr) return 0;
  NoteRead(value);
  // json-c converts a double itself, and its parser takes NaN and Infinity:
  // the conversion of those would be undefined, so doubles are held to the
  // range here (NaN reads as 0).
  if (json_object_is_type(value, json_type_double)) {
    return ClampDoubleToInteger<int32_t>(json_object_get_double(value), INT32_MIN, INT32_MAX, 0);
  }
  const int32_t result = json_object_get_int(value);
  CheckNumber(value, result);
  return result;
}

int64_t JsonGetInt64(json_object* value) {
  if (value == nullptr) return 0;
  NoteRead(value);
  if (json_object_is_type(value, json_type_double)) {
    return ClampDoubleToInteger<int64_t>(json_object_get_double(value), INT64_MIN, INT64_MAX, 0);
  }
  const int64_t result = json_object_get_int64(value);
  CheckNumber(value, result);
  return result;
}

bool JsonGetBool(json_object* value) {
  if (value == nullptr) return false;
  NoteRead(value);
  const json_type type = json_object_get_type(value);
  if (type == json_type_string) {
    // The words tarvex.conf takes; any other text is no "true".
    bool word = false;
    if (Utils::ReadBoolWord(json_object_get_string(value), word)) return word;
    LogWrongType(value, "true or false", "false");
    return false;
  }
  const bool result = json_object_get_boolean(value) != 0;
  const bool read_right = type == json_type_boolean || type == json_type_null ||
                          ((type == json_type_int || type == json_type_double) &&
                           (json_object_get_double(value) == 0 || json_object_get_double(value) == 1));
  if (!read_right) {
    LogWrongType(value, "true or false", result ? "true" : "false");
  }
  return result;
}

bool JsonWholeNumber(json_object* value, int64_t* number) {
  if (value == nullptr) return false;
  NoteRead(value);
  int64_t read = 0;
  bool whole = false;
  if (json_object_is_type(value, json_type_int)) {
    read = json_object_get_int64(value);
    whole = true;
  } else if (json_object_is_type(value, json_type_double)) {
    const double real = json_object_get_double(value);
    whole = std::floor(real) == real && DoubleToInteger<int64_t>(real, INT64_MIN, INT64_MAX, read);
  } else if (json_object_is_type(value, json_type_string) && IsWholeDecimal(json_object_get_string(value))) {
    const std::string_view text(json_object_get_string(value));
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), read);
    whole = error == std::errc() && end == text.data() + text.size();
  }
  if (whole) *number = read;
  return whole;
}

bool JsonReadIntInRange(json_object* value, int64_t min, int64_t max, const char* expected, const char* fallback,
                        int64_t* number) {
  if (value == nullptr) return false;
  int64_t read = 0;
  if (!JsonWholeNumber(value, &read) || read < min || read > max) {
    LogWrongType(value, expected, fallback);
    return false;
  }
  *number = read;
  return true;
}

bool JsonReadIntInRange(json_object* value, int64_t min, int64_t max, int64_t* number) {
  if (value == nullptr) return false;
  int64_t read = 0;
  if (JsonWholeNumber(value, &read) && read >= min && read <= max) {
    *number = read;
    return true;
  }
  const std::string expected = max == INT32_MAX || max == INT64_MAX
                                   ? "a number of at least " + std::to_string(min)
                                   : "a number from " + std::to_string(min) + " to " + std::to_string(max);
  LogWrongType(value, expected.c_str(), "the default " + std::to_string(*number));
  return false;
}

json_object* JsonMember(json_object* object, const char* key) {
  json_object* member = nullptr;
  if (object == nullptr || !json_object_is_type(object, json_type_object)) return nullptr;
  if (g_tracking != nullptr) {
    g_tracking->read.insert(object);
    g_tracking->looked_up.emplace(object, key);
    if (g_key_log != nullptr && g_section != nullptr) g_key_log->Note(g_section, key);
  }
  return json_object_object_get_ex(object, key, &member) ? member : nullptr;
}

int JsonTypeNumber(json_object* value) { return static_cast<int>(json_object_get_type(value)); }

void ForEachJsonObject(json_object* value, const std::string& text, const std::function<void(json_object*)>& visit) {
  if (value == nullptr) return;
  if (!json_object_is_type(value, json_type_array)) {
    LogJsonWrongType(value, "a list", "an empty list");
    return;
  }
  NoteRead(value);
  const size_t count = json_object_array_length(value);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(value, i);
    if (element == nullptr || !json_object_is_type(element, json_type_object)) {
      LogError("invalid json object type=%d\n%s", JsonTypeNumber(element), text.c_str());
      continue;
    }
    visit(element);
  }
}

JsonKeyLog::JsonKeyLog() : previous_(g_key_log) { g_key_log = this; }

JsonKeyLog::~JsonKeyLog() { g_key_log = previous_; }

void JsonKeyLog::Note(const char* section, const char* key) { keys_.insert(std::string(section) + "." + key); }

}  // namespace Utils
