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
// a key whose requests failed (key server down or refusing) sooner, so
// that protected outputs start soon after the key server answers again.
constexpr int64_t kWaitingKeySeconds = 12;
constexpr int64_t kFailedKeySeconds = 2;

// Received, or asked for recently (a request time ahead of the clock, set
// back since, counts as recent too).
bool IsFresh(const DrmKeyDesc& key, int64_t now) {
  const int64_t wait = key.failed ? kFailedKeySeconds : kWaitingKeySeconds;
  return key.updated_at != 0 || now < key.requested_at || now - key.requested_at < wait;
}

}  // namespace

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
        if (IsFresh(*key, now)) need_current = false;
      } else if (key->cpi == cpi + 1) {
        if (IsFresh(*key, now)) need_next = false;
        break;
      }
    }
    if (need_current || need_next) {
      const uint32_t count = need_next ? 1 : static_cast<uint32_t>(std::max(1, protection.key_position_count));
      // The list may grow here: current stays valid through its pointer.
      RequestWidevineKeysLocked(protection, name, need_current ? cpi : cpi + 1, count, keys, 0);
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
    const int64_t wait = current->failed ? kFailedKeySeconds : kWaitingKeySeconds;
    if (current->updated_at != 0 || (now >= current->requested_at && now - current->requested_at < wait)) {
      return current;
    }
  }
  RequestWidevineKeysLocked(protection, name, current ? current->cpi : 0, 1, keys, 0);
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
                                           uint32_t first, uint32_t count, DrmKeyList& keys, uint16_t retry) {
  if (!protection.key_server) return;
  const DrmKeyServerDesc& server = *protection.key_server;
  const int64_t now = WallNowLocked();
  // The keys of the range that are listed are asked for again; with a first
  // attempt, the periods missing get waiting keys, in period order. A
  // period already listed never gets a second set (a silent key server
  // would otherwise grow the list at every renewed request).
  const uint64_t end = static_cast<uint64_t>(first) + count;
  bool found = false;
  for (const std::shared_ptr<DrmKeyDesc>& key : keys) {
    if (key->cpi >= first && key->cpi < end) {
      key->requested_at = now;
      // A new attempt is under way: waited for as one.
      if (retry == 0) key->failed = false;
      found = true;
    }
  }
  if (retry == 0) {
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
  } else if (!found) {
    LogError("dropped retry request for Widevine keys for '%s' cpi=%u/%u (no keys to update)", name.c_str(), first,
             count);
    return;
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
  LogDebug("[drm] request Widevine keys for '%s' cpi=%u/%u retry=%hu", name.c_str(), first, count, retry);
  IUrlRequestHandler* processor = RequestsProcessor();
  if (processor == nullptr || !processor->SendHttpRequest(std::move(request), this)) {
    LogError("[drm] failed to request Widevine keys for '%s' cpi=%u/%u retry=%hu", name.c_str(), first, count, retry);
    // Nothing is in flight for these periods: their waiters are told now
    // (a selection 12 s on asks again all the same).
    MarkKeysFailedLocked(name, first, count);
    return;
  }
  DrmRequestDesc desc;
  desc.type = kDrmRequestWidevine;
  desc.stream_name = name;
  desc.content_id = content_id;
  desc.first_cpi = first;
  desc.cpi_count = count;
  desc.retry = retry;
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
    LogError("[drm] Widevine response processing failed for='%s' cpi=%u/%u status='%s': body_len=%llu",
             request.stream_name.c_str(), request.first_cpi, request.cpi_count, reply_status.c_str(),
             static_cast<unsigned long long>(length));
    MarkKeysFailedLocked(request.stream_name, request.first_cpi, request.cpi_count);
    return;
  }
  const int64_t now = WallNowLocked();
  bool all_found = true;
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
      LogError("[drm] unexpected Widevine key length=%llu for '%s' cpi=%u type='%s'",
               static_cast<unsigned long long>(entry.key.size()), request.stream_name.c_str(),
               entry.crypto_period_index, entry.type.c_str());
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
  if (all_found) NoteKeyArrivedLocked(request.stream_name);
  NotifyKeyObservers(request.stream_name, !all_found);
}
