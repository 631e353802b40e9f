#pragma once
// What the time-shifted ABR masters read of the DVR archives. The archives
// live above the live stream core, so AbrSettings reaches them through this
// seam, installed at start-up (none: every DVR master answers not found).
#include <cstdint>
#include <string>

#include "core/live/abr_stream_readings.h"

// The fMP4 texts of an archived rendition plus its I-frame attribute list.
struct AbrDvrVariantInfo {
  AbrFmp4Info fmp4;
  std::string iframe_attributes;
};

class IAbrDvrReadings {
 public:
  // The time position (ms since 1970) a DVR suffix asks for; 0 for the
  // newest period, or when the suffix holds no usable window.
  virtual uint64_t GetDvrWindowStart(const std::string& suffix) const = 0;
  virtual bool HasArchive(const std::string& name) const = 0;
  // The EXT-X-STREAM-INF attribute list of the archived stream name, and its
  // I-frame list (empty when none). bandwidth: used when not 0, else
  // receives the archive's. False without an archive or a period at time.
  virtual bool GetVariantStreamInf(const std::string& name, uint64_t time, std::string& attributes,
                                   std::string& iframe_attributes, uint64_t& bandwidth,
                                   const std::string& cc_group) const = 0;
  virtual bool GetVariantInfo(const std::string& name, uint64_t time, AbrDvrVariantInfo& info) const = 0;

 protected:
  ~IAbrDvrReadings() = default;
};
