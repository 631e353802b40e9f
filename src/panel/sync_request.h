#pragma once
// The bodies and request texts the panel sync and logger threads send to
// the control panel, and the readers of the panel's small replies. Pure
// text in, text out: the threads gather the inputs.
#include <array>
#include <cstdint>
#include <string>

#include "core/base/panel_log_buffer.h"
#include "core/cache/data_cache.h"

// The thirty section hashes of a sync request, in the order they are
// written. Rows up to kLivePull are numbers at the panel.
enum SyncHashRow : size_t {
  kRoutesHash,
  kQorAuthHash,
  kCamerasHash,
  kStreamsHash,
  kRtmpHash,
  kRtspHash,
  kIcecastHash,
  kRtmpPublishSettingsHash,
  kRtspPublishSettingsHash,
  kHlsPublishSettingsHash,
  kLivePullHash,
  kTasksHash,
  kHlsDrmHash,
  kHttpOriginAppsHash,
  kAliasesHash,
  kDataSlicesHash,
  kUdpSenderSettingsHash,
  kPayPerPublishHash,
  kDvrSettingsHash,
  kUserAgentGroupSettingsHash,
  kRefererGroupSettingsHash,
  kVideoEncoderInfoHash,
  kAudioEncoderInfoHash,
  kStreamOverrideSettingsHash,
  kEncoderScenariosInfoHash,
  kIcecastStreamSettingsHash,
  kAuthHandlerSettingsHash,
  kApiAuthorizationPropertiesHash,
  kCea608SettingsHash,
  kPanelSyncSettingsHash,
  kSyncHashRows
};

// The key written for a row.
const char* SyncHashKey(size_t row);

// What the builder says about the machine.
struct SyncMachineFacts {
  std::string server_name;  // panel_server_name, else the host name
  std::string os;
  std::string os_arch;
  std::string ip_list;
  std::string software_version;
  std::string time_utc;   // %Y-%m-%dT%H:%M:%SZ
  std::string time_zone;  // "-0500", "0530"
  std::string sys_info;   // a JSON object, inserted as it is
  std::string ports;      // normalised port list
  std::string ssl_ports;  // normalised ssl_port list
};

// The facts of this machine now: the values that cannot change are taken
// once per process (OS, architecture, version, panel_server_name, the port
// lists), the host name, time, zone, addresses and load at every call.
SyncMachineFacts CurrentMachineFacts();

struct SyncRequestInputs {
  std::string server_id;
  std::string token;
  std::string opaque;
  std::array<std::string, kSyncHashRows> hashes;
  // Report parts, each left out when empty (all empty on a settings-only
  // sync); JSON fragments inserted as they are.
  std::string statistics;     // "Fullreport":..,"Statistics":{..}
  std::string camera_status;  // "Cameras":[..]
  std::string rtmp_streams;
  std::string dvr_streams;
  std::string managed_tasks;
  std::string rtmp_publish_stats;
  std::string rtsp_publish_stats;
  std::string hls_publish_stats;
  std::string srt_camera_stats;  // objects without brackets
  std::string srt_sender_stats;
  std::string pull_stats;  // "LivePullStats":[..]
  DataCacheStats cache;
  std::string log_mode;
  bool srt_available = false;
  bool transcoder_available = false;
  bool whip_enabled = false;
  SyncMachineFacts facts;
};

// {"SyncRequest":{...}} in the panel's fixed member order.
std::string BuildSyncRequest(const SyncRequestInputs& inputs);

// Base64 of MD5(panel_uuid + panel_password): the proof every request
// carries.
std::string MakePanelToken(const std::string& panel_uuid, const std::string& panel_password);

// {"ID":..,"Token":..,"stats":<ready statistics>}
std::string BuildStatsRecoveryRequest(const std::string& server_id, const std::string& token,
                                      const std::string& ready_stats);
// False only for "status":"unknown".
bool ParseStatsRecoveryReply(const std::string& text);

// {"ID":..,"Token":..,"DvrStreams":<timeline>}
std::string BuildDvrTimelineBody(const std::string& server_id, const std::string& token,
                                 const std::string& timeline);
// The DVR timeline POST: header block and body.
std::string BuildPostHeader(const std::string& host, const std::string& body);

// The multipart log upload of the main log's tail (at most kMaxLogUpload
// bytes, from the first line break of that window), gzip-compressed.
inline constexpr uint64_t kMaxLogUpload = 10485760;
inline constexpr char kLogUploadBoundary[] = "TarvexLogUpload7f3c9a1e5b2d804";
std::string PrepareLogPost(const std::string& host, const std::string& panel_uuid, const std::string& token,
                           const std::string& log_path);

// {"ID":..,"Token":..,"Log":[..]} with the buffered lines (which leave the
// buffer); empty when there were none.
std::string BuildLoggerBody(const std::string& panel_uuid, const std::string& token, PanelLogBuffer& buffer);

enum class LoggerReply { kApplied, kUnparsable, kNotObject };
// Reads the logger's reply into settings (absent keys keep the defaults).
LoggerReply ParseLoggerReply(const std::string& text, LogDetails& settings);
// The four keys of a "LogDetails" object; other keys are ignored.
LogDetails ReadLogDetails(struct json_object* object);
