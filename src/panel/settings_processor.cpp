#include "panel/settings_processor.h"

#include <json-c/json.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <sstream>

#include "access/ip_range_manager.h"
#include "access/qorauth_manager.h"
#include "access/url_mapper.h"
#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/json_file_reader.h"
#include "core/base/json_masking.h"
#include "core/base/json_values.h"
#include "core/base/logger.h"
#include "core/base/panel_log_buffer.h"
#include "core/base/rules_file.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server.h"
#include "core/sessions/statistics.h"
#include "core/server/stream_checker_settings.h"
#include "live/closed_caption_settings.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "icecast/icecast_manager.h"
#include "rtsp/rtsp_manager.h"

bool FromRulesFile(const SectionCall& call) { return !call.args.from_panel && GetConfig().HasFixedRulesFile(); }

void NoteUnusableSection(SectionCall& call, const char* key, const std::string& reason) {
  LogError("rules file '%s': section 'SyncResponse.%s' %s", GetRulesFilePath().c_str(), key, reason.c_str());
  if (call.args.report != nullptr) call.args.report->unusable.emplace_back(key);
}

namespace {

std::mutex& ProcessorMutex() {
  static std::mutex mutex;
  return mutex;
}

// Grows by one at every forced call, whichever processor makes it; its
// decimal text is the hash every section gets.
uint64_t NextForcedHash() {
  static uint64_t counter = 0;  // under the processor mutex
  return ++counter;
}

enum class ParseResult { kParsed, kFailed };

// The whole text through json-c (comments skipped, nesting up to 32). A
// parsed "null" gives kParsed with a null value.
ParseResult ParseSettingsText(const std::string& text, JsonObjectPtr& value) {
  value.reset();
  if (text.size() >= static_cast<size_t>(INT_MAX)) return ParseResult::kFailed;
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return ParseResult::kFailed;
  // With the terminating NUL, so a bare number ends too.
  json_object* parsed = json_tokener_parse_ex(tokener, text.c_str(), static_cast<int>(text.size() + 1));
  const bool complete = json_tokener_get_error(tokener) == json_tokener_success;
  json_tokener_free(tokener);
  if (!complete) {
    json_object_put(parsed);
    return ParseResult::kFailed;
  }
  value.reset(parsed);
  return ParseResult::kParsed;
}

// What a settings text holds that no reader took: once per load of the
// rules file or management reload, and from the panel's replies only when
// it differs from the last reply's (the panel repeats its reply every
// sync).
void LogSettingsWarnings(const SectionCall& call) {
  static std::string last_panel_warnings;  // under the processor mutex
  std::string joined;
  for (const std::string& line : call.warnings) joined.append(line).push_back('\n');
  if (call.args.from_panel && !call.args.forced) {
    if (joined == last_panel_warnings) return;
    last_panel_warnings = joined;
  }
  for (const std::string& line : call.warnings) LogWarning("%s (ignored)", line.c_str());
}

void SetError(const RulesApplyCall& call, bool error) {
  if (call.error != nullptr) *call.error = error;
}

void NoteSectionOutcome(const SectionCall& call, const char* key, bool applied) {
  RulesLoadReport* report = call.args.report;
  if (report == nullptr) return;
  (applied ? report->applied : report->kept).emplace_back(key);
}

// What a hashed section lacks, for its line ("has no \"hash\"", "has an
// empty \"CamerasHash\" beside it"), or null when its hash is there.
const char* MissingHash(const SettingsSection& section, json_object* response, json_object* value,
                        std::string& missing) {
  json_object* hash = nullptr;
  const char* key = section.hash_key != nullptr ? section.hash_key : "hash";
  const bool present = json_object_object_get_ex(section.hash_key != nullptr ? response : value, key, &hash);
  const bool empty =
      present && (hash == nullptr || (json_object_is_type(hash, json_type_string) && json_object_get_string_len(hash) == 0));
  if (present && !empty) return nullptr;
  missing = std::string(present ? "has an empty \"" : "has no \"") + key + "\"" +
            (section.hash_key != nullptr ? " beside it" : "");
  return present ? "empty" : "missing";
}

// Every member of "SyncResponse" through the section table, in document
// order. False when "status" discarded the rest.
bool ApplySections(SectionCall& call, json_object* response) {
  json_object_object_foreach(response, key, value) {
    const SettingsSection* section = FindSettingsSection(key);
    if (section == nullptr) {
      if (FromRulesFile(call)) {
        NoteUnusableSection(call, key, "is unknown: nothing reads it (a misspelt name?)");
      } else {
        call.warnings.push_back(std::string(key) + ": unknown section");
      }
      continue;
    }
    const int type = Utils::JsonTypeNumber(value);
    if ((section->types & (1u << type)) == 0) {
      LogError("invalid json object type=%d\n%s", type, call.log_text.c_str());
      continue;
    }
    std::string missing;
    const char* missing_hash = section->hashed ? MissingHash(*section, response, value, missing) : nullptr;
    const bool unusable = missing_hash != nullptr && FromRulesFile(call);
    if (unusable) {
      NoteUnusableSection(call, key, missing + ": its owner never applies it (give it one)");
      // A reload would give it a hash of its own and apply what a start
      // refuses: it is left as it was, as a start leaves it.
      if (!call.forced_hash.empty()) continue;
    }
    bool changed = false;
    {
      const Utils::JsonSectionScope scope(key, value);
      changed = section->read(call, value);
      for (const std::string& path : scope.UnreadMembers()) {
        call.warnings.push_back(std::string(key) + (path[0] == '[' ? "" : ".") + path + ": unknown field");
      }
      if (FromRulesFile(call) && call.args.report != nullptr) {
        for (const std::string& path : scope.RefusedValues()) {
          call.args.report->refused_values.push_back(std::string(key) + (path[0] == '[' ? "" : ".") + path);
        }
      }
    }
    if (call.stop) return false;
    // Sections with their hash beside them are applied in the final steps,
    // which say what became of them.
    if (section->hashed && section->hash_key == nullptr && !unusable) NoteSectionOutcome(call, key, changed);
    // Owners apply a section only when its hash is new to them: an empty
    // one never is, which the panel operator cannot otherwise tell.
    if (missing_hash != nullptr && missing_hash[0] == 'e' && !changed && call.forced_hash.empty() &&
        !FromRulesFile(call)) {
      LogInfo("settings section '%s' skipped: its hash is empty", key);
    }
    if (section->timing == SectionTiming::kNow && changed) call.changed = true;
  }
  return true;
}

}  // namespace

SettingsProcessor::SettingsProcessor()
    : SettingsProcessor(LiveStreamManager::GetInstance(), GetClosedCaptionSettings()) {}

SettingsProcessor::SettingsProcessor(LiveStreamManager& live_streams, ClosedCaptionSettings& closed_captions) {
  owners_.live_streams = &live_streams;
  owners_.closed_captions = &closed_captions;
  owners_.rtsp_interfaces = &RtspManager::Instance();
  owners_.icecast_interfaces = &IcecastManager::Instance();
  owners_.mpegts_streams = &MPEG2TSLiveStreamManager::Instance();
}

bool SettingsProcessor::ApplyRules(const RulesManagers& managers, const std::string& text,
                                   const RulesApplyCall& args) {
  // A fixed rules file stands for the panel's settings.
  if (args.from_panel && GetConfig().HasFixedRulesFile()) return true;
  std::lock_guard<std::mutex> lock(ProcessorMutex());
  // Settings carry publish passwords, storage keys and tokens.
  const std::string log_text = Utils::MaskJsonSecrets(text);
  LogDebug("parsing json='%s'", log_text.c_str());
  // An empty reply (a 200 without a body) empties the routes and the IP
  // ranges.
  if (text.empty()) {
    if (managers.url_mapper != nullptr) managers.url_mapper->Clear();
    if (managers.ip_ranges != nullptr) managers.ip_ranges->Clear();
    return true;
  }

  SectionCall call(managers, owners_, args, log_text);
  if (args.forced) call.forced_hash = std::to_string(NextForcedHash());

  JsonObjectPtr root;
  if (ParseSettingsText(text, root) != ParseResult::kParsed) {
    LogError("error parsing json='%s'", log_text.c_str());
    SetError(args, true);
    return true;
  }
  if (!json_object_is_type(root.get(), json_type_object)) {
    LogError("unexpected response json='%s'", log_text.c_str());
    SetError(args, true);
    return true;
  }
  SetError(args, false);
  if (args.full_dvr_report != nullptr) *args.full_dvr_report = false;

  json_object_object_foreach(root.get(), key, value) {
    if (std::strcmp(key, "SyncResponse") != 0) {
      call.warnings.push_back(std::string(key) + ": unknown section (the sections go inside \"SyncResponse\")");
      continue;
    }
    json_object* response = value;
    if (!json_object_is_type(response, json_type_object)) {
      LogError("unexpected response json='%s'", log_text.c_str());
      SetError(args, true);
      return true;
    }
    if (!ApplySections(call, response)) {
      LogSettingsWarnings(call);
      return call.result;
    }
  }
  LogSettingsWarnings(call);
  FinishCall(call);
  return true;
}

void SettingsProcessor::FinishCall(SectionCall& call) {
  const RulesManagers& managers = call.managers;
  if (StreamCheckerSettings* checker = managers.stream_checker) {
    if (call.stream_checker_mode != checker->IsEnabled()) {
      checker->SetEnabled(call.stream_checker_mode);
      call.changed = true;
    }
  }
  if (Statistics* statistics = managers.statistics) {
    if (call.unique_visitors != statistics->GetUniqueVisitors()) {
      statistics->SetUniqueVisitors(call.unique_visitors);
      call.changed = true;
    }
  }
  if (!call.routes_hash.empty() && managers.url_mapper != nullptr) {
    managers.url_mapper->ReplaceRules(std::move(call.routes), call.HashFor(call.routes_hash));
    call.changed = true;
    NoteSectionOutcome(call, "Routes", true);
  }
  // Cameras and MPEG-TS streams: only a section that came with a hash is
  // applied, and only when that hash is new to its owner.
  if (!call.cameras_hash.empty() && managers.cameras != nullptr) {
    const std::string& hash = call.HashFor(call.cameras_hash);
    const bool applied = hash != managers.cameras->GetCamerasHash();
    if (applied) {
      managers.cameras->SetCameras(call.cameras, hash);
      call.changed = true;
    }
    NoteSectionOutcome(call, "Cameras", applied);
  }
  if (!call.mpegts_streams_hash.empty() && owners_.mpegts_streams != nullptr) {
    const std::string& hash = call.HashFor(call.mpegts_streams_hash);
    const bool applied = hash != owners_.mpegts_streams->GetStreamsHash();
    if (applied) {
      owners_.mpegts_streams->SetStreams(call.mpegts_streams, hash);
      call.changed = true;
    }
    NoteSectionOutcome(call, "Streams", applied);
  }
  // Closed captions never take the forced hash.
  if (!call.cea608_hash.empty()) {
    const bool applied = owners_.closed_captions->Parse(call.cea608_text, call.cea608_hash);
    if (applied) call.changed = true;
    NoteSectionOutcome(call, "Cea608Settings", applied);
  }
  if (call.args.from_panel && call.changed) SaveRulesText(BuildRulesJson(managers));
  // The log buffer's settings are never kept in the rules file: a reply
  // without them switches it off.
  if (!call.log_details_seen) PanelLogBuffer::Instance().Clear();
  // Countries need the geo database: routes that name one, or access rules
  // whose entries are no known IP range (after either section changed).
  const bool access_geo = call.access_rules_applied && managers.hotlink_protection != nullptr &&
                          managers.hotlink_protection->HasGeoRules();
  if ((call.geo_needed || access_geo) && managers.server != nullptr) managers.server->StartGeoDbUpdateThread(true);
}

std::string SettingsProcessor::BuildRulesJson(const RulesManagers& managers) const {
  std::ostringstream out;
  out << "{\"SyncResponse\":{";
  bool first = true;
  std::ostringstream member;
  for (const RulesMember& row : GetRulesMembers()) {
    member.str(std::string());
    if (!row.write(member, managers, owners_)) continue;
    if (!first) out << ',';
    first = false;
    out << member.str();
  }
  out << "}}";
  return out.str();
}

bool SettingsProcessor::SaveRulesText(const std::string& json) {
  JsonObjectPtr check;
  if (ParseSettingsText(json, check) != ParseResult::kParsed || !json_object_is_type(check.get(), json_type_object)) {
    LogError("rebuilt rules do not parse, keeping the previous rules file '%s' json='%s'",
             GetRulesFilePath().c_str(), Utils::MaskJsonSecrets(json).c_str());
    return false;
  }
  return SaveRulesFile(json);
}

SettingsProcessor& GetSettingsProcessor() {
  // Never destroyed: the sync and management threads may use it until the
  // process ends.
  static auto* processor = new SettingsProcessor();
  return *processor;
}
