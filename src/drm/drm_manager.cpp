#include "drm/drm_manager.h"

#include <utility>

#include "core/base/socket_buffer.h"

DrmManager& DrmManager::Instance() {
  static DrmManager manager;
  return manager;
}

void DrmManager::RegisterStream(const std::string& app, const std::string& stream, uint32_t /*protocols*/) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_streams_.insert(app + "/" + stream);
}

void DrmManager::UnregisterStream(const std::string& app, const std::string& stream) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_streams_.erase(app + "/" + stream);
}

void DrmManager::GetCencInitParams(const CencParamsRequest& request, CencInitResult& result) {
  std::lock_guard<std::mutex> guard(mutex_);
  result.is_protected = false;
  result.failed = false;
  result.params.reset();
  if (!test_protection_) return;
  const DrmTestProtection& test = *test_protection_;
  if (!(request.is_video ? test.protect_video : test.protect_audio)) return;
  result.is_protected = true;
  result.failed = test.init_failed;
  result.params = std::make_shared<const CencInitParams>(test.init);
}

void DrmManager::GetCencSegmentParams(const CencParamsRequest& request, CencSegmentResult& result) {
  std::lock_guard<std::mutex> guard(mutex_);
  result.is_protected = false;
  result.failed = false;
  result.params = CencSegmentParams();
  if (!test_protection_) return;
  const DrmTestProtection& test = *test_protection_;
  if (!(request.is_video ? test.protect_video : test.protect_audio)) return;
  result.is_protected = true;
  result.failed = test.segment_failed;
  if (!result.failed) result.params = test.segment;
}

void DrmManager::SetTestProtection(std::optional<DrmTestProtection> protection) {
  std::lock_guard<std::mutex> guard(mutex_);
  test_protection_ = std::move(protection);
}

bool DrmManager::GetAes128KeyForStream(const SocketBuffer& clear, SocketBuffer& output, uint64_t sequence,
                                       bool& encrypted, const std::string& app, const std::string& stream,
                                       uint64_t chunk_start_ms, std::string& key_line) {
  return GetAes128Key(clear.Data(), clear.Size(), output, sequence, encrypted, app, stream, chunk_start_ms,
                      key_line);
}

bool DrmManager::IsStreamRegistered(const std::string& app, const std::string& stream) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_streams_.count(app + "/" + stream) != 0;
}

size_t DrmManager::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_streams_.size();
}

bool DrmManager::IsKeyServerProtected(const std::string& /*app*/) const { return false; }

bool DrmManager::IsCpixProtected(const std::string& /*app*/, const std::string& /*stream*/,
                                 std::string& key_text) const {
  key_text.clear();
  return false;
}

bool DrmManager::RequestMissingKeys(const std::string& /*app*/, const std::string& /*stream*/,
                                    IDrmKeysObserver* /*observer*/) {
  return false;
}

std::shared_ptr<std::vector<uint8_t>> DrmManager::encryptCencChunk(const std::string& /*app*/,
                                                                   const std::string& /*stream*/,
                                                                   const uint8_t* /*data*/, uint32_t /*size*/,
                                                                   int /*kind*/, const uint8_t* /*init*/,
                                                                   uint32_t /*init_size*/, bool /*hls*/,
                                                                   int /*video_codec*/) {
  return nullptr;
}

bool DrmManager::EnsureStreamProtection(const std::string& /*app*/, const std::string& /*stream*/) const {
  return false;
}
