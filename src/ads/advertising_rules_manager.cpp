#include "ads/advertising_rules_manager.h"

#include <json-c/json.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "ads/advertising_hls_context.h"
#include "core/base/config.h"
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

void SortByTime(std::vector<AdvertisingScheduledContent>& out) {
  std::stable_sort(out.begin(), out.end(), [](const AdvertisingScheduledContent& a,
                                              const AdvertisingScheduledContent& b) { return a.time < b.time; });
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

namespace {

std::atomic<uint64_t> g_rules_generation{0};

// One thread's reference to the main rules it last read.
struct CachedMainRules {
  const void* owner = nullptr;
  uint64_t generation = 0;
  std::shared_ptr<const AdvertisingRulesMap> rules;
};
thread_local CachedMainRules t_main_rules;

}  // namespace

AdvertisingRulesManager::AdvertisingRulesManager() : main_rules_(std::make_shared<const AdvertisingRulesMap>()) {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  MainRulesReplaced();
}

void AdvertisingRulesManager::MainRulesReplaced() {
  main_generation_.store(g_rules_generation.fetch_add(1) + 1, std::memory_order_release);
}

void AdvertisingRulesManager::ResetForTest() {
  ClearRules();
  ClearContents();
  {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    session_handler_ = AdvertisingSessionHandlerSettings();
    last_main_rules_load_ = {};
    last_session_rules_post_ = {};
  }
  main_rules_in_flight_ = false;
  session_rules_in_flight_ = false;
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
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return false;
  json_object* root = json_tokener_parse_ex(tokener, text.c_str(), int(std::min<size_t>(text.size(), INT32_MAX)));
  // Trailing bytes after the document, or a document cut short, are not a
  // document.
  const bool complete = root != nullptr && json_tokener_get_error(tokener) == json_tokener_success &&
                        size_t(json_tokener_get_parse_end(tokener)) == text.size();
  json_tokener_free(tokener);
  if (!complete) {
    if (root != nullptr) json_object_put(root);
    LogError("failed to parse advertising API response='%s'", Shown(text).c_str());
    return false;
  }
  if (!json_object_is_type(root, json_type_object)) {
    json_object_put(root);
    LogError("invalid Advertising API response='%s'", Shown(text).c_str());
    return false;
  }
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
    SyncRules(*main_rules_, rules, *merged);
    main_rules_ = std::move(merged);
    MainRulesReplaced();
    session_handler_ = std::move(handler);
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
    // Session rules requests arrive with the session rules API; until then
    // nothing is ever queued and the wait only paces the pass.
    requests_queued = rules_condition_.wait_for(lock, std::chrono::seconds(1), [] { return false; });
  }
  if (requests_queued) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::max(0, GetConfig().GetAdvertisingSessionRulesRequestGroupInterval())));
  }
  const auto now = std::chrono::steady_clock::now();
  if (last_main_rules_load_ == std::chrono::steady_clock::time_point{} || now >= last_main_rules_load_ + interval) {
    if (LoadMainRules(server)) last_main_rules_load_ = now;
  }
}

void AdvertisingRulesManager::ClearRules() {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  main_rules_ = std::make_shared<const AdvertisingRulesMap>();
  MainRulesReplaced();
  session_rules_.clear();
}

void AdvertisingRulesManager::ClearContents() {
  AdvertisingContentsMap gone;
  {
    std::lock_guard<std::mutex> lock(contents_mutex_);
    gone.swap(contents_);
  }
  // Contents (and their cache references) go outside the lock.
}

void AdvertisingRulesManager::TakeRules(uint32_t session_id, const AdvertisingRulesMap*& main,
                                        std::shared_ptr<const AdvertisingRulesMap>& session) {
  CachedMainRules& cached = t_main_rules;
  if (cached.owner != this || cached.generation != main_generation_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(rules_mutex_);
    cached.rules = main_rules_;
    cached.generation = main_generation_.load(std::memory_order_relaxed);
    cached.owner = this;
  }
  main = cached.rules.get();
  if (session_id == 0) return;
  std::lock_guard<std::mutex> lock(rules_mutex_);
  if (!session_rules_.empty()) {
    auto found = session_rules_.find(session_id);
    if (found != session_rules_.end()) session = found->second;
  }
}

const AdvertisingRule* AdvertisingRulesManager::FindRule(const AdvertisingRulesMap& main,
                                                         const AdvertisingRulesMap* session, const std::string& id) {
  if (session != nullptr) {
    auto found = session->find(id);
    if (found != session->end()) return found->second.get();
  }
  auto found = main.find(id);
  return found != main.end() ? found->second.get() : nullptr;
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
  const AdvertisingRulesMap* main = nullptr;
  std::shared_ptr<const AdvertisingRulesMap> session;
  TakeRules(0, main, session);
  for (const auto& [id, rule] : *main) {
    if (Matches(*rule, protocol, app, stream, user, time_sync_mask)) out.push_back(rule);
  }
}

bool AdvertisingRulesManager::HasHlsPrerollRule(const std::string& app, const std::string& stream,
                                                const std::string& user) {
  const AdvertisingRulesMap* main = nullptr;
  std::shared_ptr<const AdvertisingRulesMap> session;
  TakeRules(0, main, session);
  for (const auto& [id, rule] : *main) {
    if (rule->time_offset == 0 && Matches(*rule, kAdvertisingHls, app, stream, user, kAdvertisingTimeStream)) {
      return true;
    }
  }
  return false;
}

void AdvertisingRulesManager::AppendGroups(std::vector<AdvertisingScheduledContent>& out, const AdvertisingRule& rule,
                                           uint64_t time, int splice_event_id) {
  for (const AdvertisingContentGroup& group : rule.contents) {
    AdvertisingScheduledContent entry;
    entry.time = time;
    entry.group = group;
    entry.group.logger_info = std::make_shared<AdvertisingLoggerInfo>(rule.id);
    entry.group.splice_event_id = splice_event_id;
    out.push_back(std::move(entry));
  }
}

void AdvertisingRulesManager::GetScheduledContents(std::vector<AdvertisingScheduledContent>& out,
                                                   const std::vector<std::string>& rule_ids, uint64_t s0, uint64_t s1,
                                                   uint64_t u0, uint64_t u1, uint64_t base, bool sort,
                                                   uint32_t session_id) {
  const AdvertisingRulesMap* main = nullptr;
  std::shared_ptr<const AdvertisingRulesMap> session;
  TakeRules(session_id, main, session);
  bool added = false;
  for (const std::string& id : rule_ids) {
    const AdvertisingRule* rule = FindRule(*main, session.get(), id);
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
    AppendGroups(out, *rule, at, 0);
    added = true;
  }
  if (sort && added) SortByTime(out);
}

void AdvertisingRulesManager::SelectContentForSplice(std::vector<AdvertisingScheduledContent>& out,
                                                     const std::vector<std::string>& rule_ids, int splice_event_id,
                                                     uint64_t time, bool sort, uint32_t session_id) {
  RemoveSpliceEventsById(out, splice_event_id);
  const AdvertisingRulesMap* main = nullptr;
  std::shared_ptr<const AdvertisingRulesMap> session;
  TakeRules(session_id, main, session);
  for (const std::string& id : rule_ids) {
    const AdvertisingRule* rule = FindRule(*main, session.get(), id);
    if (rule != nullptr && rule->time_sync == kAdvertisingTimeScte35) AppendGroups(out, *rule, time, splice_event_id);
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
  std::lock_guard<std::mutex> lock(rules_mutex_);
  return session_handler_;
}

std::shared_ptr<const AdvertisingRulesMap> AdvertisingRulesManager::GetMainRules() {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  return main_rules_;
}

void AdvertisingRulesManager::AddFinishedSession(uint32_t session_id, const std::string&, const std::string&,
                                                 const std::string&, const std::string&, const std::string&) {
  std::lock_guard<std::mutex> lock(rules_mutex_);
  session_rules_.erase(session_id);
}

void AdvertisingRulesManager::OnRequestProcessed(int32_t, const std::string&, uint64_t, uint64_t,
                                                 HttpResponseParser& response, uint64_t request_id,
                                                 std::shared_ptr<PeerSocket>) {
  if (request_id != kMainRulesRequestId) return;
  const char* body = response.GetBody();
  ProcessApiResponse(body != nullptr ? std::string(body, response.GetBodyLength()) : std::string());
  main_rules_in_flight_ = false;
}

void AdvertisingRulesManager::OnRequestFailed(int32_t, const std::string&, HttpResponseParser* response,
                                              uint64_t request_id, std::shared_ptr<PeerSocket>) {
  if (request_id == kSessionRulesRequestId) {
    session_rules_in_flight_ = false;
    rules_condition_.notify_all();
    return;
  }
  if (request_id != kMainRulesRequestId) return;
  // An error status still has its body read like any reply (an error page
  // then fails to parse and the rules in force stay); a transport failure
  // has none.
  if (response != nullptr && response->GetBody() != nullptr && response->GetBodyLength() != 0) {
    ProcessApiResponse(std::string(response->GetBody(), response->GetBodyLength()));
  }
  main_rules_in_flight_ = false;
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
