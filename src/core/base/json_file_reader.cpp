#include "core/base/json_file_reader.h"

#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/base/logger.h"
#include "core/base/system_info.h"

void JsonObjectRelease::operator()(json_object* object) const { json_object_put(object); }

JsonObjectPtr ParseJsonText(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return nullptr;
  json_object* object = json_tokener_parse_ex(tokener, text.data(), static_cast<int>(text.size()));
  const bool complete = json_tokener_get_error(tokener) == json_tokener_success;
  json_tokener_free(tokener);
  if (!complete) {
    json_object_put(object);
    return nullptr;
  }
  return JsonObjectPtr(object);
}

void RemoveDamagedFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    const int error = errno;
    LogError("Failed to remove '%s' error=%d message='%s'", path.c_str(), error, Utils::GetSystemErrorText(error).c_str());
  }
}

JsonObjectPtr ReadJoinedJsonFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    LogInfo("Failed to open file='%s'", path.c_str());
    return nullptr;
  }
  std::string text;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text += line;
  }
  in.close();
  JsonObjectPtr root = ParseJsonText(text);
  // "null" parses to no object as well: nothing to load either way.
  if (!root) {
    LogError("Failed to parse '%s'", path.c_str());
    RemoveDamagedFile(path);
  }
  return root;
}
