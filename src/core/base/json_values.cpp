#include "core/base/json_values.h"

#include <json-c/json.h>

#include "core/base/logger.h"
#include "core/base/number_conversions.h"

namespace Utils {

std::string JsonGetString(json_object* value) {
  if (value == nullptr) return std::string();
  const char* text = json_object_get_string(value);
  if (text == nullptr) return std::string();
  if (json_object_is_type(value, json_type_string)) {
    return std::string(text, static_cast<size_t>(json_object_get_string_len(value)));
  }
  return std::string(text);
}

int32_t JsonGetInt(json_object* value) {
  if (value == nullptr) return 0;
  // json-c converts a double itself, and its parser takes NaN and Infinity:
  // the conversion of those would be undefined, so doubles are held to the
  // range here (NaN reads as 0).
  if (json_object_is_type(value, json_type_double)) {
    return ClampDoubleToInteger<int32_t>(json_object_get_double(value), INT32_MIN, INT32_MAX, 0);
  }
  return json_object_get_int(value);
}

int64_t JsonGetInt64(json_object* value) {
  if (value == nullptr) return 0;
  if (json_object_is_type(value, json_type_double)) {
    return ClampDoubleToInteger<int64_t>(json_object_get_double(value), INT64_MIN, INT64_MAX, 0);
  }
  return json_object_get_int64(value);
}

bool JsonGetBool(json_object* value) { return value != nullptr && json_object_get_boolean(value) != 0; }

json_object* JsonMember(json_object* object, const char* key) {
  json_object* member = nullptr;
  if (object == nullptr || !json_object_is_type(object, json_type_object)) return nullptr;
  return json_object_object_get_ex(object, key, &member) ? member : nullptr;
}

int JsonTypeNumber(json_object* value) { return static_cast<int>(json_object_get_type(value)); }

void ForEachJsonObject(json_object* value, const std::string& text, const std::function<void(json_object*)>& visit) {
  if (value == nullptr || !json_object_is_type(value, json_type_array)) return;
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

}  // namespace Utils
