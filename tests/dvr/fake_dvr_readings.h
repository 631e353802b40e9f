#pragma once
// What the ABR masters read of the archives, as a table of periods by
// "app/stream" (the manager itself answers from recorded archives).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/abr_dvr_readings.h"
#include "dvr/dvr_url.h"

namespace test {

// One archived period of a stream as the variant lookups describe it.
struct DvrVariantRecord {
  uint64_t start = 0;  // ms since 1970, first covered instant
  uint64_t end = 0;    // ms since 1970, first instant after it
  uint64_t bandwidth = 0;
  std::string resolution;
  std::string codecs;  // the CODECS text, unquoted
  std::string iframe_attributes;
  AbrFmp4Info fmp4;
};

class FakeDvrReadings : public IAbrDvrReadings {
 public:
  uint64_t GetDvrWindowStart(const std::string& suffix) const override {
    std::lock_guard<std::mutex> guard(lock_);
    return ::GetDvrWindowStart(suffix, clock_ != 0 ? clock_ : CurrentUtcMillis());
  }
  bool HasArchive(const std::string& name) const override {
    std::lock_guard<std::mutex> guard(lock_);
    return archives_.count(name) != 0;
  }
  bool HasArchive(const std::string& app, const std::string& stream) const { return HasArchive(app + "/" + stream); }
  bool GetVariantStreamInf(const std::string& name, uint64_t time, std::string& attributes,
                           std::string& iframe_attributes, uint64_t& bandwidth,
                           const std::string& cc_group) const override {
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
  bool GetVariantInfo(const std::string& name, uint64_t time, AbrDvrVariantInfo& info) const override {
    std::lock_guard<std::mutex> guard(lock_);
    const DvrVariantRecord* period = FindLocked(name, time);
    if (!period) return false;
    info.fmp4 = period->fmp4;
    info.iframe_attributes = period->iframe_attributes;
    return true;
  }

  // Periods of a name, oldest first.
  void SetArchive(const std::string& name, std::vector<DvrVariantRecord> periods) {
    std::lock_guard<std::mutex> guard(lock_);
    archives_[name] = std::move(periods);
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    archives_.clear();
    asked_times_.clear();
  }
  void SetClock(int64_t now_ms) {
    std::lock_guard<std::mutex> guard(lock_);
    clock_ = now_ms;
  }
  // The time positions asked for, newest last.
  std::vector<uint64_t> GetAskedTimes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return asked_times_;
  }

 private:
  // The period covering time (0: the newest, 1: the oldest), or nullptr.
  const DvrVariantRecord* FindLocked(const std::string& name, uint64_t time) const {
    asked_times_.push_back(time);
    const auto found = archives_.find(name);
    if (found == archives_.end() || found->second.empty()) return nullptr;
    if (time == 0) return &found->second.back();
    if (time == 1) return &found->second.front();
    for (const DvrVariantRecord& period : found->second) {
      if (time >= period.start && time < period.end) return &period;
    }
    return nullptr;
  }

  mutable std::mutex lock_;
  std::map<std::string, std::vector<DvrVariantRecord>> archives_;
  mutable std::vector<uint64_t> asked_times_;
  int64_t clock_ = 0;
};

}  // namespace test
