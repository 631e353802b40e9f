#include "panel/sync_request.h"

#include <json-c/json.h>
#include <time.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/base/config.h"
#include "core/base/digest.h"
#include "core/base/json_file_reader.h"
#include "core/base/json_masking.h"
#include "core/base/json_values.h"
#include "core/base/logger.h"
#include "core/base/machine_facts.h"
#include "core/base/string_utils.h"
#include "core/base/system_info.h"
#include "core/base/version.h"

namespace {

static_assert(sizeof(kLogUploadBoundary) - 1 == 30, "the panel expects a 30-character boundary");

constexpr const char* kHashKeys[kSyncHashRows] = {
    "RoutesHash",
    "QorAuthHash",
    "CamerasHash",
    "StreamsHash",
    "RtmpHash",
    "RtspHash",
    "IcecastHash",
    "RtmpPublishSettingsHash",
    "RtspPublishSettingsHash",
    "HlsPublishSettingsHash",
    "LivePullHash",
    "TasksHash",
    "HlsDrmHash",
    "HttpOriginAppsHash",
    "AliasesHash",
    "DataSlicesHash",
    "UDPSenderSettingsHash",
    "PayPerPublishHash",
    "DVRSettingsHash",
    "UserAgentGroupSettingsHash",
    "RefererGroupSettingsHash",
    "VideoEncoderInfoHash",
    "AudioEncoderInfoHash",
    "StreamOverrideSettingsHash",
    "EncoderScenariosInfoHash",
    "IcecastStreamSettingsHash",
    "AuthHandlerSettingsHash",
    "ApiAuthorizationPropertiesHash",
    "Cea608SettingsHash",
    "PanelSyncSettingsHash",
};

constexpr uint64_t kMebibyte = 1048576;

bool IsDecimal(const std::string& text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Machine texts the panel takes unescaped: a quote, backslash or control
// byte (a damaged os-release, say) must still not break the document, so
// those alone are escaped; every usual text stays byte for byte.
void AppendMachineText(std::string& out, const std::string& text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      Utils::JsonEscapeAppend(out, std::string_view(&c, 1));
    } else {
      out += c;
    }
  }
}

void AppendRawString(std::string& out, const char* key, const std::string& value, bool blank = false) {
  out += '"';
  out += key;
  out += blank ? "\": \"" : "\":\"";
  AppendMachineText(out, value);
  out += '"';
}

void AppendEscapedString(std::string& out, const char* key, const std::string& value, bool blank = false) {
  out += '"';
  out += key;
  out += blank ? "\": \"" : "\":\"";
  Utils::JsonEscapeAppend(out, value);
  out += '"';
}

void AppendNumber(std::string& out, const char* key, uint64_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

void AppendBool(std::string& out, const char* key, bool value) {
  out += '"';
  out += key;
  out += "\":";
  out += value ? "true" : "false";
}

std::string UtcTimeText() {
  const time_t now = time(nullptr);
  tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// ID and token first, as every panel body starts.
std::string BodyStart(const std::string& server_id, const std::string& token) {
  std::string out = "{\"ID\":\"";
  Utils::JsonEscapeAppend(out, server_id);
  out += "\",\"Token\":\"";
  out += token;
  out += '"';
  return out;
}

// The gzip member of the log upload: deflate, 15 window bits, memory level
// 8, default strategy, zlib's default header (no name, mtime 0).
bool GzipText(const std::string& text, std::string& out) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&stream, text.size()) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END;
}

// The log's tail from the first line break of the last kMaxLogUpload bytes;
// count: the bytes taken (each line with its line feed).
std::string ReadLogTail(const std::string& path, uint64_t& count) {
  count = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LogError("prepareLogPost failed to open log file='%s'", path.c_str());
    return std::string();
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return std::string();
  const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(size), kMaxLogUpload);
  in.seekg(size - static_cast<std::streamoff>(take), std::ios::beg);
  std::string line;
  std::getline(in, line);  // a partial line, or the first line of the file
  std::string text;
  while (count < take && std::getline(in, line)) {
    text += line;
    text += '\n';
    count += line.size() + 1;
  }
  return text;
}

}  // namespace

const char* SyncHashKey(size_t row) { return row < kSyncHashRows ? kHashKeys[row] : ""; }

SyncMachineFacts CurrentMachineFacts() {
  struct Fixed {
    std::string os;
    std::string os_arch;
    std::string version;
    std::string server_name;
    std::string ports;
    std::string ssl_ports;
  };
  static const Fixed fixed = [] {
    const Config& config = GetConfig();
    Fixed values;
    values.os = Utils::GetOsDescription();
    values.os_arch = Utils::GetOsArchitecture();
    values.version = GetVersionString();
    values.server_name = config.GetPanelServerName();
    values.ports = Utils::NormalizeList(config.GetPort());
    values.ssl_ports = Utils::NormalizeList(config.GetSslPort());
    return values;
  }();
  SyncMachineFacts facts;
  facts.server_name = fixed.server_name.empty() ? Utils::GetHostName() : fixed.server_name;
  facts.os = fixed.os;
  facts.os_arch = fixed.os_arch;
  facts.ip_list = Utils::ListLocalIpv4Addresses();
  facts.software_version = fixed.version;
  facts.time_utc = UtcTimeText();
  facts.time_zone = Utils::LocalTimeZoneOffset();
  facts.sys_info = Utils::SystemStatsJson();
  facts.ports = fixed.ports;
  facts.ssl_ports = fixed.ssl_ports;
  return facts;
}

std::string BuildSyncRequest(const SyncRequestInputs& in) {
  const SyncMachineFacts& facts = in.facts;
  std::string out = "{\"SyncRequest\":";
  out += BodyStart(in.server_id, in.token);
  if (!in.opaque.empty()) {
    out += ',';
    AppendEscapedString(out, "Opaque", in.opaque);
  }
  out += ",\"ServerSettings\":{";
  AppendNumber(out, "MaxCacheSize", in.cache.ram_limit / kMebibyte);
  out += ',';
  AppendNumber(out, "MaxFileCacheSize", in.cache.disk_limit / kMebibyte);
  out += ',';
  AppendRawString(out, "LogMode", in.log_mode);
  // The port lists come from our own configuration, numbers by nature.
  out += ",\"Ports\":[" + facts.ports + "],\"SSLPorts\":[" + facts.ssl_ports + "]}";

  out += ",\"ServerInfo\": {";
  AppendEscapedString(out, "ServerName", facts.server_name);
  out += ',';
  AppendRawString(out, "OS", facts.os, true);
  out += ',';
  AppendRawString(out, "OSArch", facts.os_arch);
  out += ',';
  AppendRawString(out, "IPList", facts.ip_list);
  out += ',';
  AppendRawString(out, "SoftwareVersion", facts.software_version);
  out += ',';
  AppendRawString(out, "ServerTimeUTC", facts.time_utc);
  out += ',';
  AppendRawString(out, "ServerTimeZone", facts.time_zone);
  out += ",\"Version\":\"0\",\"SysInfo\":";
  out += facts.sys_info.empty() ? "{}" : facts.sys_info;
  out += ',';
  AppendNumber(out, "RamCacheSize", in.cache.ram_used / kMebibyte);
  out += ',';
  AppendNumber(out, "DiskCacheSize", in.cache.disk_used / kMebibyte);
  out += ',';
  AppendBool(out, "Cache_LRUItemsReplaced", in.cache.evicted);
  out += ',';
  AppendBool(out, "Cache_NotEnoughSpace", in.cache.refused);
  out += ',';
  AppendBool(out, "SRTAvailable", in.srt_available);
  out += ',';
  AppendBool(out, "TranscoderAvailable", in.transcoder_available);
  out += ',';
  AppendBool(out, "WebRTCWHIPEnabled", in.whip_enabled);
  out += '}';

  for (size_t row = 0; row < kSyncHashRows; ++row) {
    const std::string& hash = in.hashes[row];
    out += ",\"";
    out += kHashKeys[row];
    out += "\":";
    if (row <= kLivePullHash) {
      // The panel's hashes here are numbers; anything else (a hand-written
      // rules file) is sent as a string rather than breaking the document.
      if (hash.empty()) {
        out += '0';
      } else if (IsDecimal(hash)) {
        out += hash;
      } else {
        out += '"';
        Utils::JsonEscapeAppend(out, hash);
        out += '"';
      }
      continue;
    }
    if (row <= kIcecastStreamSettingsHash) out += ' ';
    out += '"';
    Utils::JsonEscapeAppend(out, hash);
    out += '"';
  }

  if (!in.statistics.empty()) out += ',' + in.statistics;
  if (!in.camera_status.empty()) out += ',' + in.camera_status;
  const std::pair<const char*, const std::string*> values[] = {
      {"RtmpStreams", &in.rtmp_streams},
      {"DvrStreams", &in.dvr_streams},
      {"ManagedTasks", &in.managed_tasks},
      {"RtmpPublishStats", &in.rtmp_publish_stats},
      {"RtspPublishStats", &in.rtsp_publish_stats},
      {"HlsPublishStats", &in.hls_publish_stats},
  };
  for (const auto& [key, value] : values) {
    if (value->empty()) continue;
    out += ",\"";
    out += key;
    out += "\":";
    out += *value;
  }
  if (!in.srt_camera_stats.empty()) out += ",\"SrtCameraStats\":[" + in.srt_camera_stats + "]";
  if (!in.srt_sender_stats.empty()) out += ",\"SrtSenderStats\":[" + in.srt_sender_stats + "]";
  if (!in.pull_stats.empty()) out += ',' + in.pull_stats;
  out += "}}";
  return out;
}

std::string MakePanelToken(const std::string& panel_uuid, const std::string& panel_password) {
  return Utils::Md5Base64(panel_uuid + panel_password);
}

std::string BuildStatsRecoveryRequest(const std::string& server_id, const std::string& token,
                                      const std::string& ready_stats) {
  return BodyStart(server_id, token) + ",\"stats\":" + ready_stats + "}";
}

bool ParseStatsRecoveryReply(const std::string& text) {
  const std::string log_text = Utils::MaskJsonSecrets(text);
  LogDebug("parsing json[recovered]='%s'", log_text.c_str());
  if (text.empty()) return true;
  JsonObjectPtr root = ParseJsonText(text);
  if (!root) {
    LogError("error parsing json[recovered]='%s'", log_text.c_str());
    return true;
  }
  if (!json_object_is_type(root.get(), json_type_object)) return true;
  json_object_object_foreach(root.get(), key, value) {
    if (std::strcmp(key, "status") != 0) {
      // A member's value alone no longer shows its name to the masking.
      const std::string shown = Utils::IsSecretJsonName(key) && json_object_is_type(value, json_type_string)
                                    ? std::string("\"***\"")
                                    : Utils::MaskJsonSecrets(json_object_to_json_string(value));
      LogDebug("+ %s: %s", key, shown.c_str());
      continue;
    }
    const std::string status = Utils::JsonGetString(value);
    if (status == "success") return true;
    if (status == "unknown") {
      LogError("this server is 'unknown' to the panel");
      return false;
    }
    LogDebug("sync status is not success (\"%s\"), discarding rules[recovered]", status.c_str());
    return true;
  }
  return true;
}

std::string BuildDvrTimelineBody(const std::string& server_id, const std::string& token,
                                 const std::string& timeline) {
  return BodyStart(server_id, token) + ",\"DvrStreams\":" + timeline + "}";
}

std::string BuildPostHeader(const std::string& host, const std::string& body) {
  std::string out = "POST /service/tarvex_dvr_timeline HTTP/1.0\r\nHost: " + host +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string PrepareLogPost(const std::string& host, const std::string& panel_uuid, const std::string& token,
                           const std::string& log_path) {
  uint64_t count = 0;
  const std::string text = ReadLogTail(log_path, count);
  std::string gzip;
  if (count > 0 && !GzipText(text, gzip)) {
    LogError("prepareLogPost failed to compress the log");
    count = 0;
    gzip.clear();
  }
  LogDebug("log_body.size()=%llu read_size=%d", static_cast<unsigned long long>(gzip.size()),
           static_cast<int>(count));
  const std::string boundary = kLogUploadBoundary;
  auto part = [&boundary](const char* name) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  };
  std::string body = part("volmarek_id") + "\r\n\r\n" + panel_uuid + "\r\n";
  body += part("volmarek_token") + "\r\n\r\n" + token + "\r\n";
  body += part("text") + "\r\n\r\n";
  if (count == 0) {
    body += "Failed to open log file or log file is empty.\r\n";
  } else {
    body += "Log file is attached.\r\n";
    body += part("log_file") + "; filename=\"tarvex.log.gz\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += gzip;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n\r\n";
  std::string request = "POST /service/tarvex_logger_gate HTTP/1.0\r\nHost: " + host +
                        "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  request += body;
  LogVerbose("prepared log packet size=%llu", static_cast<unsigned long long>(request.size()));
  return request;
}

std::string BuildLoggerBody(const std::string& panel_uuid, const std::string& token, PanelLogBuffer& buffer) {
  std::ostringstream out;
  out << BodyStart(panel_uuid, token) << ',';
  if (!buffer.ToJson(out)) return std::string();
  out << '}';
  return out.str();
}

LogDetails ReadLogDetails(json_object* object) {
  LogDetails settings;
  using Utils::JsonMember;
  if (json_object* value = JsonMember(object, "LogLevel")) settings.log_level = Utils::JsonGetString(value);
  if (json_object* value = JsonMember(object, "LogKind")) settings.log_kind = Utils::JsonGetString(value);
  // The buffer holds both to its bounds (15 to 600 seconds, up to 1000
  // lines): a number beyond them reads as the nearest bound.
  if (json_object* value = JsonMember(object, "LogInterval")) settings.log_interval = Utils::JsonGetInt(value);
  if (json_object* value = JsonMember(object, "LogMaxLines")) settings.log_max_lines = Utils::JsonGetInt(value);
  return settings;
}

LoggerReply ParseLoggerReply(const std::string& text, LogDetails& settings) {
  JsonObjectPtr root = ParseJsonText(text);
  if (!root) return LoggerReply::kUnparsable;
  if (!json_object_is_type(root.get(), json_type_object)) return LoggerReply::kNotObject;
  settings = ReadLogDetails(root.get());
  return LoggerReply::kApplied;
}
