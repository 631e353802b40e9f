#pragma once
// Reading values of parsed settings JSON (json-c) the way every settings
// section does: lenient about types, never failing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct json_object;

namespace Utils {

// A string's text; for other types their JSON text as json-c prints it;
// empty for null (an absent member).
std::string JsonGetString(json_object* value);
// json-c's 32-bit reading: integers clamped to the range, doubles truncated
// and clamped (NaN gives 0), numeric strings parsed, booleans 0 or 1; 0
// otherwise and for null.
int32_t JsonGetInt(json_object* value);
// The same reading at 64 bits: integers beyond the signed range clamped to
// it, doubles truncated and clamped (NaN gives 0); 0 for null.
int64_t JsonGetInt64(json_object* value);
// json-c's truth: true, a non-zero number or a non-empty string. Inside a
// section scope a number other than 0 and 1 is named as well: it is a
// switch, and 2 is no setting of one.
bool JsonGetBool(json_object* value);
// A whole number (a JSON integer, a double without a fraction, or decimal
// digits as a string) into *number; false otherwise (*number untouched),
// without a word.
bool JsonWholeNumber(json_object* value, int64_t* number);
// Such a number from min to max into *number; otherwise false, *number
// untouched, and inside a section scope one line names the value,
// expected ("a number of seconds of at least 1") and what is used instead
// (fallback: "the default 6").
bool JsonReadIntInRange(json_object* value, int64_t min, int64_t max, const char* expected, const char* fallback,
                        int64_t* number);
// The one range check of integer settings: a whole number from min to max
// into *number; otherwise false, *number untouched, and inside a section
// scope one line names the value, the range ("a number from 1 to 65535",
// "a number of at least 1" when max is the type's end) and that *number's
// value stays ("read as the default 1"). Nothing for an absent member.
bool JsonReadIntInRange(json_object* value, int64_t min, int64_t max, int64_t* number);
// The same into a field of any integer type, which keeps its value when
// the member is absent or refused.
template <typename T>
bool JsonReadIntField(json_object* value, int64_t min, int64_t max, T& field) {
  int64_t number = static_cast<int64_t>(field);
  if (!JsonReadIntInRange(value, min, max, &number)) return false;
  field = static_cast<T>(number);
  return true;
}
// Each named member present into its text field of owner (JsonGetString);
// absent members leave their fields alone.
template <typename Owner, size_t kCount>
void JsonReadTexts(json_object* object, const std::pair<const char*, std::string Owner::*> (&fields)[kCount],
                   Owner& owner);
// The member, or null when absent (or when object is not an object).
json_object* JsonMember(json_object* object, const char* key);
// The value's json-c type number (0 null, 1 boolean, 2 double, 3 integer,
// 4 object, 5 array, 6 string).
int JsonTypeNumber(json_object* value);
// Calls visit for every object element of an array (nothing when value is
// not an array); any other element is logged at error level as "invalid
// json object type=%d\n%s" with text, the JSON being applied, and skipped.
void ForEachJsonObject(json_object* value, const std::string& text, const std::function<void(json_object*)>& visit);

// While one lives on a thread, the number and truth readers above log a
// value of the wrong type found inside root (a string that is no whole
// decimal number, an object, an array; for truth also a string) at error
// level, naming the section and the member's path in it ("settings section
// 'RtmpSettings' key 'interfaces[0].port': "abc" is not a number, read as
// 0"). The readers still answer as documented: the line says what they did.
//
// The scope also notes what the section's reader looked at (members looked
// up with JsonMember, values given to the readers above, objects looked
// into), so that afterwards UnreadMembers names what it never read: in an
// object the reader looked into, a member it neither looked up nor read
// (a misspelt key, a key this server does not know). Objects the reader
// never looked into (maps it copied whole, parts it skips on purpose) are
// not judged.
class JsonSectionScope {
 public:
  JsonSectionScope(const char* section, json_object* root);
  ~JsonSectionScope();
  JsonSectionScope(const JsonSectionScope&) = delete;
  JsonSectionScope& operator=(const JsonSectionScope&) = delete;

  // The paths under the section of the members never read, in document
  // order ("apps[2].protocol").
  std::vector<std::string> UnreadMembers() const;
  // The paths of the values named as not what their reader takes (the
  // lines above), in the order they were named: what a --rules file must
  // not hold.
  const std::vector<std::string>& RefusedValues() const;

  struct Tracking;

 private:
  const char* previous_section_;
  json_object* previous_root_;
  Tracking* previous_tracking_;
  json_object* root_;
  std::unique_ptr<Tracking> tracking_;
};

// While one lives on a thread, every key the readers look up with
// JsonMember inside a section scope is noted as "Section.key", whether the
// text holds it or not: the keys the server reads, for the test that holds
// the documentation to them.
class JsonKeyLog {
 public:
  JsonKeyLog();
  ~JsonKeyLog();
  JsonKeyLog(const JsonKeyLog&) = delete;
  JsonKeyLog& operator=(const JsonKeyLog&) = delete;

  const std::set<std::string>& Keys() const { return keys_; }
  void Note(const char* section, const char* key);

 private:
  std::set<std::string> keys_;
  JsonKeyLog* previous_;
};

// Counts value, inside the current section scope, among the values refused
// (RefusedValues), for a reader that logged its own line; nothing without
// a scope.
void NoteJsonRefusal(json_object* value);

// Logs, once, that value inside the current section scope is not what its
// reader takes ("an array of names"), and what was done instead; nothing
// without a scope. For readers that check a type themselves.
void LogJsonWrongType(json_object* value, const char* expected, const char* read_as);

template <typename Owner, size_t kCount>
void JsonReadTexts(json_object* object, const std::pair<const char*, std::string Owner::*> (&fields)[kCount],
                   Owner& owner) {
  for (const auto& [key, field] : fields) {
    if (json_object* value = JsonMember(object, key)) owner.*field = JsonGetString(value);
  }
}

}  // namespace Utils
