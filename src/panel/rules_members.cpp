// Writers of the members of the rebuilt rules file, in the file's order.
// Every owner writes its own member under its own lock.
#include <ostream>
#include <vector>

#include "access/client_auth_manager.h"
#include "access/ip_range_manager.h"
#include "access/pay_per_publish_manager.h"
#include "access/ppv_api_manager.h"
#include "access/qorauth_group_manager.h"
#include "access/qorauth_manager.h"
#include "access/url_mapper.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/cache/data_cache.h"
#include "core/live/live_stream_manager.h"
#include "core/live/server_interfaces_manager.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "drm/drm_manager.h"
#include "core/server/stream_checker_settings.h"
#include "icecast/icecast_http_live_manager.h"
#include "live/closed_caption_settings.h"
#include "live/hls_publish_manager.h"
#include "live/live_publish_manager.h"
#include "live/live_pull_manager.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "panel/alias_manager.h"
#include "panel/data_slices.h"
#include "panel/panel_sync_settings.h"
#include "panel/settings_sections.h"
#include "transcoder/settings/transcoder_manager.h"
#include "dvr/dvr_manager.h"

namespace {

constexpr uint64_t kMebibyte = 1048576;

const char* JsonBool(bool value) { return value ? "true" : "false"; }

bool WriteStatus(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  out << "\"status\":\"success\"";
  return true;
}

bool WriteStreamCheckerMode(std::ostream& out, const RulesManagers& managers, const SettingsOwners&) {
  if (managers.stream_checker == nullptr) return false;
  out << "\"StreamCheckerMode\":" << JsonBool(managers.stream_checker->IsEnabled());
  return true;
}

bool WriteUniqueVisitors(std::ostream& out, const RulesManagers& managers, const SettingsOwners&) {
  if (managers.statistics == nullptr) return false;
  out << "\"UniqueVisitors\":" << JsonBool(managers.statistics->GetUniqueVisitors());
  return true;
}

bool WriteRoutes(std::ostream& out, const RulesManagers& managers, const SettingsOwners&) {
  if (managers.url_mapper == nullptr) return false;
  managers.url_mapper->ToJson(out);
  return true;
}

bool WriteIpRanges(std::ostream& out, const RulesManagers& managers, const SettingsOwners&) {
  if (managers.ip_ranges == nullptr) return false;
  managers.ip_ranges->ToJson(out);
  return true;
}

bool WriteHotlinkProtection(std::ostream& out, const RulesManagers& managers, const SettingsOwners&) {
  if (managers.hotlink_protection == nullptr) return false;
  managers.hotlink_protection->SerializeRules(out);
  return true;
}

// Written once groups were received: a section never sent has nothing to
// keep, and reading it back empty changes nothing.
bool WriteQorauthGroups(std::ostream& out, const BaseQorauthGroupManager& owner) {
  if (owner.GetHash().empty() && owner.GetGroups().empty()) return false;
  owner.ToJson(out);
  return true;
}

bool WriteUserAgentGroups(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  return WriteQorauthGroups(out, UserAgentGroupManager::Instance());
}

bool WriteRefererGroups(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  return WriteQorauthGroups(out, RefererGroupManager::Instance());
}

bool WriteCameras(std::ostream& out, const RulesManagers& managers, const SettingsOwners&) {
  if (managers.cameras == nullptr) return false;
  managers.cameras->WriteSettingsJson(out, Mpeg2TsCameraManager::SettingsForm::kRulesFile);
  return true;
}

bool WriteMpegtsStreams(std::ostream& out, const RulesManagers&, const SettingsOwners& owners) {
  if (owners.mpegts_streams == nullptr) return false;
  owners.mpegts_streams->WriteSettingsJson(out);
  return true;
}

bool WriteUDPSenderSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  Mpeg2tsUDPSenderManager::Instance().WriteSettingsJson(out);
  return true;
}

bool WriteRtmpSettings(std::ostream& out, const RulesManagers&, const SettingsOwners& owners) {
  owners.live_streams->WriteRtmpSettingsJson(out, RtmpSettingsForm::kRulesFile);
  return true;
}

bool WriteRtspSettings(std::ostream& out, const RulesManagers&, const SettingsOwners& owners) {
  if (owners.rtsp_interfaces == nullptr) return false;
  owners.rtsp_interfaces->ToJson(out);
  return true;
}

// Members 12, 16 and 27 are written once their section came: until then
// the owner holds nothing the panel sent.
bool WriteIcecastSettings(std::ostream& out, const RulesManagers&, const SettingsOwners& owners) {
  if (owners.icecast_interfaces == nullptr || owners.icecast_interfaces->GetHash().empty()) return false;
  owners.icecast_interfaces->ToJson(out);
  return true;
}

bool WriteHlsPublishSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  return HlsPublishManager::Instance().ToJson(out);
}

// The panel's default HLS key, written back as the panel sent it; nothing
// while the panel has sent none.
bool WriteHlsDrmSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  DrmManager& drm = DrmManager::Instance();
  if (drm.GetSettingsHash().empty() && drm.GetHlsKeyUrl(std::string()).empty()) return false;
  drm.ToJson(out);
  return true;
}

bool WriteIcecastStreamSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  return IcecastHttpLiveManager::Instance().WriteStreamSettingsJson(out);
}

bool WriteLivePullSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  LivePullManager::Instance().ToJson(out);
  return true;
}

bool WriteRtmpPublishSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  GetRtmpPublishManager().ToJson(out);
  return true;
}

bool WriteRtspPublishSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  GetRtspPublishManager().ToJson(out);
  return true;
}

bool WriteApiAuthorizationProperties(std::ostream& out, const RulesManagers& managers, const SettingsOwners&) {
  return managers.ppv_api != nullptr && managers.ppv_api->ToJson(out);
}

bool WriteAuthHandlerSettings(std::ostream& out, const RulesManagers& managers, const SettingsOwners&) {
  if (managers.client_auth == nullptr) return false;
  managers.client_auth->ToJson(out);
  return true;
}

bool WriteHttpOriginApps(std::ostream& out, const RulesManagers& managers, const SettingsOwners&) {
  if (managers.sessions == nullptr) return false;
  managers.sessions->WriteHttpOriginAppsJson(out);
  return true;
}

// Written only once the panel sent its endpoint list (a hash).
bool WritePanelSyncSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  return PanelSyncSettings::Instance().ToJson(out);
}

bool WriteCea608SettingsHash(std::ostream& out, const RulesManagers&, const SettingsOwners& owners) {
  JsonWriteStringField(out, "Cea608SettingsHash", owners.closed_captions->GetHash());
  return true;
}

bool WriteCea608Settings(std::ostream& out, const RulesManagers&, const SettingsOwners& owners) {
  JsonWriteStringField(out, "Cea608Settings", owners.closed_captions->GetText());
  return true;
}

bool WriteServerSettings(std::ostream& out, const RulesManagers& managers, const SettingsOwners&) {
  out << "\"ServerSettings\":{";
  if (DataCache* cache = managers.cache) {
    JsonWriteNumberField(out, "MaxCacheSize", cache->GetRamLimit() / kMebibyte, false);
    out << ',';
    JsonWriteNumberField(out, "MaxFileCacheSize", cache->GetDiskLimit() / kMebibyte, false);
    out << ',';
  }
  JsonWriteStringField(out, "LogMode", GetLogLevelName());
  out << '}';
  return true;
}

// Written once DVR settings were received: an empty hash would be refused
// on reading anyway.
bool WritePayPerPublishSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  PayPerPublishManager::Instance().ToJson(out);
  return true;
}

bool WriteDvrSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  if (DvrManager::Instance().GetSettingsHash().empty()) return false;
  DvrManager::Instance().WriteSettingsJson(out);
  return true;
}

bool WriteAliases(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  AliasManager::Instance().ToJson(out);
  return true;
}

bool WriteDataSlices(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  DataSlices::Instance().ToJson(out);
  return true;
}

bool WriteTranscoderSettings(std::ostream& out, const RulesManagers&, const SettingsOwners&) {
  TranscoderManager::Instance().WriteSettingsJson(out);
  return true;
}

}  // namespace

const std::vector<RulesMember>& GetRulesMembers() {
  static const std::vector<RulesMember> members = {
      {1, WriteStatus},
      {2, WriteStreamCheckerMode},
      {3, WriteUniqueVisitors},
      {4, WriteRoutes},
      {5, WriteIpRanges},
      {6, WriteHotlinkProtection},
      {7, WriteApiAuthorizationProperties},
      {8, WriteCameras},
      {9, WriteMpegtsStreams},
      {10, WriteRtmpSettings},
      {11, WriteRtspSettings},
      {12, WriteIcecastSettings},
      {13, WriteLivePullSettings},
      {14, WriteRtmpPublishSettings},
      {15, WriteRtspPublishSettings},
      {16, WriteHlsPublishSettings},
      {17, WriteHlsDrmSettings},
      {18, WriteHttpOriginApps},
      {19, WriteAliases},
      {20, WriteDataSlices},
      {21, WriteUDPSenderSettings},
      {22, WritePayPerPublishSettings},
      {23, WriteDvrSettings},
      {24, WriteUserAgentGroups},
      {25, WriteRefererGroups},
      {26, WriteTranscoderSettings},
      {27, WriteIcecastStreamSettings},
      {28, WriteAuthHandlerSettings},
      {29, WritePanelSyncSettings},
      {30, WriteCea608SettingsHash},
      {31, WriteCea608Settings},
      {32, WriteServerSettings},
  };
  return members;
}
