#include "panel/output_sections.h"

#include <json-c/json.h>

#include <cstring>

#include "core/base/json_values.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "dvr/dvr_manager.h"

namespace {

// Letter case counts: the panel writes the names in capitals.
uint32_t ProtocolBits(json_object* list) {
  uint32_t bits = 0;
  if (list == nullptr || !json_object_is_type(list, json_type_array)) return bits;
  const size_t count = json_object_array_length(list);
  for (size_t i = 0; i < count; ++i) {
    const std::string name = Utils::JsonGetString(json_object_array_get_idx(list, i));
    if (name == "HTTP") {
      bits |= AliasProtocols::kHttp;
    } else if (name == "RTMP") {
      bits |= AliasProtocols::kRtmp;
    } else if (name == "RTSP") {
      bits |= AliasProtocols::kRtsp;
    }
  }
  return bits;
}

}  // namespace

std::vector<AliasEntry> ReadAliasesSection(json_object* section, const std::string& text, std::string& hash) {
  std::vector<AliasEntry> entries;
  hash.clear();
  using Utils::JsonMember;
  if (json_object* value = JsonMember(section, "hash")) hash = Utils::JsonGetString(value);
  Utils::ForEachJsonObject(JsonMember(section, "settings"), text, [&entries, &text](json_object* element) {
    AliasEntry entry;
    if (json_object* value = JsonMember(element, "app")) entry.app = Utils::JsonGetString(value);
    if (json_object* value = JsonMember(element, "protocols")) entry.protocols = ProtocolBits(value);
    Utils::ForEachJsonObject(JsonMember(element, "mappings"), text, [&entry](json_object* object) {
      AliasMapping mapping;
      if (json_object* value = JsonMember(object, "app")) mapping.pattern = Utils::JsonGetString(value);
      if (json_object* value = JsonMember(object, "type")) {
        mapping.type = Utils::JsonGetString(value) == "regexp" ? 1 : 0;
      }
      entry.mappings.push_back(std::move(mapping));
    });
    entries.push_back(std::move(entry));
  });
  return entries;
}

void RunUserActions(json_object* actions, DvrManager& dvr, const std::string& text) {
  if (actions == nullptr || !json_object_is_type(actions, json_type_array)) return;
  const size_t count = json_object_array_length(actions);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(actions, i);
    if (element == nullptr) continue;
    if (!json_object_is_type(element, json_type_object)) {
      LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(element), text.c_str());
      continue;
    }
    const std::string action = Utils::JsonGetString(Utils::JsonMember(element, "action"));
    // The panel's own number of the action, for the lines about it.
    const std::string id = Utils::JsonGetString(Utils::JsonMember(element, "id"));
    if (action == "deleteDvrArchive") {
      const std::string stream = Utils::JsonGetString(Utils::JsonMember(element, "stream"));
      LogInfo("user action id='%s': deleteDvrArchive of stream='%s'", Utils::EscapeLogBytes(id).c_str(),
              Utils::EscapeLogBytes(stream).c_str());
      dvr.QueueArchiveDeletion(stream);
    } else {
      LogVerbose("unknown user action='%s' id='%s'", action.c_str(), Utils::EscapeLogBytes(id).c_str());
    }
  }
}
