#pragma once
// Data slices: named groups of streams the panel wants reported together,
// each with include/exclude rules over application and stream names
// (regular expressions, searched anywhere in the name). The statistics ask
// which slices a stream belongs to on the sync thread, while a settings
// reload may install a new list from the management thread: one lock covers
// the slices and the compiled patterns for both.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "core/sessions/recovery_stats.h"

struct json_object;

struct DataSliceRule {
  bool incl = false;
  std::string app;   // empty: any application
  std::string strm;  // empty: any stream

  bool operator==(const DataSliceRule&) const = default;
};

struct DataSlice {
  std::string id;
  int32_t tz = 0;
  // No "rules" came: every stream belongs to the slice.
  bool all_streams = true;
  std::vector<DataSliceRule> rules;

  bool operator==(const DataSlice&) const = default;
};

class DataSlices final : public IDataSliceMatcher {
 public:
  static DataSlices& Instance();
  DataSlices();
  ~DataSlices();
  DataSlices(const DataSlices&) = delete;
  DataSlices& operator=(const DataSlices&) = delete;

  // Installs the list and compiles its patterns; false, changing nothing,
  // for the stored hash.
  bool Update(const std::string& hash, std::vector<DataSlice> slices);
  void Match(const std::string& app, const std::string& stream, std::vector<DataSliceMatch>& matches) override;
  // "DataSlicesInfo":{"hash":..,"data_slices":[..]} without blanks.
  void ToJson(std::ostream& out) const;
  std::string GetHash() const;
  std::vector<DataSlice> GetSlices() const;

 private:
  // Both under lock_.
  void CompileRegex(const std::string& pattern);
  bool RegexSearch(const std::string& pattern, const std::string& text) const;

  mutable std::mutex lock_;
  std::string hash_ = "0";
  std::vector<DataSlice> slices_;
  std::map<std::string, std::unique_ptr<boost::regex>> regexes_;
};

// The "DataSlicesInfo" member: the slices with an id, and the member's hash.
// Elements that are not objects are logged with text and skipped.
std::vector<DataSlice> ReadDataSlicesSection(json_object* section, const std::string& text, std::string& hash);
