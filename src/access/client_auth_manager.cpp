#include "access/client_auth_manager.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "core/base/config.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/http_common/http_response.h"
#include "core/server/server.h"

namespace {

// A reply body is logged at most this long: the handler is outside our
// control and its error pages can be large.
constexpr size_t kLoggedBodyLimit = 1024;

// Deadlines are checked at most this often: one look at the waiting
// requests serves every deadline of the period, however many viewers come.
constexpr std::chrono::milliseconds kDeadlineCheckPeriod{100};

std::chrono::milliseconds ConfiguredDeadline() {
  return std::chrono::seconds(std::max<int32_t>(0, GetConfig().GetAuthHandlerTimeout()));
}

// One JSON object filling text (white space may follow it), or null.
json_object* ParseWholeObject(const std::string& text) {
  json_tokener* tokener = json_tokener_new();
  if (tokener == nullptr) return nullptr;
  json_object* root = json_tokener_parse_ex(tokener, text.data(), static_cast<int>(text.size()));
  size_t end = json_tokener_get_error(tokener) == json_tokener_success ? json_tokener_get_parse_end(tokener) : 0;
  json_tokener_free(tokener);
  if (root == nullptr) return nullptr;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t' || text[end] == '\r' || text[end] == '\n')) ++end;
  if (end != text.size() || !json_object_is_type(root, json_type_object)) {
    json_object_put(root);
    return nullptr;
  }
  return root;
}

}  // namespace

const char* GetSessionTypeName(int32_t session_type) {
  switch (session_type) {
    case 1:
      return "HLS";
    case 2:
      return "PD";
    case 3:
      return "SMOOTH";
    case 4:
      return "HDS";
    case 5:
      return "MPEGTS";
    case 6:
      return "ICECAST";
    case 7:
      return "DASH";
    case 10:
      return "KWIQ";
    default:
      return "";
  }
}

ClientAuthManager::ClientAuthManager(Server& server)
    : handler_([&server]() -> IUrlRequestHandler* {
        try {
          return &server.GetRequestsProcessor();
        } catch (const std::exception&) {
          return nullptr;  // logged by the server
        }
      }),
      deadline_(ConfiguredDeadline()) {}

ClientAuthManager::ClientAuthManager(HandlerSource handler)
    : handler_(std::move(handler)), deadline_(ConfiguredDeadline()) {}

ClientAuthManager::~ClientAuthManager() {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    stopping_ = true;
  }
  deadline_changed_.notify_all();
  if (deadline_thread_.joinable()) deadline_thread_.join();
}

void ClientAuthManager::SetAnswerDeadline(std::chrono::milliseconds deadline) {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    deadline_ = deadline;
  }
  deadline_changed_.notify_all();
}

bool ClientAuthManager::IsAuthRequired(const std::string& path, bool* allow_by_default) {
  if (path.size() < 2) return false;
  std::lock_guard<std::mutex> lock(settings_mutex_);
  if (settings_.auth_handler_url.empty()) return false;
  if (allow_by_default != nullptr) *allow_by_default = settings_.allow_by_default;
  if (settings_.apps.empty()) return true;
  const size_t slash = path.find('/', 1);
  if (slash == std::string::npos) return false;
  return settings_.apps.count(path.substr(1, slash - 1)) != 0;
}

uint64_t ClientAuthManager::RequestAuth(const std::string& server_id, const std::string& host, const std::string& url,
                                        const std::string& client_ip, const std::string& user_agent,
                                        const std::string& referer, uint32_t session_id, int32_t session_type,
                                        ClientAuthClient* client) {
  if (url.empty() || client == nullptr) return 0;
  std::ostringstream body;
  body << '{';
  if (!server_id.empty()) JsonWriteStringField(body, "server_id", server_id) << ',';
  JsonWriteStringField(body, "host", host) << ',';
  JsonWriteStringField(body, "url", url) << ',';
  JsonWriteStringField(body, "ip", client_ip);
  if (!user_agent.empty()) JsonWriteStringField(body << ',', "user_agent", user_agent);
  if (!referer.empty()) JsonWriteStringField(body << ',', "referer", referer);
  if (session_id != 0) {
    body << ',';
    JsonWriteNumberField(body, "session_id", session_id, false);
    JsonWriteStringField(body << ',', "session_type", GetSessionTypeName(session_type));
  }
  body << '}';

  std::string handler_url;
  uint32_t concurrency = 0;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    handler_url = settings_.auth_handler_url;
    concurrency = settings_.concurrency;
  }
  std::lock_guard<std::mutex> lock(pending_mutex_);
  last_id_ = last_id_ == std::numeric_limits<uint64_t>::max() ? 1 : last_id_ + 1;
  const uint64_t id = last_id_;
  const Clock::time_point deadline = deadline_.count() > 0 ? Clock::now() + deadline_ : Clock::time_point::max();
  if (concurrency != 0 && pending_.size() >= concurrency) {
    queue_.push_back(Queued{client, id, body.str(), deadline});
  } else if (Post(handler_url, id, body.str())) {
    pending_[id] = Pending{client, deadline};
  } else {
    LogError("failed to POST auth request to url='%s'", handler_url.c_str());
    return 0;
  }
  if (deadline != Clock::time_point::max()) {
    StartDeadlineThreadLocked();
    if (idle_) deadline_changed_.notify_all();
  }
  return id;
}

void ClientAuthManager::StartDeadlineThreadLocked() {
  if (deadline_thread_.joinable() || stopping_) return;
  deadline_thread_ = std::thread([this] { RunDeadlines(); });
}

void ClientAuthManager::RunDeadlines() {
  SetLogThreadName("authdeadline");
  std::unique_lock<std::mutex> lock(pending_mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point next = ExpireLocked(now);
    if (next == Clock::time_point::max()) {
      // Nothing to watch until the next request wakes us.
      idle_ = true;
      deadline_changed_.wait(lock);
      idle_ = false;
    } else {
      deadline_changed_.wait_until(lock, std::max(next, now + kDeadlineCheckPeriod));
    }
  }
}

ClientAuthManager::Clock::time_point ClientAuthManager::ExpireLocked(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  std::vector<std::pair<ClientAuthClient*, uint64_t>> expired;
  for (auto& [id, pending] : pending_) {
    if (pending.answered) continue;
    if (pending.deadline <= now) {
      pending.answered = true;
      expired.emplace_back(pending.client, id);
    } else {
      next = std::min(next, pending.deadline);
    }
  }
  // The queue keeps its order, compacted in one pass: a long queue behind a
  // stalled handler costs one walk, not one shift per expired entry.
  size_t kept = 0;
  for (size_t i = 0; i < queue_.size(); ++i) {
    Queued& entry = queue_[i];
    if (entry.deadline <= now) {
      expired.emplace_back(entry.client, entry.id);
      continue;
    }
    next = std::min(next, entry.deadline);
    if (kept != i) queue_[kept] = std::move(entry);
    ++kept;
  }
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept), queue_.end());
  if (expired.empty()) return next;
  if (!stalled_) {
    stalled_ = true;
    std::lock_guard<std::mutex> settings_lock(settings_mutex_);
    LogError("auth handler url='%s' did not answer within %lld ms: the default decision (allow_by_default=%s) "
             "applies to its waiting viewers",
             settings_.auth_handler_url.c_str(), static_cast<long long>(deadline_.count()),
             settings_.allow_by_default ? "true" : "false");
  }
  for (const auto& [client, id] : expired) client->OnAuthRequestFailed(id);
  return next;
}

bool ClientAuthManager::Post(const std::string& url, uint64_t id, const std::string& body) {
  if (url.empty()) return false;
  IUrlRequestHandler* handler = handler_ ? handler_() : nullptr;
  if (handler == nullptr) return false;
  auto request = std::make_unique<UrlRequest>(kUrlRequestPost, url);
  request->content_type = "application/json";
  request->body = body;
  request->request_id = id;
  return handler->SendHttpRequest(std::move(request), this);
}

void ClientAuthManager::SendQueuedRequests() {
  std::string url;
  uint32_t concurrency = 0;
  {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    url = settings_.auth_handler_url;
    concurrency = settings_.concurrency;
  }
  // Each call follows the end of one request, so one queued post is enough;
  // failed posts are answered and the next entry tried.
  while (!queue_.empty() && (concurrency == 0 || pending_.size() < concurrency)) {
    Queued entry = std::move(queue_.front());
    queue_.pop_front();
    if (Post(url, entry.id, entry.body)) {
      pending_[entry.id] = Pending{entry.client, entry.deadline};
      return;
    }
    LogError("failed to POST auth request to url='%s'", url.c_str());
    entry.client->OnAuthRequestFailed(entry.id);
  }
}

void ClientAuthManager::CancelRequest(uint64_t request_id) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  if (pending_.erase(request_id) != 0) {
    SendQueuedRequests();
    return;
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->id == request_id) {
      queue_.erase(it);
      return;
    }
  }
}

void ClientAuthManager::DeliverReply(ClientAuthClient& client, uint64_t request_id, const std::string& body) {
  if (body.empty()) {
    client.OnAuthSuccess(request_id);
    return;
  }
  json_object* root = body.size() < static_cast<size_t>(INT32_MAX) ? ParseWholeObject(body) : nullptr;
  if (root == nullptr) {
    const std::string shown = body.size() > kLoggedBodyLimit ? body.substr(0, kLoggedBodyLimit) + "..." : body;
    LogError("failed to process response from auth handler body='%s'", shown.c_str());
    client.OnAuthRequestFailed(request_id);
    return;
  }
  int32_t code = 403;
  if (json_object* value = Utils::JsonMember(root, "return_code")) code = Utils::JsonGetInt(value);
  std::string location;
  if (json_object* value = Utils::JsonMember(root, "redirect_location")) location = Utils::JsonGetString(value);
  json_object_put(root);
  // A code that is no HTTP status must not wrap into one (65736 would read
  // as 200 in 16 bits): the handler failed, allow_by_default decides.
  if (code < 0 || code > 65535) {
    client.OnAuthRequestFailed(request_id);
    return;
  }
  if (code == 200) {
    client.OnAuthSuccess(request_id);
  } else if (code == 301 || code == 302) {
    client.OnAuthFail(request_id, static_cast<uint16_t>(code), location);
  } else if (code == 403) {
    client.OnAuthFail(request_id, 403, std::string());
  } else {
    client.OnAuthRequestFailed(request_id);
  }
}

void ClientAuthManager::OnRequestProcessed(int32_t, const std::string&, uint64_t, uint64_t,
                                           HttpResponseParser& response, uint64_t request_id,
                                           std::shared_ptr<PeerSocket>) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  auto found = pending_.find(request_id);
  if (found == pending_.end()) {
    // Cancelled meanwhile: the reply only frees its slot.
    SendQueuedRequests();
    return;
  }
  const Pending pending = found->second;
  pending_.erase(found);
  SendQueuedRequests();
  // Answered at its deadline already: the reply only freed the slot.
  if (pending.answered) return;
  if (stalled_) {
    stalled_ = false;
    std::lock_guard<std::mutex> settings_lock(settings_mutex_);
    LogInfo("auth handler url='%s' answers in time again", settings_.auth_handler_url.c_str());
  }
  const char* data = response.GetBody();
  const std::string body = data != nullptr ? std::string(data, response.GetBodyLength()) : std::string();
  DeliverReply(*pending.client, request_id, body);
}

void ClientAuthManager::OnRequestFailed(int32_t, const std::string&, HttpResponseParser*, uint64_t request_id,
                                        std::shared_ptr<PeerSocket>) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  auto found = pending_.find(request_id);
  if (found != pending_.end()) {
    const Pending pending = found->second;
    pending_.erase(found);
    if (!pending.answered) pending.client->OnAuthRequestFailed(request_id);
  }
  SendQueuedRequests();
}

bool ClientAuthManager::ApplySettings(const std::string& hash, const ClientAuthSettings& settings) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  if (hash == hash_) return false;
  hash_ = hash;
  settings_ = settings;
  return true;
}

std::string ClientAuthManager::GetHash() {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return hash_;
}

void ClientAuthManager::ToJson(std::ostream& out) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  out << "\"AuthHandlerSettings\":{";
  JsonWriteStringField(out, "hash", hash_);
  if (!settings_.auth_handler_url.empty()) {
    JsonWriteStringField(out << ',', "auth_handler_url", settings_.auth_handler_url);
    if (!settings_.apps.empty()) {
      // Names come from the panel: escaped, so one holding a quote cannot
      // break the rules file.
      out << ",\"auth_handler_apps\":[";
      bool first = true;
      for (const std::string& app : settings_.apps) {
        if (!first) out << ',';
        first = false;
        out << '"' << Utils::JsonEscape(app) << '"';
      }
      out << ']';
    }
    out << ',';
    JsonWriteNumberField(out, "auth_handler_concurrency", settings_.concurrency, false);
    out << ",\"allow_by_default\":" << (settings_.allow_by_default ? "true" : "false");
  }
  out << '}';
}

size_t ClientAuthManager::GetPendingCount() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return pending_.size();
}

size_t ClientAuthManager::GetQueuedCount() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  return queue_.size();
}
