// Widevine keys: one per track type and crypto period. With key rotation
// the selection keeps the current and the next period asked for and drops
// the periods that have passed; replies fill the waiting keys.
#include <time.h>

#include <algorithm>
#include <ctime>

#include "core/base/drm_constants.h"
#include "core/base/logger.h"
#include "core/server/server.h"
#include "drm/drm_manager.h"
#include "drm/widevine_messages.h"

namespace {

// A request unanswered for this long is sent again at the next selection;
// a key whose requests failed (key server down or refusing) at the pace of
// every key-server kind (KeyRetryDueLocked).
constexpr int64_t kWaitingKeySeconds = 12;

}  // namespace

bool DrmManager::IsWidevineKeyFreshLocked(const std::string& name, const DrmKeyDesc& key) const {
  // A request time ahead of the clock, set back since, counts as recent.
  if (key.updated_at != 0) return true;
  if (key.failed) return !KeyRetryDueLocked(name, key.requested_at);
  const int64_t now = WallNowLocked();
  return now < key.requested_at || now - key.requested_at < kWaitingKeySeconds;
}

int64_t MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec);
}

void DrmManager::SetClocksForTesting(SecondsClock monotonic, SecondsClock wall) {
  std::lock_guard<std::mutex> guard(mutex_);
  monotonic_clock_ = std::move(monotonic);
  wall_clock_ = std::move(wall);
}

int64_t DrmManager::MonotonicNowLocked() const { return monotonic_clock_ ? monotonic_clock_() : MonotonicSeconds(); }

int64_t DrmManager::WallNowLocked() const {
  return wall_clock_ ? wall_clock_() : static_cast<int64_t>(std::time(nullptr));
}

std::shared_ptr<DrmKeyDesc> DrmManager::SelectKeyLocked(const std::string& name, const DrmProtectionDesc& protection,
                                                        DrmKeyList& keys, const CencParamsRequest& track) {
  const int64_t now = WallNowLocked();
  if (IsCpixKeyServer(&protection)) {
    if (keys.size() != 1) return nullptr;
    keys.front()->last_used_at = now;
    return keys.front();
  }
  if (!protection.key_server || protection.key_server->type != kDrmWidevine) return nullptr;
  const std::string type = WidevineTrackTypeOf(track.is_video, track.width, track.height);
  if (protection.key_rotation_interval > 0) {
    const int64_t monotonic = std::max<int64_t>(0, MonotonicNowLocked());
    const uint32_t cpi = static_cast<uint32_t>(monotonic / protection.key_rotation_interval);
    RemoveExpiredKeysLocked(name, cpi, keys);
    bool need_current = true;
    bool need_next = true;
    std::shared_ptr<DrmKeyDesc> current;
    for (const std::shared_ptr<DrmKeyDesc>& key : keys) {
      if (key->track_type != type) continue;
      if (key->cpi == cpi && !current) {
        current = key;
        if (IsWidevineKeyFreshLocked(name, *key)) need_current = false;
      } else if (key->cpi == cpi + 1) {
        if (IsWidevineKeyFreshLocked(name, *key)) need_next = false;
        break;
      }
    }
    if (need_current || need_next) {
      const uint32_t count = need_next ? 1 : static_cast<uint32_t>(std::max(1, protection.key_position_count));
      // The list may grow here: current stays valid through its pointer.
      RequestWidevineKeysLocked(protection, name, need_current ? cpi : cpi + 1, count, keys);
    }
    if (!current) {
      LogError("[drm] Widevine key for '%s' cpi=%u is not available", name.c_str(), cpi);
      return nullptr;
    }
    current->last_used_at = now;
    return current;
  }
  std::shared_ptr<DrmKeyDesc> current;
  for (const std::shared_ptr<DrmKeyDesc>& key : keys) {
    if (key->track_type == type) {
      current = key;
      break;
    }
  }
  if (current) {
    current->last_used_at = now;
    if (IsWidevineKeyFreshLocked(name, *current)) return current;
  }
  RequestWidevineKeysLocked(protection, name, current ? current->cpi : 0, 1, keys);
  return current;
}

void DrmManager::RemoveExpiredKeysLocked(const std::string& name, uint32_t cpi, DrmKeyList& keys) {
  size_t expired = 0;
  while (expired < keys.size() && keys[expired]->cpi < cpi) {
    LogDebug("[drm] remove expired key for '%s' cpi=%u type='%s'", name.c_str(), keys[expired]->cpi,
             keys[expired]->track_type.c_str());
    ++expired;
  }
  if (expired != 0) keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(expired));
}

void DrmManager::RequestWidevineKeysLocked(const DrmProtectionDesc& protection, const std::string& name,
                                           uint32_t first, uint32_t count, DrmKeyList& keys) {
  if (!protection.key_server) return;
  const DrmKeyServerDesc& server = *protection.key_server;
  const int64_t now = WallNowLocked();
  // The keys of the range that are listed are asked for again; the periods
  // missing get waiting keys, in period order. A period already listed
  // never gets a second set (a silent key server would otherwise grow the
  // list at every renewed request).
  const uint64_t end = static_cast<uint64_t>(first) + count;
  for (const std::shared_ptr<DrmKeyDesc>& key : keys) {
    if (key->cpi >= first && key->cpi < end) {
      key->requested_at = now;
      // A new attempt is under way: waited for as one.
      key->failed = false;
    }
  }
  {
    for (uint64_t period = first; period < end; ++period) {
      auto listed = std::find_if(keys.begin(), keys.end(), [period](const auto& key) { return key->cpi == period; });
      if (listed != keys.end()) continue;
      auto at = std::upper_bound(keys.begin(), keys.end(), period,
                                 [](uint64_t value, const auto& key) { return value < key->cpi; });
      DrmKeyList added;
      for (std::string_view type : kWidevineTrackTypes) {
        auto key = std::make_shared<DrmKeyDesc>();
        key->track_type = std::string(type);
        key->cpi = static_cast<uint32_t>(period);
        key->requested_at = now;
        key->use_count = 1;
        key->last_used_at = now;
        added.push_back(std::move(key));
      }
      keys.insert(at, added.begin(), added.end());
    }
  }
  const size_t slash = name.find('/');
  std::string content_id = protection.ContentIdFor(slash == std::string::npos ? std::string() : name.substr(slash + 1));
  if (content_id.empty()) content_id = name;
  auto request = std::make_unique<UrlRequest>(kUrlRequestPost, server.keyserver);
  // The key wait reports failures, once (drm_key_waits.cpp).
  request->quiet_failures = true;
  request->body = BuildWidevineKeyRequest(server.widevine_signer, server.widevine_aes_signing_key,
                                          server.widevine_aes_signing_iv, content_id, first, count,
                                          static_cast<uint32_t>(std::max(0, protection.key_rotation_interval)));
  request->content_type = "application/json";
  request->log_url = MaskDrmUrl(server.keyserver, false);
  // The signature is a function of the signing key: it stays out of logs.
  request->log_body = false;
  const uint64_t id = NextRequestIdLocked();
  request->request_id = id;
  LogDebug("[drm] request Widevine keys for '%s' cpi=%u/%u", name.c_str(), first, count);
  IUrlRequestHandler* processor = RequestsProcessor();
  if (processor == nullptr || !processor->SendHttpRequest(std::move(request), this)) {
    // Nothing is in flight for these periods: their waiters are told now.
    FailKeyRequestLocked(name, kDrmRequestWidevine, MaskDrmUrl(server.keyserver, false),
                         processor == nullptr ? "no requests processor" : "the request was not sent", first, count);
    return;
  }
  DrmRequestDesc desc;
  desc.type = kDrmRequestWidevine;
  desc.stream_name = name;
  desc.content_id = content_id;
  desc.first_cpi = first;
  desc.cpi_count = count;
  desc.log_url = MaskDrmUrl(server.keyserver, false);
  pending_requests_[id] = std::move(desc);
}

void DrmManager::ApplyWidevineReplyLocked(const DrmRequestDesc& request, int status, const uint8_t* body,
                                          size_t length, uint64_t request_id) {
  // The body holds the content keys: its length only.
  LogDebug("[drm] response for='%s' cpi=%u/%u from Widevine server: status=%d body_len=%llu id=%llu",
           request.stream_name.c_str(), request.first_cpi, request.cpi_count, status,
           static_cast<unsigned long long>(length), static_cast<unsigned long long>(request_id));
  auto list = stream_keys_.find(request.stream_name);
  if (list == stream_keys_.end()) {
    LogError("[drm] failed to find app/stream key(s) to update for '%s'", request.stream_name.c_str());
    NotifyKeyObservers(request.stream_name, true);
    return;
  }
  std::string reply_status;
  std::vector<WidevineKeyEntry> entries;
  const bool read = ParseWidevineKeyResponse(body, length, reply_status, entries);
  if (!read || reply_status != "OK") {
    FailKeyRequestLocked(request.stream_name, request.type, request.log_url,
                         "response processing failed cpi=" + std::to_string(request.first_cpi) + "/" +
                             std::to_string(request.cpi_count) + " status='" + reply_status +
                             "': body_len=" + std::to_string(length),
                         request.first_cpi, request.cpi_count);
    return;
  }
  const int64_t now = WallNowLocked();
  bool all_found = true;
  std::string unusable;
  for (const WidevineKeyEntry& entry : entries) {
    auto key = std::find_if(list->second.begin(), list->second.end(), [&entry](const auto& candidate) {
      return candidate->cpi == entry.crypto_period_index && candidate->track_type == entry.type;
    });
    if (key == list->second.end()) {
      LogError("[drm] not found Widevine key to update for '%s' cpi=%u type='%s'", request.stream_name.c_str(),
               entry.crypto_period_index, entry.type.c_str());
      all_found = false;
      continue;
    }
    // Anything but 16 bytes would encrypt with a key no player holds.
    if (entry.key.size() != 16) {
      if (unusable.empty()) {
        unusable = "key length=" + std::to_string(entry.key.size()) + " cpi=" +
                   std::to_string(entry.crypto_period_index) + " type='" + entry.type + "'";
      }
      all_found = false;
      continue;
    }
    DrmKeyDesc& target = **key;
    std::copy(entry.key.begin(), entry.key.end(), target.key.begin());
    target.key_id = entry.key_id;
    target.pssh = entry.pssh;
    target.updated_at = now;
    target.failed = false;
    LogDebug("[drm] added Widevine key for '%s' cpi=%u type='%s'", request.stream_name.c_str(),
             entry.crypto_period_index, entry.type.c_str());
  }
  // The keys asked for that the answer left out (or gave unusable) fail
  // like a failed request: asked again at the same pace, told once.
  const uint64_t end = static_cast<uint64_t>(request.first_cpi) + request.cpi_count;
  size_t missing = 0;
  for (const std::shared_ptr<DrmKeyDesc>& key : list->second) {
    if (key->cpi >= request.first_cpi && key->cpi < end && key->updated_at == 0) {
      key->failed = true;
      ++missing;
    }
  }
  if (missing != 0) {
    NoteKeyFailureLocked(request.stream_name, DrmRequestTypeName(request.type), request.log_url,
                         "the answer holds no usable key for " + std::to_string(missing) + " of the keys asked" +
                             (unusable.empty() ? std::string() : " (" + unusable + ")"));
  } else if (all_found) {
    NoteKeyArrivedLocked(request.stream_name);
  }
  NotifyKeyObservers(request.stream_name, !all_found || missing != 0);
}
