#include "access/pay_per_publish_manager.h"

#include <json-c/json.h>
#include <openssl/crypto.h>

#include <climits>
#include <ostream>
#include <utility>

#include "core/base/log_text.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/base/json_values.h"
#include "core/base/json_writer.h"
#include "core/base/logger.h"
#include "core/base/panel_log_buffer.h"
#include "core/base/string_utils.h"
#include "core/base/url_query.h"

namespace {

// A refusal: the main log and, unless it is off, the panel's log buffer.
// Each outside text of it has passed the masking of secrets: the line's
// own "publishsign=[...]" framing is not a parameter to mask.
void WriteDenyLine(const std::string& text) {
  LogError("%s", text.c_str());
  PanelLogBuffer& buffer = PanelLogBuffer::Instance();
  if (!buffer.IsDisabled()) buffer.Append(text, true);
}

// A publisher's stream name may carry its credentials, the signature's
// members a malformed credential.
void RefuseSign(const char* what, const std::string& decoded, const std::string& path, const std::string& ip) {
  WriteDenyLine(std::string(what) + " publishsign=[" + Utils::MaskUrlSecrets(MaskPublishSign(decoded)) + "], for [" +
                Utils::MaskUrlSecrets(path) + "][" + ip + "]");
}

std::string StreamPath(const std::string& app, const std::string& stream) {
  std::string path = "/" + app;
  if (!stream.empty()) path += "/" + stream;
  return path;
}

// The signature is a credential: compared in constant time over equal
// lengths (the expected text always has the 24 characters of an MD5 in
// Base64, so only a wrong length returns early).
bool SignMatches(const std::string& expected, const std::string& given) {
  return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace

std::string MaskPublishSign(const std::string& decoded) {
  std::string out;
  out.reserve(decoded.size());
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find('&', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view item(decoded.data() + start, end - start);
    if (start > 0) out += '&';
    if (item.substr(0, 5) == "sign=") {
      out += "sign=***";
    } else {
      for (char c : item) {
        const auto byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte >= 0x7F) ? '.' : c;
      }
    }
    start = end + 1;
  }
  return out;
}

PayPerPublishManager& PayPerPublishManager::Instance() {
  static PayPerPublishManager manager;
  return manager;
}

bool PayPerPublishManager::LookupApp(const std::string& app, std::string& password, bool& ask_service,
                                     bool& allow_by_default) const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  const auto found = apps_.find(app);
  if (found == apps_.end()) return false;
  password = found->second.password;
  allow_by_default = found->second.allow_by_default;
  ask_service = !settings_.url.empty();
  return true;
}

bool PayPerPublishManager::IsListedApp(const std::string& app) const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return apps_.count(app) != 0;
}

int PayPerPublishManager::CheckPublishSign(PayPerPublishAuthInterface* callback,
                                           std::shared_ptr<PayPerPublishAuthInfo>& holder, const std::string& peer_ip,
                                           const std::string& app, const std::string& stream,
                                           const std::string& publish_sign, bool check_only, std::string* id_out) {
  std::string password;
  bool ask_service = false;
  bool allow_by_default = false;
  if (!LookupApp(app, password, ask_service, allow_by_default)) return kNotConfigured;
  const std::string path = StreamPath(app, stream);

  const std::string encoded = PercentDecode(publish_sign);
  if (encoded.empty()) return kRefused;
  const std::string decoded = Utils::Base64DecodeShort(encoded);
  if (decoded.size() > kMaxDecodedSignBytes) {
    WriteDenyLine("publishsign length > 512 for [" + Utils::MaskUrlSecrets(path) + "][" + peer_ip + "]");
    return kRefused;
  }
  std::vector<std::string> items;
  Utils::Split(decoded, '&', items, false);
  if (items.size() < 2 || items.size() > 3) {
    RefuseSign("invalid", decoded, path, peer_ip);
    return kRefused;
  }
  std::map<std::string, std::string> members;
  for (const std::string& item : items) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == item.size()) continue;
    members[item.substr(0, equals)] = item.substr(equals + 1);
  }
  const auto member = [&members](const char* name) {
    const auto found = members.find(name);
    return found == members.end() ? nullptr : &found->second;
  };
  const std::string* id = member("id");
  if (id == nullptr) {
    RefuseSign("invalid(id)", decoded, path, peer_ip);
    return kRefused;
  }
  if (id_out != nullptr) *id_out = *id;
  const std::string* sign = member("sign");
  if (sign == nullptr) {
    RefuseSign("invalid(sign)", decoded, path, peer_ip);
    return kRefused;
  }
  const std::string* ip = member("ip");
  if (ip != nullptr && *ip != peer_ip) {
    RefuseSign("invalid(ip)", decoded, path, peer_ip);
    return kRefused;
  }
  const std::string expected = Utils::Md5Base64(*id + path + password + (ip != nullptr ? *ip : std::string()));
  if (!SignMatches(expected, *sign)) {
    RefuseSign("invalid(signature match)", decoded, path, peer_ip);
    return kRefused;
  }
  if (check_only) return ask_service ? kPending : kAllowed;

  if (holder) RemoveAuthInfo(holder);
  auto info = std::make_shared<PayPerPublishAuthInfo>();
  info->id = *id;
  info->ip = peer_ip;
  info->stream = path;
  info->callback = callback;
  RegisterAuthInfo(info);
  holder = info;
  if (!ask_service) return kAllowed;
  PayPerPublishAuthRequest request;
  request.id = info->id;
  request.ip = info->ip;
  request.stream = info->stream;
  request.allow_by_default = allow_by_default;
  QueueAuthRequest(info->key, std::move(request));
  return kPending;
}

void PayPerPublishManager::RegisterAuthInfo(const std::shared_ptr<PayPerPublishAuthInfo>& info) {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex_);
  info->key = next_key_++;
  registry_[info->key] = info;
}

void PayPerPublishManager::RemoveAuthInfo(const std::shared_ptr<PayPerPublishAuthInfo>& info) {
  if (!info) return;
  std::lock_guard<std::recursive_mutex> lock(registry_mutex_);
  const auto found = registry_.find(info->key);
  if (found != registry_.end() && found->second == info) registry_.erase(found);
}

void PayPerPublishManager::QueueAuthRequest(uint64_t key, PayPerPublishAuthRequest request) {
  {
    boost::lock_guard<boost::mutex> lock(queue_mutex_);
    request.seq = next_seq_++;
    pending_[request.seq] = key;
    queue_.push_back(std::move(request));
  }
  queue_ready_.notify_one();
}

void PayPerPublishManager::WaitAuthRequests(std::vector<PayPerPublishAuthRequest>& out) {
  boost::unique_lock<boost::mutex> lock(queue_mutex_);
  while (queue_.empty()) queue_ready_.wait(lock);
  for (PayPerPublishAuthRequest& request : queue_) out.push_back(std::move(request));
  queue_.clear();
}

void PayPerPublishManager::TakeAuthRequests(std::vector<PayPerPublishAuthRequest>& out) {
  boost::lock_guard<boost::mutex> lock(queue_mutex_);
  for (PayPerPublishAuthRequest& request : queue_) out.push_back(std::move(request));
  queue_.clear();
}

void PayPerPublishManager::GetSettings(std::string& url, int32_t& auth_group_interval) const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  url = settings_.url;
  auth_group_interval = settings_.auth_group_interval;
}

size_t PayPerPublishManager::GetPendingCount() const {
  boost::lock_guard<boost::mutex> lock(queue_mutex_);
  return pending_.size();
}

size_t PayPerPublishManager::GetQueuedCount() const {
  boost::lock_guard<boost::mutex> lock(queue_mutex_);
  return queue_.size();
}

void PayPerPublishManager::ProcessAuthResults(const std::map<uint64_t, bool>& results) {
  std::vector<std::pair<uint64_t, bool>> decisions;  // registry key, allowed
  {
    boost::lock_guard<boost::mutex> lock(queue_mutex_);
    for (const auto& [seq, allowed] : results) {
      const auto found = pending_.find(seq);
      if (found == pending_.end()) continue;
      decisions.emplace_back(found->second, allowed);
      pending_.erase(found);
    }
  }
  for (const auto& [key, allowed] : decisions) {
    std::lock_guard<std::recursive_mutex> lock(registry_mutex_);
    const auto found = registry_.find(key);
    if (found == registry_.end() || found->second->callback == nullptr) continue;
    // Held by a reference of our own: the callback may remove the entry.
    const std::shared_ptr<PayPerPublishAuthInfo> info = found->second;
    if (allowed) {
      info->callback->OnPublishAuthSuccess();
    } else {
      info->callback->OnPublishAuthFail();
    }
  }
}

void PayPerPublishManager::WriteStatusJson(std::ostream& out) const {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex_);
  out << "\"PublishControlStatus\":[";
  bool first = true;
  for (const auto& [key, info] : registry_) {
    if (!first) out << ',';
    first = false;
    out << '{' << JsonUInt64Field("key", key, false) << ',' << JsonStringField("id", info->id) << ','
        << JsonStringField("ip", info->ip) << ',' << JsonStringField("stream", info->stream) << '}';
  }
  out << ']';
}

void PayPerPublishManager::DenyPublishers(const std::vector<uint64_t>& keys) {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex_);
  for (uint64_t key : keys) {
    const auto found = registry_.find(key);
    if (found == registry_.end() || found->second->callback == nullptr) continue;
    const std::shared_ptr<PayPerPublishAuthInfo> info = found->second;
    info->callback->OnPublishAuthRequestFailed();
  }
}

size_t PayPerPublishManager::GetRegisteredCount() const {
  std::lock_guard<std::recursive_mutex> lock(registry_mutex_);
  return registry_.size();
}

void PayPerPublishManager::ApplySettings(const std::string& hash, PayPerPublishSettings settings) {
  std::map<std::string, PayPerPublishApp> apps;
  for (const PayPerPublishApp& app : settings.apps) apps[app.app] = app;
  std::lock_guard<std::mutex> lock(settings_mutex_);
  hash_ = hash;
  settings_ = std::move(settings);
  apps_ = std::move(apps);
}

void PayPerPublishManager::ToJson(std::ostream& out) const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  out << "\"PayPerPublishSettings\":{" << JsonStringField("hash", hash_) << ',' << JsonStringField("url", settings_.url)
      << ',' << JsonIntField("auth_group_interval", settings_.auth_group_interval) << ",\"apps\":[";
  bool first = true;
  for (const PayPerPublishApp& app : settings_.apps) {
    if (!first) out << ',';
    first = false;
    out << '{' << JsonStringField("app", app.app) << ',' << JsonStringField("password", app.password) << ','
        << JsonBoolField("allow_by_default", app.allow_by_default) << '}';
  }
  out << "]}";
}

std::string PayPerPublishManager::GetHash() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return hash_;
}

bool ReadPayPerPublishSettings(json_object* section, const std::string& log_text, std::string& hash,
                               PayPerPublishSettings& settings) {
  if (!json_object_is_type(section, json_type_object)) {
    LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(section), log_text.c_str());
    return false;
  }
  hash = Utils::JsonGetString(Utils::JsonMember(section, "hash"));
  settings = PayPerPublishSettings();
  settings.url = Utils::JsonGetString(Utils::JsonMember(section, "url"));
  Utils::JsonReadIntField(Utils::JsonMember(section, "auth_group_interval"), 0, INT32_MAX, settings.auth_group_interval);
  json_object* apps = Utils::JsonMember(section, "apps");
  if (apps != nullptr && json_object_is_type(apps, json_type_array)) {
    const size_t count = json_object_array_length(apps);
    for (size_t i = 0; i < count; ++i) {
      json_object* element = json_object_array_get_idx(apps, i);
      if (element == nullptr) continue;
      if (!json_object_is_type(element, json_type_object)) {
        LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(element), log_text.c_str());
        continue;
      }
      PayPerPublishApp app;
      app.app = Utils::JsonGetString(Utils::JsonMember(element, "app"));
      app.password = Utils::JsonGetString(Utils::JsonMember(element, "password"));
      app.allow_by_default = Utils::JsonGetBool(Utils::JsonMember(element, "allow_by_default"));
      settings.apps.push_back(std::move(app));
    }
  }
  return true;
}
