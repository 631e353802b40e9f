// Stream set-up against the CPIX key servers (PallyCon, SigmaDRM, VCAS CPIX)
// and EzDRM: the requests, their replies and retries, the key observers and
// the clean-up of unused key lists. Requests run on the server's requests
// processor; replies come back on its thread through IUrlRequestor.
#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "core/base/base64.h"
#include "core/base/drm_constants.h"
#include "core/base/log_text.h"
#include "core/base/logger.h"
#include "core/base/random_ids.h"
#include "core/base/string_utils.h"
#include "core/http_common/http_response.h"
#include "core/server/server.h"
#include "drm/cpix_documents.h"
#include "drm/drm_manager.h"
#include "drm/keyos_cpix.h"

namespace {

constexpr uint32_t kProtocolHls = 1;
constexpr uint32_t kProtocolHlsTs = 2;
constexpr uint32_t kProtocolHlsFmp4 = 4;
constexpr uint32_t kProtocolDash = 256;
// Key lists unused for longer than this (and not live) are dropped.
constexpr int64_t kUnusedKeySeconds = 1800;

int64_t WallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::shared_ptr<DrmKeyDesc> NewEmptyKey() {
  auto key = std::make_shared<DrmKeyDesc>();
  key->use_count = 1;
  key->last_used_at = WallSeconds();
  return key;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A path joined to a key-server URL: '/' between them unless there is one.
std::string JoinPath(const std::string& base, const std::string& tail) {
  if (!base.empty() && base.back() == '/') return base + tail;
  return base + "/" + tail;
}

}  // namespace

std::string DrmRequestTypeName(int32_t type) {
  switch (type) {
    case kDrmRequestVcasCreateAsset:
    case kDrmRequestVcasCreateKey:
    case kDrmRequestVcasGetKey:
    case kDrmRequestVcasVeiKey:
      return "VCAS";
    case kDrmRequestVcasCpix:
      return "VCAS_CPIX";
    case kDrmRequestWidevine:
      return "Widevine";
    case kDrmRequestEzDrm:
      return "EzDRM";
    case kDrmRequestPallyCon:
      return "PallyCon";
    case kDrmRequestKeyOs:
      return "KeyOS";
    case kDrmRequestSigmaDrm:
      return "SigmaDRM";
    default:
      return "<<unexpected DRM request type=" + std::to_string(type) + ">>";
  }
}

std::string PercentEncodeDrm(const std::string& text, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string MaskDrmUrl(const std::string& url, bool mask_last_segment) {
  const size_t query = url.find('?');
  std::string path = url.substr(0, query);
  if (mask_last_segment) {
    const size_t scheme = path.find("://");
    const size_t host_end = path.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    const size_t slash = path.rfind('/');
    if (host_end != std::string::npos && slash != std::string::npos && slash >= host_end &&
        slash + 1 < path.size()) {
      path.replace(slash + 1, std::string::npos, "***");
    }
  }
  // The names every log line masks (tokens, passwords, signs) go through
  // the one masking; the EzDRM query's own short names (the user, the
  // password and the key id asked for) are masked here.
  if (query == std::string::npos) return Utils::MaskUrlSecrets(path);
  std::string out = path + "?";
  size_t pos = query + 1;
  bool first = true;
  while (pos <= url.size()) {
    size_t end = url.find('&', pos);
    if (end == std::string::npos) end = url.size();
    const std::string pair = url.substr(pos, end - pos);
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    const std::string key = pair.substr(0, eq);
    if (eq != std::string::npos && (key == "u" || key == "p" || key == "k")) {
      out += key + "=***";
    } else {
      out += pair;
    }
    pos = end + 1;
  }
  return Utils::MaskUrlSecrets(out);
}

void DrmManager::SetServer(Server* server) {
  std::lock_guard<std::mutex> guard(mutex_);
  server_ = server;
}

void DrmManager::SetRequestsProcessor(IUrlRequestHandler* processor) {
  std::lock_guard<std::mutex> guard(mutex_);
  processor_ = processor;
}

void DrmManager::SetCencConverter(ICencSegmentConverter* converter) {
  std::lock_guard<std::mutex> guard(mutex_);
  converter_ = converter;
}

IUrlRequestHandler* DrmManager::RequestsProcessor() const {
  if (processor_ != nullptr) return processor_;
  if (server_ == nullptr) return nullptr;
  try {
    return &server_->GetRequestsProcessor();
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

uint64_t DrmManager::NextRequestIdLocked() {
  // 0 stands for a request without id.
  if (++last_request_id_ == 0) ++last_request_id_;
  return last_request_id_;
}

uint64_t DrmManager::NextRequestIdForTesting() {
  std::lock_guard<std::mutex> guard(mutex_);
  return NextRequestIdLocked();
}

void DrmManager::SetLastRequestIdForTesting(uint64_t value) {
  std::lock_guard<std::mutex> guard(mutex_);
  last_request_id_ = value;
}

size_t DrmManager::GetPendingRequestCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return pending_requests_.size();
}

std::vector<DrmKeyDesc> DrmManager::GetStreamKeys(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<DrmKeyDesc> out;
  auto it = stream_keys_.find(name);
  if (it == stream_keys_.end()) return out;
  for (const auto& key : it->second) out.push_back(*key);
  return out;
}

std::string DrmManager::KeyListName(const DrmProtectionDesc& protection, const std::string& app,
                                    const std::string& stream) {
  return protection.stream_name_to_content_id ? app + "/" + stream : app;
}

void DrmManager::RegisterStream(const std::string& app, const std::string& stream, uint32_t protocols) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_streams_[app + "/" + stream] = protocols;
  SetupStreamProtectionLocked(app, stream, protocols);
}

void DrmManager::UnregisterStream(const std::string& app, const std::string& stream) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_streams_.erase(app + "/" + stream);
  key_waits_.erase(app + "/" + stream);
  key_wait_count_.store(key_waits_.size(), std::memory_order_release);
}

bool DrmManager::EnsureStreamProtection(const std::string& app, const std::string& stream) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::shared_ptr<DrmProtectionDesc> protection = FindProtectionLocked(app);
  if (!IsKeyServerProtection(protection.get())) return false;
  SetupStreamProtectionLocked(app, stream, kProtocolHlsFmp4 | kProtocolDash);
  return true;
}

bool DrmManager::RequestMissingKeys(const std::string& app, const std::string& stream, IDrmKeysObserver* observer) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::shared_ptr<DrmProtectionDesc> protection = FindProtectionLocked(app);
  if (!IsKeyServerProtection(protection.get())) return false;
  const std::string name = KeyListName(*protection, app, stream);
  auto it = stream_keys_.find(name);
  if (it != stream_keys_.end() && !it->second.empty() && it->second.front()->updated_at != 0) return false;
  if (it == stream_keys_.end()) {
    LogDebug("[drm] request missing keys for '%s'", name.c_str());
    SetupStreamProtectionLocked(app, stream, kProtocolHlsFmp4 | kProtocolDash);
    it = stream_keys_.find(name);
  }
  // Nothing will be asked for a kind that keeps no list here, nor for a key
  // that failed for good (or whose request was refused): a waiter would wait
  // forever. The caller goes on and fails its segment instead.
  if (it == stream_keys_.end() || it->second.empty() || it->second.front()->failed) return false;
  // Waiters know their stream, whichever list it shares.
  AddKeyObserver(app + "/" + stream, observer);
  return true;
}

void DrmManager::SetupStreamProtectionLocked(const std::string& app, const std::string& stream, uint32_t protocols) {
  auto it = protections_.find(app);
  if (it == protections_.end()) {
    LogDebug("[drm] app='%s' stream='%s' is not protected with external key server", app.c_str(), stream.c_str());
    return;
  }
  const DrmProtectionDesc& protection = *it->second;
  const std::shared_ptr<DrmKeyServerDesc> server = protection.key_server;
  const uint32_t type = server ? static_cast<uint32_t>(server->type) : static_cast<uint32_t>(kDrmHlsAes128);
  const bool dash = (protocols & kProtocolDash) != 0;
  const bool fmp4 = (protocols & kProtocolHlsFmp4) != 0;
  const bool hls = (protocols & (kProtocolHls | kProtocolHlsTs | kProtocolHlsFmp4)) != 0;
  const char* kind = nullptr;
  if (type == kDrmWidevine && dash) {
    kind = "Widevine";
  } else if (type == kDrmEzDrm && (dash || fmp4)) {
    kind = "EzDRM (CPIX)";
  } else if (type == kDrmPallyCon && (dash || fmp4)) {
    kind = "PallyCon";
  } else if (type == kDrmKeyOs && (dash || fmp4)) {
    kind = "KeyOS";
  } else if (type == kDrmSigmaDrm && (dash || fmp4)) {
    kind = "SigmaDRM";
  } else if ((type == kDrmVcasVei || type == kDrmVcasCei) && hls) {
    kind = "VCAS (HLS AES)";
  } else if (type == kDrmVcasCpix && (dash || fmp4)) {
    kind = "VCAS (CPIX)";
  }
  if (kind == nullptr) {
    LogDebug("[drm] app='%s' stream='%s' proto=%u is not protected with key server type=%u", app.c_str(),
             stream.c_str(), protocols, type);
    return;
  }
  LogDebug("[drm] app='%s' stream='%s' is protected with %s", app.c_str(), stream.c_str(), kind);
  const std::string name = KeyListName(protection, app, stream);
  if (type == kDrmVcasVei || type == kDrmVcasCei) {
    SetupVcasKeysLocked(protection, stream, name);
    return;
  }
  if (stream_keys_.count(name) != 0) return;
  if (type == kDrmWidevine) {
    const uint32_t first = protection.key_rotation_interval > 0
                               ? static_cast<uint32_t>(std::max<int64_t>(0, MonotonicNowLocked()) /
                                                       protection.key_rotation_interval)
                               : 0;
    DrmKeyList& keys = stream_keys_[name];
    RequestWidevineKeysLocked(protection, name, first, static_cast<uint32_t>(std::max(1, protection.key_position_count)),
                              keys);
    return;
  }
  stream_keys_[name] = DrmKeyList{NewEmptyKey()};
  std::string content_id = protection.ContentIdFor(stream);
  if (type == kDrmEzDrm) {
    LogDebug("[drm] created empty key for '%s'", name.c_str());
    if (content_id.empty()) content_id = Utils::NewUuid();
    RequestEzDrmKeyLocked(*server, name, content_id);
    return;
  }
  if (content_id.empty()) {
    content_id = type == kDrmKeyOs ? Utils::NewUuid() : name;
    if (type == kDrmVcasCpix) std::replace(content_id.begin(), content_id.end(), '/', '_');
    LogDebug("[drm] created empty key for '%s'", name.c_str());
  } else {
    LogDebug("[drm] created empty key for '%s' with content_id '%s'", name.c_str(), content_id.c_str());
  }
  const int32_t request = type == kDrmPallyCon  ? kDrmRequestPallyCon
                          : type == kDrmSigmaDrm ? kDrmRequestSigmaDrm
                          : type == kDrmKeyOs    ? kDrmRequestKeyOs
                                                 : kDrmRequestVcasCpix;
  RequestCpixKeyLocked(request, *server, name, content_id, protection.KeyIdFor(stream));
}

void DrmManager::RequestCpixKeyLocked(int32_t type, const DrmKeyServerDesc& server, const std::string& name,
                                      const std::string& content_id, const std::string& resource_id) {
  std::string url;
  std::string body;
  bool mask_last = false;
  switch (type) {
    case kDrmRequestPallyCon:
      // The KMS token is a credential: it never reaches a log line.
      url = JoinPath(server.keyserver, PercentEncodeDrm(server.pallycon_kms_token, false));
      mask_last = true;
      body = BuildPallyConCpixRequest(content_id);
      break;
    case kDrmRequestSigmaDrm:
      url = JoinPath(server.keyserver, "assets/ingest/" + PercentEncodeDrm(server.sigma_drm_merchant_id, false) +
                                           "/" + PercentEncodeDrm(server.sigma_drm_app_id, false));
      body = BuildSigmaDrmCpixRequest(content_id, resource_id);
      break;
    case kDrmRequestKeyOs:
      url = server.keyserver;
      body = BuildKeyOsCpixRequest(server.keyos_identity.get(), content_id, name);
      break;
    default:
      url = server.keyserver;
      body = BuildVcasCpixRequest(content_id, resource_id);
      break;
  }
  auto request = std::make_unique<UrlRequest>(kUrlRequestPost, url);
  // The key wait reports failures, once (drm_key_waits.cpp).
  request->quiet_failures = true;
  if (type == kDrmRequestSigmaDrm) request->access_token = server.sigma_drm_token;
  if (type == kDrmRequestVcasCpix) request->authorization = server.vcas_encoder_token;
  request->body = std::move(body);
  request->content_type = "application/xml";
  request->log_url = MaskDrmUrl(url, mask_last);
  // Key-server documents name no key, but replies do; requests stay out of
  // the verbose log all the same.
  request->log_body = false;
  const uint64_t id = NextRequestIdLocked();
  request->request_id = id;
  IUrlRequestHandler* processor = RequestsProcessor();
  const bool sent = processor != nullptr && processor->SendHttpRequest(std::move(request), this);
  if (!sent) {
    // Nothing is in flight for the key any more: its waiters are told now.
    FailKeyRequestLocked(name, type, MaskDrmUrl(url, mask_last),
                         processor == nullptr ? "no requests processor" : "the request was not sent", 0, 0);
    return;
  }
  DrmRequestDesc desc;
  desc.type = type;
  desc.stream_name = name;
  desc.content_id = content_id;
  if (type != kDrmRequestPallyCon && type != kDrmRequestKeyOs) desc.resource_id = resource_id;
  desc.log_url = MaskDrmUrl(url, mask_last);
  pending_requests_[id] = std::move(desc);
  for (const auto& key : stream_keys_[name]) key->requested_at = WallNowLocked();
}

void DrmManager::RequestEzDrmKeyLocked(const DrmKeyServerDesc& server, const std::string& name,
                                       const std::string& content_id) {
  std::string url = server.keyserver.empty() ? std::string(kDefaultCpixKeyServerUrl) : server.keyserver;
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "k=" + PercentEncodeDrm(content_id) + "&u=" + PercentEncodeDrm(server.user) +
         "&p=" + PercentEncodeDrm(server.password);
  if (!name.empty()) url += "&c=" + PercentEncodeDrm(Utils::Base64Encode(name), false);
  // A GET without range or body, as RequestExternalResource would build it,
  // but with the user and password masked in the processor's log lines.
  auto request = std::make_unique<UrlRequest>(kUrlRequestGet, url);
  // The key wait reports failures, once (drm_key_waits.cpp).
  request->quiet_failures = true;
  request->log_url = MaskDrmUrl(url, false);
  const uint64_t id = NextRequestIdLocked();
  request->request_id = id;
  IUrlRequestHandler* processor = RequestsProcessor();
  const bool sent = processor != nullptr && processor->SendHttpRequest(std::move(request), this);
  if (!sent) {
    FailKeyRequestLocked(name, kDrmRequestEzDrm, MaskDrmUrl(url, false),
                         processor == nullptr ? "no requests processor" : "the request was not sent", 0, 0);
    return;
  }
  DrmRequestDesc desc;
  desc.type = kDrmRequestEzDrm;
  desc.stream_name = name;
  desc.content_id = content_id;
  desc.log_url = MaskDrmUrl(url, false);
  pending_requests_[id] = std::move(desc);
  for (const auto& key : stream_keys_[name]) key->requested_at = WallNowLocked();
}

void DrmManager::OnRequestProcessed(int32_t /*method*/, const std::string& url, uint64_t /*range_from*/,
                                    uint64_t /*range_to*/, HttpResponseParser& response, uint64_t request_id,
                                    std::shared_ptr<PeerSocket> /*connection*/) {
  LogDebug("DrmManager::OnRequestProcessed url='%s' status=%d body_len=%d", MaskDrmUrl(url, true).c_str(),
           static_cast<int>(response.GetStatus()), static_cast<int>(response.GetBodyLength()));
  std::lock_guard<std::mutex> guard(mutex_);
  ProcessKeyServerReplyLocked(url, response, request_id);
}

void DrmManager::ProcessKeyServerReplyLocked(const std::string& url, HttpResponseParser& response,
                                             uint64_t request_id) {
  auto it = pending_requests_.find(request_id);
  if (it == pending_requests_.end()) {
    LogError("VCAS response id=%llu url='%s' was not expected", static_cast<unsigned long long>(request_id),
             MaskDrmUrl(url, true).c_str());
    return;
  }
  const DrmRequestDesc request = std::move(it->second);
  pending_requests_.erase(it);
  const uint8_t* body = reinterpret_cast<const uint8_t*>(response.GetBody());
  const size_t length = body != nullptr ? static_cast<size_t>(response.GetBodyLength()) : 0;
  switch (request.type) {
    case kDrmRequestVcasCreateAsset:
      ApplyVcasCreateAssetReplyLocked(request, url, body, length);
      return;
    case kDrmRequestVcasCreateKey:
    case kDrmRequestVcasGetKey:
      ApplyVcasKeyReplyLocked(request, url, body, length);
      return;
    case kDrmRequestVcasVeiKey:
      ApplyVcasVeiReplyLocked(request, url, response);
      return;
    case kDrmRequestWidevine:
      ApplyWidevineReplyLocked(request, static_cast<int>(response.GetStatus()), body, length, request_id);
      return;
    case kDrmRequestVcasCpix:
    case kDrmRequestEzDrm:
    case kDrmRequestPallyCon:
    case kDrmRequestKeyOs:
    case kDrmRequestSigmaDrm:
      // Replies carry content keys: their bodies are never logged.
      LogDebug("[drm] GetKeyRequest response for='%s' from %s server: status=%d body_len=%llu id=%llu",
               request.stream_name.c_str(), DrmRequestTypeName(request.type).c_str(),
               static_cast<int>(response.GetStatus()), static_cast<unsigned long long>(length),
               static_cast<unsigned long long>(request_id));
      ApplyCpixReplyLocked(request, body, length);
      return;
    default:
      LogError("unknown DRM request type=%llu url='%s'", static_cast<unsigned long long>(request.type),
               request.log_url.c_str());
      return;
  }
}

void DrmManager::ApplyCpixReplyLocked(const DrmRequestDesc& request, const uint8_t* body, size_t length) {
  const std::string type_name = DrmRequestTypeName(request.type);
  auto list = stream_keys_.find(request.stream_name);
  if (list == stream_keys_.end()) {
    LogError("[drm] failed to find app/stream key(s) to update for '%s'", request.stream_name.c_str());
    NotifyKeyObservers(request.stream_name, true);
    return;
  }
  std::vector<CpixKeyEntry> entries;
  bool read = false;
  if (request.type == kDrmRequestKeyOs) {
    std::shared_ptr<DrmProtectionDesc> protection = FindProtectionLocked(request.stream_name);
    if (!protection || !protection->key_server) {
      LogError("key server not found processing KeyOS_GetKeysRequest response keys_for='%s'",
               request.stream_name.c_str());
      return;
    }
    const DrmKeyServerDesc& server = *protection->key_server;
    CpixKeyEntry entry;
    read = ParseKeyOsCpixResponse(std::string_view(reinterpret_cast<const char*>(body), length),
                                  server.keyos_validate_cpix_response, server.keyos_identity.get(), entry);
    if (read) entries.push_back(std::move(entry));
  } else {
    read = ParseCpixResponse(body, length, entries);
  }
  if (!read) {
    FailKeyRequestLocked(request.stream_name, request.type, request.log_url,
                         "response processing failed: body_len=" + std::to_string(length), 0, 1);
    return;
  }
  if (entries.size() != 1 || list->second.size() != 1) {
    FailKeyRequestLocked(request.stream_name, request.type, request.log_url,
                         "keys received=" + std::to_string(entries.size()) +
                             " expected=" + std::to_string(list->second.size()),
                         0, 1);
    return;
  }
  const CpixKeyEntry& entry = entries.front();
  DrmKeyDesc& key = *list->second.front();
  std::copy_n(entry.key.begin(), std::min<size_t>(entry.key.size(), key.key.size()), key.key.begin());
  key.key_id = entry.key_id;
  key.iv = entry.iv;
  if (!entry.hls_signaling_text.empty()) {
    key.hls_key_tag = entry.hls_signaling_text;
  } else {
    key.hls_key_tag = "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"" + entry.ext_x_key_uri +
                      "\",KEYFORMAT=\"com.apple.streamingkeydelivery\",KEYFORMATVERSIONS=\"1\"";
  }
  const std::string widevine = Utils::UuidTextToBytes(kCpixWidevineSystemId);
  const std::string playready = Utils::UuidTextToBytes(kCpixPlayReadySystemId);
  for (const auto& [system, pssh] : entry.drm_systems) {
    const std::string id(system.begin(), system.end());
    if (id == widevine || id == playready) key.pssh.insert(key.pssh.end(), pssh.begin(), pssh.end());
  }
  key.updated_at = WallSeconds();
  key.failed = false;
  LogVerbose("[drm] added DRM key for '%s' from %s", request.stream_name.c_str(), type_name.c_str());
  NoteKeyArrivedLocked(request.stream_name);
  NotifyKeyObservers(request.stream_name, false);
}

void DrmManager::OnRequestFailed(int32_t /*method*/, const std::string& url, HttpResponseParser* response,
                                 uint64_t request_id, std::shared_ptr<PeerSocket> /*connection*/) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = request_id != 0 ? pending_requests_.find(request_id) : pending_requests_.end();
  LogDebug("DrmManager::OnRequestFailed url='%s'",
           it != pending_requests_.end() ? it->second.log_url.c_str() : MaskDrmUrl(url, true).c_str());
  if (it == pending_requests_.end()) {
    LogError("VCAS response id=%llu url='%s' was not expected", static_cast<unsigned long long>(request_id),
             MaskDrmUrl(url, true).c_str());
    return;
  }
  const DrmRequestDesc request = std::move(it->second);
  pending_requests_.erase(it);
  std::string reason;
  if (response != nullptr) {
    reason = "status " + std::to_string(response->GetStatus());
    // The body may hold anything the server chose to say: its length only.
    if (response->GetBody() != nullptr && response->GetBodyLength() != 0) {
      reason += " body_len=" + std::to_string(response->GetBodyLength());
    }
  } else {
    reason = request.failure.empty() ? std::string("no answer") : request.failure;
  }
  // No kind is sent again at once: a server that refuses or answers
  // nonsense would be asked several times a second. The packagers still
  // wanting the key ask again at the pace of KeyRetryDueLocked.
  switch (request.type) {
    case kDrmRequestVcasCreateAsset:
      // The list goes: the next chunk that wants it sets it up again.
      NoteKeyFailureLocked(request.stream_name, DrmRequestTypeName(request.type), request.log_url,
                           "CreateAsset: " + reason);
      EraseKeyListLocked(request.stream_name, "failed");
      return;
    case kDrmRequestVcasCreateKey:
      FailVcasKeyLocked(request, url, "CreateKey: " + reason);
      return;
    case kDrmRequestVcasGetKey:
    case kDrmRequestVcasVeiKey:
      FailVcasKeyLocked(request, url, reason);
      return;
    default:
      FailKeyRequestLocked(request.stream_name, request.type, request.log_url, reason, request.first_cpi,
                           request.cpi_count);
      return;
  }
}

void DrmManager::OnRequestFailureReason(uint64_t request_id, const std::string& reason) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = pending_requests_.find(request_id);
  if (it != pending_requests_.end()) it->second.failure = reason;
}

void DrmManager::AddKeyObserver(const std::string& name, IDrmKeysObserver* observer) {
  if (observer == nullptr) {
    LogError("got null observer for '%s'", name.c_str());
    return;
  }
  std::lock_guard<std::mutex> guard(observers_mutex_);
  key_observers_[name].push_back(observer);
  LogDebug("[drm] added key observer for '%s'", name.c_str());
}

void DrmManager::NotifyKeyObservers(const std::string& name, bool failed) {
  // (stream name, observer): a list shared by an application ("app") tells
  // the waiters of each of its streams ("app/stream").
  std::vector<std::pair<std::string, IDrmKeysObserver*>> observers;
  {
    std::lock_guard<std::mutex> guard(observers_mutex_);
    const bool shared = name.find('/') == std::string::npos;
    for (auto it = key_observers_.begin(); it != key_observers_.end();) {
      const std::string& key = it->first;
      const bool match = key == name || (shared && key.size() > name.size() && key.compare(0, name.size(), name) == 0 &&
                                         key[name.size()] == '/');
      if (!match) {
        ++it;
        continue;
      }
      for (IDrmKeysObserver* observer : it->second) observers.emplace_back(key, observer);
      it = key_observers_.erase(it);
      if (!shared) break;
    }
    if (observers.empty()) {
      LogVerbose("[drm] not found key observers to notify for '%s'", name.c_str());
      return;
    }
  }
  for (const auto& [stream_name, observer] : observers) observer->OnDrmKeysUpdated(stream_name, failed);
  LogDebug("notified key observers for '%s'", name.c_str());
}

size_t DrmManager::GetKeyObserverCount(const std::string& name) const {
  std::lock_guard<std::mutex> guard(observers_mutex_);
  auto it = key_observers_.find(name);
  return it == key_observers_.end() ? 0 : it->second.size();
}

void DrmManager::MarkKeysFailedLocked(const std::string& name, uint32_t first, uint32_t count) {
  auto it = stream_keys_.find(name);
  if (it != stream_keys_.end()) {
    // A count of 0 (the single-key kinds) reaches every period from first
    // on; a range past the last period stops there.
    const uint64_t end = count == 0 ? UINT64_MAX : static_cast<uint64_t>(first) + count - 1;
    for (const auto& key : it->second) {
      if (key->cpi >= first && key->cpi <= end) key->failed = true;
    }
  }
  NotifyKeyObservers(name, true);
}

void DrmManager::MarkKeysFailed(const std::string& name, uint32_t first, uint32_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  MarkKeysFailedLocked(name, first, count);
}

void DrmManager::ReleaseKeysLocked(const DrmKeyList& keys, const std::string& name, const char* reason) {
  for (const auto& key : keys) {
    if (--key->use_count > 0) continue;
    auto by_url = keys_by_url_.find(key->url);
    if (by_url != keys_by_url_.end() && by_url->second == key) keys_by_url_.erase(by_url);
    LogDebug("[drm] remove %s key for '%s' cpi=%u type='%s' url='%s'", reason, name.c_str(), key->cpi,
             key->track_type.c_str(), key->url.c_str());
  }
}

void DrmManager::CleanupKeys(int64_t now) {
  if (now == 0) now = WallSeconds();
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = stream_keys_.begin(); it != stream_keys_.end();) {
    const std::string& name = it->first;
    if (!FindProtectionLocked(name)) {
      LogError("DRM settings not found for '%s'", name.c_str());
      ++it;
      continue;
    }
    const bool idle = std::all_of(it->second.begin(), it->second.end(), [now](const auto& key) {
      return key->last_used_at + kUnusedKeySeconds < now;
    });
    if (idle && live_streams_.count(name) == 0) {
      ReleaseKeysLocked(it->second, name, "unused");
      it = stream_keys_.erase(it);
    } else {
      ++it;
    }
  }
}
