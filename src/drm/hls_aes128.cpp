// AES-128 of whole HLS chunks and parts (CBC, PKCS#7 padding, the IV being
// the media sequence number), the key URI of the playlists' key line and
// the key served at "hls.key". These run per chunk on many threads at once:
// the main lock covers the table lookup and the 16-byte key copy only.
#include <algorithm>
#include <ctime>
#include <string_view>

#include "core/base/aes128_cbc.h"
#include "core/base/logger.h"
#include "core/base/socket_buffer.h"
#include "core/seams/hls_key_source.h"
#include "drm/drm_manager.h"

namespace {

bool IsVcasHls(const DrmProtectionDesc& protection) {
  return protection.key_server &&
         (protection.key_server->type == kDrmVcasVei || protection.key_server->type == kDrmVcasCei);
}

int64_t WallSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

bool IsHlsKeyRequestPath(const std::string& path) {
  uint32_t version = 0;
  return path.find('?') == std::string::npos && path.find('/') != std::string::npos && ParseHlsKeyPath(path, version);
}

bool DrmManager::SelectVcasKeyLocked(const DrmProtectionDesc& protection, const std::string& app,
                                     const std::string& stream, uint64_t duration_ms, bool touch, uint8_t key[16],
                                     std::string* client_url) const {
  LogDebug("stream='%s/%s' is DRM protected with key server='%s'", app.c_str(), stream.c_str(),
           protection.key_server->keyserver.c_str());
  const std::string name = protection.stream_name_to_content_id ? app + "/" + stream : app;
  uint64_t position = 0;
  if (protection.key_rotation_interval > 0 && protection.key_position_count > 0) {
    const uint64_t period = static_cast<uint64_t>(protection.key_rotation_interval) * 1000;
    position = (duration_ms / period) % static_cast<uint64_t>(protection.key_position_count);
  }
  LogDebug("stream='%s/%s' duration=%llu key_pos=%d", app.c_str(), stream.c_str(),
           static_cast<unsigned long long>(duration_ms), static_cast<int>(position));
  auto it = stream_keys_.find(name);
  if (it == stream_keys_.end()) {
    LogDebug("no keys found for '%s'", name.c_str());
    return false;
  }
  const DrmKeyList& keys = it->second;
  if (keys.size() < static_cast<size_t>(protection.key_position_count)) {
    LogDebug("keys.size()=%llu < pos_count=%u", static_cast<unsigned long long>(keys.size()),
             static_cast<unsigned>(protection.key_position_count));
    return false;
  }
  DrmKeyDesc& chosen = *keys[position];
  if (chosen.updated_at == 0) {
    LogDebug("key pos=%d for '%s' was never updated", static_cast<int>(position), app.c_str());
    return false;
  }
  if (chosen.failed) {
    LogDebug("last key request pos=%d for '%s' has failed", static_cast<int>(position), app.c_str());
    return false;
  }
  std::copy(chosen.key.begin(), chosen.key.end(), key);
  if (touch) chosen.last_used_at = WallSeconds();
  if (client_url != nullptr) *client_url = chosen.client_url;
  return true;
}

bool DrmManager::GetAes128Key(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t sequence,
                              bool& encrypted, const std::string& app, const std::string& stream,
                              uint64_t chunk_start_ms, std::string& key_line) {
  encrypted = false;
  key_line.clear();
  uint8_t key[16];
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const DrmProtectionDesc* protection = nullptr;
    if (!app.empty()) {
      auto it = protections_.find(app);
      if (it != protections_.end()) protection = it->second.get();
    }
    if (protection != nullptr && IsVcasHls(*protection)) {
      if (!SelectVcasKeyLocked(*protection, app, stream, chunk_start_ms, true, key, &key_line)) {
        if (!stream.empty()) {
          NoteKeyMissingLocked(app, stream);
          // A key the key server refused or never answered is asked again
          // while chunks wait for it: playback starts once it answers.
          const std::string name = KeyListName(*protection, app, stream);
          auto keys = stream_keys_.find(name);
          if (keys != stream_keys_.end()) {
            RefreshVcasKeysLocked(*protection->key_server, name, keys->second, true);
          } else {
            // Gone with a failed CreateAsset: set up again at the same pace.
            auto failures = key_failures_.find(name);
            if (failures == key_failures_.end() || KeyRetryDueLocked(name, failures->second.last_at)) {
              SetupVcasKeysLocked(*protection, stream, name);
            }
          }
        }
        return false;
      }
    } else if (protection != nullptr && IsKeyServerProtection(protection)) {
      // CENC/CBCS keys are applied by the fMP4 packagers; MPEG-TS HLS of
      // such an application is refused before it gets here.
      return true;
    } else if (protection != nullptr && protection->key_server) {
      std::copy(protection->key_server->key.begin(), protection->key_server->key.end(), key);
    } else if (has_default_key_) {
      std::copy(default_key_.begin(), default_key_.end(), key);
    } else {
      return true;
    }
    // Under the same lock as the key: a reload in between must not list a
    // chunk under the URI of another key.
    if (key_line.empty()) key_line = GetHlsKeyUrlLocked(app);
  }
  // Written from the start of the buffer: clearing first keeps Reserve
  // from copying the previous chunk, and the storage is reused.
  output.Clear();
  if (!output.Reserve(PaddedAesSize(size))) return false;
  uint8_t iv[16];
  MakeSequenceIv(sequence, iv);
  encrypted = true;
  uint32_t written = 0;
  if (!Aes128CbcEncrypt(data, size, output.Data(), written, key, iv)) return false;
  output.SetSize(written);
  return true;
}

bool DrmManager::LookupAes128Key(const std::string& app, const std::string& stream, uint64_t sequence,
                                 uint64_t duration_ms, uint8_t key[16], uint8_t iv[16], bool& encrypted,
                                 std::string* client_url) const {
  encrypted = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const DrmProtectionDesc* protection = nullptr;
    if (!app.empty()) {
      auto it = protections_.find(app);
      if (it != protections_.end()) protection = it->second.get();
    }
    if (protection != nullptr && IsVcasHls(*protection)) {
      if (!SelectVcasKeyLocked(*protection, app, stream, duration_ms, false, key, client_url)) return false;
    } else if (protection != nullptr && IsKeyServerProtection(protection)) {
      return true;
    } else if (protection != nullptr && protection->key_server && protection->key_server->type == kDrmHlsAes128) {
      std::copy(protection->key_server->key.begin(), protection->key_server->key.end(), key);
    } else if (has_default_key_) {
      std::copy(default_key_.begin(), default_key_.end(), key);
    } else {
      return true;
    }
  }
  MakeSequenceIv(sequence, iv);
  encrypted = true;
  return true;
}

bool DrmManager::DecryptAes128Chunk(const uint8_t* data, uint32_t size, SocketBuffer& output, uint64_t sequence,
                                    bool& encrypted, const std::string& app, const std::string& stream,
                                    uint64_t duration_ms) {
  uint8_t key[16];
  uint8_t iv[16];
  if (!LookupAes128Key(app, stream, sequence, duration_ms, key, iv, encrypted, nullptr)) return false;
  if (!encrypted) return true;
  return DecryptAes128ToBuffer(data, size, output, key, iv);
}

const DrmManager::HlsKeyHistory* DrmManager::HlsKeyHistoryLocked(const std::string& name) const {
  const size_t slash = name.find('/');
  auto it = hls_keys_.find(slash == std::string::npos ? name : name.substr(0, slash));
  return it == hls_keys_.end() ? nullptr : &it->second;
}

std::string DrmManager::GetHlsKeyUrlLocked(const std::string& name) const {
  if (!name.empty()) {
    std::shared_ptr<DrmProtectionDesc> protection = FindProtectionLocked(name);
    if (protection && protection->key_server && protection->key_server->type == kDrmHlsAes128) {
      if (!protection->key_server->key_url.empty()) return protection->key_server->key_url;
      const HlsKeyHistory* history = HlsKeyHistoryLocked(name);
      return HlsKeyFileName(history == nullptr ? 0 : history->current.version);
    }
  }
  if (has_default_key_) return default_key_url_.empty() ? "hls.key" : default_key_url_;
  return std::string();
}

std::string DrmManager::GetHlsKeyUrl(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return GetHlsKeyUrlLocked(name);
}

bool DrmManager::IsHlsAes128Enabled(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!name.empty()) {
    std::shared_ptr<DrmProtectionDesc> protection = FindProtectionLocked(name);
    if (protection) return protection->key_server && protection->key_server->type == kDrmHlsAes128;
  }
  return has_default_key_;
}

bool DrmManager::GetHlsKey(const std::string& name, uint8_t key[16], uint32_t version) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!name.empty()) {
    std::shared_ptr<DrmProtectionDesc> protection = FindProtectionLocked(name);
    if (protection && protection->key_server && protection->key_server->type == kDrmHlsAes128) {
      const DrmKeyServerDesc& server = *protection->key_server;
      const HlsKeyHistory* history = HlsKeyHistoryLocked(name);
      // Lists name key_url, whatever the version: hls.key is its copy.
      if (!server.key_url.empty() || version == (history == nullptr ? 0 : history->current.version)) {
        std::copy(server.key.begin(), server.key.end(), key);
        return true;
      }
      if (history == nullptr) return false;
      for (const HlsKeyVersion& retired : history->retired) {
        if (retired.version != version) continue;
        std::copy(retired.key.begin(), retired.key.end(), key);
        return true;
      }
      return false;
    }
  }
  if (version != 0) return false;
  // A default key with its own URL is served by whoever owns that URL.
  if (has_default_key_ && default_key_url_.empty()) {
    std::copy(default_key_.begin(), default_key_.end(), key);
    return true;
  }
  return false;
}
