// The sessions file ("sessions.db") and the management listing of the
// session registry.
#include <json-c/json.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <ostream>

#include "core/base/base64.h"
#include "core/base/file_locations.h"
#include "core/base/file_utils.h"
#include "core/base/json_file_reader.h"
#include "core/base/json_writer.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/session_types.h"
#include "core/base/string_utils.h"
#include "core/base/time_utils.h"
#include "core/base/url_utils.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"

namespace {

// Above this size, auto mode reads the file record by record.
constexpr int64_t kWholeFileLoadLimit = 10485760;
constexpr const char kActiveListLine[] = "  \"ActiveSessions\": [";
constexpr const char kInactiveListLine[] = "  \"InactiveSessions\": [";
constexpr const char kRecordLinePrefix[] = "    {";

// Sessions the file keeps: long single responses and stream sessions start
// over after a restart anyway.
bool IsSavedType(int32_t type) {
  switch (type) {
    case SessionTypes::kMpegTs:
    case SessionTypes::kIcecast:
    case SessionTypes::kRtmp:
    case SessionTypes::kRtsp:
    case SessionTypes::kKwiq:
    case SessionTypes::kSrt:
      return false;
    default:
      return true;
  }
}

void AppendJsonString(std::string& out, const char* name, const std::string& value) {
  out += ",\"";
  out += name;
  out += "\":\"";
  Utils::JsonEscapeAppend(out, value);
  out += '"';
}

void AppendNumber(std::string& out, const char* name, const std::string& digits) {
  out += ",\"";
  out += name;
  out += "\":";
  out += digits;
}

void AppendLocalTime(std::string& out, const char* name, int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm local;
  char text[64] = "";
  if (localtime_r(&time, &local) != nullptr) Utils::FormatLogTime(text, sizeof(text), local);
  out += ",\"";
  out += name;
  out += "\":\"";
  out += text;
  out += '"';
}

bool IsZeroKey(const SessionUrlKey& key) {
  for (uint8_t byte : key) {
    if (byte != 0) return false;
  }
  return true;
}

std::string StringOf(json_object* value) {
  const char* text = json_object_get_string(value);
  return text != nullptr ? std::string(text) : std::string();
}

void WriteJsonString(std::ostream& out, const char* name, const std::string& value) {
  out << ',';
  JsonWriteStringField(out, name, value);
}

}  // namespace

std::string SessionManager::SerializeSession(const SessionRecord& record) {
  std::string out;
  out.reserve(512);
  out += "{\"id\":";
  out += std::to_string(record.id);
  AppendJsonString(out, "ip", record.ip);
  AppendJsonString(out, "host", record.host);
  AppendJsonString(out, "url", record.url);
  AppendNumber(out, "protocol", std::to_string(record.type));
  AppendNumber(out, "session_type", std::to_string(record.content_kind));
  AppendJsonString(out, "user_agent", record.user_agent_code);
  AppendJsonString(out, "user_agent_hash", record.user_agent_hash);
  if (record.shared) out += ",\"shared_session\":true";
  if (!record.user_agent.empty()) AppendJsonString(out, "user_agent_name", Utils::Base64Encode(record.user_agent));
  // Both come from outside (an origin's playlist, a signed link): escaped
  // like every other string, or one quote would spoil the whole file.
  if (!record.origin_params.empty()) AppendJsonString(out, "origin_params", record.origin_params);
  if (!record.manifest_params.empty()) AppendJsonString(out, "manifest_params", record.manifest_params);
  if (!record.ppv_client_id.empty()) AppendJsonString(out, "ppv_client_id", record.ppv_client_id);
  AppendLocalTime(out, "creation_time", record.created);
  AppendLocalTime(out, "last_access_time", record.last_access);
  AppendLocalTime(out, "ppv_last_delta_time", record.ppv_last_delta_time);
  AppendNumber(out, "ppv_delta", std::to_string(record.ppv_delta));
  AppendNumber(out, "ppv_bytes_sent", std::to_string(record.ppv_bytes_sent));
  AppendNumber(out, "bytes_recv", std::to_string(record.bytes_received));
  AppendNumber(out, "bytes_sent", std::to_string(record.bytes_sent));
  if (!IsZeroKey(record.url_key)) {
    AppendJsonString(out, "session_key", Utils::Base64Encode(record.url_key.data(), record.url_key.size()));
  }
  out += '}';
  return out;
}

void SessionManager::SaveSessions(const std::string& path) {
  const std::string file = path.empty() ? GetSessionsFilePath() : path;
  std::string text = "{\n";
  size_t records = 0;
  auto write_list = [&text, &records](const char* header, const SessionMap& map, bool skip_shared) {
    text += header;
    text += '\n';
    bool first = true;
    for (const auto& [id, pointer] : map) {
      const SessionRecord& record = *pointer;
      if (!IsSavedType(record.type) || record.terminated || (skip_shared && record.shared)) continue;
      if (!first) text += ",\n";
      first = false;
      ++records;
      text += "    ";
      text += SerializeSession(record);
    }
    if (!first) text += '\n';
  };
  write_list(kActiveListLine, active_, false);
  text += "  ],\n";
  write_list(kInactiveListLine, inactive_, true);
  text += "  ]\n}\n";

  // Nothing to keep and no file to replace: the next start finds the same
  // (no file), and a server without a cache directory writes nothing.
  struct stat st;
  const bool write = records != 0 || ::stat(file.c_str(), &st) == 0;
  // Written beside the old file and renamed over it, readable by the server
  // alone: the records hold client addresses and the URL keys.
  switch (write ? Utils::ReplaceFileContents(file, text, 0600) : Utils::FileReplaceResult::kOk) {
    case Utils::FileReplaceResult::kOk:
      break;
    case Utils::FileReplaceResult::kOpenFailed:
      LogError("failed to open '%s' file to save sessions", file.c_str());
      break;
    case Utils::FileReplaceResult::kWriteFailed:
      LogError("failed to write '%s' file to save sessions", file.c_str());
      break;
  }

  for (const auto& [id, record] : active_) {
    if (record->shared) continue;
    record->log_entry.Write(id, SessionDurationSeconds(record->created, record->last_access), record->bytes_received,
                            record->bytes_sent);
  }
}

std::unique_ptr<SessionRecord> SessionManager::ParseSessionRecord(json_object* object) {
  if (!json_object_is_type(object, json_type_object)) return nullptr;
  auto record = std::make_unique<SessionRecord>();
  int64_t id = 0;
  bool has_created = false;
  bool has_last_access = false;
  json_object_object_foreach(object, key, value) {
    const std::string_view name(key);
    if (name == "id") {
      id = json_object_get_int64(value);
    } else if (name == "ip") {
      record->ip = StringOf(value);
    } else if (name == "host") {
      record->host = StringOf(value);
    } else if (name == "url") {
      record->url = StringOf(value);
    } else if (name == "protocol") {
      record->type = json_object_get_int(value);
    } else if (name == "session_type") {
      record->content_kind = json_object_get_int(value);
    } else if (name == "user_agent") {
      record->user_agent_code = StringOf(value);
    } else if (name == "user_agent_hash") {
      record->user_agent_hash = StringOf(value);
    } else if (name == "shared_session") {
      record->shared = StringOf(value) == "true";
    } else if (name == "user_agent_name") {
      record->user_agent = Utils::Base64Decode(StringOf(value));
    } else if (name == "origin_params") {
      record->origin_params = StringOf(value);
    } else if (name == "manifest_params") {
      record->manifest_params = StringOf(value);
    } else if (name == "ppv_client_id") {
      record->ppv_client_id = StringOf(value);
    } else if (name == "creation_time") {
      has_created = Utils::ParseLocalDateTime(StringOf(value).c_str(), &record->created);
    } else if (name == "last_access_time") {
      int64_t last_access = 0;
      has_last_access = Utils::ParseLocalDateTime(StringOf(value).c_str(), &last_access);
      record->last_access = last_access;
    } else if (name == "ppv_last_delta_time") {
      if (!Utils::ParseLocalDateTime(StringOf(value).c_str(), &record->ppv_last_delta_time)) {
        record->ppv_last_delta_time = 0;
      }
    } else if (name == "ppv_delta") {
      record->ppv_delta = json_object_get_int(value);
    } else if (name == "ppv_bytes_sent") {
      record->ppv_bytes_sent = static_cast<uint32_t>(json_object_get_int64(value));
    } else if (name == "bytes_recv") {
      record->bytes_received = json_object_get_uint64(value);
    } else if (name == "bytes_sent") {
      record->bytes_sent = json_object_get_uint64(value);
    } else if (name == "session_key") {
      const std::string key = Utils::Base64Decode(StringOf(value), record->url_key.size() + 1);
      if (key.size() == record->url_key.size()) std::memcpy(record->url_key.data(), key.data(), key.size());
    }
  }
  // Shared sessions have no address and are not restored.
  if (id <= 0 || id > UINT32_MAX || record->ip.empty() || record->host.empty() || record->url.empty() ||
      !has_created || !has_last_access) {
    return nullptr;
  }
  if (!Utils::SplitStreamPath(record->type, record->url, record->app, record->stream, nullptr, true, false)) {
    LogError("failed to split url='%s' session_type=%d", Utils::MaskUrlSecrets(record->url).c_str(),
             record->content_kind);
    return nullptr;
  }
  record->id = static_cast<uint32_t>(id);
  record->log_entry.start_time = static_cast<uint64_t>(record->created);
  record->log_entry.client_ip = record->ip;
  record->log_entry.request_line = "GET " + record->url + " HTTP/1.1";
  record->log_entry.referer = "-";
  record->log_entry.user_agent = "-";
  return record;
}

void SessionManager::InsertLoadedSession(std::unique_ptr<SessionRecord> record, bool active) {
  const uint32_t id = record->id;
  // The saver never names an id twice; a file that does keeps its first
  // record of that id.
  if (FindSession(id) != nullptr) {
    LogError("sessions file names session=%u more than once, the later record is ignored", id);
    return;
  }
  // A session that lived across a restart had a viewer.
  record->named = SessionRecord::kNamed | SessionRecord::kNamedByList;
  SessionRecord& stored = StoreSession(std::move(record), active);
  if (id > last_id_) last_id_ = id;
  if (active) {
    LogDebug("created active session=%u", id);
  } else {
    LogDebug("created inactive session %u", id);
  }
  address_index_[stored.ip].ids.insert(id);
}

void SessionManager::LoadSessionsFile(const std::string& path) {
  LogInfo("Loading sessions from '%s'", path.c_str());
  const JsonObjectPtr root = ReadJoinedJsonFile(path);
  if (!root || !json_object_is_type(root.get(), json_type_object)) return;
  json_object_object_foreach(root.get(), key, value) {
    const std::string_view name(key);
    const bool active = name == "ActiveSessions";
    if (!active && name != "InactiveSessions") {
      LogDebug("unknown element: '%s'", key);
      continue;
    }
    if (!json_object_is_type(value, json_type_array)) continue;
    const size_t count = json_object_array_length(value);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(value, i);
      if (element == nullptr) continue;
      std::unique_ptr<SessionRecord> record = ParseSessionRecord(element);
      if (record) InsertLoadedSession(std::move(record), active);
    }
  }
}

void SessionManager::LoadSessionsFilePartially(const std::string& path) {
  LogInfo("Loading sessions partially from '%s'", path.c_str());
  std::ifstream in(path);
  if (!in) {
    LogInfo("Failed to open file='%s'", path.c_str());
    return;
  }
  enum class List { kNone, kActive, kInactive } list = List::kNone;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (list == List::kNone) {
      if (line == kActiveListLine) {
        list = List::kActive;
      } else if (line == kInactiveListLine) {
        list = List::kInactive;
      }
      continue;
    }
    const bool record_line = Utils::StartsWith(line, kRecordLinePrefix) &&
                             (Utils::EndsWith(line, "},") || Utils::EndsWith(line, "}"));
    if (!record_line) {
      // The end of the list, or a record cut over two lines: either way the
      // rest of this list is not trusted.
      list = List::kNone;
      continue;
    }
    JsonObjectPtr object = ParseJsonText(line);
    if (!object) {
      LogError("Failed to parse '%s'", path.c_str());
      in.close();
      RemoveDamagedFile(path);
      return;
    }
    std::unique_ptr<SessionRecord> record = ParseSessionRecord(object.get());
    if (record) InsertLoadedSession(std::move(record), list == List::kActive);
  }
}

void SessionManager::LoadSessions(const std::string& path, int32_t mode) {
  const std::string file = path.empty() ? GetSessionsFilePath() : path;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    LogInfo("Sessions file '%s' does not exist", file.c_str());
    return;
  }
  if (mode == SessionsLoadModes::kEntirely) {
    LoadSessionsFile(file);
  } else if (mode == SessionsLoadModes::kPartially) {
    LoadSessionsFilePartially(file);
  } else if (static_cast<int64_t>(st.st_size) > kWholeFileLoadLimit) {
    LoadSessionsFilePartially(file);
  } else {
    LoadSessionsFile(file);
  }
  for (const auto& [id, record] : active_) {
    statistics_->Connected(record->ip, record->host, record->app, record->stream, record->shared);
  }
  LogInfo("Finished loading sessions, %u sessions, the next session id is %u",
          static_cast<unsigned>(active_.size() + inactive_.size()), last_id_ + 1);
}

bool SessionRecord::MatchesFilter(const std::string& app_filter, const std::string& stream_filter,
                                  const std::string& client_ip) const {
  if (shared || terminated) return false;
  if (!app_filter.empty() && app_filter != app) return false;
  if (!stream_filter.empty() && stream_filter != stream) return false;
  if (!client_ip.empty() && client_ip != ip) return false;
  return true;
}

void SessionRecord::WriteJson(std::ostream& out) const {
  out << "{\"id\":" << id;
  WriteJsonString(out, "app", app);
  WriteJsonString(out, "stream", stream);
  WriteJsonString(out, "type", SessionTypeName(type));
  out << ",\"created\":" << static_cast<uint64_t>(created) << ",\"last_access\":" << static_cast<uint64_t>(last_access);
  if (!ip.empty()) WriteJsonString(out, "client_ip", ip);
  if (!user_agent.empty()) WriteJsonString(out, "user_agent", user_agent);
  if (!ppv_client_id.empty()) WriteJsonString(out, "ppv_id", ppv_client_id);
  out << ",\"bytes_recv\":" << bytes_received << ",\"bytes_sent\":" << bytes_sent << '}';
}

void SessionManager::WriteSessionsJson(std::ostream& out, bool active, const std::string& app,
                                       const std::string& stream, const std::string& client_ip) {
  out << '[';
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    bool first = true;
    for (const auto& [id, record] : active ? active_ : inactive_) {
      if (!record->MatchesFilter(app, stream, client_ip)) continue;
      if (!first) out << ',';
      first = false;
      record->WriteJson(out);
    }
  }
  out << ']';
}
