#pragma once
// Reading values of parsed settings JSON (json-c) the way every settings
// section does: lenient about types, never failing.
#include <cstdint>
#include <string>

struct json_object;

namespace Utils {

// A string's text; for other types their JSON text as json-c prints it;
// empty for null (an absent member).
std::string JsonGetString(json_object* value);
// json-c's 32-bit reading: integers clamped to the range, doubles truncated,
// numeric strings parsed, booleans 0 or 1; 0 otherwise and for null.
int32_t JsonGetInt(json_object* value);
// json-c's truth: true, a non-zero number or a non-empty string.
bool JsonGetBool(json_object* value);
// The member, or null when absent (or when object is not an object).
json_object* JsonMember(json_object* object, const char* key);
// The value's json-c type number (0 null, 1 boolean, 2 double, 3 integer,
// 4 object, 5 array, 6 string).
int JsonTypeNumber(json_object* value);

}  // namespace Utils
