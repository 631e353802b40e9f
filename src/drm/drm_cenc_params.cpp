// What the fMP4 packagers ask per track: the init-segment description and
// the media-segment key of a stream protected through a key server, and the
// conversion of stored clear segments (VOD, DVR) into protected ones.
#include <algorithm>
#include <ctime>

#include "core/base/logger.h"
#include "drm/drm_manager.h"

namespace {

const char* Missing(const std::shared_ptr<DrmKeyDesc>& key) { return key ? "never updated" : "missing"; }

// The constant IV of a DASH 'cbcs' track: the key server's explicit IV, else
// one drawn for the key and kept with it. Segments without a sample group
// are decrypted with the IV of the init segment, so both must use this one.
bool DashCbcsIv(DrmKeyDesc& key, Cenc::Block16& iv) {
  if (key.iv.size() == 16) {
    iv = Cenc::MakeBlock16(key.iv.data(), 16);
    return true;
  }
  if (key.constant_iv.size() != 16) {
    Cenc::Block16 fresh{};
    if (!Cenc::RandomIv16(fresh)) return false;
    key.constant_iv.assign(fresh.begin(), fresh.end());
  }
  iv = Cenc::MakeBlock16(key.constant_iv.data(), 16);
  return true;
}

}  // namespace

void DrmManager::GetCencInitParams(const CencParamsRequest& request, CencInitResult& result) {
  result.is_protected = false;
  result.failed = false;
  result.unsupported = false;
  result.params.reset();
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = protections_.find(request.app);
  if (found == protections_.end() || !IsKeyServerProtection(found->second.get())) return;
  const DrmProtectionDesc& protection = *found->second;
  result.is_protected = true;
  auto params = std::make_shared<CencInitParams>();
  params->scheme = request.hls_fmp4 == 1 ? kCencSchemeCbcs : protection.cenc_scheme_type;
  result.params = params;
  const std::string name = KeyListName(protection, request.app, request.stream);
  auto list = stream_keys_.find(name);
  if (list == stream_keys_.end() || list->second.empty()) {
    LogDebug("[drm] key for '%s/%s' is not available", request.app.c_str(), request.stream.c_str());
    NoteKeyMissingLocked(request.app, request.stream);
    result.failed = true;
    return;
  }
  std::shared_ptr<DrmKeyDesc> key = SelectKeyLocked(name, protection, list->second, request);
  if (!key || key->updated_at == 0) {
    LogDebug("[drm] key for '%s/%s' is not available (%s)", request.app.c_str(), request.stream.c_str(),
             Missing(key));
    NoteKeyMissingLocked(request.app, request.stream);
    result.failed = true;
    RetryFailedKeyLocked(protection, request.app, request.stream, name);
    return;
  }
  if (protection.key_rotation_interval != 0) {
    // Rotating keys travel in the segments; the init segment signals the
    // scheme only.
    LogDebug("[drm] GetCencInitParams returned empty key/key_id/pssh for '%s'", name.c_str());
    return;
  }
  if (request.hls_fmp4 == 0) {
    params->pssh = key->pssh;
    Cenc::Block16 iv{};
    const bool made = params->scheme == kCencSchemeCbcs ? DashCbcsIv(*key, iv) : Cenc::RandomIv8(iv);
    if (made) params->constant_iv.assign(iv.begin(), iv.end());
    const Cenc::Block16 kid = Cenc::MakeBlock16(key->key_id.data(), key->key_id.size());
    params->key_id.assign(kid.begin(), kid.end());
    LogDebug("[drm] GetCencInitParams returned key/key_id/pssh for '%s'", name.c_str());
    return;
  }
  if (key->hls_key_tag.empty() || key->iv.size() != 16) {
    LogError("[drm] FairPlay protection is not available for '%s/%s'", request.app.c_str(), request.stream.c_str());
    result.failed = true;
    result.unsupported = true;
    return;
  }
  const Cenc::Block16 kid = Cenc::MakeBlock16(key->key_id.data(), key->key_id.size());
  params->key_id.assign(kid.begin(), kid.end());
  params->constant_iv = key->iv;
  params->scheme = kCencSchemeCbcs;
}

void DrmManager::GetCencSegmentParams(const CencParamsRequest& request, CencSegmentResult& result) {
  // Per protected fragment: the record's storage is reused, the key copied.
  result.is_protected = false;
  result.failed = false;
  result.unsupported = false;
  CencSegmentParams& params = result.params;
  params.enabled = false;
  params.scheme = kCencSchemeCbcs;
  params.constant_key = false;
  params.keys.clear();
  params.iv.reset();
  params.pssh.clear();
  params.hls_key_tag.clear();
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = protections_.find(request.app);
  if (found == protections_.end() || !IsKeyServerProtection(found->second.get())) return;
  const DrmProtectionDesc& protection = *found->second;
  result.is_protected = true;
  const std::string name = KeyListName(protection, request.app, request.stream);
  auto list = stream_keys_.find(name);
  if (list == stream_keys_.end()) {
    NoteKeyMissingLocked(request.app, request.stream);
    result.failed = true;
    return;
  }
  const bool rotation = protection.key_rotation_interval != 0;
  std::shared_ptr<DrmKeyDesc> key = SelectKeyLocked(name, protection, list->second, request);
  const bool available = key && key->updated_at != 0;
  if (!available) {
    if (!(rotation && protection.allow_not_encrypted_if_failed)) {
      LogDebug("[drm] key for '%s/%s' is not available (%s)", request.app.c_str(), request.stream.c_str(),
               Missing(key));
      NoteKeyMissingLocked(request.app, request.stream);
      result.failed = true;
      RetryFailedKeyLocked(protection, request.app, request.stream, name);
      return;
    }
    LogError("[drm] Widevine key for '%s/%s' is not available (%s) - keeping unencrypted", request.app.c_str(),
             request.stream.c_str(), Missing(key));
  }
  params.enabled = true;
  params.scheme = protection.cenc_scheme_type;
  params.constant_key = !rotation;
  if (!available) return;
  const Cenc::Block16 kid = Cenc::MakeBlock16(key->key_id.data(), key->key_id.size());
  if (request.hls_fmp4 == 0) {
    params.keys.emplace_back(key->key.data(), kid);
    Cenc::Block16 iv{};
    if (params.scheme == kCencSchemeCbcs && !rotation && DashCbcsIv(*key, iv)) params.iv = iv;
    if (rotation) params.pssh.assign(key->pssh.begin(), key->pssh.end());
    return;
  }
  if (request.hls_fmp4 != 1) {
    result.failed = true;
    result.unsupported = true;
    return;
  }
  if (key->hls_key_tag.empty() || key->iv.size() != 16) {
    LogError("[drm] FairPlay protection is not available for '%s/%s'", request.app.c_str(), request.stream.c_str());
    result.failed = true;
    result.unsupported = true;
    return;
  }
  params.scheme = kCencSchemeCbcs;
  params.iv = Cenc::MakeBlock16(key->iv.data(), key->iv.size());
  params.keys.emplace_back(key->key.data(), kid);
  params.hls_key_tag = key->hls_key_tag;
}

std::shared_ptr<std::vector<uint8_t>> DrmManager::encryptCencChunk(const std::string& app, const std::string& stream,
                                                                   const uint8_t* data, uint32_t size, int kind,
                                                                   const uint8_t* init, uint32_t init_size, bool hls,
                                                                   int video_codec) {
  const bool video = kind == kVodCencVideoInit || kind == kVodCencVideoMedia;
  CencParamsRequest request;
  request.hls_fmp4 = hls ? 1 : 0;
  request.is_video = video;
  request.app = app;
  request.stream = stream;
  ICencSegmentConverter* converter = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    converter = converter_;
  }
  if (kind == kVodCencVideoInit || kind == kVodCencAudioInit) {
    CencInitResult result;
    GetCencInitParams(request, result);
    if (!result.is_protected || result.failed || !result.params || converter == nullptr) {
      LogError("encryptCencChunk: failed to add cenc init segment for [%s/%s], response cenc_required: %d",
               app.c_str(), stream.c_str(), result.is_protected ? 1 : 0);
      return nullptr;
    }
    return video ? converter->MakeVideoInit(data, size, *result.params)
                 : converter->MakeAudioInit(data, size, *result.params);
  }
  if (kind == kVodCencVideoMedia || kind == kVodCencAudioMedia) {
    CencSegmentResult result;
    GetCencSegmentParams(request, result);
    if (!result.is_protected || result.failed || converter == nullptr) {
      LogError("EncryptCencChunk failed to encrypt segment for [%s/%s] cenc_required=%d", app.c_str(),
               stream.c_str(), result.is_protected ? 1 : 0);
      return nullptr;
    }
    const uint32_t codec = video_codec == 2 ? 0x68766331 /* 'hvc1' */ : 0x61766331 /* 'avc1' */;
    return converter->MakeMedia(video, data, size, init, init_size, result.params, codec);
  }
  LogError("encryptCencChunk: unexpected segment type: %d", kind);
  return nullptr;
}
