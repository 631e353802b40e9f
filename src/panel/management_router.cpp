// The routes of the management API: which owner answers which path, and the
// wrapping the API adds around the owners' JSON.
#include <json-c/json.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "access/pay_per_publish_manager.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/decimal_seconds.h"
#include "core/base/digest.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/lookup_tables.h"
#include "core/base/string_utils.h"
#include "core/base/time_utils.h"
#include "core/base/url_query.h"
#include "core/base/url_utils.h"
#include "core/cache/cache_refusals.h"
#include "core/cache/data_cache.h"
#include "core/net/peer_socket.h"
#include "core/net/socket_utils.h"
#include "drm/drm_manager.h"
#include "live/hls_publish_manager.h"
#include "live/live_publish_manager.h"
#include "panel/http_management_client.h"
#include "panel/management_log_entry.h"
#include "panel/management_owners.h"
#include "panel/recent_salts.h"
#include "playlists/server_playlist_status.h"
#include "workers/ndi_source_list.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;

struct JsonDeleter {
  void operator()(json_object* value) const { json_object_put(value); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// The whole body as one JSON value, or null. The length is given to the
// tokener so a NUL inside the body cannot cut it short unseen.
JsonPtr ParseBody(std::string_view body) {
  LogDebug("parsing json='%.*s'", static_cast<int>(body.size()), body.data());
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return nullptr;
  json_object* value = json_tokener_parse_ex(tokener, body.data(), static_cast<int>(body.size()));
  const bool complete = json_tokener_get_error(tokener) == json_tokener_success &&
                        static_cast<size_t>(json_tokener_get_parse_end(tokener)) == body.size();
  json_tokener_free(tokener);
  if (!complete) {
    if (value != nullptr) json_object_put(value);
    // The client's mistake, answered 400: not the server's failure.
    LogWarning("management request body is not JSON: '%.*s'", static_cast<int>(body.size()), body.data());
    return nullptr;
  }
  return JsonPtr(value);
}

bool IsTrueText(const std::string& text) {
  static const char kTrue[] = "true";
  if (text.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kTrue[i]) return false;
  }
  return true;
}

const char kStatusOk[] = R"({"status": "Ok"})";
const char kSslReloadFailed[] =
    R"({"status": "Failed","message": "Check tarvex.log for the details. )"
    R"(Previously loaded SSL certificates will be used."})";
const char kReloadFailed[] =
    R"({"status": "Failed","message": "Check tarvex.log for the details. Previously loaded settings will be used."})";
const char kSyncRefused[] = R"({"status": "Forbidden","message": "Too many requests since the last sync."})";
const char kSyncNoPanel[] =
    R"({"status": "Failed","message": "No control panel is configured (panel_uuid is empty): nothing to sync."})";
const char kStatusOkCompact[] = R"({"status":"Ok"})";
const char kStatusFailedCompact[] = R"({"status":"Failed"})";

// Publish control: the keys of a {"PublishControlDenyRequest":[...]} body
// are denied; 0, or the HTTP error the request gets with *why.
int DenyPublishersFromBody(std::string_view text, std::string* why) {
  JsonPtr body = ParseBody(text);
  if (!body) {
    *why = "the body is not JSON";
    return 400;
  }
  if (!json_object_is_type(body.get(), json_type_object)) {
    *why = "the body is not a JSON object ({\"PublishControlDenyRequest\": [keys]})";
    return 400;
  }
  std::vector<uint64_t> keys;
  json_object_object_foreach(body.get(), name, value) {
    if (std::strcmp(name, "PublishControlDenyRequest") != 0) {
      *why = "the body member '" + std::string(name) + "' is not PublishControlDenyRequest";
      return 404;
    }
    if (!json_object_is_type(value, json_type_array)) continue;
    const size_t count = json_object_array_length(value);
    for (size_t i = 0; i < count; ++i) {
      const std::string item = Utils::JsonGetString(json_object_array_get_idx(value, i));
      keys.push_back(std::strtoull(item.c_str(), nullptr, 10));
    }
  }
  if (!keys.empty()) PayPerPublishManager::Instance().DenyPublishers(keys);
  return 0;
}

// Which sections a reload applied and which their owners kept. A reload
// gives every section a hash of its own and so applies it again, except
// where the owner compares the section's own hash (the transcoder
// sections, DataSlicesInfo, Cea608Settings): an edit there without a new
// hash is kept, and the operator learns it here and in the log.
std::string ReloadAnswer(const RulesLoadReport& report) {
  std::string body = R"({"status": "Ok")";
  std::string logged;
  const struct {
    const char* name;
    const char* logged_as;
    const std::vector<std::string>* list;
  } lists[] = {{"applied", "applied", &report.applied},
               {"kept", "kept (their hash did not change)", &report.kept},
               {"unusable", "not applied (no hash, or an unknown name)", &report.unusable},
               {"refused_values", "values read otherwise than written (lines above)", &report.refused_values}};
  for (const auto& [name, logged_as, list] : lists) {
    // The last two only when there is something to mend.
    if (list->empty() && list != &report.applied && list != &report.kept) continue;
    body.append(",\"").append(name).append("\": [");
    std::string joined;
    for (size_t i = 0; i < list->size(); ++i) {
      if (i != 0) {
        body.push_back(',');
        joined.append(", ");
      }
      body.append("\"").append(Utils::JsonEscape((*list)[i])).append("\"");
      joined.append((*list)[i]);
    }
    body.push_back(']');
    if (!logged.empty()) logged.append("; ");
    logged.append(logged_as).append(": ").append(joined.empty() ? "(none)" : joined);
  }
  body.push_back('}');
  LogInfo("reload_config: sections %s", logged.c_str());
  return body;
}

}  // namespace

namespace {

// Salts are letters and digits: nothing a URL builder encodes, nothing that
// reads as a path or a separator inside "salt/token".
bool IsSaltText(std::string_view salt) {
  for (const char c : salt) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return !salt.empty();
}

// Constant time: the time to refuse must not tell how much of a guess was
// right.
bool SameHash(const std::string& expected, const std::string& given) {
  return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), given.size()) == 0;
}

// One warning per client and reason a minute, with the count of the refusals it stood
// for: a client retrying with a wrong token cannot flood the log.
void LogAuthRefusal(const std::string& client, const std::string& url, const char* reason) {
  static CacheRefusals refusals;
  uint64_t refused = 0;
  if (!refusals.Note(client + " " + reason + "/", Utils::SteadyNowMs(), refused)) return;
  const std::string path = Utils::EscapeLogBytes(Utils::StripQuery(url));
  if (refused <= 1) {
    LogWarning("management request refused: %s path='%s' client=%s", reason, path.c_str(), client.c_str());
  } else {
    LogWarning("management request refused: %s path='%s' client=%s (%llu refusals from this client since the last "
               "such line)",
               reason, path.c_str(), client.c_str(), static_cast<unsigned long long>(refused));
  }
}

}  // namespace

bool HttpManagementClient::CheckAuth(const std::string& url) {
  const std::string& token = GetConfig().GetManagementToken();
  if (token.empty()) return true;
  const std::string hash = GetUrlParameter(url, "hash");
  const std::string salt = GetUrlParameter(url, "salt");
  const char* reason = nullptr;
  if (hash.empty() || salt.empty()) {
    reason = "no salt or no hash";
  } else if (!IsSaltText(salt)) {
    reason = "its salt is not letters and digits";
  } else {
    const std::string expected = Utils::Md5Base64(salt + "/" + token);
    // URL builders percent-encode the Base64 "+", "/" and "=": the same
    // value (RFC 3986 2.1), taken as it stands or decoded.
    const bool signed_right =
        SameHash(expected, hash) || (hash.find('%') != std::string::npos && SameHash(expected, PercentDecode(hash)));
    if (!signed_right) {
      reason = "wrong hash";
    } else if (RecentSalts::Instance().Take(salt, Utils::SteadyNowMs() / 1000)) {
      // Only a signed salt is kept: unsigned guesses cannot crowd out the
      // salts a replay would reuse.
      return true;
    } else {
      reason = "its salt was already used (a replayed URL?)";
    }
  }
  LogAuthRefusal(GetSocketPeerIp(socket_->GetDescriptor()), url, reason);
  Reply(403, std::string());
  return false;
}

void HttpManagementClient::ProcessRequest() {
  const uint32_t method = request_.method;
  if (request_buffer_.Size() <= 4 ||
      (method != kHttpMethodGet && method != kHttpMethodPost && method != kHttpMethodDelete)) {
    Close();
    return;
  }
  const std::string url = request_.GetUrl();
  LogDebug(method == kHttpMethodPost ? "processing post request url='%s'" : "processing request url='%s'",
           Utils::MaskUrlSecrets(url).c_str());
  if (!CheckAuth(url)) return;

  const std::string path = Utils::StripQuery(url);
  std::string_view parameter;
  bool subpath = false;
  const ManagementPath* row = FindManagementPath(path, &parameter, &subpath);
  const uint8_t bit = method == kHttpMethodGet    ? kManagementGet
                      : method == kHttpMethodPost ? kManagementPost
                                                  : kManagementDelete;
  if (row == nullptr || ((subpath ? row->subpath_methods : row->methods) & bit) == 0 ||
      (row->needs_scte35 && !GetConfig().GetScte35ProcessingEnabled())) {
    Reply(404, std::string());
    return;
  }
  // A path that is both a GET and a POST row gets the method's route.
  if (method == kHttpMethodGet) {
    RouteGet(row->path, parameter, url);
  } else if (method == kHttpMethodPost) {
    RoutePost(row->path, parameter, url);
  } else {
    // The only DELETE row: a re-publish rule by id.
    std::ostringstream out;
    GetRtmpPublishManager().DeleteRuleJson(out, std::string(parameter));
    SendOk(out.str());
  }
}

// Numbers the re-publish rules created through this API, process-wide.
std::atomic<uint64_t> g_republish_rule_counter{0};

void HttpManagementClient::AddRepublishRule() {
  JsonPtr body = ParseBody(request_.body.view());
  if (!body || !json_object_is_type(body.get(), json_type_object)) {
    RefuseRequest(body ? 200 : 400, "InvalidParams", body ? "the body is not a JSON object (a rule)" : "the body is not JSON");
    return;
  }
  LivePublishRouteConfig rule = LivePublishRouteConfig::FromJson(body.get());
  // The API numbers its rules itself, whatever id the body gave: a body
  // without one is what the documentation shows.
  rule.id = std::to_string(g_republish_rule_counter.load() + 1);
  const std::string problem = rule.Problem(body.get());
  if (!problem.empty()) {
    RefuseRequest(200, "InvalidParams", problem);
    return;
  }
  rule.id = std::to_string(g_republish_rule_counter.fetch_add(1) + 1);
  std::ostringstream out;
  GetRtmpPublishManager().AddRuleJson(out, rule);
  SendOk(out.str());
}

void HttpManagementClient::RefuseRequest(uint16_t code, const char* status, const std::string& message) {
  LogWarning("management request refused: %s: %s", Utils::StripQuery(request_.GetUrl()).c_str(), message.c_str());
  const std::string body = "{\"status\": \"" + std::string(status) + "\"," + JsonStringField("message", message) + "}";
  if (code == 200) {
    SendOk(body);
  } else {
    Reply(code, body);
  }
}

void HttpManagementClient::RouteGet(std::string_view row, std::string_view parameter, const std::string& url) {
  if (row == "/manage/server_status") {
    uint32_t connections = 0;
    uint64_t out_rate = 0;
    owners_.GetTotals(&connections, &out_rate);
    DataCacheStats sizes;
    owners_.GetCacheSizes(&sizes);
    std::string body =
        "{\"Connections\": " + std::to_string(connections) + ", \"OutRate\": " + std::to_string(out_rate * 8) +
        ", \"SysInfo\": " + owners_.SystemStatsJson() + ", \"RamCacheSize\": " + std::to_string(sizes.ram_used / kMiB) +
        ", \"FileCacheSize\": " + std::to_string(sizes.disk_used / kMiB) +
        ", \"MaxRamCacheSize\": " + std::to_string(sizes.ram_limit / kMiB) +
        ", \"MaxFileCacheSize\": " + std::to_string(sizes.disk_limit / kMiB) +
        // Cache pressure: what the cache refused or took back from live lists
        // since start, and what its directory last answered.
        ", \"CacheRefusedItems\": " + std::to_string(sizes.refused_items) +
        ", \"CacheEvictedLiveItems\": " + std::to_string(sizes.evicted_live_items) + ", \"DiskCacheState\": \"" +
        CacheDiskState::Name(sizes.disk_state) + "\"}";
    SendOk(body);
  } else if (row == "/manage/cache_live_status") {
    LiveCacheBreakdown live;
    owners_.GetLiveCacheBreakdown(&live);
    std::string body = "{";
    auto group = [&body, &live](const char* name, const uint64_t* bytes, uint64_t items) {
      body += std::string(body.size() > 1 ? "," : "") + "\"" + name + "\":{\"items\":" + std::to_string(items);
      for (int format = 0; format < LiveCacheBreakdown::kFormats; ++format) {
        body += std::string(",\"") + LiveCacheBreakdown::FormatName(format) + "\":" + std::to_string(bytes[format]);
      }
      body += "}";
    };
    group("held", live.held, live.held_items);
    group("in_use", live.in_use, live.in_use_items);
    group("released", live.released, live.released_items);
    SendOk(body + "}");
  } else if (row == "/manage/rtmp_status" || row == "/manage/live_streams_status") {
    std::string text;
    owners_.WriteLiveStatusJson(text);
    SendOk(text);
  } else if (row == "/manage/rtmp_settings") {
    std::ostringstream out;
    owners_.WriteRtmpSettingsJson(out);
    SendOk("{" + out.str() + "}");
  } else if (row == "/manage/mpeg2ts_status") {
    std::string text;
    if (!owners_.WriteMpegtsStatusJson(text, static_cast<int64_t>(std::time(nullptr)))) {
      Reply(404, std::string());
      return;
    }
    SendOk("{" + text + "}");
  } else if (row == "/manage/mpeg2ts_settings") {
    std::ostringstream out;
    if (!owners_.WriteMpegtsSettingsJson(out)) {
      Reply(404, std::string());
      return;
    }
    SendOk("{" + out.str() + "}");
  } else if (row == "/manage/srt_receiver_stats") {
    std::ostringstream out;
    if (!owners_.WriteSrtReceiversJson(out)) {
      Reply(404, std::string());
      return;
    }
    SendOk("{" + out.str() + "}");
  } else if (row == "/manage/srt_sender_stats") {
    std::ostringstream out;
    owners_.WriteSrtSendersJson(out);
    SendOk("{" + out.str() + "}");
  } else if (row == "/manage/live_pull_stats") {
    std::string text;
    owners_.WriteLivePullStatsJson(text);
    SendOk("{" + text + "}");
  } else if (row == "/manage/dvr_status") {
    DvrStatus(parameter, url);
  } else if (row == "/manage/icecast_stream_info/") {
    IcecastStreamInfo(std::string(parameter));
  } else if (row == "/manage/dvr/export_mp4/") {
    HandOverExport(std::string(parameter), url);
  } else if (row == "/manage/ndi/list") {
    // Blocks this thread up to about 6 s while tarvex_ndi looks for sources.
    std::string json;
    if (ListNdiSourcesJson(json)) {
      SendOk(json);
    } else {
      // The worker's own lines, relayed into the main log, say why.
      Reply(500, R"({"status":"Failed","message":"tarvex_ndi sent no NDI source list; tarvex.log says why"})");
    }
  } else if (row == "/manage/sessions") {
    std::string state, app, stream, client_ip;
    GetUrlParameter(url, "state", state);
    GetUrlParameter(url, "app", app);
    GetUrlParameter(url, "stream", stream);
    GetUrlParameter(url, "client_ip", client_ip);
    std::ostringstream out;
    owners_.WriteSessionsJson(out, state != "inactive", app, stream, client_ip);
    SendOk(out.str());
  } else if (row == "/manage/rtmp/republish/stats") {
    std::ostringstream out;
    GetRtmpPublishManager().WriteStatsJson(out);
    SendOk(out.str());
  } else if (row == "/manage/hls/republish/stats") {
    SendOk("{\"status\": \"Ok\",\"stats\":" + HlsPublishManager::Instance().WriteStatusJson() + "}");
  } else if (row == "/manage/rtmp/republish") {
    std::ostringstream out;
    if (parameter.empty()) {
      GetRtmpPublishManager().WriteRulesJson(out);
    } else {
      GetRtmpPublishManager().WriteRuleJson(out, std::string(parameter));
    }
    SendOk(out.str());
  } else if (row == "/manage/publish_control/status") {
    std::ostringstream out;
    PayPerPublishManager::Instance().WriteStatusJson(out);
    SendOk("{" + out.str() + "}");
  } else if (row == "/manage/server_playlist_status") {
    SendOk(ServerPlaylistStatusToJson());
  } else {
    // Pay-per-publish status and re-publishing rules have no owner in
    // this server yet.
    Reply(404, std::string());
  }
}

void HttpManagementClient::RoutePost(std::string_view row, std::string_view parameter, const std::string& url) {
  if (row == "/manage/dvr/cleanup_archive/") {
    HandOverCleanup(std::string(parameter), url);
  } else if (row == "/manage/rtmp/republish") {
    AddRepublishRule();
  } else if (row == "/manage/reload_ssl_certificates") {
    Reply(200, owners_.ReloadSslCertificates() ? kStatusOk : kSslReloadFailed);
  } else if (row == "/manage/reload_config") {
    const bool drm = GetUrlParameter(url, "drm") == "true";
    RulesLoadReport report;
    const bool reloaded = owners_.ReloadConfig(drm, report);
    const std::string why = !reloaded && drm ? DrmManager::Instance().GetLastLoadError() : std::string();
    if (reloaded) {
      Reply(200, ReloadAnswer(report));
    } else if (!why.empty()) {
      // The operator learns here which line of drm.conf to mend.
      Reply(200, "{\"status\": \"Failed\"," +
                     JsonStringField("message", "drm.conf not applied: " + why +
                                                    ". Previously loaded settings will be used.") +
                     "}");
    } else {
      Reply(200, kReloadFailed);
    }
  } else if (row == "/manage/sync_panel_settings") {
    if (GetConfig().GetPanelUuid().empty()) {
      // Without a panel there is nothing to ask: an "Ok" would claim a sync.
      LogWarning("sync_panel_settings refused: no control panel is configured (panel_uuid is empty)");
      Reply(200, kSyncNoPanel);
    } else {
      Reply(200, owners_.SyncPanelSettings() ? kStatusOk : kSyncRefused);
    }
  } else if (row == "/manage/advertizer/scte35_out/") {
    Splice(true, std::string(parameter), url);
  } else if (row == "/manage/advertizer/scte35_in/") {
    Splice(false, std::string(parameter), url);
  } else if (row == "/manage/icecast_metadata/") {
    IcecastMetadata(std::string(parameter));
  } else if (row == "/manage/sessions/delete") {
    DeleteSessions();
  } else if (row == "/manage/publish_control/deny") {
    std::string why;
    const int error = DenyPublishersFromBody(request_.body.view(), &why);
    if (error != 0) {
      RefuseRequest(static_cast<uint16_t>(error), "Failed", why);
    } else {
      SendOk(R"({"PublishControlDenyResponse":{"status":"success"}})");
    }
  } else {
    // Publish control and re-publishing rules have no owner here yet.
    Reply(404, std::string());
  }
}

void HttpManagementClient::DvrStatus(std::string_view parameter, const std::string& url) {
  std::set<std::string> keys;
  if (!parameter.empty()) {
    // "/" and at least three characters of app/stream.
    if (parameter.size() < 4 || parameter[0] != '/') {
      RefuseRequest(404, "NotFound", "APP/STREAM expected after /manage/dvr_status/");
      return;
    }
    keys.insert(std::string(parameter.substr(1)));
  }
  const bool timeline = IsTrueText(GetUrlParameter(url, "timeline"));
  std::string text;
  owners_.WriteDvrStreamsJson(text, timeline, keys);
  if (text.empty()) text = "[]";
  text.push_back('\n');
  SendOk(text);
}

void HttpManagementClient::IcecastStreamInfo(const std::string& stream) {
  ::IcecastStreamInfo info;
  if (owners_.GetIcecastStreamSettings(stream, info) == 0) {
    Reply(404, std::string());
    return;
  }
  std::ostringstream out;
  out << "{";
  bool first = true;
  const std::pair<const char*, const std::string*> fields[] = {{"icy-name", &info.name},
                                                               {"icy-description", &info.description},
                                                               {"icy-genre", &info.genre},
                                                               {"icy-br", &info.bitrate},
                                                               {"streamtitle", &info.stream_title}};
  for (const auto& [name, value] : fields) {
    if (value->empty()) continue;
    if (!first) out << ",";
    first = false;
    JsonWriteStringField(out, name, *value);
  }
  out << "}\n";
  Reply(200, out.str());
}

void HttpManagementClient::Splice(bool out, const std::string& stream, const std::string& url) {
  SpliceRequest request;
  request.out = out;
  if (out) {
    const std::string duration = GetUrlParameter(url, "duration");
    const std::string timestamp = GetUrlParameter(url, "timestamp");
    if (!duration.empty()) {
      // A cue with a duration it did not ask for is worse than none.
      if (!IsDecimalNumber(duration)) {
        RefuseRequest(200, "Failed", "duration '" + duration + "' is not a number of seconds");
        return;
      }
      request.duration.Parse(duration);
    }
    if (!timestamp.empty()) {
      uint64_t time = 0;
      const auto [end, error] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), time);
      if (error != std::errc() || end != timestamp.data() + timestamp.size()) {
        RefuseRequest(200, "Failed", "timestamp '" + timestamp + "' is not a whole number (stream time, 90 kHz)");
        return;
      }
      request.time = time;
      request.immediate = false;
    }
  }
  const int queued = owners_.QueueSplice(stream, request);
  if (queued == 2) {
    const std::string why = "no ad break in stream '" + stream +
                            "': live ad breaks are inserted in MPEG-TS HLS lists only, and its HLS is fMP4 or off";
    LogWarning("scte35_out refused: %s", why.c_str());
    SendOk("{\"status\":\"Failed\"," + JsonStringField("message", why) + "}");
    return;
  }
  SendOk(queued != 0 ? kStatusOkCompact : kStatusFailedCompact);
}

void HttpManagementClient::IcecastMetadata(const std::string& stream) {
  JsonPtr body = ParseBody(request_.body.view());
  if (!body) {
    RefuseRequest(400, "InvalidParams", "the body is not JSON");
    return;
  }
  bool given = false;
  std::string title, address;
  if (json_object_is_type(body.get(), json_type_object)) {
    json_object* value = nullptr;
    if (json_object_object_get_ex(body.get(), "streamtitle", &value)) {
      title = Utils::JsonGetString(value);
      given = true;
    }
    if (json_object_object_get_ex(body.get(), "streamurl", &value)) {
      address = Utils::JsonGetString(value);
      given = true;
    }
  }
  if (!given) {
    RefuseRequest(200, "InvalidParams", "the body has neither \"streamtitle\" nor \"streamurl\"");
    return;
  }
  SendOk(owners_.SetIcecastMetadata(stream, title, address) != 0 ? kStatusOkCompact : kStatusFailedCompact);
}

void HttpManagementClient::DeleteSessions() {
  JsonPtr body = ParseBody(request_.body.view());
  if (!body || !json_object_is_type(body.get(), json_type_array)) {
    if (body) {
      LogWarning("sessions/delete body is not a JSON array: '%.*s'", static_cast<int>(request_.body.length),
                 request_.body.data);
    }
    Reply(400, R"({"status": "Failed","message": "The body is not a JSON array of session ids."})");
    return;
  }
  std::set<uint32_t> ids;
  const size_t count = json_object_array_length(body.get());
  for (size_t i = 0; i < count; ++i) {
    const int64_t id = json_object_get_int64(json_object_array_get_idx(body.get(), i));
    // Session ids are 32-bit: a larger number must not wrap onto another
    // viewer's session.
    if (id < 0 || id > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) continue;
    ids.insert(static_cast<uint32_t>(id));
  }
  owners_.DeleteSessions(ids);
  SendOk(kStatusOkCompact);
}

void HttpManagementClient::HandOverExport(const std::string& stream, const std::string& url) {
  // The export is one clear MP4 of the recorded pictures: no DRM type
  // encrypts it, so a protected application's archive is not exported.
  const size_t slash = stream.find('/');
  if (slash != std::string::npos &&
      DrmManager::Instance().RefusesOutput(stream.substr(0, slash), stream.substr(slash + 1),
                                           DrmManager::kOutputDvrExport)) {
    Reply(403, "{\"status\": \"Failed\"," +
                   JsonStringField("message", "application '" + stream.substr(0, slash) +
                                                  "' is protected by DRM: its archive is not exported in the clear") +
                   "}");
    return;
  }
  if (stream.size() < 3 || !owners_.HasDvrArchive(stream)) {
    RefuseRequest(404, "NotFound", "no DVR archive '" + stream + "'");
    return;
  }
  const int fd = socket_->GetDescriptor();
  if (!owners_.PushDvrExportRequest(socket_, stream, url, log_entry_)) {
    Reply(503, std::string());
    return;
  }
  // As for a cleanup: the DVR management thread answers and completes the
  // entry.
  if (selector_ != nullptr) selector_->Remove(fd);
  socket_.reset();
  log_entry_.reset();
  state_ = kFinished;
}

void HttpManagementClient::HandOverCleanup(const std::string& stream, const std::string& url) {
  const int fd = socket_->GetDescriptor();
  if (!owners_.PushDvrCleanupRequest(socket_, stream, url, log_entry_)) {
    Reply(503, std::string());
    return;
  }
  // The DVR management thread owns the connection and the entry now: this
  // thread lets go of both without closing anything.
  if (selector_ != nullptr) selector_->Remove(fd);
  socket_.reset();
  log_entry_.reset();
  state_ = kFinished;
}
