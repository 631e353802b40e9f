#include "core/live/abr_settings.h"

#include <json-c/json.h>

#include <algorithm>
#include <charconv>
#include <ostream>

#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"

namespace {

constexpr std::string_view kStreamMarker = "{STREAM}";

std::string ReplaceAll(std::string_view text, std::string_view marker, std::string_view replacement) {
  std::string result;
  result.reserve(text.size() + replacement.size());
  size_t from = 0;
  for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
    result.append(text.substr(from, at - from));
    result.append(replacement);
    from = at + marker.size();
  }
  result.append(text.substr(from));
  return result;
}

// The text of a number or a string as an unsigned 64-bit decimal, leading
// blanks skipped; 0 when no number can be read (also for a negative sign
// or a number beyond 64 bits).
uint64_t ReadBandwidth(json_object* value) {
  const std::string text = Utils::JsonGetString(value);
  size_t at = text.find_first_not_of(" \t\r\n");
  if (at == std::string::npos) return 0;
  uint64_t number = 0;
  const auto result = std::from_chars(text.data() + at, text.data() + text.size(), number);
  return result.ec == std::errc() ? number : 0;
}

AbrOrder ReadOrder(const std::string& text) {
  if (text == "ASC") return AbrOrder::kAsc;
  if (text == "NONE") return AbrOrder::kNone;
  return AbrOrder::kDesc;
}

const char* OrderName(AbrOrder order) {
  switch (order) {
    case AbrOrder::kAsc:
      return "ASC";
    case AbrOrder::kNone:
      return "NONE";
    default:
      return "DESC";
  }
}

std::string Member(json_object* object, const char* key) {
  return Utils::JsonGetString(Utils::JsonMember(object, key));
}

bool BoolMember(json_object* object, const char* key) { return Utils::JsonGetBool(Utils::JsonMember(object, key)); }

void ReadStreams(json_object* array, const std::string& text, AbrGroup& group) {
  if (array == nullptr || !json_object_is_type(array, json_type_array)) return;
  const size_t count = json_object_array_length(array);
  uint64_t index = 0;
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(array, i);
    if (element == nullptr) continue;  // null elements take no index
    const uint64_t own_index = index++;
    if (!json_object_is_type(element, json_type_object)) {
      LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(element), text.c_str());
      continue;
    }
    AbrStream stream;
    stream.app = Member(element, "app");
    stream.stream = Member(element, "stream");
    stream.index = own_index;
    stream.bandwidth = ReadBandwidth(Utils::JsonMember(element, "bandwidth"));
    stream.audio_group_id = Member(element, "audio_group_id");
    stream.language = Member(element, "language");
    stream.name = Member(element, "name");
    stream.audio_only = BoolMember(element, "audio_only");
    stream.is_default = BoolMember(element, "default");
    stream.autoselect = BoolMember(element, "autoselect");
    if (stream.app.empty() || stream.stream.empty()) continue;
    std::string key = stream.Key();
    group.streams[std::move(key)] = std::move(stream);
  }
}

}  // namespace

std::string AbrStream::ResolveLiveStreamName(std::string_view text) const {
  return ReplaceAll(live_stream_template, kStreamMarker, text);
}

std::string AbrStream::ReplaceStreamMarker(std::string_view text_template, std::string_view text) {
  return ReplaceAll(text_template, kStreamMarker, text);
}

AbrSettings::AbrSettings(std::shared_mutex& registry_lock, const LiveStreamMap& live_streams)
    : registry_lock_(&registry_lock), live_streams_(&live_streams) {}

AbrSettings::AbrSettings(const AbrSettings& other) {
  std::shared_lock<std::shared_mutex> guard(other.mutex_);
  groups_ = other.groups_;
  variants_ = other.variants_;
}

AbrSettings& AbrSettings::operator=(const AbrSettings& other) {
  Assign(other);
  return *this;
}

void AbrSettings::SetStreamReadings(IAbrStreamReadings* readings) {
  std::unique_lock<std::shared_mutex> guard(mutex_);
  readings_ = readings;
}

void AbrSettings::SetDvrReadings(IAbrDvrReadings* readings) {
  std::unique_lock<std::shared_mutex> guard(mutex_);
  dvr_readings_ = readings;
}

void AbrSettings::AddGroup(AbrGroup group) {
  if (group.app.empty()) return;
  if (group.IsWildcard()) {
    std::vector<std::string> audio;
    std::vector<std::string> video;
    for (auto& [key, stream] : group.streams) {
      stream.variant_path_template = group.app + "/" + std::string(kStreamMarker) + "/" + key;
      stream.live_stream_template = key;
      (stream.audio_only ? audio : video).push_back(key);
    }
    for (auto& [key, stream] : group.streams) {
      const std::vector<std::string>& kind = stream.audio_only ? audio : video;
      stream.siblings.clear();
      for (const std::string& other : kind) {
        if (other != stream.live_stream_template) stream.siblings.push_back(other);
      }
    }
    std::string app = group.app;
    groups_[app] = std::move(group);
    return;
  }
  const std::string group_key = group.app + "/" + group.stream;
  std::vector<std::map<std::string, AbrVariant>::iterator> inserted;
  for (const auto& [key, stream] : group.streams) {
    AbrVariant variant;
    variant.live_stream_key = key;
    variant.audio_only = stream.audio_only;
    auto [at, added] = variants_.emplace(group_key + "/" + key, std::move(variant));
    if (added) inserted.push_back(at);
  }
  for (auto at : inserted) {
    for (auto other : inserted) {
      if (other != at && other->second.audio_only == at->second.audio_only &&
          other->second.live_stream_key != at->second.live_stream_key) {
        at->second.siblings.push_back(other->second.live_stream_key);
      }
    }
  }
  groups_[group_key] = std::move(group);
}

void AbrSettings::Assign(const AbrSettings& other) {
  if (&other == this) return;
  // Copy outside the exclusive section: readers wait only for the swap.
  std::map<std::string, AbrGroup> groups;
  std::map<std::string, AbrVariant> variants;
  {
    std::shared_lock<std::shared_mutex> guard(other.mutex_);
    groups = other.groups_;
    variants = other.variants_;
  }
  {
    std::unique_lock<std::shared_mutex> guard(mutex_);
    groups_.swap(groups);
    variants_.swap(variants);
  }
}

bool AbrSettings::IsAbrName(const std::string& key, const std::string& app) const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  if (groups_.count(key) != 0 || variants_.count(key) != 0) return true;
  auto wildcard = groups_.find(app);
  return wildcard != groups_.end() && wildcard->second.IsWildcard();
}

bool AbrSettings::MatchWildcard(const std::string& key, const std::string& app, const std::string& stream,
                                std::string& name, AbrStream* stream_record, std::string* text) const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  return MatchWildcardLocked(key, app, stream, name, stream_record, text);
}

bool AbrSettings::MatchWildcardLocked(const std::string& key, const std::string& app, const std::string& stream,
                                      std::string& name, AbrStream* stream_record, std::string* text) const {
  name.clear();
  auto group = groups_.find(app);
  if (group == groups_.end() || !group->second.IsWildcard()) return false;
  const size_t slash = stream.find('/');
  // A stream name without '/' names the wildcard group itself.
  if (slash == std::string::npos || slash == 0) return false;
  const std::string_view prefix(stream.data(), slash);
  for (const auto& [rendition_key, rendition] : group->second.streams) {
    if (ReplaceAll(rendition.variant_path_template, kStreamMarker, prefix) != key) continue;
    name = rendition.ResolveLiveStreamName(prefix);
    if (stream_record != nullptr) *stream_record = rendition;
    if (text != nullptr) text->assign(prefix);
    LogDebug("matched wildcard ABR app='%s' stream='%s' live stream='%s'", app.c_str(), key.c_str(), name.c_str());
    break;
  }
  return !name.empty();
}

bool AbrSettings::ResolveRenditionLocked(const std::string& key, const std::string& app, const std::string& stream,
                                         std::string& name) const {
  auto variant = variants_.find(key);
  if (variant != variants_.end()) {
    name = variant->second.live_stream_key;
    return true;
  }
  return MatchWildcardLocked(key, app, stream, name, nullptr, nullptr);
}

bool AbrSettings::ResolveVariantKey(const std::string& key, const std::string& app, const std::string& stream,
                                    std::string& out) const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  std::string name;
  if (!ResolveRenditionLocked(key, app, stream, name)) return false;
  out = std::move(name);
  return true;
}

bool AbrSettings::ResolveStreamName(const std::string&, const std::string& stream, std::string& out) {
  const size_t slash = stream.find('/');
  if (slash == std::string::npos) return false;
  out = stream.substr(0, slash);
  return true;
}

LiveStreamInfoPtr AbrSettings::FindLiveStream(const std::string& name) const {
  if (registry_lock_ == nullptr || live_streams_ == nullptr || name.empty()) return nullptr;
  std::shared_lock<std::shared_mutex> guard(*registry_lock_);
  auto found = live_streams_->find(name);
  return found == live_streams_->end() ? nullptr : found->second;
}

std::map<std::string, AbrGroup> AbrSettings::GetGroups() const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  return groups_;
}

std::map<std::string, AbrVariant> AbrSettings::GetVariants() const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  return variants_;
}

void AbrSettings::WriteJson(std::ostream& out) const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  out << "\"abr\":[";
  bool first_group = true;
  std::vector<const AbrStream*> by_index;
  for (const auto& [key, group] : groups_) {
    if (!first_group) out << ',';
    first_group = false;
    out << '{';
    // Escaped like the stream elements: a quote in a name must not break
    // rules.conf.
    JsonWriteStringField(out, "app", group.app) << ',';
    JsonWriteStringField(out, "stream", group.stream)
        << ",\"order\":\"" << OrderName(group.order) << "\",\"streams\":[";
    by_index.clear();
    for (const auto& [stream_key, stream] : group.streams) by_index.push_back(&stream);
    std::stable_sort(by_index.begin(), by_index.end(),
                     [](const AbrStream* a, const AbrStream* b) { return a->index < b->index; });
    bool first_stream = true;
    for (const AbrStream* stream : by_index) {
      if (!first_stream) out << ',';
      first_stream = false;
      out << '{';
      JsonWriteStringField(out, "app", stream->app) << ',';
      JsonWriteStringField(out, "stream", stream->stream);
      if (stream->bandwidth != 0) out << ",\"bandwidth\":\"" << stream->bandwidth << '"';
      const std::pair<const char*, const std::string*> texts[] = {
          {"audio_group_id", &stream->audio_group_id},
          {"language", &stream->language},
          {"name", &stream->name},
      };
      for (const auto& [name, value] : texts) {
        if (value->empty()) continue;
        out << ',';
        JsonWriteStringField(out, name, *value);
      }
      if (stream->audio_only) out << ",\"audio_only\":true";
      if (stream->is_default) out << ",\"default\":true";
      if (stream->autoselect) out << ",\"autoselect\":true";
      out << '}';
    }
    out << "]}";
  }
  out << ']';
}

void ReadAbrSettings(json_object* value, const std::string& text, AbrSettings& out) {
  Utils::ForEachJsonObject(value, text, [&out, &text](json_object* element) {
    AbrGroup group;
    group.app = Member(element, "app");
    group.stream = Member(element, "stream");
    group.order = ReadOrder(Member(element, "order"));
    ReadStreams(Utils::JsonMember(element, "streams"), text, group);
    if (group.app.empty()) return;
    out.AddGroup(std::move(group));
  });
}
