#include "core/live/rtmp_settings_json.h"

#include <json-c/json.h>

#include <climits>
#include <ostream>

#include "core/base/ip_address.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/live/live_stream_manager.h"

namespace {

struct ProtocolName {
  const char* name;
  uint32_t bit;
  bool written;
};

constexpr ProtocolName kProtocolNames[] = {
    {"HLS", LiveProtocolFlags::kHls, true},          {"HLS_MPEGTS", LiveProtocolFlags::kHlsMpegts, true},
    {"HLS_FMP4", LiveProtocolFlags::kHlsFmp4, true}, {"HDS", LiveProtocolFlags::kHds, false},
    {"SMOOTH", LiveProtocolFlags::kSmooth, false},   {"RTMP", LiveProtocolFlags::kRtmp, true},
    {"MPEG2TS", LiveProtocolFlags::kMpeg2ts, true},  {"ICECAST", LiveProtocolFlags::kIcecast, true},
    {"DASH", LiveProtocolFlags::kDash, true},        {"RTSP", LiveProtocolFlags::kRtsp, true},
    {"KWIQ", LiveProtocolFlags::kKwiq, true},
};

constexpr int32_t kMaxChunkCount = 1024;
constexpr char kMaskedPassword[] = "********";

void LogInvalidType(json_object* value, const std::string& text) {
  LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(value), text.c_str());
}

bool IsObject(json_object* value) { return value != nullptr && json_object_is_type(value, json_type_object); }

bool IsArray(json_object* value) { return value != nullptr && json_object_is_type(value, json_type_array); }

void ReadInterleaving(json_object* value, const std::string& text, InterleavedCompensation& interleaving) {
  // The key's presence switches interleaving on, whatever its value.
  interleaving.enabled = true;
  if (!IsObject(value)) {
    LogInvalidType(value, text);
    return;
  }
  Utils::JsonReadIntField(Utils::JsonMember(value, "min_delay_ms"), 0, INT32_MAX, interleaving.min_delay_ms);
  Utils::JsonReadIntField(Utils::JsonMember(value, "max_delay_ms"), 0, INT32_MAX, interleaving.max_delay_ms);
  // A queue of no items cannot release anything.
  Utils::JsonReadIntField(Utils::JsonMember(value, "max_queue_items"), 1, INT32_MAX, interleaving.max_queue_items);
}

uint32_t ReadProtocols(json_object* value) {
  uint32_t protocols = 0;
  if (!IsArray(value)) {
    // "protocols": "HLS" would publish into nothing without a word.
    if (value != nullptr) Utils::LogJsonWrongType(value, "a list of protocol names", "no protocols");
    return protocols;
  }
  const size_t count = json_object_array_length(value);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(value, i);
    const std::string name = Utils::JsonGetString(element);
    bool found = false;
    for (const ProtocolName& known : kProtocolNames) {
      if (name == known.name) {
        protocols |= known.bit;
        found = true;
      }
    }
    if (!found) {
      Utils::LogJsonWrongType(element, "a protocol name (HLS, HLS_MPEGTS, HLS_FMP4, DASH, RTMP, RTSP, MPEG2TS, "
                              "ICECAST, KWIQ, HDS, SMOOTH)", "nothing");
    }
  }
  return protocols;
}

// A number as JSON writes one: the readers name the other forms themselves.
bool IsWholeNumber(json_object* value) {
  return value != nullptr &&
         (json_object_is_type(value, json_type_int) || json_object_is_type(value, json_type_double));
}

// The keys shared by the section and its "apps" elements.
void ReadLiveStreamSettings(json_object* object, const std::string& text, LiveStreamSettings& settings) {
  json_object* member = nullptr;
  if ((member = Utils::JsonMember(object, "login")) != nullptr) settings.login = Utils::JsonGetString(member);
  if ((member = Utils::JsonMember(object, "password")) != nullptr) settings.password = Utils::JsonGetString(member);
  // The packager divides by the duration: what is not a whole number of
  // at least 1 keeps the default, and the line says so.
  int64_t number = 0;
  if ((member = Utils::JsonMember(object, "duration")) != nullptr &&
      Utils::JsonReadIntInRange(member, 1, INT32_MAX, "a number of seconds of at least 1",
                                ("the default " + std::to_string(settings.chunk_duration)).c_str(), &number)) {
    settings.chunk_duration = static_cast<uint32_t>(number);
  }
  if ((member = Utils::JsonMember(object, "chunk_count")) != nullptr &&
      Utils::JsonReadIntInRange(member, 1, kMaxChunkCount, "a number from 1 to 1024",
                                ("the default " + std::to_string(settings.chunk_count)).c_str(), &number)) {
    settings.chunk_count = static_cast<uint64_t>(number);
  }
  if ((member = Utils::JsonMember(object, "dash_template")) != nullptr) {
    const std::string word = Utils::JsonGetString(member);
    settings.dash_template = word == "NUMBER" ? kDashTemplateNumber : kDashTemplateTime;
    if (word != "NUMBER" && word != "TIME") Utils::LogJsonWrongType(member, "NUMBER or TIME", "TIME");
  }
  if ((member = Utils::JsonMember(object, "generate_icecast_metadata")) != nullptr) {
    settings.icecast_metadata = Utils::JsonGetBool(member);
  }
  // 0 switches each off (or, for a thumbnail's size, takes the picture's).
  struct NumberKey {
    const char* key;
    uint32_t LiveStreamSettings::*field;
    int64_t max;
  };
  static constexpr NumberKey kNumbers[] = {
      {"hls_part_duration", &LiveStreamSettings::part_duration, INT32_MAX},
      {"mp4_thumbnails_interval", &LiveStreamSettings::mp4_thumbnail_interval, INT32_MAX},
      {"jpg_thumbnails_interval", &LiveStreamSettings::jpg_thumbnail_interval, INT32_MAX},
      {"jpg_thumbnail_width", &LiveStreamSettings::jpg_thumbnail_width, 65535},
      {"jpg_thumbnail_height", &LiveStreamSettings::jpg_thumbnail_height, 65535},
  };
  for (const NumberKey& number : kNumbers) {
    Utils::JsonReadIntField(Utils::JsonMember(object, number.key), 0, number.max, settings.*number.field);
  }
  // Its presence counts even as null, which JsonMember cannot tell from
  // absence; the lookup through it marks the key as read (an empty object
  // is no unknown field).
  Utils::JsonMember(object, "InterleavedCompensation");
  json_object* interleaving = nullptr;
  if (json_object_object_get_ex(object, "InterleavedCompensation", &interleaving)) {
    ReadInterleaving(interleaving, text, settings.interleaving);
  }
  if ((member = Utils::JsonMember(object, "protocols")) != nullptr) settings.protocols = ReadProtocols(member);
}

void ReadApps(json_object* value, const std::string& text, LiveAppSettingsMap& apps) {
  Utils::ForEachJsonObject(value, text, [&apps, &text](json_object* element) {
    // An element starts from the defaults, not from the section's values.
    LiveStreamSettings settings;
    ReadLiveStreamSettings(element, text, settings);
    apps[Utils::JsonGetString(Utils::JsonMember(element, "app"))] = std::move(settings);
  });
}

void WritePassword(std::ostream& out, const std::string& password, RtmpSettingsForm form) {
  JsonWriteStringField(out, "password",
                       form == RtmpSettingsForm::kManagementApi && !password.empty() ? kMaskedPassword : password);
}

// From "duration" on: the members after the credentials.
void WriteSettingsBody(std::ostream& out, const LiveStreamSettings& settings) {
  out << ",\"duration\":" << settings.chunk_duration << ",\"chunk_count\":" << settings.chunk_count;
  const std::pair<const char*, uint32_t> numbers[] = {
      {"hls_part_duration", settings.part_duration},
      {"mp4_thumbnails_interval", settings.mp4_thumbnail_interval},
      {"jpg_thumbnails_interval", settings.jpg_thumbnail_interval},
      {"jpg_thumbnail_width", settings.jpg_thumbnail_width},
      {"jpg_thumbnail_height", settings.jpg_thumbnail_height},
  };
  for (const auto& [key, value] : numbers) {
    if (value != 0) out << ",\"" << key << "\":" << value;
  }
  out << ",\"dash_template\":\"" << (settings.dash_template == kDashTemplateTime ? "TIME" : "NUMBER") << '"';
  if (settings.icecast_metadata) out << ",\"generate_icecast_metadata\":true";
  if (settings.interleaving.enabled) {
    out << ",\"InterleavedCompensation\":{\"min_delay_ms\":" << settings.interleaving.min_delay_ms
        << ",\"max_delay_ms\":" << settings.interleaving.max_delay_ms
        << ",\"max_queue_items\":" << settings.interleaving.max_queue_items << '}';
  }
  out << ",\"protocols\":[";
  bool first = true;
  for (const ProtocolName& known : kProtocolNames) {
    if (!known.written || (settings.protocols & known.bit) == 0) continue;
    if (!first) out << ',';
    first = false;
    out << '"' << known.name << '"';
  }
  out << ']';
}

}  // namespace

void ReadListenInterfaces(json_object* value, const std::string& text, bool with_ssl, RtmpInterfaceList& interfaces) {
  RtmpInterfaceList read;
  Utils::ForEachJsonObject(value, text, [&read, with_ssl](json_object* element) {
    RtmpInterface entry;
    json_object* ip = Utils::JsonMember(element, "ip");
    entry.ip = Utils::JsonGetString(ip);
    json_object* port = Utils::JsonMember(element, "port");
    entry.port = Utils::JsonGetInt(port);
    if (with_ssl) entry.ssl = Utils::JsonGetBool(Utils::JsonMember(element, "ssl"));
    if (IsWholeNumber(port) && (entry.port < 1 || entry.port > 65534)) {
      Utils::LogJsonWrongType(port, "a port from 1 to 65534", "no interface");
    }
    if (entry.ip.empty() || entry.port < 1 || entry.port > 65534) return;
    std::vector<std::string> addresses;
    std::string problem;
    if (!Utils::ReadListenAddress(entry.ip, addresses, problem)) {
      // Kept as written: its listener refuses it, which stops a start as a
      // taken port does, instead of leaving the address unbound unnoticed.
      const std::string expected = std::string("an address to listen on (") + Utils::kListenAddressForms + ")";
      Utils::LogJsonWrongType(ip, expected.c_str(), "no address: its listener is refused");
      read.push_back(std::move(entry));
      return;
    }
    for (const std::string& address : addresses) {
      RtmpInterface one = entry;
      one.ip = address;
      read.push_back(std::move(one));
    }
  });
  // Listeners of one port never collide: a repeat, or an address a wildcard
  // of the same port already takes, is left out.
  for (const RtmpInterface& entry : read) {
    std::vector<std::string> same_port;
    for (const RtmpInterface& other : read) {
      if (other.port == entry.port) same_port.push_back(other.ip);
    }
    if (Utils::IsListenAddressCovered(entry.ip, same_port)) continue;
    bool repeated = false;
    for (const RtmpInterface& kept : interfaces) repeated = repeated || (kept.ip == entry.ip && kept.port == entry.port);
    if (!repeated) interfaces.push_back(entry);
  }
}

bool ReadRtmpSettingsSection(json_object* section, const std::string& text, RtmpSettingsSection& out) {
  if (!IsObject(section)) {
    LogInvalidType(section, text);
    return false;
  }
  out = RtmpSettingsSection();
  out.hash = Utils::JsonGetString(Utils::JsonMember(section, "hash"));
  ReadListenInterfaces(Utils::JsonMember(section, "interfaces"), text, true, out.interfaces);
  ReadLiveStreamSettings(section, text, out.global);
  ReadApps(Utils::JsonMember(section, "apps"), text, out.apps);
  // Without "abr" the fresh settings hold no group: applying them clears
  // every group.
  ReadAbrSettings(Utils::JsonMember(section, "abr"), text, out.abr);
  return true;
}

bool ApplyRtmpSettings(LiveStreamManager& registry, json_object* section, const std::string& hash,
                       const std::string& text) {
  RtmpSettingsSection read;
  if (!ReadRtmpSettingsSection(section, text, read)) return false;
  const std::string& applied = hash.empty() ? read.hash : hash;
  if (applied == registry.GetRtmpSettingsHash()) return false;
  registry.SetRtmpSettings(applied, std::move(read.interfaces), read.global, std::move(read.apps), read.abr);
  return true;
}

bool ApplyRtmpSettings(json_object* section, const std::string& hash, const std::string& text) {
  return ApplyRtmpSettings(LiveStreamManager::GetInstance(), section, hash, text);
}

void LiveStreamManager::WriteRtmpSettingsJson(std::ostream& out, RtmpSettingsForm form) const {
  out << "\"RtmpSettings\":{";
  {
    std::lock_guard<std::mutex> guard(hash_lock_);
    JsonWriteStringField(out, "hash", settings_hash_);
  }
  {
    std::lock_guard<std::mutex> guard(interfaces_lock_);
    out << ",\"interfaces\":[";
    for (size_t i = 0; i < interfaces_.size(); ++i) {
      const RtmpInterface& entry = interfaces_[i];
      if (i != 0) out << ',';
      out << '{';
      JsonWriteStringField(out, "ip", entry.ip);
      out << ",\"port\":" << entry.port << ",\"ssl\":" << (entry.ssl ? "true" : "false") << '}';
    }
    out << ']';
  }
  {
    std::lock_guard<std::mutex> guard(app_settings_lock_);
    out << ',';
    JsonWriteStringField(out, "login", global_settings_.login);
    out << ',';
    WritePassword(out, global_settings_.password, form);
    WriteSettingsBody(out, global_settings_);
    out << ",\"apps\":[";
    bool first = true;
    for (const auto& [app, settings] : app_settings_) {
      if (!first) out << ',';
      first = false;
      out << '{';
      JsonWriteStringField(out, "app", app);
      out << ',';
      JsonWriteStringField(out, "login", settings.login);
      out << ',';
      WritePassword(out, settings.password, form);
      WriteSettingsBody(out, settings);
      out << '}';
    }
    out << ']';
  }
  out << ',';
  abr_settings_.WriteJson(out);
  out << '}';
}
