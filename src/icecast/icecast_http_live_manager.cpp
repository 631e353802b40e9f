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
    stream_infos_.erase(key);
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

void IcecastHttpLiveManager::SetStreamInfo(const std::string& app, const std::string& stream,
                                           const IcecastStreamInfo& info, const std::string& source_name) {
  IcecastStreamInfo kept = info;
  kept.source_name = source_name;
  if (!source_name.empty()) kept.stream_title = source_name;
  std::lock_guard<std::mutex> guard(mutex_);
  stream_infos_[app + "/" + stream] = std::move(kept);
}

int IcecastHttpLiveManager::GetStreamSettings(const std::string& key, IcecastStreamInfo& info) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = stream_infos_.find(key);
  if (it == stream_infos_.end()) return 0;
  info = it->second;
  return 1;
}
