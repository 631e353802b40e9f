// VCAS HLS AES-128 keys: one per key position, each behind its own key URL
// and shared by every list naming the same URL. VCAS VEI keys are fetched
// by URL (replies matched by URL); VCAS CEI keys are created on the key
// server (an asset, then a key per position) and fetched again by URL.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/base/aes128_cbc.h"
#include "core/base/drm_constants.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/http_common/http_response.h"
#include "drm/drm_manager.h"
#include "drm/vcas_messages.h"

namespace {

// A received key is fetched again after this; a failed one at the pace of
// every key-server kind (KeyRetryDueLocked).
constexpr int64_t kKeyRefreshSeconds = 120;

// A key URL that a playlist can carry inside its quoted URI attribute.
bool IsPlainUrl(std::string_view url) {
  return !url.empty() && std::none_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == 0x7f;
  });
}

bool ReadHexKey(const std::string& text, std::array<uint8_t, 16>& key) {
  if (text.size() != 32) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return Utils::HexDigitValue(c) >= 0; })) return false;
  return HexTextToBytes(text, key.data(), 16);
}

}  // namespace

void DrmManager::SetupVcasKeysLocked(const DrmProtectionDesc& protection, const std::string& stream,
                                     const std::string& name) {
  const DrmKeyServerDesc& server = *protection.key_server;
  const bool cei = server.type == kDrmVcasCei;
  auto it = stream_keys_.find(name);
  if (it == stream_keys_.end()) {
    std::string asset = protection.ContentIdFor(stream);
    if (asset.empty()) asset = name;
    if (cei) std::replace(asset.begin(), asset.end(), '/', '_');
    const int64_t now = WallNowLocked();
    DrmKeyList keys;
    const int32_t positions = std::max(1, protection.key_position_count);
    for (int32_t i = 0; i < positions; ++i) {
      const std::string url = cei ? VcasCeiKeyUrl(server.keyserver, protection.vcas_site_id, asset, i)
                                  : VcasVeiKeyUrl(server.keyserver, asset, i, kLiveAssetType);
      std::shared_ptr<DrmKeyDesc>& shared = keys_by_url_[url];
      if (!shared) {
        shared = std::make_shared<DrmKeyDesc>();
        shared->client_url = url;
        shared->url = url;
        shared->cpi = static_cast<uint32_t>(i);
        shared->last_used_at = now;
        LogDebug("added key for '%s' url='%s'", name.c_str(), url.c_str());
      }
      ++shared->use_count;
      keys.push_back(shared);
    }
    it = stream_keys_.emplace(name, std::move(keys)).first;
    if (cei) {
      SendVcasCreateAssetLocked(server, protection.vcas_site_id, name, asset);
      return;
    }
  }
  RefreshVcasKeysLocked(server, name, it->second);
}

bool DrmManager::IsVcasKeyDueLocked(const std::string& name, const DrmKeyDesc& key) const {
  return key.failed ? KeyRetryDueLocked(name, key.requested_at)
                    : WallNowLocked() - key.updated_at > kKeyRefreshSeconds;
}

void DrmManager::RefreshVcasKeysLocked(const DrmKeyServerDesc& server, const std::string& name, DrmKeyList& keys,
                                       bool failed_only) {
  const bool cei = server.type == kDrmVcasCei;
  IUrlRequestHandler* processor = RequestsProcessor();
  for (const std::shared_ptr<DrmKeyDesc>& key : keys) {
    if ((failed_only && !key->failed) || !IsVcasKeyDueLocked(name, *key)) continue;
    auto request = std::make_unique<UrlRequest>(kUrlRequestGet, key->url);
    // The key wait reports failures, once (drm_key_waits.cpp).
    request->quiet_failures = true;
    request->authorization = server.vcas_encoder_token;
    const uint64_t id = NextRequestIdLocked();
    request->request_id = id;
    key->requested_at = WallNowLocked();
    if (processor == nullptr || !processor->SendHttpRequest(std::move(request), this)) {
      key->failed = true;
      NoteKeyFailureLocked(name, DrmRequestTypeName(kDrmRequestVcasGetKey), key->url,
                           processor == nullptr ? "no requests processor" : "the request was not sent");
      continue;
    }
    DrmRequestDesc desc;
    desc.type = cei ? kDrmRequestVcasGetKey : kDrmRequestVcasVeiKey;
    desc.stream_name = name;
    desc.log_url = key->url;
    pending_requests_[id] = std::move(desc);
  }
}

bool DrmManager::SendVcasPostLocked(const DrmKeyServerDesc& server, VcasHttpRequest built, DrmRequestDesc desc) {
  auto request = std::make_unique<UrlRequest>(kUrlRequestPost, built.url);
  // The key wait reports failures, once (drm_key_waits.cpp).
  request->quiet_failures = true;
  request->body = std::move(built.body);
  request->authorization = server.vcas_encoder_token;
  const uint64_t id = NextRequestIdLocked();
  request->request_id = id;
  IUrlRequestHandler* processor = RequestsProcessor();
  if (processor == nullptr || !processor->SendHttpRequest(std::move(request), this)) {
    NoteKeyFailureLocked(desc.stream_name, DrmRequestTypeName(desc.type), built.url,
                         processor == nullptr ? "no requests processor" : "the request was not sent");
    return false;
  }
  desc.log_url = std::move(built.url);
  pending_requests_[id] = std::move(desc);
  return true;
}

void DrmManager::SendVcasCreateAssetLocked(const DrmKeyServerDesc& server, const std::string& site_id,
                                           const std::string& name, const std::string& asset_id) {
  DrmRequestDesc desc;
  desc.type = kDrmRequestVcasCreateAsset;
  desc.stream_name = name;
  desc.content_id = asset_id;
  desc.site_id = site_id;
  if (!SendVcasPostLocked(server, BuildVcasCreateAssetRequest(server.keyserver, site_id, asset_id, kLiveAssetType),
                          std::move(desc))) {
    EraseKeyListLocked(name, "failed");
  }
}

bool DrmManager::SendVcasCreateKeyLocked(const DrmKeyServerDesc& server, const std::string& site_id,
                                         const std::string& name, const std::string& asset_id, uint64_t position) {
  DrmRequestDesc desc;
  desc.type = kDrmRequestVcasCreateKey;
  desc.stream_name = name;
  desc.content_id = asset_id;
  desc.site_id = site_id;
  desc.key_position = position;
  return SendVcasPostLocked(server, BuildVcasCreateKeyRequest(server.keyserver, site_id, asset_id, position),
                            std::move(desc));
}

void DrmManager::EraseKeyListLocked(const std::string& name, const char* reason) {
  auto it = stream_keys_.find(name);
  if (it == stream_keys_.end()) return;
  // Through the use counts: the keys shared by URL stay for the other lists,
  // and the next set-up of this one starts from fresh keys.
  ReleaseKeysLocked(it->second, name, reason);
  stream_keys_.erase(it);
}

void DrmManager::ApplyVcasCreateAssetReplyLocked(const DrmRequestDesc& request, const std::string& url,
                                                 const uint8_t* body, size_t length) {
  std::string status;
  std::string message;
  const bool read = ParseVcasCreateAssetResponse(body, length, status, message);
  if (!read || status != "OK") {
    // The list goes: the next chunk that wants it sets it up again.
    NoteKeyFailureLocked(request.stream_name, DrmRequestTypeName(request.type), url,
                         read ? "CreateAsset code='" + status + "' message='" + message + "'"
                              : "CreateAsset response processing failed: body_len=" + std::to_string(length));
    EraseKeyListLocked(request.stream_name, "failed");
    return;
  }
  LogDebug("VCAS created asset='%s'", request.content_id.c_str());
  std::shared_ptr<DrmProtectionDesc> protection = FindProtectionLocked(request.stream_name);
  if (!protection || !protection->key_server) {
    LogError("key server not found after processing VCAS CreateAsset keys_for='%s'", request.stream_name.c_str());
    return;
  }
  auto list = stream_keys_.find(request.stream_name);
  if (list == stream_keys_.end()) return;
  const int64_t now = WallNowLocked();
  uint64_t position = 0;
  for (const std::shared_ptr<DrmKeyDesc>& key : list->second) {
    if (IsVcasKeyDueLocked(request.stream_name, *key)) {
      key->requested_at = now;
      if (!SendVcasCreateKeyLocked(*protection->key_server, request.site_id, request.stream_name, request.content_id,
                                   position)) {
        key->failed = true;
      }
    }
    ++position;
  }
}

std::string DrmManager::VcasKeyUrlOfLocked(const DrmRequestDesc& request, const std::string& url) const {
  // A fetch names its key by the URL it was sent to (the answer's URL may
  // be another's after a redirect); a CreateKey is POSTed to the asset, its
  // key is the one fetched by position.
  if (request.type != kDrmRequestVcasCreateKey) return request.log_url.empty() ? url : request.log_url;
  std::shared_ptr<DrmProtectionDesc> protection = FindProtectionLocked(request.stream_name);
  if (!protection || !protection->key_server) {
    LogError("key server not found after processing VCAS CreateKey response keys_for='%s'",
             request.stream_name.c_str());
    return std::string();
  }
  return VcasCeiKeyUrl(protection->key_server->keyserver, request.site_id, request.content_id, request.key_position);
}

void DrmManager::FailVcasKeyLocked(const DrmRequestDesc& request, const std::string& url, const std::string& reason) {
  NoteKeyFailureLocked(request.stream_name, DrmRequestTypeName(request.type), url, reason);
  const std::string lookup = VcasKeyUrlOfLocked(request, url);
  auto found = keys_by_url_.find(lookup);
  if (found == keys_by_url_.end()) {
    if (!lookup.empty()) LogError("unknown key url='%s'", lookup.c_str());
    return;
  }
  // Fetched again by URL while chunks wait for it (RefreshVcasKeysLocked).
  found->second->failed = true;
}

void DrmManager::ApplyVcasKeyReplyLocked(const DrmRequestDesc& request, const std::string& url, const uint8_t* body,
                                         size_t length) {
  std::string status;
  std::string message;
  std::string key_url;
  std::string key_text;
  const char* what = request.type == kDrmRequestVcasCreateKey ? "CreateKey" : "GetKey";
  if (!ParseVcasKeyResponse(body, length, status, message, key_url, key_text)) {
    FailVcasKeyLocked(request, url,
                      std::string(what) + " response processing failed: body_len=" + std::to_string(length));
    return;
  }
  if (status != "OK") {
    FailVcasKeyLocked(request, url, std::string(what) + " code='" + status + "' message='" + message + "'");
    return;
  }
  const std::string lookup = VcasKeyUrlOfLocked(request, url);
  if (lookup.empty()) return;
  auto found = keys_by_url_.find(lookup);
  if (found == keys_by_url_.end()) {
    LogError("unknown key url='%s'", lookup.c_str());
    return;
  }
  DrmKeyDesc& key = *found->second;
  // A reply without a usable key URL leaves the one players already have.
  if (IsPlainUrl(key_url)) {
    key.client_url = key_url;
  } else if (!key_url.empty()) {
    LogError("unexpected VCAS key url for url='%s'", lookup.c_str());
  }
  if (!ReadHexKey(key_text, key.key)) {
    // The key text is a content key: its length only.
    FailVcasKeyLocked(request, url,
                      "unexpected VCAS key format key_len=" + std::to_string(key_text.size()) +
                          " response_len=" + std::to_string(length));
    return;
  }
  key.updated_at = WallNowLocked();
  NoteVcasKeyArrivedLocked(key);
  key.failed = false;
  LogDebug("updated value for VCAS key url='%s' client_url='%s'", lookup.c_str(), key.client_url.c_str());
}

void DrmManager::ApplyVcasVeiReplyLocked(const DrmRequestDesc& request, const std::string& url,
                                         HttpResponseParser& response) {
  const char* body = response.GetBody();
  const uint64_t length = body != nullptr ? response.GetBodyLength() : 0;
  if (response.GetStatus() != 200 || length != 16) {
    FailVcasKeyLocked(request, url,
                      "status " + std::to_string(response.GetStatus()) + " body_len=" +
                          std::to_string(std::min<uint64_t>(length, INT32_MAX)));
    return;
  }
  const std::string lookup = VcasKeyUrlOfLocked(request, url);
  auto found = keys_by_url_.find(lookup);
  if (found == keys_by_url_.end()) {
    LogError("unknown key url='%s'", lookup.c_str());
    return;
  }
  std::string client_url;
  for (const auto& [name, value] : response.GetResponse().headers) {
    if (name.length == 8 && strncasecmp(name.data, "location", 8) == 0) {
      client_url = value.str();
      break;
    }
  }
  const size_t query = lookup.find('?');
  if (!client_url.empty() && query != std::string::npos) client_url.append(lookup, query, std::string::npos);
  if (!IsPlainUrl(client_url)) client_url = lookup;
  DrmKeyDesc& key = *found->second;
  key.client_url = std::move(client_url);
  std::memcpy(key.key.data(), body, 16);
  key.updated_at = WallNowLocked();
  NoteVcasKeyArrivedLocked(key);
  key.failed = false;
  LogDebug("updated value for key url='%s' client_url='%s'", lookup.c_str(), key.client_url.c_str());
}
