#pragma once
// Reading the small JSON state files of the server (sessions, recovered
// statistics): the lines are joined without their line ends and parsed
// with json-c. A file that does not parse is removed, so that the next
// start does not trip over it again.
#include <memory>
#include <string>
#include <string_view>

struct json_object;

struct JsonObjectRelease {
  void operator()(json_object* object) const;
};
using JsonObjectPtr = std::unique_ptr<json_object, JsonObjectRelease>;

// One JSON value from text (trailing text after it is ignored); null when
// the text does not hold one.
JsonObjectPtr ParseJsonText(std::string_view text);

// Null after logging "Failed to open file='%s'" (info) or, for a file that
// does not parse, "Failed to parse '%s'" (error) and removing it.
JsonObjectPtr ReadJoinedJsonFile(const std::string& path);

// Removes a damaged state file; a failure is logged as "Failed to remove
// '%s' error=%d message='%s'".
void RemoveDamagedFile(const std::string& path);
