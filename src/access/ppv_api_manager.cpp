#include "access/ppv_api_manager.h"

#include <json-c/json.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <utility>

#include "core/base/digest.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_utils.h"
#include "core/sessions/session_manager.h"
#include "live/pub_unpub_notifications_manager.h"

namespace {

// Answers are logged at most this long (they may be up to 2 MiB).
constexpr size_t kLoggedAnswerLimit = 1024;

std::string ShownAnswer(const std::string& answer) {
  return answer.size() > kLoggedAnswerLimit ? answer.substr(0, kLoggedAnswerLimit) + "..." : answer;
}

// Host names, stream names and user agents come from viewers: markup in
// them must not open elements of the report. Control bytes XML cannot carry
// become a full stop.
void AppendXmlText(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += '.';
        } else {
          out += c;
        }
    }
  }
}

void AppendXmlElement(std::string& out, const char* name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  AppendXmlText(out, text);
  out += "</";
  out += name;
  out += '>';
}

void AppendJsonString(std::string& out, std::string_view text, bool ascii_only = false) {
  out += '"';
  Utils::JsonEscapeAppend(out, text, ascii_only);
  out += '"';
}

struct StreamGroup {
  std::string name;
  std::vector<const PpvViewer*> players;
};
struct AppGroup {
  std::string name;
  std::vector<StreamGroup> streams;
};
struct HostGroup {
  std::string name;
  std::vector<AppGroup> apps;
};

// Viewers sorted by host and path, grouped; false when a path names no
// stream.
bool GroupViewers(std::vector<PpvViewer>& viewers, std::vector<HostGroup>& hosts) {
  std::stable_sort(viewers.begin(), viewers.end(), [](const PpvViewer& a, const PpvViewer& b) {
    if (a.host != b.host) return a.host < b.host;
    return a.path < b.path;
  });
  for (const PpvViewer& viewer : viewers) {
    std::string app;
    std::string stream;
    if (!Utils::SplitStreamPath(viewer.session_type, viewer.path, app, stream)) return false;
    const bool new_host = hosts.empty() || hosts.back().name != viewer.host;
    if (new_host) hosts.push_back(HostGroup{viewer.host, {}});
    HostGroup& host = hosts.back();
    // An empty application name never joins the group before it.
    const bool new_app = new_host || host.apps.back().name.empty() || host.apps.back().name != app;
    if (new_app) host.apps.push_back(AppGroup{app, {}});
    AppGroup& group = host.apps.back();
    const bool new_stream = new_app || group.name.empty() || group.streams.back().name != stream;
    if (new_stream) group.streams.push_back(StreamGroup{stream, {}});
    group.streams.back().players.push_back(&viewer);
  }
  return true;
}

void AppendJsonPlayer(std::string& out, const PpvViewer& viewer) {
  out += "{\"id\":";
  AppendJsonString(out, viewer.ppv_id);
  out += ",\"ip\":";
  AppendJsonString(out, viewer.ip);
  out += ",\"sessionid\":\"" + std::to_string(viewer.session_id) + "\"";
  out += ",\"delta\":" + std::to_string(viewer.delta_ms);
  out += ',' + MakeJsonNumberField("bytes_sent", viewer.bytes_sent);
  if (!viewer.other_ips.empty()) {
    out += ",\"ips\":[";
    bool first = true;
    for (const std::string& ip : viewer.other_ips) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, ip);
    }
    out += ']';
  }
  if (!viewer.user_agents.empty()) {
    out += ",\"user_agents\":[";
    bool first = true;
    for (const std::string& agent : viewer.user_agents) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, agent, true);
    }
    out += ']';
  }
  out += '}';
}

void AppendXmlPlayer(std::string& out, const PpvViewer& viewer) {
  AppendXmlElement(out, "id", viewer.ppv_id);
  AppendXmlElement(out, "ip", viewer.ip);
  AppendXmlElement(out, "sessionid", std::to_string(viewer.session_id));
  AppendXmlElement(out, "delta", std::to_string(viewer.delta_ms));
  AppendXmlElement(out, "bytes_sent", std::to_string(viewer.bytes_sent));
  if (!viewer.other_ips.empty()) {
    out += "<ips>";
    for (const std::string& ip : viewer.other_ips) AppendXmlElement(out, "ip", ip);
    out += "</ips>";
  }
  if (!viewer.user_agents.empty()) {
    out += "<user_agents>";
    for (const std::string& agent : viewer.user_agents) AppendXmlElement(out, "user_agent", agent);
    out += "</user_agents>";
  }
}

std::string BuildJsonReport(const std::vector<HostGroup>& hosts, const std::string& server_id,
                            const std::string& signature, const std::string& puzzle) {
  std::string out = "{\"ID\":";
  AppendJsonString(out, server_id);
  out += ",\"Signature\":";
  AppendJsonString(out, signature);
  out += ",\"Puzzle\":";
  AppendJsonString(out, puzzle);
  out += ",\"PayPerViewInfo\":{";
  if (!hosts.empty()) {
    out += "\"VHost\":[";
    for (size_t h = 0; h < hosts.size(); ++h) {
      if (h != 0) out += ',';
      out += "{\"name\":";
      AppendJsonString(out, hosts[h].name);
      out += ",\"Application\":[";
      for (size_t a = 0; a < hosts[h].apps.size(); ++a) {
        const AppGroup& app = hosts[h].apps[a];
        if (a != 0) out += ',';
        out += "{\"name\":";
        AppendJsonString(out, app.name);
        out += ",\"Instance\":[{\"name\":\"_definst_\",\"Stream\":[";
        for (size_t s = 0; s < app.streams.size(); ++s) {
          if (s != 0) out += ',';
          out += "{\"name\":";
          AppendJsonString(out, app.streams[s].name);
          out += ",\"Player\":[";
          for (size_t p = 0; p < app.streams[s].players.size(); ++p) {
            if (p != 0) out += ',';
            AppendJsonPlayer(out, *app.streams[s].players[p]);
          }
          out += "]}";
        }
        out += "]}]}";
      }
      out += "]}";
    }
    out += ']';
  }
  out += "}}";
  return out;
}

std::string BuildXmlReport(const std::vector<HostGroup>& hosts, const std::string& server_id,
                           const std::string& signature, const std::string& puzzle) {
  std::string out = "<ApiSyncRequest>";
  AppendXmlElement(out, "ID", server_id);
  AppendXmlElement(out, "Signature", signature);
  AppendXmlElement(out, "Puzzle", puzzle);
  out += "<PayPerViewInfo>";
  for (const HostGroup& host : hosts) {
    out += "<VHost>";
    AppendXmlElement(out, "name", host.name);
    for (const AppGroup& app : host.apps) {
      out += "<Application>";
      AppendXmlElement(out, "name", app.name);
      out += "<Instance><name>_definst_</name>";
      for (const StreamGroup& stream : app.streams) {
        out += "<Stream>";
        AppendXmlElement(out, "name", stream.name);
        for (const PpvViewer* player : stream.players) {
          out += "<Player>";
          AppendXmlPlayer(out, *player);
          out += "</Player>";
        }
        out += "</Stream>";
      }
      out += "</Instance></Application>";
    }
    out += "</VHost>";
  }
  out += "</PayPerViewInfo></ApiSyncRequest>";
  return out;
}

// The text directly inside element; entity references are not followed
// (the answer comes from outside).
std::string DirectText(const xmlNode* element) {
  std::string text;
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content != nullptr) {
      text += reinterpret_cast<const char*>(child->content);
    }
  }
  return text;
}

bool IsElement(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

}  // namespace

bool PPVApiManager::IsClientDenied(const std::string& client_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (settings_.ppv_url.empty()) return false;
  return deny_list_.count(client_id) != 0;
}

void PPVApiManager::ClearDenyList() {
  std::lock_guard<std::mutex> lock(mutex_);
  deny_list_.clear();
}

std::set<std::string> PPVApiManager::GetDenyList() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deny_list_;
}

bool PPVApiManager::ApplySettings(const std::string& hash, const PpvApiSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hash == hash_ && settings == settings_) return false;
  hash_ = hash;
  settings_ = settings;
  if (sessions_ != nullptr) sessions_->SetPpvReportLimits(settings.report_client_ips, settings.report_user_agents);
  if (notifier_ != nullptr) notifier_->SetSettings(settings.publish_url, settings.token, settings.mutual_authorization);
  return true;
}

PpvApiSettings PPVApiManager::GetSettings() {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

bool PPVApiManager::ToJson(std::ostream& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hash_.empty() && settings_.ppv_url.empty() && settings_.publish_url.empty()) return false;
  out << "\"ApiAuthorizationProperties\":{";
  if (!hash_.empty()) JsonWriteStringField(out, "hash", hash_) << ',';
  // The URLs and the token are escaped: a quote in them would otherwise
  // break the rules file.
  if (!settings_.ppv_url.empty()) JsonWriteStringField(out, "PPVURL", settings_.ppv_url) << ',';
  if (!settings_.publish_url.empty()) JsonWriteStringField(out, "PublishURL", settings_.publish_url) << ',';
  JsonWriteStringField(out, "Token", settings_.token);
  out << ",\"MutualAuthorization\":" << (settings_.mutual_authorization ? "true" : "false");
  out << ",\"JsonOutput\":" << (settings_.json_output ? "true" : "false");
  out << ",\"ApiSyncInterval\":" << settings_.api_sync_interval;
  out << ",\"ReportClientIPs\":" << settings_.report_client_ips;
  out << ",\"ReportUserAgents\":" << settings_.report_user_agents << '}';
  return true;
}

std::string PPVApiManager::GetHash() {
  std::lock_guard<std::mutex> lock(mutex_);
  return hash_;
}

std::string PPVApiManager::GetUrl() {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.ppv_url;
}

int32_t PPVApiManager::GetSyncInterval() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (settings_.ppv_url.empty()) return kDefaultSyncIntervalSeconds;
  return std::max(settings_.api_sync_interval, kMinSyncIntervalSeconds);
}

void PPVApiManager::SetSessionManager(SessionManager* sessions) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_ = sessions;
}

void PPVApiManager::SetNotificationsManager(PubUnpubNotificationsManager* notifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  notifier_ = notifier;
}

PpvViewer PPVApiManager::ViewerFromRecord(const SessionRecord& record) {
  PpvViewer viewer;
  viewer.session_id = record.id;
  viewer.host = record.host;
  viewer.path = record.url;
  viewer.session_type = record.type;
  viewer.ip = record.ip;
  viewer.ppv_id = record.ppv_client_id;
  viewer.delta_ms = record.ppv_delta;
  viewer.bytes_sent = record.ppv_bytes_sent;
  viewer.other_ips = record.extra_client_ips;
  viewer.user_agents = record.user_agents;
  return viewer;
}

void PPVApiManager::CollectSessions(std::vector<PpvViewer>& viewers) {
  viewers.clear();
  SessionManager* sessions = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions = sessions_;
  }
  if (sessions == nullptr) return;
  std::vector<SessionRecord> records;
  sessions->CollectPpvSessions(records);
  viewers.reserve(records.size());
  for (const SessionRecord& record : records) viewers.push_back(ViewerFromRecord(record));
}

std::string PPVApiManager::BuildSyncRequest(std::vector<PpvViewer> viewers, const std::string& server_id,
                                            const std::string& puzzle, bool& is_json) {
  std::string token;
  bool json = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    token = settings_.token;
    json = settings_.json_output;
    last_puzzle_ = puzzle;
  }
  is_json = json;
  const std::string signature = Utils::Md5Base64(server_id + puzzle + token);
  std::vector<HostGroup> hosts;
  if (!GroupViewers(viewers, hosts)) return std::string();
  return json ? BuildJsonReport(hosts, server_id, signature, puzzle)
              : BuildXmlReport(hosts, server_id, signature, puzzle);
}

bool PPVApiManager::ParseJsonAnswer(const std::string& answer, std::vector<std::string>& ids, std::string& solution) {
  json_object* root = json_tokener_parse(answer.c_str());
  if (root == nullptr) {
    LogError("failed to parse PPV API response='%s'", ShownAnswer(answer).c_str());
    return false;
  }
  bool valid = json_object_is_type(root, json_type_object);
  if (valid) {
    if (json_object* value = Utils::JsonMember(root, "Solution")) solution = Utils::JsonGetString(value);
    if (json_object* deny = Utils::JsonMember(root, "DenyList")) {
      json_object* list = json_object_is_type(deny, json_type_object) ? Utils::JsonMember(deny, "ID") : nullptr;
      valid = list != nullptr && json_object_is_type(list, json_type_array);
      if (valid) {
        const size_t count = json_object_array_length(list);
        for (size_t i = 0; i < count; ++i) {
          json_object* id = json_object_array_get_idx(list, i);
          if (id != nullptr) ids.push_back(Utils::JsonGetString(id));
        }
      }
    }
  }
  json_object_put(root);
  if (!valid) {
    LogError("invalid PPV API response='%s'", ShownAnswer(answer).c_str());
    ids.clear();
  }
  return valid;
}

bool PPVApiManager::ParseXmlAnswer(const std::string& answer, std::vector<std::string>& ids, std::string& solution) {
  // The answer comes from outside: no network, no DTD loading and no entity
  // substitution (neither XML_PARSE_DTDLOAD nor XML_PARSE_NOENT).
  if (answer.size() > static_cast<size_t>(INT32_MAX)) return false;
  xmlDoc* doc = xmlReadMemory(answer.data(), static_cast<int>(answer.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  const xmlNode* root = xmlDocGetRootElement(doc);
  const bool valid = root != nullptr && IsElement(root, "ApiSyncResponse");
  if (valid) {
    for (const xmlNode* child = root->children; child != nullptr; child = child->next) {
      if (IsElement(child, "DenyList")) {
        for (const xmlNode* id = child->children; id != nullptr; id = id->next) {
          if (IsElement(id, "ID")) ids.push_back(DirectText(id));
        }
      } else if (IsElement(child, "Solution")) {
        solution = DirectText(child);
      }
    }
  }
  xmlFreeDoc(doc);
  return valid;
}

void PPVApiManager::ProcessPPVApiResponse(const std::string& answer) {
  bool json = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    json = settings_.json_output;
  }
  std::vector<std::string> ids;
  std::string solution;
  const bool valid = json ? ParseJsonAnswer(answer, ids, solution) : ParseXmlAnswer(answer, ids, solution);
  std::lock_guard<std::mutex> lock(mutex_);
  deny_list_.clear();
  if (!valid) return;
  if (settings_.mutual_authorization) {
    const std::string expected = Utils::Md5Base64(last_puzzle_ + settings_.token);
    if (solution != expected) {
      // The token is the shared secret: it stays out of the log, and so
      // does the solution, from which it could be searched for.
      LogError("deny list rejected since solution != BASE64(MD5(PUZZLE+TOKEN)), solution=***, puzzle=%s",
               last_puzzle_.c_str());
      return;
    }
  }
  for (std::string& id : ids) {
    if (!id.empty()) deny_list_.insert(std::move(id));
  }
}
