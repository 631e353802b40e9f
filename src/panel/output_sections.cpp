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
  json_object_object_foreach(section, key, value) {
    if (std::strcmp(key, "hash") == 0) {
      hash = Utils::JsonGetString(value);
    } else if (std::strcmp(key, "settings") == 0) {
      entries.clear();
      Utils::ForEachJsonObject(value, text, [&entries, &text](json_object* element) {
        AliasEntry entry;
        json_object_object_foreach(element, entry_key, entry_value) {
          if (std::strcmp(entry_key, "app") == 0) {
            entry.app = Utils::JsonGetString(entry_value);
          } else if (std::strcmp(entry_key, "protocols") == 0) {
            entry.protocols = ProtocolBits(entry_value);
          } else if (std::strcmp(entry_key, "mappings") == 0) {
            entry.mappings.clear();
            Utils::ForEachJsonObject(entry_value, text, [&entry](json_object* object) {
              AliasMapping mapping;
              json_object_object_foreach(object, mapping_key, mapping_value) {
                if (std::strcmp(mapping_key, "app") == 0) {
                  mapping.pattern = Utils::JsonGetString(mapping_value);
                } else if (std::strcmp(mapping_key, "type") == 0) {
                  mapping.type = Utils::JsonGetString(mapping_value) == "regexp" ? 1 : 0;
                }
              }
              entry.mappings.push_back(std::move(mapping));
            });
          }
        }
        entries.push_back(std::move(entry));
      });
    }
  }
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
