#include "panel/delivery_sections.h"

#include <json-c/json.h>

#include <functional>
#include <sstream>

#include "core/base/json_values.h"
#include "core/base/logger.h"
#include "icecast/icecast_http_live_manager.h"

namespace {

using Utils::JsonGetString;
using Utils::JsonMember;

// Object elements of an array; nulls are skipped quietly (the panel pads
// its lists with them), other types are logged.
void ForEachObjectElement(json_object* array, const std::string& log_text,
                          const std::function<void(json_object*)>& visit) {
  if (array == nullptr || !json_object_is_type(array, json_type_array)) return;
  const size_t count = json_object_array_length(array);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(array, i);
    if (element == nullptr) continue;
    if (!json_object_is_type(element, json_type_object)) {
      LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(element), log_text.c_str());
      continue;
    }
    visit(element);
  }
}

// The leading decimal number of the text; 0 when it starts with none.
int32_t LeadingNumber(const std::string& text) {
  std::istringstream in(text);
  int32_t number = 0;
  in >> number;
  return number;
}

// One "params" pair into its field; unknown names (upper-case ones too)
// are ignored.
void SetIcecastParam(IcecastStreamInfo& info, const std::string& name, const std::string& value) {
  if (name == "icy-br") {
    info.bitrate = value;
  } else if (name == "ice-audio-info") {
    info.audio_info = value;
  } else if (name == "icy-description") {
    info.description = value;
  } else if (name == "icy-genre") {
    info.genre = value;
  } else if (name == "icy-name") {
    info.name = value;
  } else if (name == "icy-private") {
    info.private_flag = LeadingNumber(value);
  } else if (name == "icy-pub") {
    info.public_flag = LeadingNumber(value);
  } else if (name == "icy-url") {
    info.url = value;
  }
}

}  // namespace

std::map<std::string, IcecastStreamInfo> ReadIcecastStreamSettingsList(json_object* settings,
                                                                       const std::string& log_text) {
  std::map<std::string, IcecastStreamInfo> streams;
  bool dropped = false;
  ForEachObjectElement(settings, log_text, [&](json_object* element) {
    IcecastStreamInfo info;
    std::string stream_name;
    if (json_object* value = JsonMember(element, "stream_name")) stream_name = JsonGetString(value);
    ForEachObjectElement(JsonMember(element, "params"), log_text, [&](json_object* pair) {
      const std::string name = JsonGetString(JsonMember(pair, "name"));
      std::string text = JsonGetString(JsonMember(pair, "value"));
      if (name.empty() || text.empty()) return;
      // Each value becomes a header line of every listener's response:
      // a CR or LF in it would add lines of the panel's choosing.
      if (IcecastHttpLiveManager::DropControlBytes(text)) dropped = true;
      SetIcecastParam(info, name, text);
    });
    if (!stream_name.empty()) streams[stream_name] = std::move(info);
  });
  if (dropped) LogError("IcecastStreamSettings: control bytes dropped from Icecast header values");
  return streams;
}

std::map<std::string, HlsPublishRouteConfig> ReadHlsPublishRules(json_object* settings, const std::string& log_text) {
  std::map<std::string, HlsPublishRouteConfig> rules;
  ForEachObjectElement(settings, log_text, [&rules](json_object* element) {
    HlsPublishRouteConfig rule = HlsPublishRouteConfig::FromJson(element);
    if (!rule.IsValid()) {
      LogVerbose("HLS push rule dropped: id='%s' app='%s' stream='%s'", rule.id.c_str(), rule.app.c_str(),
                 rule.stream.c_str());
      return;
    }
    // Of two rules with the same identity the first stays.
    std::string key = rule.IdentityText();
    rules.emplace(std::move(key), std::move(rule));
  });
  return rules;
}
