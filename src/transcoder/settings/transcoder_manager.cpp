#include "transcoder/settings/transcoder_manager.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <set>
#include <utility>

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

std::string RingKey(const RtmpStreamBuffer& ring) { return ring.GetApp() + "/" + ring.GetStream(); }

bool Matches(const ScenarioInputInfo& input, const RtmpStreamBuffer& ring) {
  return input.app == ring.GetApp() && (input.stream.empty() || input.stream == ring.GetStream());
}

void EraseFirst(std::vector<RtmpStreamBufferPtr>& rings, const RtmpStreamBufferPtr& ring) {
  auto it = std::find(rings.begin(), rings.end(), ring);
  if (it != rings.end()) rings.erase(it);
}

// Empties every slot of the table that holds ring; true when any did.
bool DropSource(StreamOverrideTable& table, const RtmpStreamBufferPtr& ring) {
  bool dropped = false;
  if (table.catch_all == ring) {
    table.catch_all.reset();
    dropped = true;
  }
  for (auto* sources : {&table.by_app, &table.by_key}) {
    dropped |= std::erase_if(*sources, [&ring](const auto& entry) { return entry.second == ring; }) != 0;
  }
  return dropped;
}

}  // namespace

bool StreamOverrideTable::Contains(const std::string& app, const std::string& stream) const {
  return catch_all != nullptr || by_app.count(app) != 0 || by_key.count(app + "/" + stream) != 0;
}

RtmpStreamBufferPtr StreamOverrideTable::Find(const std::string& key) const {
  if (catch_all) return catch_all;
  auto it = by_key.find(key);
  if (it != by_key.end()) return it->second;
  const size_t slash = key.find('/');
  if (slash != std::string::npos && slash > 0) {
    auto app = by_app.find(key.substr(0, slash));
    if (app != by_app.end()) return app->second;
  }
  return nullptr;
}

void StreamOverrideTable::Clear() {
  catch_all.reset();
  by_app.clear();
  by_key.clear();
}

TranscoderManager& TranscoderManager::Instance() {
  static TranscoderManager manager;
  return manager;
}

void TranscoderManager::ObserveLiveStreams() {
  RtmpStreamBufferRegistry::Instance().AddObserver(&Instance());
}

TranscoderManager::~TranscoderManager() {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& entry : video_inputs_) entry.second->RemoveResolutionObserver(this, true);
  for (const auto& entry : audio_inputs_) entry.second->RemoveResolutionObserver(this, false);
}

bool TranscoderManager::StoreEncodersInfo(const std::string& hash, const std::vector<ScenarioElementInfo>& elements,
                                          bool video) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string& stored = video ? video_hash_ : audio_hash_;
  if (hash == stored) return false;
  (video ? video_changed_ : audio_changed_) = true;
  stored = hash;
  (video ? video_elements_ : audio_elements_) = elements;
  RebuildInputStreams(video);
  return true;
}

void TranscoderManager::RebuildInputStreams(bool video) {
  std::map<std::string, RtmpStreamBufferPtr>& inputs = video ? video_inputs_ : audio_inputs_;
  std::set<std::string> matched;
  for (const ScenarioElementInfo& element : video ? video_elements_ : audio_elements_) {
    for (const ScenarioInputInfo& input : element.inputs) {
      // Newest first: while a republished stream's old ring awaits its
      // removal both are listed, and the new one must hold the key, or the
      // old one's removal would take the live stream out of the map.
      for (auto ring = source_streams_.rbegin(); ring != source_streams_.rend(); ++ring) {
        if (!Matches(input, **ring)) continue;
        auto [key, first] = matched.insert(RingKey(**ring));
        if (!first) continue;
        auto [it, inserted] = inputs.try_emplace(*key, *ring);
        if (!inserted && it->second == *ring) continue;
        it->second = *ring;
        (*ring)->AddResolutionObserver(this, video);
      }
    }
  }
  for (auto it = inputs.begin(); it != inputs.end();) {
    if (matched.count(it->first) != 0) {
      ++it;
      continue;
    }
    it->second->RemoveResolutionObserver(this, video);
    it = inputs.erase(it);
  }
}

bool TranscoderManager::StoreStreamOverrideSettings(const std::string& hash,
                                                    const std::vector<StreamOverrideSetting>& entries) {
  std::lock_guard<std::mutex> guard(lock_);
  if (hash == override_hash_) return false;
  override_hash_ = hash;
  overrides_ = entries;
  overrides_changed_ = true;
  emergency_overrides_.Clear();
  normal_overrides_.Clear();
  for (const StreamOverrideSetting& entry : overrides_) {
    for (const RtmpStreamBufferPtr& ring : all_streams_) {
      if (entry.over_app == ring->GetApp() && entry.over_stream == ring->GetStream()) PlaceOverride(entry, ring);
    }
  }
  return true;
}

void TranscoderManager::PlaceOverride(const StreamOverrideSetting& entry, const RtmpStreamBufferPtr& ring) {
  StreamOverrideTable& table = entry.emergency ? emergency_overrides_ : normal_overrides_;
  if (entry.app.empty()) {
    // A stream without an app names no input.
    if (entry.stream.empty()) table.catch_all = ring;
  } else if (entry.stream.empty()) {
    table.by_app[entry.app] = ring;
  } else {
    table.by_key[entry.app + "/" + entry.stream] = ring;
  }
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

bool TranscoderManager::GetScenariosIfChanged(std::string& hash, bool video, std::vector<RtmpStreamBufferPtr>& streams,
                                              std::vector<ScenarioElementInfo>& elements) {
  std::lock_guard<std::mutex> guard(lock_);
  bool& changed = video ? video_changed_ : audio_changed_;
  const std::string& stored = video ? video_hash_ : audio_hash_;
  if (!changed && hash == stored) return false;
  changed = false;
  hash = stored;
  elements = video ? video_elements_ : audio_elements_;
  const std::map<std::string, RtmpStreamBufferPtr>& inputs = video ? video_inputs_ : audio_inputs_;
  streams.clear();
  streams.reserve(inputs.size());
  for (const auto& entry : inputs) streams.push_back(entry.second);
  return true;
}

bool TranscoderManager::GetStreamOverridesIfChanged(StreamOverrideTable& normal, StreamOverrideTable& emergency,
                                                    bool force) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!overrides_changed_ && !force) return false;
  normal = normal_overrides_;
  emergency = emergency_overrides_;
  overrides_changed_ = false;
  return true;
}

bool TranscoderManager::GetSourcesIfChanged(std::string& hash, bool video, std::vector<ScenarioElementInfo>& elements) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string& stored = video ? video_hash_ : audio_hash_;
  if (hash == stored) return false;
  hash = stored;
  elements = video ? video_elements_ : audio_elements_;
  return true;
}

bool TranscoderManager::GetOverrideSettingsIfChanged(std::string& hash, std::vector<StreamOverrideSetting>& entries) {
  std::lock_guard<std::mutex> guard(lock_);
  if (hash == override_hash_) return false;
  entries = overrides_;
  hash = override_hash_;
  return true;
}

void TranscoderManager::OnStreamAdded(const RtmpStreamBufferPtr& ring) {
  std::lock_guard<std::mutex> guard(lock_);
  all_streams_.push_back(ring);
  for (const StreamOverrideSetting& entry : overrides_) {
    if (entry.over_app != ring->GetApp() || entry.over_stream != ring->GetStream()) continue;
    overrides_changed_ = true;
    PlaceOverride(entry, ring);
  }
  if (ring->IsTranscoderOutput()) return;
  const std::string key = RingKey(*ring);
  for (const bool video : {true, false}) {
    std::map<std::string, RtmpStreamBufferPtr>& inputs = video ? video_inputs_ : audio_inputs_;
    for (const ScenarioElementInfo& element : video ? video_elements_ : audio_elements_) {
      for (const ScenarioInputInfo& input : element.inputs) {
        if (!Matches(input, *ring)) continue;
        // A republish may register the new ring before the old one's
        // removal arrives: the new one takes the key.
        inputs[key] = ring;
        ring->AddResolutionObserver(this, video);
        (video ? video_changed_ : audio_changed_) = true;
      }
    }
  }
  source_streams_.push_back(ring);
}

void TranscoderManager::OnStreamRemoved(const RtmpStreamBufferPtr& ring) {
  const std::string key = RingKey(*ring);
  std::lock_guard<std::mutex> guard(lock_);
  EraseFirst(all_streams_, ring);
  if (DropSource(emergency_overrides_, ring)) overrides_changed_ = true;
  if (DropSource(normal_overrides_, ring)) overrides_changed_ = true;
  if (ring->IsTranscoderOutput()) return;
  for (const bool video : {true, false}) {
    std::map<std::string, RtmpStreamBufferPtr>& inputs = video ? video_inputs_ : audio_inputs_;
    // Compared by ring: a newer ring of the same name keeps its place.
    auto it = inputs.find(key);
    if (it == inputs.end() || it->second != ring) continue;
    inputs.erase(it);
    (video ? video_changed_ : audio_changed_) = true;
  }
  EraseFirst(source_streams_, ring);
}

void TranscoderManager::OnResolutionChanged(int kind) {
  std::lock_guard<std::mutex> guard(lock_);
  switch (kind) {
    case StreamResolutionObserver::kAudioGroup:
      audio_changed_ = true;
      break;
    case StreamResolutionObserver::kVideoGroup:
      video_changed_ = true;
      break;
    case StreamResolutionObserver::kBothGroups:
      video_changed_ = true;
      audio_changed_ = true;
      break;
    default:
      break;
  }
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
    using Utils::JsonMember;
    static constexpr std::pair<const char*, std::string StreamOverrideSetting::*> kTexts[] = {
        {"app", &StreamOverrideSetting::app},
        {"stream", &StreamOverrideSetting::stream},
        {"over_app", &StreamOverrideSetting::over_app},
        {"over_stream", &StreamOverrideSetting::over_stream},
    };
    Utils::JsonReadTexts(object, kTexts, entry);
    if (json_object* value = JsonMember(object, "emergency")) entry.emergency = Utils::JsonGetBool(value);
    Utils::ForEachJsonObject(JsonMember(object, "params"), text, [&entry](json_object* pair) {
      entry.params[JsonGetString(JsonMember(pair, "name"))] = JsonGetString(JsonMember(pair, "value"));
    });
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
