#pragma once
// The process-wide manager of DVR archives. Until archives are recorded this
// is an in-memory table of archived variants by "app/stream", empty in the
// server (every DVR lookup answers false) and filled by tests.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/live/abr_dvr_readings.h"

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

class DvrManager : public IAbrDvrReadings {
 public:
  static DvrManager& Instance();

  uint64_t GetDvrWindowStart(const std::string& suffix) const override;
  bool HasArchive(const std::string& name) const override;
  bool HasArchive(const std::string& app, const std::string& stream) const;
  bool GetVariantStreamInf(const std::string& name, uint64_t time, std::string& attributes,
                           std::string& iframe_attributes, uint64_t& bandwidth,
                           const std::string& cc_group) const override;
  bool GetVariantInfo(const std::string& name, uint64_t time, AbrDvrVariantInfo& info) const override;

  // The table (tests): periods of a name, oldest first.
  void SetArchive(const std::string& name, std::vector<DvrVariantRecord> periods);
  void Clear();
  // The clock of timeshift windows (0: the wall clock).
  void SetClock(int64_t now_ms);
  // The time positions asked for, newest last (tests).
  std::vector<uint64_t> GetAskedTimes() const;

 private:
  // The period covering time (0: the newest, 1: the oldest), or nullptr.
  // Lock held.
  const DvrVariantRecord* FindLocked(const std::string& name, uint64_t time) const;

  mutable std::mutex lock_;
  std::map<std::string, std::vector<DvrVariantRecord>> archives_;
  mutable std::vector<uint64_t> asked_times_;
  int64_t clock_ = 0;
};
