#include "icecast/icecast_http_live_manager.h"

#include <utility>

IcecastHttpLiveManager& IcecastHttpLiveManager::Instance() {
  static IcecastHttpLiveManager manager;
  return manager;
}

IcecastHttpLiveManager::IcecastHttpLiveManager() : BaseHTTPLiveManager(kHttpLiveKindIcecast) {}

void IcecastHttpLiveManager::UnregisterStream(const std::string& key) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    metadata_.erase(key);
  }
  BaseHTTPLiveManager::UnregisterStream(key);
}

void IcecastHttpLiveManager::SetIcyMetadata(const std::string& key, std::string block) {
  std::lock_guard<std::mutex> guard(mutex_);
  metadata_[key] = std::move(block);
}

bool IcecastHttpLiveManager::GetIcyMetadata(const std::string& key, std::string& block) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = metadata_.find(key);
  if (it == metadata_.end()) return false;
  block = it->second;
  return true;
}
