#include "drm/drm_manager.h"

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

void DrmManager::GetCencInitParams(const CencParamsRequest& /*request*/, CencInitResult& result) {
  result.is_protected = false;
  result.failed = false;
  result.params.reset();
}

bool DrmManager::GetAes128KeyForStream(const SocketBuffer& /*clear*/, SocketBuffer& /*output*/,
                                       uint64_t /*sequence*/, bool& encrypted, const std::string& /*app*/,
                                       const std::string& /*stream*/, uint64_t /*chunk_start_ms*/,
                                       std::string& key_line) {
  encrypted = false;
  key_line.clear();
  return true;
}

bool DrmManager::IsStreamRegistered(const std::string& app, const std::string& stream) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_streams_.count(app + "/" + stream) != 0;
}

size_t DrmManager::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_streams_.size();
}
