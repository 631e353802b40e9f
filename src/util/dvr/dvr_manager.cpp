#include "util/dvr/dvr_manager.h"

#include "util/dvr/dvr_url.h"

DvrManager& DvrManager::Instance() {
  static DvrManager manager;
  return manager;
}

uint64_t DvrManager::GetDvrWindowStart(const std::string& suffix) const {
  int64_t now = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    now = clock_;
  }
  return ::GetDvrWindowStart(suffix, now != 0 ? now : CurrentUtcMillis());
}

bool DvrManager::HasArchive(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  return archives_.count(name) != 0;
}

bool DvrManager::HasArchive(const std::string& app, const std::string& stream) const {
  return HasArchive(app + "/" + stream);
}

const DvrVariantRecord* DvrManager::FindLocked(const std::string& name, uint64_t time) const {
  asked_times_.push_back(time);
  if (asked_times_.size() > 1000) asked_times_.erase(asked_times_.begin());
  const auto found = archives_.find(name);
  if (found == archives_.end() || found->second.empty()) return nullptr;
  if (time == 0) return &found->second.back();
  // 1: a window that opens at the start of the archive.
  if (time == 1) return &found->second.front();
  for (const DvrVariantRecord& period : found->second) {
    if (time >= period.start && time < period.end) return &period;
  }
  return nullptr;
}

bool DvrManager::GetVariantStreamInf(const std::string& name, uint64_t time, std::string& attributes,
                                     std::string& iframe_attributes, uint64_t& bandwidth,
                                     const std::string& cc_group) const {
  std::lock_guard<std::mutex> guard(lock_);
  const DvrVariantRecord* period = FindLocked(name, time);
  if (!period) return false;
  if (bandwidth == 0) bandwidth = period->bandwidth;
  attributes = "BANDWIDTH=" + std::to_string(bandwidth);
  if (!period->resolution.empty()) attributes += ",RESOLUTION=" + period->resolution;
  if (!period->codecs.empty()) attributes += ",CODECS=\"" + period->codecs + "\"";
  if (!cc_group.empty()) attributes += ",CLOSED-CAPTIONS=\"" + cc_group + "\"";
  iframe_attributes = period->iframe_attributes;
  return true;
}

bool DvrManager::GetVariantInfo(const std::string& name, uint64_t time, AbrDvrVariantInfo& info) const {
  std::lock_guard<std::mutex> guard(lock_);
  const DvrVariantRecord* period = FindLocked(name, time);
  if (!period) return false;
  info.fmp4 = period->fmp4;
  info.iframe_attributes = period->iframe_attributes;
  return true;
}

void DvrManager::SetArchive(const std::string& name, std::vector<DvrVariantRecord> periods) {
  std::lock_guard<std::mutex> guard(lock_);
  archives_[name] = std::move(periods);
}

void DvrManager::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  archives_.clear();
  asked_times_.clear();
}

void DvrManager::SetClock(int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  clock_ = now_ms;
}

std::vector<uint64_t> DvrManager::GetAskedTimes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return asked_times_;
}
