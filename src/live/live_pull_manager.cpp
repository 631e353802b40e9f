#include "live/live_pull_manager.h"

LivePullManager& LivePullManager::Instance() {
  static LivePullManager manager;
  return manager;
}

bool LivePullManager::IsPullStream(const std::string& /*app*/, const std::string& /*stream*/) const {
  return false;
}

LivePullHandle LivePullManager::RequestOnDemand(const std::string& /*app*/, const std::string& /*stream*/,
                                                RtmpStreamBufferPtr& /*ring*/) {
  return nullptr;
}

void LivePullManager::ReleaseOnDemand(LivePullHandle /*handle*/) {}

void LivePullManager::RequestOnDemandHttp(const std::string& /*app*/, const std::string& /*stream*/,
                                          int64_t /*now_ms*/) {}

std::string LivePullManager::GetHash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hash_;
}
