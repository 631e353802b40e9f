#include "ads/advertising_rules_manager.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ads/advertising_hls_context.h"
#include "core/base/config.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/http_common/http_response.h"
#include "core/server/server.h"

namespace {

constexpr char kFileScheme[] = "file://";
constexpr uint64_t kMainRulesRequestId = 0;
constexpr uint64_t kSessionRulesRequestId = 1;
// A reply or file shown in an error line is cut here.
constexpr size_t kShownTextLimit = 1024;

std::string Shown(const std::string& text) {
  return text.size() > kShownTextLimit ? text.substr(0, kShownTextLimit) + "..." : text;
}

// Adds observer under key; false when it was there already.
template <class Map, class Key, class Observer>
bool AddObserver(Map& map, const Key& key, Observer* observer) {
  return map[key].insert(observer).second;
}

// The key goes with its last observer.
template <class Map, class Key, class Observer>
void RemoveObserver(Map& map, const Key& key, Observer* observer) {
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second.erase(observer);
  if (it->second.empty()) map.erase(it);
}

// The text as one JSON object, or null after logging why not.
json_object* ParseAdvertisingReply(const std::string& text) {
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return nullptr;
  json_object* root = json_tokener_parse_ex(tokener, text.c_str(), int(std::min<size_t>(text.size(), INT32_MAX)));
  // Trailing bytes after the document, or a document cut short, are not a
  // document.
  const bool complete = root != nullptr && json_tokener_get_error(tokener) == json_tokener_success &&
                        size_t(json_tokener_get_parse_end(tokener)) == text.size();
  json_tokener_free(tokener);
  if (!complete) {
    if (root != nullptr) json_object_put(root);
    LogError("failed to parse advertising API response='%s'", Shown(text).c_str());
    return nullptr;
  }
  if (!json_object_is_type(root, json_type_object)) {
    json_object_put(root);
    LogError("invalid Advertising API response='%s'", Shown(text).c_str());
    return nullptr;
  }
  return root;
}

std::string ReplyBody(const HttpResponseParser& response) {
  const char* body = response.GetBody();
  return body != nullptr ? std::string(body, response.GetBodyLength()) : std::string();
}

// The session id of a reply entry. Ids are 32 bits: a larger or negative
// value would name another viewer's session, so it counts as none (0).
uint32_t ReplySessionId(json_object* value) {
  const int64_t id = Utils::JsonGetInt64(value);
  return id > 0 && id <= int64_t(UINT32_MAX) ? uint32_t(id) : 0;
}

AdvertisingSessionRules ReadSessionRulesEntry(json_object* entry) {
  AdvertisingSessionRules rules;
  json_object* ids = Utils::JsonMember(entry, "rules");
  if (ids != nullptr && json_object_is_type(ids, json_type_array)) {
    const size_t count = json_object_array_length(ids);
    for (size_t i = 0; i < count; ++i) {
      json_object* id = json_object_array_get_idx(ids, i);
      if (id != nullptr) rules.rule_ids.push_back(Utils::JsonGetString(id));
    }
  }
  if (json_object* interval = Utils::JsonMember(entry, "request_interval")) {
    rules.request_interval = Utils::JsonGetInt(interval);
  }
  return rules;
}

void AppendStringMember(std::string& out, std::string_view name, const std::string& value) {
  out += ',';
  out += JsonStringField(name, value);
}

void AppendIdentity(std::string& out, const std::string& app, const std::string& stream, const std::string& user,
                    const std::string& client_ip, const std::string& user_agent) {
  AppendStringMember(out, "app", app);
  AppendStringMember(out, "stream", stream);
  if (!user.empty()) AppendStringMember(out, "user", user);
  AppendStringMember(out, "client_ip", client_ip);
  AppendStringMember(out, "user_agent", user_agent);
}

// The body of a session rules POST: "session_info" then "rules_request",
// each only when it has elements.
std::string MakeSessionRulesBody(const std::set<AdvertisingRulesRequestPtr>& requests,
                                 const std::map<uint32_t, AdvertisingSessionInfo>& infos) {
  std::string out = "{";
  if (!infos.empty()) {
    out += "\"session_info\":[";
    bool first = true;
    for (const auto& [session_id, info] : infos) {
      out += first ? "{" : ",{";
      first = false;
      JsonUInt64FieldAppend(out, "session", session_id, false);
      AppendIdentity(out, info.app, info.stream, info.user, info.client_ip, info.user_agent);
      if (!info.views.empty()) {
        out += ",\"views\":[";
        for (size_t i = 0; i < info.views.size(); ++i) {
          const AdvertisingView& view = info.views[i];
          out += i == 0 ? "{" : ",{";
          out += JsonStringField("rule", view.rule_id);
          AppendStringMember(out, "content", view.content_id);
          AppendStringMember(out, "uri", view.uri);
          out += '}';
        }
        out += ']';
      }
      AppendStringMember(out, "state", info.active ? "active" : "inactive");
      out += '}';
    }
    out += ']';
  }
  if (!requests.empty()) {
    if (!infos.empty()) out += ',';
    out += "\"rules_request\":[";
    bool first = true;
    for (const AdvertisingRulesRequestPtr& request : requests) {
      out += first ? "{" : ",{";
      first = false;
      JsonUInt64FieldAppend(out, "session", request->session_id, false);
      AppendStringMember(out, "protocol", AdvertisingProtocolName(request->protocol));
      AppendIdentity(out, request->app, request->stream, request->user, request->client_ip, request->user_agent);
      out += ',';
      JsonUInt64FieldAppend(out, "stream_time", request->stream_time, false);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

// Beyond this many breaks the schedule is sorted by std::stable_sort.
constexpr size_t kInPlaceSortLimit = 32;

// Stable: breaks of one time keep the order of their rules and groups.
void SortByTime(std::vector<AdvertisingScheduledContent>& out) {
  const auto earlier = [](const AdvertisingScheduledContent& a, const AdvertisingScheduledContent& b) {
    return a.time < b.time;
  };
  if (std::is_sorted(out.begin(), out.end(), earlier)) return;
  if (out.size() > kInPlaceSortLimit) {
    std::stable_sort(out.begin(), out.end(), earlier);
    return;
  }
  // A schedule holds a few breaks: sorting them in place spares the heap
  // buffer std::stable_sort takes on every call.
  for (size_t i = 1; i < out.size(); ++i) {
    if (!earlier(out[i], out[i - 1])) continue;
    AdvertisingScheduledContent moving = std::move(out[i]);
    size_t j = i;
    for (; j > 0 && earlier(moving, out[j - 1]); --j) out[j] = std::move(out[j - 1]);
    out[j] = std::move(moving);
  }
}

// The break of a repeating schedule in [from, to): the first occurrence
// when it lies there, else the last repetition before to. The repetition
// is counted strictly below to: one that falls on to itself belongs to the
// next window, and counting it would hide the one inside this window.
bool BreakInWindow(uint64_t offset, uint32_t interval, uint64_t from, uint64_t to, uint64_t& at) {
  if (from <= offset && offset < to) {
    at = offset;
    return true;
  }
  if (offset >= to || interval == 0) return false;
  const uint64_t t = offset + (to - 1 - offset) / interval * interval;
  if (from <= t && t < to) {
    at = t;
    return true;
  }
  return false;
}

}  // namespace

AdvertisingRulesManager& AdvertisingRulesManager::Instance() {
  static AdvertisingRulesManager instance;
  return instance;
}

AdvertisingRulesManager::AdvertisingRulesManager()
    : main_rules_(std::make_shared<const AdvertisingRulesMap>()),
      session_handler_(std::make_shared<const AdvertisingSessionHandlerSettings>()) {}

void AdvertisingRulesManager::SessionStatesChanged() {
  has_session_states_.store(!session_states_.empty(), std::memory_order_release);
}

void AdvertisingRulesManager::ResetForTest() { ReleaseAll(); }

void AdvertisingRulesManager::ReleaseAll() {
  ClearRules();
  ClearContents();
  {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    session_handler_.Publish(std::make_shared<const AdvertisingSessionHandlerSettings>());
    queued_requests_.clear();
    sessions_in_flight_.clear();
    waiting_requests_.clear();
    session_infos_.clear();
    last_main_rules_load_ = {};
    last_session_rules_post_ = {};
  }
  main_rules_in_flight_ = false;
  session_rules_in_flight_ = false;
  main_rules_.DropReaderSlots();
  session_handler_.DropReaderSlots();
}

bool AdvertisingRulesManager::LoadMainRules(Server* server) {
  bool expected = false;
  if (!main_rules_in_flight_.compare_exchange_strong(expected, true)) return false;
  const std::string url = GetConfig().GetAdvertisingUrl();
  if (url.rfind(kFileScheme, 0) == 0) {
    std::ifstream file(url.substr(sizeof(kFileScheme) - 1), std::ios::binary);
    std::ostringstream text;
    if (file && (text << file.rdbuf())) {
      ProcessApiResponse(text.str());
    } else {
      LogError("failed to read main rules from %s", url.c_str());
    }
    main_rules_in_flight_ = false;
    return true;
  }
  bool sent = false;
  if (server != nullptr) {
    auto request = std::make_unique<UrlRequest>(kUrlRequestGet, url);
    request->request_id = kMainRulesRequestId;
    try {
      sent = server->GetRequestsProcessor().SendHttpRequest(std::move(request), this);
    } catch (const std::exception&) {
      sent = false;
    }
  }
  if (!sent) {
    LogError("failed to GET main rules from url='%s'", url.c_str());
    main_rules_in_flight_ = false;
  }
  return true;
}

bool AdvertisingRulesManager::ProcessApiResponse(const std::string& text) {
  json_object* root = ParseAdvertisingReply(text);
  if (root == nullptr) return false;
  AdvertisingContentsMap contents;
  bool has_contents = false;
  ReadAdvertisingContents(root, contents, has_contents);
  SyncContents(contents);
  AdvertisingRulesMap rules;
  ParseRules(root, rules);
  if (!rules.empty() && !has_contents) LogError("missing 'contents' section, but rules are set.");
  AdvertisingSessionHandlerSettings handler = ReadAdvertisingSessionHandler(root);
  json_object_put(root);
  {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    auto merged = std::make_shared<AdvertisingRulesMap>();
    SyncRules(*main_rules_.Get(), rules, *merged);
    main_rules_.Publish(std::move(merged));
    session_handler_.Publish(std::make_shared<const AdvertisingSessionHandlerSettings>(std::move(handler)));
  }
  return true;
}

void AdvertisingRulesManager::ParseRules(json_object* root, AdvertisingRulesMap& out) {
  AdvertisingContentsMap contents;
  {
    std::lock_guard<std::mutex> lock(contents_mutex_);
    contents = contents_;
  }
  ReadAdvertisingRules(root, contents, out);
}

void AdvertisingRulesManager::SyncContents(AdvertisingContentsMap& incoming) {
  std::lock_guard<std::mutex> lock(contents_mutex_);
  for (auto it = contents_.begin(); it != contents_.end();) {
    auto found = incoming.find(it->first);
    if (found == incoming.end()) {
      LogInfo("removed advertising content id='%s'", it->first.c_str());
      it = contents_.erase(it);
      continue;
    }
    // The held object stays, with its uri, size and load state.
    incoming.erase(found);
    if (it->second->IsFile() && !it->second->IsLoaded()) it->second->Load();
    ++it;
  }
  for (auto& [id, content] : incoming) {
    LogInfo("added advertising content id='%s'", id.c_str());
    content->Load();
    contents_.emplace(id, content);
  }
}

void AdvertisingRulesManager::SyncRules(const AdvertisingRulesMap& existing, const AdvertisingRulesMap& incoming,
                                        AdvertisingRulesMap& out) {
  out.clear();
  for (const auto& [id, rule] : existing) {
    if (incoming.count(id) == 0) {
      LogInfo("removed advertising rule id='%s'", id.c_str());
      continue;
    }
    out.emplace(id, rule);
  }
  for (const auto& [id, rule] : incoming) {
    if (existing.count(id) != 0) continue;
    LogInfo("added advertising rule id='%s'", id.c_str());
    out.emplace(id, rule);
  }
}

AdvertisingContentPtr AdvertisingRulesManager::GetContent(const std::string& id) {
  std::lock_guard<std::mutex> lock(contents_mutex_);
  auto found = contents_.find(id);
  return found != contents_.end() ? found->second : nullptr;
}

std::vector<AdvertisingContentPtr> AdvertisingRulesManager::GetContentsToDownload() {
  std::vector<AdvertisingContentPtr> list;
  std::lock_guard<std::mutex> lock(contents_mutex_);
  for (const auto& [id, content] : contents_) {
    if (content->NeedsDownload()) list.push_back(content);
  }
  return list;
}

void AdvertisingRulesManager::NotifyContentLoaded(const AdvertisingContent& content) {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  auto found = content_observers_.find(content.GetId());
  if (found == content_observers_.end()) return;
  for (IAdvertisingContentObserver* observer : found->second) observer->OnAdvertisingContentLoaded(content.GetId());
}

void AdvertisingRulesManager::DoPeriodicWork(Server* server) {
  const auto interval = std::chrono::seconds(std::max(0, GetConfig().GetAdvertisingSyncInterval()));
  bool requests_queued = false;
  {
    std::unique_lock<std::mutex> lock(rules_mutex_);
    requests_queued = rules_condition_.wait_for(lock, std::chrono::seconds(1), [this] {
      return !queued_requests_.empty() && !session_rules_in_flight_.load();
    });
  }
  if (requests_queued) {
    // Requests that arrive close together go out in one POST.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::max(0, GetConfig().GetAdvertisingSessionRulesRequestGroupInterval())));
  }
  const auto now = std::chrono::steady_clock::now();
  if (requests_queued || last_session_rules_post_ == std::chrono::steady_clock::time_point{} ||
      now >= last_session_rules_post_ + interval) {
    if (RequestSessionRules(server)) last_session_rules_post_ = now;
  }
  if (last_main_rules_load_ == std::chrono::steady_clock::time_point{} || now >= last_main_rules_load_ + interval) {
    if (LoadMainRules(server)) last_main_rules_load_ = now;
  }
}

void AdvertisingRulesManager::ClearRules() {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  main_rules_.Publish(std::make_shared<const AdvertisingRulesMap>());
  session_states_.clear();
  SessionStatesChanged();
}

void AdvertisingRulesManager::ClearContents() {
  AdvertisingContentsMap gone;
  {
    std::lock_guard<std::mutex> lock(contents_mutex_);
    gone.swap(contents_);
  }
  // Contents (and their cache references) go outside the lock.
}

std::shared_ptr<const AdvertisingRulesMap> AdvertisingRulesManager::TakeSessionRules(uint32_t session_id) {
  if (session_id == 0 || !has_session_states_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(rules_mutex_);
  auto found = session_states_.find(session_id);
  return found != session_states_.end() ? found->second.rules : nullptr;
}

const AdvertisingRule* AdvertisingRulesManager::FindRule(const SnapshotView<AdvertisingRulesMap>& main,
                                                         const std::shared_ptr<const AdvertisingRulesMap>& session,
                                                         const std::string& id,
                                                         const std::shared_ptr<const AdvertisingRulesMap>*& owner) {
  if (session != nullptr) {
    auto found = session->find(id);
    if (found != session->end()) {
      owner = &session;
      return found->second.get();
    }
  }
  auto found = main->find(id);
  if (found == main->end()) return nullptr;
  owner = &main.Owner();
  return found->second.get();
}

bool AdvertisingRulesManager::Matches(const AdvertisingRule& rule, uint32_t protocol, const std::string& app,
                                      const std::string& stream, const std::string& user, uint32_t time_sync_mask) {
  if (rule.type == kAdvertisingRuleSession) return false;
  if ((rule.protocols & protocol) == 0) return false;
  if ((uint32_t(rule.time_sync) & time_sync_mask) == 0) return false;
  if (!rule.users.empty() &&
      (user.empty() || std::find(rule.users.begin(), rule.users.end(), user) == rule.users.end())) {
    return false;
  }
  switch (rule.type) {
    case kAdvertisingRuleApp:
      return rule.app == app;
    case kAdvertisingRuleStreams:
      return rule.app == app && rule.streams.count(stream) != 0;
    default:
      return true;
  }
}

void AdvertisingRulesManager::GetMatchingRules(std::vector<AdvertisingRulePtr>& out, uint32_t protocol,
                                               const std::string& app, const std::string& stream,
                                               const std::string& user, uint32_t time_sync_mask) {
  const SnapshotView<AdvertisingRulesMap> main = main_rules_.Read();
  for (const auto& [id, rule] : *main) {
    if (Matches(*rule, protocol, app, stream, user, time_sync_mask)) out.emplace_back(main.Owner(), rule.get());
  }
}

bool AdvertisingRulesManager::HasHlsPrerollRule(const std::string& app, const std::string& stream,
                                                const std::string& user) {
  const SnapshotView<AdvertisingRulesMap> main = main_rules_.Read();
  for (const auto& [id, rule] : *main) {
    if (rule->time_offset == 0 && Matches(*rule, kAdvertisingHls, app, stream, user, kAdvertisingTimeStream)) {
      return true;
    }
  }
  return false;
}

void AdvertisingRulesManager::AppendGroups(std::vector<AdvertisingScheduledContent>& out, const AdvertisingRule& rule,
                                           uint64_t time, int splice_event_id,
                                           const std::shared_ptr<const AdvertisingRulesMap>& owner) {
  for (const AdvertisingContentGroup& group : rule.contents) {
    AdvertisingScheduledContent& entry = out.emplace_back();
    entry.time = time;
    // Field by field rather than a copy of the group: copying would count
    // on the contents' and the rule logger info's shared counts.
    AdvertisingContentGroup& copy = entry.group;
    copy.contents.reserve(group.contents.size());
    for (const AdvertisingContentPtr& content : group.contents) copy.contents.emplace_back(owner, content.get());
    copy.onerror_stop = group.onerror_stop;
    copy.wait = group.wait;
    copy.logger_info = std::make_shared<AdvertisingLoggerInfo>(rule.id);
    copy.splice_event_id = splice_event_id;
    copy.break_on_splice_in = group.break_on_splice_in;
  }
}

void AdvertisingRulesManager::GetScheduledContents(std::vector<AdvertisingScheduledContent>& out,
                                                   const std::vector<std::string>& rule_ids, uint64_t s0, uint64_t s1,
                                                   uint64_t u0, uint64_t u1, uint64_t base, bool sort,
                                                   uint32_t session_id) {
  const SnapshotView<AdvertisingRulesMap> main = main_rules_.Read();
  const std::shared_ptr<const AdvertisingRulesMap> session = TakeSessionRules(session_id);
  bool added = false;
  for (const std::string& id : rule_ids) {
    const std::shared_ptr<const AdvertisingRulesMap>* owner = nullptr;
    const AdvertisingRule* rule = FindRule(main, session, id, owner);
    if (rule == nullptr) continue;
    uint64_t at = 0;
    if (rule->time_sync == kAdvertisingTimeGmt) {
      // A break before stream time 0 cannot be played in this stream.
      if (!BreakInWindow(rule->time_offset, rule->time_interval, u0, u1, at) || at < base) continue;
      at -= base;
    } else if (rule->time_sync == kAdvertisingTimeStream) {
      if (!BreakInWindow(rule->time_offset, rule->time_interval, s0, s1, at)) continue;
    } else {
      continue;
    }
    LogVerbose("%u %u display content per rule='%s' at %d", unsigned(s0), unsigned(s1), rule->id.c_str(), int(at));
    AppendGroups(out, *rule, at, 0, *owner);
    added = true;
  }
  if (sort && added) SortByTime(out);
}

void AdvertisingRulesManager::SelectContentForSplice(std::vector<AdvertisingScheduledContent>& out,
                                                     const std::vector<std::string>& rule_ids, int splice_event_id,
                                                     uint64_t time, bool sort, uint32_t session_id) {
  RemoveSpliceEventsById(out, splice_event_id);
  const SnapshotView<AdvertisingRulesMap> main = main_rules_.Read();
  const std::shared_ptr<const AdvertisingRulesMap> session = TakeSessionRules(session_id);
  for (const std::string& id : rule_ids) {
    const std::shared_ptr<const AdvertisingRulesMap>* owner = nullptr;
    const AdvertisingRule* rule = FindRule(main, session, id, owner);
    if (rule != nullptr && rule->time_sync == kAdvertisingTimeScte35) {
      AppendGroups(out, *rule, time, splice_event_id, *owner);
    }
  }
  if (sort) SortByTime(out);
}

void RemoveSpliceEventsById(std::vector<AdvertisingScheduledContent>& out, int splice_event_id) {
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const AdvertisingScheduledContent& entry) {
                             return entry.group.splice_event_id == splice_event_id;
                           }),
            out.end());
}

AdvertisingSessionHandlerSettings AdvertisingRulesManager::GetSessionHandlerSettings() {
  return *session_handler_.Get();
}

std::shared_ptr<const AdvertisingRulesMap> AdvertisingRulesManager::GetMainRules() { return main_rules_.Get(); }

void AdvertisingRulesManager::AddFinishedSession(uint32_t session_id, const std::string& app,
                                                 const std::string& stream, const std::string& ppv_client_id,
                                                 const std::string& client_ip, const std::string& user_agent) {
  SetSessionInactive(session_id, app, stream, ppv_client_id, client_ip, user_agent);
}

void AdvertisingRulesManager::OnRequestProcessed(int32_t, const std::string&, uint64_t, uint64_t,
                                                 HttpResponseParser& response, uint64_t request_id,
                                                 std::shared_ptr<PeerSocket>) {
  if (request_id == kMainRulesRequestId) {
    ProcessApiResponse(ReplyBody(response));
    main_rules_in_flight_ = false;
  } else if (request_id == kSessionRulesRequestId) {
    ProcessRulesResponse(ReplyBody(response));
    SessionRulesPostEnded();
  }
}

void AdvertisingRulesManager::OnRequestFailed(int32_t, const std::string&, HttpResponseParser* response,
                                              uint64_t request_id, std::shared_ptr<PeerSocket>) {
  // An error status still has its body read like any reply (an error page
  // then fails to parse: the rules in force stay, and waiting session
  // requests fail); a transport failure has none.
  const bool has_body = response != nullptr && response->GetBody() != nullptr && response->GetBodyLength() != 0;
  if (request_id == kSessionRulesRequestId) {
    if (has_body) {
      ProcessRulesResponse(ReplyBody(*response));
    } else {
      CompleteSessionRulesRequests(true, nullptr, nullptr);
    }
    SessionRulesPostEnded();
    return;
  }
  if (request_id != kMainRulesRequestId) return;
  if (has_body) ProcessApiResponse(ReplyBody(*response));
  main_rules_in_flight_ = false;
}

void AdvertisingRulesManager::SessionRulesPostEnded() {
  {
    // Under the lock: the handler thread cannot miss the wake-up between
    // testing the flag and starting to wait.
    std::lock_guard<std::mutex> lock(rules_mutex_);
    session_rules_in_flight_ = false;
  }
  rules_condition_.notify_all();
}

// ---- Session rules API ----

bool AdvertisingRulesManager::IsSessionHandlerApp(const std::string& app) {
  const SnapshotView<AdvertisingSessionHandlerSettings> handler = session_handler_.Read();
  return !handler->url.empty() && handler->apps.count(app) != 0;
}

void AdvertisingRulesManager::AppendMatchingMainRules(std::vector<AdvertisingRulePtr>& out,
                                                      const AdvertisingRulesRequest& request) const {
  const SnapshotView<AdvertisingRulesMap> main = main_rules_.Read();
  for (const auto& [id, rule] : *main) {
    if (Matches(*rule, request.protocol, request.app, request.stream, request.user, request.time_sync_mask)) {
      out.emplace_back(main.Owner(), rule.get());
    }
  }
}

void AdvertisingRulesManager::AnswerFromSessionRules(AdvertisingRulesRequest& request,
                                                     const AdvertisingRulesMap& session_rules) const {
  request.rules.clear();
  AppendMatchingMainRules(request.rules, request);
  for (const auto& [id, rule] : session_rules) {
    if ((uint32_t(rule->time_sync) & request.time_sync_mask) != 0) request.rules.push_back(rule);
  }
}

void AdvertisingRulesManager::AnswerFromMainRules(AdvertisingRulesRequest& request) {
  if (has_session_states_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    if (session_states_.erase(request.session_id) != 0) SessionStatesChanged();
  }
  request.rules.clear();
  AppendMatchingMainRules(request.rules, request);
  request.state.store(kAdvertisingRequestDone, std::memory_order_release);
}

void AdvertisingRulesManager::RefreshSessionRules(const AdvertisingRulesRequestPtr& request) {
  if (request == nullptr) return;
  AdvertisingRulesRequest& r = *request;
  const char* protocol = AdvertisingProtocolName(r.protocol);
  // Session 0 is no viewer session: a state under it would be shared by
  // every viewer without one.
  if (r.session_id == 0 || !IsSessionHandlerApp(r.app)) {
    AnswerFromMainRules(r);
    return;
  }
  std::unique_lock<std::mutex> lock(rules_mutex_);
  // A document may have taken the application off the list meanwhile.
  if (!IsSessionHandlerApp(r.app)) {
    lock.unlock();
    AnswerFromMainRules(r);
    return;
  }
  auto [it, created] = session_states_.try_emplace(r.session_id);
  SessionState& session = it->second;
  if (created) {
    SessionStatesChanged();
    session.request_interval = uint32_t(std::max(0, GetConfig().GetAdvertisingSessionRulesRequestInterval()));
    session.rules = std::make_shared<const AdvertisingRulesMap>();
  }
  switch (session.state) {
    case 0:
      LogDebug("request inital session rules for app=%s stream=%s session=%lld protocol=%s stream_time=%lld",
               r.app.c_str(), r.stream.c_str(), static_cast<long long>(r.session_id), protocol,
               static_cast<long long>(r.stream_time));
      session.state = 1;
      session.update_index = 0;
      r.state.store(kAdvertisingRequestPending, std::memory_order_release);
      queued_requests_.insert(request);
      rules_condition_.notify_all();
      return;
    case 1:
      r.state.store(kAdvertisingRequestPending, std::memory_order_release);
      waiting_requests_[r.session_id].insert(request);
      return;
    case 2:
    case 3:
      AnswerFromSessionRules(r, *session.rules);
      r.state.store(kAdvertisingRequestDone, std::memory_order_release);
      if (session.state == 2 && session.request_interval > 0) {
        const uint64_t index = r.stream_time / session.request_interval;
        if (index != session.update_index) {
          LogDebug("request session rules update for app=%s stream=%s session=%lld protocol=%s stream_time=%lld",
                   r.app.c_str(), r.stream.c_str(), static_cast<long long>(r.session_id), protocol,
                   static_cast<long long>(r.stream_time));
          session.state = 3;
          session.update_index = index;
          queued_requests_.insert(request);
          rules_condition_.notify_all();
        }
      }
      return;
    default:
      r.state.store(kAdvertisingRequestFailed, std::memory_order_release);
      return;
  }
}

AdvertisingSessionInfo& AdvertisingRulesManager::TakeSessionInfo(uint32_t session_id, const std::string& app,
                                                                 const std::string& stream, const std::string& user,
                                                                 const std::string& client_ip,
                                                                 const std::string& user_agent) {
  AdvertisingSessionInfo& info = session_infos_[session_id];
  info.app = app;
  info.stream = stream;
  info.user = user;
  info.client_ip = client_ip;
  info.user_agent = user_agent;
  return info;
}

void AdvertisingRulesManager::SetSessionInfo(uint32_t session_id, const std::string& app, const std::string& stream,
                                             const std::string& user, const std::string& client_ip,
                                             const std::string& user_agent, const std::string& content_id,
                                             const std::string& rule_id, const std::string& uri) {
  // Every advertisement shown asks: other applications' viewers go by
  // without the lock (and the test is made again under it).
  if (!IsSessionHandlerApp(app)) return;
  std::lock_guard<std::mutex> lock(rules_mutex_);
  if (!IsSessionHandlerApp(app)) return;
  TakeSessionInfo(session_id, app, stream, user, client_ip, user_agent)
      .views.push_back(AdvertisingView{rule_id, content_id, uri});
}

void AdvertisingRulesManager::SetSessionInactive(uint32_t session_id, const std::string& app,
                                                 const std::string& stream, const std::string& user,
                                                 const std::string& client_ip, const std::string& user_agent) {
  if (!has_session_states_.load(std::memory_order_acquire) && !IsSessionHandlerApp(app)) return;
  std::lock_guard<std::mutex> lock(rules_mutex_);
  if (session_states_.erase(session_id) != 0) SessionStatesChanged();
  if (!IsSessionHandlerApp(app)) return;
  TakeSessionInfo(session_id, app, stream, user, client_ip, user_agent).active = false;
}

void AdvertisingRulesManager::MarkSessionsInFlight(const std::set<AdvertisingRulesRequestPtr>& requests) {
  sessions_in_flight_.clear();
  for (const AdvertisingRulesRequestPtr& request : requests) {
    waiting_requests_[request->session_id].insert(request);
    sessions_in_flight_.insert(request->session_id);
  }
}

bool AdvertisingRulesManager::RequestSessionRules(Server* server) {
  bool expected = false;
  if (!session_rules_in_flight_.compare_exchange_strong(expected, true)) return false;
  std::set<AdvertisingRulesRequestPtr> requests;
  std::map<uint32_t, AdvertisingSessionInfo> infos;
  std::string url;
  {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    requests.swap(queued_requests_);
    infos.swap(session_infos_);
    url = session_handler_.Read()->url;
  }
  if (url.empty() || (requests.empty() && infos.empty())) {
    if (!requests.empty()) {
      {
        std::lock_guard<std::mutex> lock(rules_mutex_);
        MarkSessionsInFlight(requests);
      }
      CompleteSessionRulesRequests(true, nullptr, nullptr);
    }
    SessionRulesPostEnded();
    return true;
  }
  auto post = std::make_unique<UrlRequest>(kUrlRequestPost, url);
  post->request_id = kSessionRulesRequestId;
  post->content_type = "application/json";
  post->body = MakeSessionRulesBody(requests, infos);
  {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    MarkSessionsInFlight(requests);
  }
  bool sent = false;
  if (server != nullptr) {
    try {
      sent = server->GetRequestsProcessor().SendHttpRequest(std::move(post), this);
    } catch (const std::exception&) {
      sent = false;
    }
  }
  if (!sent) {
    LogError("failed to POST session rules request to url='%s'", url.c_str());
    CompleteSessionRulesRequests(true, nullptr, nullptr);
    SessionRulesPostEnded();
  }
  return true;
}

void AdvertisingRulesManager::ProcessRulesResponse(const std::string& text) {
  json_object* root = ParseAdvertisingReply(text);
  if (root == nullptr) {
    CompleteSessionRulesRequests(true, nullptr, nullptr);
    return;
  }
  AdvertisingRulesMap rules;
  ParseRules(root, rules);
  std::map<uint32_t, AdvertisingSessionRules> entries;
  json_object_object_foreach(root, key, value) {
    if (std::strcmp(key, "rules_response") != 0 || value == nullptr ||
        !json_object_is_type(value, json_type_array)) {
      continue;
    }
    const size_t count = json_object_array_length(value);
    for (size_t i = 0; i < count; ++i) {
      json_object* entry = json_object_array_get_idx(value, i);
      if (entry == nullptr || !json_object_is_type(entry, json_type_object)) {
        LogError("invalid rules_response type=%d", Utils::JsonTypeNumber(entry));
        continue;
      }
      const uint32_t session_id = ReplySessionId(Utils::JsonMember(entry, "session"));
      if (session_id != 0) entries[session_id] = ReadSessionRulesEntry(entry);
    }
  }
  json_object_put(root);
  CompleteSessionRulesRequests(false, &entries, &rules);
}

void AdvertisingRulesManager::CompleteSessionRulesRequests(bool failed,
                                                           const std::map<uint32_t, AdvertisingSessionRules>* entries,
                                                           const AdvertisingRulesMap* rules) {
  std::vector<uint32_t> completed;
  {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    const uint32_t default_interval =
        uint32_t(std::max(0, GetConfig().GetAdvertisingSessionRulesRequestInterval()));
    for (uint32_t session_id : sessions_in_flight_) {
      auto state = session_states_.find(session_id);
      SessionState* session = state != session_states_.end() ? &state->second : nullptr;
      if (session != nullptr && entries != nullptr) {
        auto entry = entries->find(session_id);
        if (entry != entries->end()) {
          AdvertisingRulesMap given;
          if (rules != nullptr) {
            for (const std::string& id : entry->second.rule_ids) {
              auto rule = rules->find(id);
              if (rule != rules->end()) given.emplace(id, rule->second);
            }
          }
          auto merged = std::make_shared<AdvertisingRulesMap>();
          SyncRules(*session->rules, given, *merged);
          session->rules = std::move(merged);
          session->request_interval =
              entry->second.request_interval >= 0 ? uint32_t(entry->second.request_interval) : default_interval;
        }
      }
      if (session != nullptr) {
        session->state = session->state == 1 && failed && session_handler_.Read()->onerror_stop ? 4 : 2;
      }
      auto waiting = waiting_requests_.find(session_id);
      if (waiting != waiting_requests_.end()) {
        for (const AdvertisingRulesRequestPtr& request : waiting->second) {
          if (request->state.load(std::memory_order_acquire) != kAdvertisingRequestPending) continue;
          if (session == nullptr) {
            request->state.store(kAdvertisingRequestFailed, std::memory_order_release);
            continue;
          }
          AnswerFromSessionRules(*request, *session->rules);
          request->state.store(session->state == 2 ? kAdvertisingRequestDone : kAdvertisingRequestFailed,
                               std::memory_order_release);
        }
        waiting_requests_.erase(waiting);
      }
      completed.push_back(session_id);
    }
    sessions_in_flight_.clear();
  }
  // The sessions' threads are told after the rules lock is let go; they
  // only note the session and read the requests on their own thread.
  std::lock_guard<std::mutex> lock(observers_mutex_);
  for (uint32_t session_id : completed) {
    auto found = rules_observers_.find(session_id);
    if (found == rules_observers_.end()) continue;
    for (IAdvertisingRulesRequestObserver* observer : found->second) {
      observer->OnAdvertisingRulesRequestCompleted(session_id);
    }
  }
}

bool AdvertisingRulesManager::AddContentObserver(const std::string& content_key,
                                                 IAdvertisingContentObserver* observer) {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  return AddObserver(content_observers_, content_key, observer);
}

void AdvertisingRulesManager::RemoveContentObserver(const std::string& content_key,
                                                    IAdvertisingContentObserver* observer) {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  RemoveObserver(content_observers_, content_key, observer);
}

bool AdvertisingRulesManager::AddRulesRequestObserver(uint32_t session_id,
                                                      IAdvertisingRulesRequestObserver* observer) {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  return AddObserver(rules_observers_, session_id, observer);
}

void AdvertisingRulesManager::RemoveRulesRequestObserver(uint32_t session_id,
                                                         IAdvertisingRulesRequestObserver* observer) {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  RemoveObserver(rules_observers_, session_id, observer);
}

namespace {

class AdvertisingSessions final : public IAdvertisingSessions {
 public:
  std::shared_ptr<AdsHlsContext> CreateHlsContext(const std::string& app, const std::string& stream) override {
    return std::make_shared<AdvertisingHlsContext>(app, stream);
  }
  void SetSessionInfo(uint32_t session_id, const std::string& app, const std::string& stream, const std::string& user,
                      const std::string& client_ip, const std::string& user_agent, const std::string& content_id,
                      const std::string& rule_id, const std::string& uri) override {
    AdvertisingRulesManager::Instance().SetSessionInfo(session_id, app, stream, user, client_ip, user_agent,
                                                       content_id, rule_id, uri);
  }
  void AddFinishedSession(uint32_t session_id, const std::string& app, const std::string& stream,
                          const std::string& ppv_client_id, const std::string& client_ip,
                          const std::string& user_agent) override {
    AdvertisingRulesManager::Instance().AddFinishedSession(session_id, app, stream, ppv_client_id, client_ip,
                                                           user_agent);
  }
};

}  // namespace

IAdvertisingSessions& GetAdvertisingSessions() {
  static AdvertisingSessions sessions;
  return sessions;
}

IAdvertisingObserverRegistry& GetAdvertisingObserverRegistry() { return AdvertisingRulesManager::Instance(); }
