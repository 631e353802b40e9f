// Protected outputs fail closed: while a stream's key is missing its
// protected lists and segments are answered 503 (the packagers withhold
// the segments), the wait is logged once when it starts and once when the
// key arrives, and a key that failed is asked for again while packagers
// still want it, so playback starts as soon as the key server answers.
// Outputs a protection cannot cover are refused, never served clear.
#include <algorithm>
#include <ctime>

#include "core/base/logger.h"
#include "drm/drm_manager.h"

namespace {

constexpr int64_t kFailedKeyRetrySeconds = 2;
constexpr int64_t kFailedKeyRetryMaxSeconds = 10;
// While a key server keeps failing, a line at most this often.
constexpr int64_t kFailureLineSeconds = 60;
// The output bits set-up takes (fMP4 HLS, DASH): those a key server keys.
constexpr uint32_t kKeyedOutputs = 4 | 256;

bool CoversName(const std::string& list, const std::string& wait) {
  // A list named "app" (streams sharing keys) covers every "app/stream".
  return wait == list || (wait.size() > list.size() && wait.compare(0, list.size(), list) == 0 &&
                          wait[list.size()] == '/');
}

const char* ClearOutputName(int output) {
  switch (output) {
    case DrmManager::kOutputRtmp:
      return "RTMP playback";
    case DrmManager::kOutputRtsp:
      return "RTSP playback";
    case DrmManager::kOutputMpegts:
      return "continuous MPEG-TS";
    case DrmManager::kOutputIcecast:
      return "Icecast";
    case DrmManager::kOutputThumbnail:
      return "Live thumbnails";
    case DrmManager::kOutputDvrThumbnail:
      return "DVR thumbnails";
    case DrmManager::kOutputMpegtsSender:
      return "MPEG-TS output (UDPSenderSettings)";
    case DrmManager::kOutputRepublish:
      return "Re-publishing";
    case DrmManager::kOutputDvrExport:
      return "DVR MP4 export";
    default:
      return "KWIQ websocket";
  }
}

}  // namespace

bool DrmManager::IsKeyPending(const std::string& app, const std::string& stream) const {
  if (key_wait_count_.load(std::memory_order_acquire) == 0) return false;
  std::string name;
  name.reserve(app.size() + 1 + stream.size());
  name.append(app).append(1, '/').append(stream);
  std::lock_guard<std::mutex> guard(mutex_);
  return key_waits_.count(name) != 0;
}

bool DrmManager::IsCencKeyMissing(const std::string& app, const std::string& stream) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::shared_ptr<DrmProtectionDesc> protection = FindProtectionLocked(app);
  if (!IsKeyServerProtection(protection.get())) return false;
  const std::string name = KeyListName(*protection, app, stream);
  auto list = stream_keys_.find(name);
  if (list == stream_keys_.end()) {
    SetupStreamProtectionLocked(app, stream, kKeyedOutputs);
    list = stream_keys_.find(name);
  }
  // A kind that keeps no list for these outputs is not waited for here:
  // its segments fail on their own.
  if (list == stream_keys_.end() || list->second.empty()) return false;
  for (const std::shared_ptr<DrmKeyDesc>& key : list->second) {
    if (key->updated_at != 0 && !key->failed) return false;
  }
  NoteKeyMissingLocked(app, stream);
  RetryFailedKeyLocked(*protection, app, stream, name);
  return true;
}

bool DrmManager::IsWaitingLocked(const std::string& name) const {
  for (auto it = key_waits_.lower_bound(name); it != key_waits_.end() && CoversName(name, *it); ++it) return true;
  return false;
}

void DrmManager::NoteKeyMissingLocked(const std::string& app, const std::string& stream) {
  const std::string name = app + "/" + stream;
  if (!key_waits_.insert(name).second) return;
  key_wait_count_.store(key_waits_.size(), std::memory_order_release);
  // Under a key server the wait is told by its first failure, with the
  // address and the reason (NoteKeyFailureLocked); a request still under
  // way is no failure yet.
  std::shared_ptr<DrmProtectionDesc> protection = FindProtectionLocked(app);
  const bool remote = protection && protection->key_server && protection->key_server->type != kDrmHlsAes128;
  (remote ? LogVerbose : LogError)(
      "[drm] no key for '%s' yet: its protected lists and segments answer 503 until the key server gives one",
      name.c_str());
}

void DrmManager::NoteKeyFailureLocked(const std::string& name, const std::string& type, const std::string& url,
                                      const std::string& reason) {
  const int64_t now = WallNowLocked();
  auto [it, first] = key_failures_.try_emplace(name);
  KeyFailures& failures = it->second;
  ++failures.count;
  // Failures within a second of the last are one round of attempts (the
  // positions of a VCAS list fail together): the pace counts rounds.
  if (first || now - failures.last_at >= 1) ++failures.rounds;
  failures.last_at = now;
  if (first) {
    failures.first_at = now;
    failures.told_at = now;
    LogError("[drm] %s key server url='%s' gives no key for '%s': %s; its protected lists and segments answer 503 "
             "until it does (asked again every %lld s at first, up to every %lld s)",
             type.c_str(), url.c_str(), name.c_str(), reason.c_str(), static_cast<long long>(kFailedKeyRetrySeconds),
             static_cast<long long>(kFailedKeyRetryMaxSeconds));
  } else if (now - failures.told_at >= kFailureLineSeconds) {
    failures.told_at = now;
    LogWarning("[drm] %s key server url='%s' still gives no key for '%s': %u failed attempts in %lld s, the last: %s",
               type.c_str(), url.c_str(), name.c_str(), failures.count,
               static_cast<long long>(now - failures.first_at), reason.c_str());
  } else {
    LogVerbose("[drm] %s key server url='%s' gave no key for '%s' (attempt %u): %s", type.c_str(), url.c_str(),
               name.c_str(), failures.count, reason.c_str());
  }
}

int64_t DrmManager::KeyRetryDelayLocked(const std::string& name) const {
  auto it = key_failures_.find(name);
  if (it == key_failures_.end() || it->second.rounds <= 1) return kFailedKeyRetrySeconds;
  const uint32_t doublings = std::min<uint32_t>(it->second.rounds - 1, 4);
  return std::min<int64_t>(kFailedKeyRetrySeconds << doublings, kFailedKeyRetryMaxSeconds);
}

bool DrmManager::KeyRetryDueLocked(const std::string& name, int64_t asked_at) const {
  const int64_t now = WallNowLocked();
  return now >= asked_at && now - asked_at >= KeyRetryDelayLocked(name);
}

void DrmManager::FailKeyRequestLocked(const std::string& name, int32_t type, const std::string& url,
                                      const std::string& reason, uint32_t first, uint32_t count) {
  NoteKeyFailureLocked(name, DrmRequestTypeName(type), url, reason);
  MarkKeysFailedLocked(name, first, count);
}

void DrmManager::NoteKeyArrivedLocked(const std::string& name) {
  std::string after;
  auto failures = key_failures_.find(name);
  if (failures != key_failures_.end()) {
    after = " after " + std::to_string(failures->second.count) + " failed attempt(s) in " +
            std::to_string(WallNowLocked() - failures->second.first_at) + " s";
    key_failures_.erase(failures);
  }
  bool told = false;
  for (auto it = key_waits_.lower_bound(name); it != key_waits_.end() && CoversName(name, *it);) {
    if (!told) LogInfo("[drm] key for '%s' arrived%s: its protected outputs are served", name.c_str(), after.c_str());
    told = true;
    it = key_waits_.erase(it);
  }
  if (!told && !after.empty()) LogInfo("[drm] key for '%s' arrived%s", name.c_str(), after.c_str());
  key_wait_count_.store(key_waits_.size(), std::memory_order_release);
}

void DrmManager::RetryFailedKeyLocked(const DrmProtectionDesc& protection, const std::string& app,
                                      const std::string& stream, const std::string& name) {
  // The single-key kinds: Widevine asks for its periods on its own.
  if (!protection.key_server || !IsCpixKeyServer(&protection)) return;
  auto list = stream_keys_.find(name);
  if (list == stream_keys_.end() || list->second.size() != 1) return;
  const DrmKeyDesc& key = *list->second.front();
  if (key.updated_at != 0 || !key.failed) return;
  if (!KeyRetryDueLocked(name, key.requested_at)) return;
  for (const auto& [id, request] : pending_requests_) {
    if (request.stream_name == name) return;
  }
  LogDebug("[drm] asking again for the key of '%s'", name.c_str());
  ReleaseKeysLocked(list->second, name, "failed");
  stream_keys_.erase(list);
  SetupStreamProtectionLocked(app, stream, kKeyedOutputs);
}

bool DrmManager::RefusesOutput(const std::string& app, const std::string& stream, ProtectedOutput output,
                               bool tell) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = protections_.find(app);
  if (found == protections_.end() || !found->second || !found->second->key_server) return false;
  const int32_t type = found->second->key_server->type;
  const bool key_server = IsKeyServerProtection(found->second.get());
  const bool refused = output == kOutputHlsTs ? key_server : output == kOutputDash ? !key_server : true;
  if (!refused) return false;
  if (tell && refusals_told_.emplace(app, static_cast<int>(output)).second) {
    if (output != kOutputHlsTs && output != kOutputDash) {
      LogError("%s of application '%s' is not served (first asked by [%s/%s]): its DRM type '%s' does not encrypt it",
               ClearOutputName(output), app.c_str(), app.c_str(), stream.c_str(), DrmTypeWord(type));
    } else if (output == kOutputHlsTs) {
      LogError("MPEG-TS HLS of application '%s' is not served (first asked by [%s/%s]): its DRM type '%s' gives "
               "CENC/CBCS keys only, which are not handed out for AES-128",
               app.c_str(), app.c_str(), stream.c_str(), DrmTypeWord(type));
    } else {
      LogError("DASH of application '%s' is not served (first asked by [%s/%s]): its DRM type '%s' protects HLS "
               "with AES-128 only",
               app.c_str(), app.c_str(), stream.c_str(), DrmTypeWord(type));
    }
  }
  return true;
}

void DrmManager::NoteVcasKeyArrivedLocked(const DrmKeyDesc& key) {
  if (key_waits_.empty()) return;
  // A VCAS key is shared by URL: every list holding it whose keys are all
  // there now ends its wait.
  for (const auto& [name, keys] : stream_keys_) {
    bool holds = false;
    bool complete = true;
    for (const std::shared_ptr<DrmKeyDesc>& held : keys) {
      holds = holds || held.get() == &key;
      complete = complete && held->updated_at != 0;
    }
    if (holds && complete) NoteKeyArrivedLocked(name);
  }
}
