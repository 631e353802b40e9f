// Readers of the sections of the panel's settings reply, in the order the
// processor tests the keys.
#include "panel/settings_sections.h"

#include <json-c/json.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "access/client_auth_manager.h"
#include "access/ip_range_manager.h"
#include "access/pay_per_publish_manager.h"
#include "access/ppv_api_manager.h"
#include "access/qorauth_group_manager.h"
#include "access/qorauth_manager.h"
#include "access/url_mapper.h"
#include "core/base/config_loader.h"
#include "core/base/panel_log_buffer.h"
#include "core/base/json_values.h"
#include "core/base/logger.h"
#include "core/cache/data_cache.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_settings_json.h"
#include "core/live/server_interfaces_manager.h"
#include "core/sessions/session_manager.h"
#include "drm/drm_manager.h"
#include "icecast/icecast_http_live_manager.h"
#include "live/hls_publish_manager.h"
#include "live/live_publish_manager.h"
#include "live/live_pull_manager.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "dvr/dvr_manager.h"
#include "panel/alias_manager.h"
#include "panel/data_slices.h"
#include "panel/delivery_sections.h"
#include "panel/dvr_sections.h"
#include "panel/mpegts_sections.h"
#include "panel/output_sections.h"
#include "panel/panel_sync_settings.h"
#include "panel/sync_request.h"
#include "transcoder/settings/transcoder_manager.h"

namespace {

using Utils::JsonGetBool;
using Utils::JsonReadIntField;
using Utils::JsonGetString;
using Utils::JsonMember;

// The applications a section's rules take streams from, so that a publish
// to an application nothing takes can be refused.
void NameConsumers(SectionCall& call, const char* owner, std::set<std::string> apps) {
  LiveStreamManager& registry = call.owners.live_streams != nullptr ? *call.owners.live_streams
                                                                    : LiveStreamManager::GetInstance();
  registry.SetAppConsumers(owner, std::move(apps));
}

constexpr uint64_t kMebibyte = 1048576;
// Smaller memory caches are refused: they could not hold a live playlist's
// chunks.
constexpr int32_t kMinMemoryCacheMebibytes = 32;

bool ReadStatus(SectionCall& call, json_object* value) {
  const std::string status = JsonGetString(value);
  if (status == "success") return false;
  call.stop = true;
  if (status == "unknown") {
    LogError("this server is 'unknown' to the panel.");
    call.result = false;
  } else {
    LogDebug("sync status is not success (\"%s\"), discarding rules", status.c_str());
    *call.args.full_report = true;
  }
  return false;
}

// The panel compares its count of our active users with the one we
// reported; a mismatch asks for a full report.
bool ReadUsers(SectionCall& call, json_object* value) {
  if (call.args.active_users.has_value()) {
    *call.args.full_report = JsonGetString(value) != std::to_string(*call.args.active_users);
  }
  return false;
}

bool CopyFlag(bool* output, json_object* value) {
  if (output != nullptr) *output = JsonGetBool(value);
  return false;
}

bool ReadLogRequested(SectionCall& call, json_object* value) { return CopyFlag(call.args.log_requested, value); }
bool ReadSendRepublishStats(SectionCall& call, json_object* value) {
  return CopyFlag(call.args.send_republish_stats, value);
}
bool ReadSendSrtStats(SectionCall& call, json_object* value) { return CopyFlag(call.args.send_srt_stats, value); }

bool ReadDvrTimelineRequested(SectionCall& call, json_object* value) {
  std::set<std::string>* requests = call.args.dvr_timeline_requests;
  if (requests == nullptr || !json_object_is_type(value, json_type_array)) return false;
  const size_t count = json_object_array_length(value);
  for (size_t i = 0; i < count; ++i) requests->insert(JsonGetString(json_object_array_get_idx(value, i)));
  return false;
}

// Owner: DvrManager. A new hash replaces the recorded streams and asks for
// a full DVR report; "full_dvr_report" asks for one whatever the hash.
bool ReadDvrSettings(SectionCall& call, json_object* section) {
  json_object* full = Utils::JsonMember(section, "full_dvr_report");
  if (full != nullptr && call.args.full_dvr_report != nullptr) *call.args.full_dvr_report = Utils::JsonGetBool(full);
  const std::vector<DvrStreamSettings> list = ReadDvrSettingsList(Utils::JsonMember(section, "settings"), call.log_text);
  std::set<std::string> apps;
  for (const DvrStreamSettings& entry : list) apps.insert(entry.app);
  NameConsumers(call, "DvrSettings", std::move(apps));
  const bool accepted =
      DvrManager::Instance().SetSettings(call.HashFor(Utils::JsonGetString(Utils::JsonMember(section, "hash"))), list);
  if (accepted && call.args.full_dvr_report != nullptr) *call.args.full_dvr_report = true;
  // Said once per new settings: max_disk_cache_size does not bound cache/dvr.
  for (size_t i = 0; accepted && i < list.size(); ++i) {
    const DvrStreamSettings& entry = list[i];
    if (entry.read_only || entry.max_duration != 0 || entry.max_size != 0 || entry.min_free_space_mb != 0 ||
        entry.min_free_space_percents != 0 || entry.cleanup_older_than != 0) {
      continue;
    }
    LogWarning("DvrSettings.settings[%zu] (app='%s'%s%s%s) sets no retention limit: its archive grows for as long "
               "as it records, about 14 GB a day for one 1.3 Mbit/s stream (max_disk_cache_size does not cover it); "
               "set max_duration, max_size, min_free_space_mb, min_free_space_percents or cleanup_older_than",
               i, entry.app.c_str(), entry.stream.empty() ? "" : " stream='", entry.stream.c_str(),
               entry.stream.empty() ? "" : "'");
  }
  return accepted;
}

bool ReadOpaque(SectionCall& call, json_object* value) {
  if (call.args.opaque != nullptr) *call.args.opaque = JsonGetString(value);
  return false;
}

bool ReadServerSettings(SectionCall& call, json_object* section) {
  DataCache* cache = call.managers.cache;
  // A negative limit would wrap to an unlimited one: refused, each keeps
  // its limit. Below its floor the memory cache could hold no chunk, yet
  // the rules file gives back a smaller max_cache_size of tarvex.conf as
  // it is: such a size leaves the limit alone without a word.
  int64_t mebibytes = cache != nullptr ? static_cast<int64_t>(cache->GetRamLimit() / kMebibyte) : 0;
  if (JsonReadIntField(JsonMember(section, "MaxCacheSize"), 0, INT32_MAX, mebibytes) &&
      mebibytes >= kMinMemoryCacheMebibytes && cache != nullptr) {
    cache->SetRamLimit(static_cast<uint64_t>(mebibytes) * kMebibyte);
  }
  mebibytes = cache != nullptr ? static_cast<int64_t>(cache->GetDiskLimit() / kMebibyte) : 0;
  if (JsonReadIntField(JsonMember(section, "MaxFileCacheSize"), 0, INT32_MAX, mebibytes) && cache != nullptr) {
    cache->SetDiskLimit(static_cast<uint64_t>(mebibytes) * kMebibyte);
  }
  if (json_object* value = JsonMember(section, "LogMode")) {
    const int level = ParseLogLevel(JsonGetString(value));
    SetLogLevel(level < 0 ? kLogInfo : level);
  }
  return true;
}

// Owner: PPVApiManager. "PPVURL" wins over the older "URL" in either order.
bool ReadApiAuthorizationProperties(SectionCall& call, json_object* section) {
  PPVApiManager* ppv = call.managers.ppv_api;
  std::string hash;
  PpvApiSettings settings;
  if (json_object* value = JsonMember(section, "hash")) hash = JsonGetString(value);
  if (json_object* value = JsonMember(section, "PPVURL")) {
    settings.ppv_url = JsonGetString(value);
  } else if (json_object* older = JsonMember(section, "URL")) {
    settings.ppv_url = JsonGetString(older);
  }
  if (json_object* value = JsonMember(section, "PublishURL")) settings.publish_url = JsonGetString(value);
  if (json_object* value = JsonMember(section, "Token")) settings.token = JsonGetString(value);
  if (json_object* value = JsonMember(section, "MutualAuthorization")) {
    settings.mutual_authorization = JsonGetBool(value);
  }
  if (json_object* value = JsonMember(section, "JsonOutput")) settings.json_output = JsonGetBool(value);
  // Seconds between reports: the sync thread waits that long.
  JsonReadIntField(JsonMember(section, "ApiSyncInterval"), 1, INT32_MAX, settings.api_sync_interval);
  JsonReadIntField(JsonMember(section, "ReportClientIPs"), 0, 65535, settings.report_client_ips);
  JsonReadIntField(JsonMember(section, "ReportUserAgents"), 0, 65535, settings.report_user_agents);
  // Read without an owner too: --check names what a start would refuse.
  return ppv != nullptr && ppv->ApplySettings(call.HashFor(hash), settings);
}

// Owner: ClientAuthManager.
bool ReadAuthHandlerSettings(SectionCall& call, json_object* section) {
  ClientAuthManager* auth = call.managers.client_auth;
  ClientAuthSettings settings;
  if (json_object* url = JsonMember(section, "auth_handler_url")) settings.auth_handler_url = JsonGetString(url);
  json_object* apps = JsonMember(section, "auth_handler_apps");
  if (apps != nullptr && json_object_is_type(apps, json_type_array)) {
    const size_t count = json_object_array_length(apps);
    for (size_t i = 0; i < count; ++i) {
      if (json_object* app = json_object_array_get_idx(apps, i)) settings.apps.insert(JsonGetString(app));
    }
  }
  JsonReadIntField(JsonMember(section, "auth_handler_concurrency"), 0, INT32_MAX, settings.concurrency);
  if (json_object* allow = JsonMember(section, "allow_by_default")) settings.allow_by_default = JsonGetBool(allow);
  const std::string hash = JsonGetString(JsonMember(section, "hash"));
  return auth != nullptr && auth->ApplySettings(call.HashFor(hash), settings);
}

bool ReadHttpOriginApps(SectionCall& call, json_object* section) {
  SessionManager* sessions = call.managers.sessions;
  if (sessions == nullptr) return false;
  const std::string hash = JsonGetString(JsonMember(section, "hash"));
  std::vector<std::string> names;
  Utils::ForEachJsonObject(JsonMember(section, "apps"), call.log_text, [&names](json_object* app) {
    if (json_object* name = JsonMember(app, "name")) names.push_back(JsonGetString(name));
  });
  return sessions->SetHttpOriginApps(call.HashFor(hash), names);
}

// A switch or text kept for the final steps.
template <bool SectionCall::*kField>
bool CollectSwitch(SectionCall& call, json_object* value) {
  call.*kField = JsonGetBool(value);
  return false;
}

template <std::string SectionCall::*kField>
bool CollectText(SectionCall& call, json_object* value) {
  call.*kField = JsonGetString(value);
  return false;
}

// Routes are installed in the final steps, and only when a hash came.
bool ReadRoutes(SectionCall& call, json_object* value) {
  call.routes = ReadRoutesSection(value, call.geo_needed);
  return false;
}

bool ReadIpRanges(SectionCall& call, json_object* value) {
  IPRangeManager* ranges = call.managers.ip_ranges;
  if (ranges == nullptr) return false;
  ranges->SetRanges(ReadIpRangesSection(value, call.log_text));
  call.access_rules_applied = true;
  return true;
}

// Hotlink-protection rules: installed whenever they come (the panel sends
// them when our reported hash differs).
bool ReadServerAuthorizationProperties(SectionCall& call, json_object* section) {
  QorAuthManager* hotlink = call.managers.hotlink_protection;
  std::vector<AuthRule> rules;
  std::string hash;
  size_t unknown_words = 0;
  if (!ReadAuthRulesSection(section, call.log_text, rules, hash, &unknown_words)) return false;
  // A signing rule that names an output wrongly leaves that output open: a
  // start refuses it, as --check does.
  if (unknown_words != 0 && FromRulesFile(call)) {
    NoteUnusableSection(call, "ServerAuthorizationProperties",
                        "names " + std::to_string(unknown_words) +
                            " protocol word(s) no output has (lines above): the outputs meant would go unsigned");
  }
  // Read without an owner too: --check reads what a start would.
  if (hotlink == nullptr) return false;
  hotlink->SetRules(std::move(rules), call.HashFor(hash));
  call.access_rules_applied = true;
  return true;
}

// User-agent and referer groups, installed whenever they come.
bool ReadQorauthGroups(BaseQorauthGroupManager& owner, SectionCall& call, json_object* section) {
  std::string hash;
  std::vector<QorauthGroup> groups;
  if (!ReadQorauthGroupSection(section, call.log_text, hash, groups)) return false;
  owner.ApplySettings(call.HashFor(hash), std::move(groups));
  return true;
}

bool ReadUserAgentGroupSettings(SectionCall& call, json_object* section) {
  return ReadQorauthGroups(UserAgentGroupManager::Instance(), call, section);
}

bool ReadRefererGroupSettings(SectionCall& call, json_object* section) {
  return ReadQorauthGroups(RefererGroupManager::Instance(), call, section);
}

bool ReadRtmpSettings(SectionCall& call, json_object* section) {
  return ApplyRtmpSettings(*call.owners.live_streams, section, call.forced_hash, call.log_text);
}

// {"hash", "interfaces": [{"ip", "port"}]}: applied when the hash differs
// from the owner's.
bool ReadServerInterfaces(ServerInterfacesManager* owner, SectionCall& call, json_object* section) {
  if (owner == nullptr) return false;
  if (!json_object_is_type(section, json_type_object)) {
    LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(section), call.log_text.c_str());
    return false;
  }
  const std::string hash = call.HashFor(JsonGetString(JsonMember(section, "hash")));
  RtmpInterfaceList interfaces;
  if (json_object* list = JsonMember(section, "interfaces")) ReadListenInterfaces(list, call.log_text, false, interfaces);
  if (hash == owner->GetHash()) return false;
  owner->SetInterfaces(hash, interfaces);
  return true;
}

bool ReadRtspSettings(SectionCall& call, json_object* section) {
  return ReadServerInterfaces(call.owners.rtsp_interfaces, call, section);
}

bool ReadIcecastSettings(SectionCall& call, json_object* section) {
  return ReadServerInterfaces(call.owners.icecast_interfaces, call, section);
}

// HLS push rules: replaced when the hash is new to the manager.
bool ReadHlsPublishSettings(SectionCall& call, json_object* section) {
  const std::string hash = call.HashFor(JsonGetString(JsonMember(section, "hash")));
  std::map<std::string, HlsPublishRouteConfig> rules =
      ReadHlsPublishRules(JsonMember(section, "settings"), call.log_text);
  std::set<std::string> apps;
  for (const auto& [id, rule] : rules) apps.insert(rule.app);
  NameConsumers(call, "HlsPublishSettings", std::move(apps));
  HlsPublishManager& owner = HlsPublishManager::Instance();
  if (hash == owner.GetHash()) return false;
  owner.ApplySettings(hash, std::move(rules));
  return true;
}

// The Icecast header values per stream: installed when the hash is new to
// the Icecast output.
bool ReadIcecastStreamSettings(SectionCall& call, json_object* section) {
  const std::string hash = call.HashFor(JsonGetString(JsonMember(section, "hash")));
  std::map<std::string, IcecastStreamInfo> streams =
      ReadIcecastStreamSettingsList(JsonMember(section, "settings"), call.log_text);
  IcecastHttpLiveManager& owner = IcecastHttpLiveManager::Instance();
  if (hash == owner.GetStreamSettingsHash()) return false;
  owner.SetStreamSettings(hash, std::move(streams));
  return true;
}

// Managed tasks are run by a task runner this server does not have: the
// section is recognised (with enable_tasks) so it never reaches a later
// row, and left alone. Without enable_tasks it would match nothing and be
// ignored the same way.
bool SkipManagedTasks(SectionCall&, json_object*) { return false; }

// One reader for every re-publish section; owner: the manager of its protocol.
bool ReadPublishSettings(SectionCall& call, json_object* section, BasePublishManager& owner, const char* name) {
  const std::string hash = JsonGetString(JsonMember(section, "hash"));
  std::map<std::string, LivePublishRouteConfig> rules;
  std::set<std::string> seen;
  json_object* settings = JsonMember(section, "settings");
  if (settings != nullptr && json_object_is_type(settings, json_type_array)) {
    const size_t count = json_object_array_length(settings);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(settings, i);
      if (element == nullptr) continue;
      if (!json_object_is_type(element, json_type_object)) {
        LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(element), call.log_text.c_str());
        continue;
      }
      LivePublishRouteConfig rule = LivePublishRouteConfig::FromJson(element);
      if (!rule.IsValid()) {
        // The management API refuses the same rule with the same words.
        const std::string problem = rule.Problem(element);
        json_object* port = JsonMember(element, "dest_port");
        if (port != nullptr && !LivePublishRouteConfig::PortProblem(port).empty()) {
          Utils::LogJsonWrongType(port, "a port from 1 to 65534", "no rule");
        } else {
          Utils::LogJsonWrongType(element, ("a rule (" + problem + ")").c_str(), "no rule");
        }
        continue;
      }
      if (!seen.insert(rule.IdentityText()).second) continue;
      rules.emplace(rule.id, std::move(rule));
    }
  }
  std::set<std::string> apps;
  for (const auto& [id, rule] : rules) apps.insert(rule.src_app);
  NameConsumers(call, name, std::move(apps));
  const std::string& applied = call.HashFor(hash);
  if (applied == owner.GetHash()) return false;
  owner.ApplySettings(applied, std::move(rules));
  return true;
}

bool ReadRtmpPublishSettings(SectionCall& call, json_object* section) {
  return ReadPublishSettings(call, section, GetRtmpPublishManager(), "RtmpPublishSettings");
}

bool ReadRtspPublishSettings(SectionCall& call, json_object* section) {
  return ReadPublishSettings(call, section, GetRtspPublishManager(), "RtspPublishSettings");
}

// No hash comparison: the pulls take the section whenever it comes.
bool ReadLivePullSettings(SectionCall& call, json_object* section) {
  const std::string hash = JsonGetString(JsonMember(section, "hash"));
  std::vector<LivePullSettingsEntry> entries;
  Utils::ForEachJsonObject(JsonMember(section, "streams"), call.log_text, [&entries, &call](json_object* element) {
    json_object* rtsp = JsonMember(element, "RtspSettings");
    if (rtsp != nullptr && !json_object_is_type(rtsp, json_type_object)) {
      LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(rtsp), call.log_text.c_str());
    }
    LivePullSettingsEntry entry = LivePullSettingsEntry::FromJson(element);
    if (entry.IsValid()) entries.push_back(std::move(entry));
  });
  LivePullManager::Instance().ApplySettings(call.HashFor(hash), std::move(entries));
  return true;
}

// MPEG-TS outputs: an element that is not an object is logged and skipped;
// a member that is not an object leaves the outputs as they are.
bool ReadUDPSenderSettingsSection(SectionCall& call, json_object* section) {
  if (!json_object_is_type(section, json_type_object)) {
    LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(section), call.log_text.c_str());
    return false;
  }
  const std::string hash = JsonGetString(JsonMember(section, "hash"));
  std::vector<Mpeg2tsOutputSettings> outputs = ReadUDPSenderSettings(JsonMember(section, "settings"), call.log_text);
  std::set<std::string> apps;
  for (const Mpeg2tsOutputSettings& output : outputs) {
    for (const Mpeg2tsOutputSource& source : output.src) apps.insert(source.app);
  }
  NameConsumers(call, "UDPSenderSettings", std::move(apps));
  Mpeg2tsUDPSenderManager::Instance().ApplySettings(call.HashFor(hash), std::move(outputs));
  return true;
}

// MPEG-TS cameras and streams: collected here, applied in the final steps.
bool ReadCameras(SectionCall& call, json_object* value) {
  call.cameras = ReadCamerasSection(value, call.log_text);
  return false;
}

bool ReadMpegtsStreams(SectionCall& call, json_object* value) {
  call.mpegts_streams = ReadStreamsSection(value, call.log_text);
  return false;
}

// Panel log buffer settings: seen, never a change (not kept in the rules
// file).
bool ReadLogDetailsSection(SectionCall& call, json_object* value) {
  call.log_details_seen = true;
  if (!json_object_is_type(value, json_type_object)) {
    LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(value), call.log_text.c_str());
    return false;
  }
  PanelLogBuffer::Instance().ApplySettings(::ReadLogDetails(value));
  return false;
}

// The panel's endpoints: applied whatever the hash.
bool ReadPanelSyncSettings(SectionCall& call, json_object* section) {
  return PanelSyncSettings::Instance().Apply(section, call.log_text);
}

// Pay-per-publish: replaced whenever it comes, counted as a change.
bool ReadPayPerPublishSettingsSection(SectionCall& call, json_object* section) {
  std::string hash;
  PayPerPublishSettings settings;
  if (!ReadPayPerPublishSettings(section, call.log_text, hash, settings)) return false;
  PayPerPublishManager::Instance().ApplySettings(call.HashFor(hash), std::move(settings));
  return true;
}

// Owner: DrmManager. The default HLS AES-128 key of applications without a
// drm.conf group; each delivery also reads drm.conf again.
bool ReadHlsDrmSettings(SectionCall& call, json_object* section) {
  DrmManager::Instance().ApplyHlsDrmSettings(call.HashFor(JsonGetString(JsonMember(section, "hash"))),
                                             JsonGetString(JsonMember(section, "key")),
                                             JsonGetString(JsonMember(section, "url")), "");
  return true;
}

// Data slices take the member's own hash, never the forced one: a forced
// reload must not rebuild slices the panel did not change.
bool ReadDataSlicesInfo(SectionCall& call, json_object* section) {
  std::string hash;
  std::vector<DataSlice> slices = ReadDataSlicesSection(section, call.log_text, hash);
  DataSlices::Instance().Update(hash, std::move(slices));
  return true;
}

// Aliases are installed whatever the hash: every application forgets the
// cached answers.
bool ReadAliases(SectionCall& call, json_object* section) {
  std::string hash;
  std::vector<AliasEntry> entries = ReadAliasesSection(section, call.log_text, hash);
  AliasManager::Instance().ApplySettings(call.HashFor(hash), std::move(entries));
  return true;
}

// Transcoder sections: each member's own hash, never the forced one (a
// forced reload stores them again only when their hashes changed).
template <bool kVideo>
bool ReadEncodersInfo(SectionCall& call, json_object* section) {
  std::string hash;
  std::vector<ScenarioElementInfo> elements;
  if (json_object* value = JsonMember(section, "hash")) hash = JsonGetString(value);
  if (json_object* value = JsonMember(section, "encoders")) elements = ReadScenarioElements(value, call.log_text);
  std::set<std::string> apps;
  for (const ScenarioElementInfo& element : elements) {
    for (const ScenarioInputInfo& input : element.inputs) {
      if (!input.IsFile()) apps.insert(input.app);
    }
  }
  NameConsumers(call, kVideo ? "VideoEncodersInfo" : "AudioEncodersInfo", std::move(apps));
  return TranscoderManager::Instance().StoreEncodersInfo(hash, elements, kVideo);
}

bool ReadEncoderScenariosInfoSection(SectionCall& call, json_object* section) {
  std::string hash;
  std::vector<EncoderScenarioInfo> infos;
  if (json_object* value = JsonMember(section, "hash")) hash = JsonGetString(value);
  if (json_object* value = JsonMember(section, "settings")) infos = ReadEncoderScenariosInfo(value, call.log_text);
  return TranscoderManager::Instance().StoreEncoderScenariosInfo(hash, infos);
}

bool ReadStreamOverrideSettingsSection(SectionCall& call, json_object* section) {
  std::string hash;
  std::vector<StreamOverrideSetting> entries;
  if (json_object* value = JsonMember(section, "hash")) hash = JsonGetString(value);
  if (json_object* value = JsonMember(section, "settings")) entries = ReadStreamOverrideSettings(value, call.log_text);
  std::set<std::string> apps;
  for (const StreamOverrideSetting& entry : entries) {
    if (!entry.app.empty()) apps.insert(entry.app);
    if (!entry.over_app.empty()) apps.insert(entry.over_app);
  }
  NameConsumers(call, "StreamOverrideSettings", std::move(apps));
  return TranscoderManager::Instance().StoreStreamOverrideSettings(hash, entries);
}

// One-shot commands: run, never stored, never a change.
bool ReadUserActions(SectionCall& call, json_object* value) {
  RunUserActions(value, DvrManager::Instance(), call.log_text);
  return false;
}

using namespace SectionTypes;
constexpr SectionTiming kNow = SectionTiming::kNow;
constexpr SectionTiming kAtEnd = SectionTiming::kAtEnd;
constexpr bool kHashed = true;

}  // namespace

const std::vector<SettingsSection>& GetSettingsSections() {
  // Rows keep their places in the panel's reply ("UDPSenderSettings", the
  // data slices and the aliases sit after "PanelSyncSettings"; the
  // transcoder sections and "UserActions" after "IcecastStreamSettings").
  static const std::vector<SettingsSection> sections = {
      {"status", kString, kNow, ReadStatus},
      {"RoutesHash", kString, kAtEnd, CollectText<&SectionCall::routes_hash>},
      {"CamerasHash", kString, kAtEnd, CollectText<&SectionCall::cameras_hash>},
      {"Cameras", kArray, kAtEnd, ReadCameras, kHashed, "CamerasHash"},
      {"StreamsHash", kString, kAtEnd, CollectText<&SectionCall::mpegts_streams_hash>},
      {"Streams", kArray, kAtEnd, ReadMpegtsStreams, kHashed, "StreamsHash"},
      // Anything but an array counts as no routes.
      {"Routes", kAny, kAtEnd, ReadRoutes, kHashed, "RoutesHash"},
      {"IpRanges", kArray, kNow, ReadIpRanges},
      {"ServerAuthorizationProperties", kObject, kNow, ReadServerAuthorizationProperties},
      {"Users", kInt | kDouble | kString, kNow, ReadUsers},
      {"LogRequested", kAny, kNow, ReadLogRequested},
      {"SendRepublishStats", kAny, kNow, ReadSendRepublishStats},
      {"SendSrtStats", kAny, kNow, ReadSendSrtStats},
      {"DvrTimelineRequested", kAny, kNow, ReadDvrTimelineRequested},
      {"ServerSettings", kObject, kNow, ReadServerSettings},
      {"ApiAuthorizationProperties", kObject, kNow, ReadApiAuthorizationProperties},
      {"AuthHandlerSettings", kObject, kNow, ReadAuthHandlerSettings, kHashed},
      {"HttpOriginApps", kObject, kNow, ReadHttpOriginApps, kHashed},
      {"StreamCheckerMode", kAny, kAtEnd, CollectSwitch<&SectionCall::stream_checker_mode>},
      // Listen interfaces and re-publishing.
      {"RtspSettings", kObject, kNow, ReadRtspSettings, kHashed},
      {"IcecastSettings", kObject, kNow, ReadIcecastSettings, kHashed},
      {"RtmpSettings", kObject, kNow, ReadRtmpSettings, kHashed},
      {"HlsDRMSettings", kObject, kNow, ReadHlsDrmSettings},
      {"RtmpPublishSettings", kObject, kNow, ReadRtmpPublishSettings, kHashed},
      {"RtspPublishSettings", kObject, kNow, ReadRtspPublishSettings, kHashed},
      {"HlsPublishSettings", kObject, kNow, ReadHlsPublishSettings, kHashed},
      {"LivePullSettings", kObject, kNow, ReadLivePullSettings},
      {"ManagedTasks", kAny, kNow, SkipManagedTasks},
      // Its hash, known and left alone the same way.
      {"TasksHash", kAny, kNow, SkipManagedTasks},
      {"DvrSettings", kObject, kNow, ReadDvrSettings, kHashed},
      {"PayPerPublishSettings", kAny, kNow, ReadPayPerPublishSettingsSection},
      // The panel's own settings: its log buffer and its endpoints.
      {"LogDetails", kAny, kNow, ReadLogDetailsSection},
      {"PanelSyncSettings", kObject, kNow, ReadPanelSyncSettings},
      {"UDPSenderSettings", kAny, kNow, ReadUDPSenderSettingsSection, kHashed},
      {"DataSlicesInfo", kObject, kNow, ReadDataSlicesInfo, kHashed},
      {"Aliases", kObject, kNow, ReadAliases},
      {"UserAgentGroupSettings", kObject, kNow, ReadUserAgentGroupSettings},
      {"RefererGroupSettings", kObject, kNow, ReadRefererGroupSettings},
      {"IcecastStreamSettings", kObject, kNow, ReadIcecastStreamSettings, kHashed},
      {"VideoEncodersInfo", kObject, kNow, ReadEncodersInfo<true>, kHashed},
      {"AudioEncodersInfo", kObject, kNow, ReadEncodersInfo<false>, kHashed},
      {"EncoderScenariosInfo", kObject, kNow, ReadEncoderScenariosInfoSection, kHashed},
      {"StreamOverrideSettings", kObject, kNow, ReadStreamOverrideSettingsSection, kHashed},
      {"UserActions", kAny, kNow, ReadUserActions},
      {"UniqueVisitors", kAny, kAtEnd, CollectSwitch<&SectionCall::unique_visitors>},
      {"Opaque", kAny, kNow, ReadOpaque},
      {"Cea608SettingsHash", kString, kAtEnd, CollectText<&SectionCall::cea608_hash>},
      {"Cea608Settings", kString, kAtEnd, CollectText<&SectionCall::cea608_text>, kHashed, "Cea608SettingsHash"},
  };
  return sections;
}

const SettingsSection* FindSettingsSection(const char* key) {
  for (const SettingsSection& section : GetSettingsSections()) {
    if (std::strcmp(section.key, key) == 0) return &section;
  }
  return nullptr;
}
