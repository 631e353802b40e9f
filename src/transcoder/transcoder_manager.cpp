#include "transcoder/transcoder_manager.h"

#include <json-c/json.h>

#include <cstring>
#include <ostream>

#include "core/base/json_values.h"
#include "core/base/string_utils.h"

namespace {

using Utils::JsonGetString;

void WriteText(std::ostream& out, const char* name, const std::string& value) {
  out << '"' << name << "\":\"";
  Utils::JsonEscapeTo(out, value);
  out << '"';
}

void WriteEncoders(std::ostream& out, const char* member, const std::string& hash,
                   const std::vector<ScenarioElementInfo>& elements) {
  // The hash is escaped like every other text: a quote in it would leave
  // the rules file unreadable and no later change would be saved.
  out << '"' << member << "\":{";
  WriteText(out, "hash", hash);
  out << ",\"encoders\":[";
  SerializeScenarioElements(out, elements);
  out << "]}";
}

}  // namespace

TranscoderManager& TranscoderManager::Instance() {
  static TranscoderManager manager;
  return manager;
}

bool TranscoderManager::StoreEncodersInfo(const std::string& hash, const std::vector<ScenarioElementInfo>& elements,
                                          bool video) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string& stored = video ? video_hash_ : audio_hash_;
  if (hash == stored) return false;
  (video ? video_changed_ : audio_changed_) = true;
  stored = hash;
  (video ? video_elements_ : audio_elements_) = elements;
  return true;
}

bool TranscoderManager::StoreStreamOverrideSettings(const std::string& hash,
                                                    const std::vector<StreamOverrideSetting>& entries) {
  std::lock_guard<std::mutex> guard(lock_);
  if (hash == override_hash_) return false;
  override_hash_ = hash;
  overrides_ = entries;
  overrides_changed_ = true;
  return true;
}

bool TranscoderManager::StoreEncoderScenariosInfo(const std::string& hash,
                                                  const std::vector<EncoderScenarioInfo>& infos) {
  std::lock_guard<std::mutex> guard(lock_);
  if (hash == scenarios_hash_) return false;
  scenarios_hash_ = hash;
  scenario_infos_ = infos;
  return true;
}

std::string TranscoderManager::GetVideoEncodersInfoHash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return video_hash_;
}

std::string TranscoderManager::GetAudioEncodersInfoHash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return audio_hash_;
}

std::string TranscoderManager::GetStreamOverrideSettingsHash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return override_hash_;
}

std::string TranscoderManager::GetEncoderScenariosInfoHash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return scenarios_hash_;
}

std::vector<ScenarioElementInfo> TranscoderManager::GetElements(bool video) const {
  std::lock_guard<std::mutex> guard(lock_);
  return video ? video_elements_ : audio_elements_;
}

std::vector<StreamOverrideSetting> TranscoderManager::GetStreamOverrides() const {
  std::lock_guard<std::mutex> guard(lock_);
  return overrides_;
}

std::vector<EncoderScenarioInfo> TranscoderManager::GetScenarioInfos() const {
  std::lock_guard<std::mutex> guard(lock_);
  return scenario_infos_;
}

bool TranscoderManager::TakeChanged(bool video) {
  std::lock_guard<std::mutex> guard(lock_);
  bool& flag = video ? video_changed_ : audio_changed_;
  const bool changed = flag;
  flag = false;
  return changed;
}

bool TranscoderManager::TakeOverridesChanged() {
  std::lock_guard<std::mutex> guard(lock_);
  const bool changed = overrides_changed_;
  overrides_changed_ = false;
  return changed;
}

void TranscoderManager::SerializeElement(std::ostream& out, const std::vector<ScenarioElementInfo>& elements) {
  SerializeScenarioElements(out, elements);
}

void TranscoderManager::WriteSettingsJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  WriteEncoders(out, "VideoEncodersInfo", video_hash_, video_elements_);
  out << ',';
  WriteEncoders(out, "AudioEncodersInfo", audio_hash_, audio_elements_);
  out << ",\"StreamOverrideSettings\":{";
  WriteText(out, "hash", override_hash_);
  out << ",\"settings\":[";
  for (size_t i = 0; i < overrides_.size(); ++i) {
    const StreamOverrideSetting& entry = overrides_[i];
    if (i != 0) out << ',';
    out << '{';
    WriteText(out, "app", entry.app);
    out << ',';
    WriteText(out, "stream", entry.stream);
    out << ',';
    WriteText(out, "over_app", entry.over_app);
    out << ',';
    WriteText(out, "over_stream", entry.over_stream);
    out << ",\"emergency\":" << (entry.emergency ? "true" : "false");
    if (!entry.params.empty()) {
      out << ",\"params\":[";
      bool first = true;
      for (const auto& [name, value] : entry.params) {
        if (!first) out << ',';
        first = false;
        out << '{';
        WriteText(out, "name", name);
        out << ',';
        WriteText(out, "value", value);
        out << '}';
      }
      out << ']';
    }
    out << '}';
  }
  out << "]},\"EncoderScenariosInfo\":{";
  WriteText(out, "hash", scenarios_hash_);
  out << ",\"settings\":[";
  for (size_t i = 0; i < scenario_infos_.size(); ++i) {
    const EncoderScenarioInfo& info = scenario_infos_[i];
    if (i != 0) out << ',';
    out << '{';
    WriteText(out, "id", info.id);
    out << ',';
    WriteText(out, "name", info.name);
    out << ',';
    WriteText(out, "description", info.description);
    out << '}';
  }
  out << "]}";
}

std::vector<StreamOverrideSetting> ReadStreamOverrideSettings(json_object* settings, const std::string& text) {
  std::vector<StreamOverrideSetting> entries;
  Utils::ForEachJsonObject(settings, text, [&entries, &text](json_object* object) {
    StreamOverrideSetting entry;
    json_object_object_foreach(object, key, value) {
      if (std::strcmp(key, "app") == 0) {
        entry.app = JsonGetString(value);
      } else if (std::strcmp(key, "stream") == 0) {
        entry.stream = JsonGetString(value);
      } else if (std::strcmp(key, "over_app") == 0) {
        entry.over_app = JsonGetString(value);
      } else if (std::strcmp(key, "over_stream") == 0) {
        entry.over_stream = JsonGetString(value);
      } else if (std::strcmp(key, "emergency") == 0) {
        entry.emergency = Utils::JsonGetBool(value);
      } else if (std::strcmp(key, "params") == 0) {
        Utils::ForEachJsonObject(value, text, [&entry](json_object* pair) {
          entry.params[JsonGetString(Utils::JsonMember(pair, "name"))] =
              JsonGetString(Utils::JsonMember(pair, "value"));
        });
      }
    }
    if (entry.IsValid()) entries.push_back(std::move(entry));
  });
  return entries;
}

std::vector<EncoderScenarioInfo> ReadEncoderScenariosInfo(json_object* settings, const std::string& text) {
  std::vector<EncoderScenarioInfo> infos;
  Utils::ForEachJsonObject(settings, text, [&infos](json_object* object) {
    EncoderScenarioInfo info;
    info.id = JsonGetString(Utils::JsonMember(object, "id"));
    info.name = JsonGetString(Utils::JsonMember(object, "name"));
    info.description = JsonGetString(Utils::JsonMember(object, "description"));
    if (!info.id.empty()) infos.push_back(std::move(info));
  });
  return infos;
}
