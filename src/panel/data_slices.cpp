#include "panel/data_slices.h"

#include <json-c/json.h>

#include <boost/regex.hpp>
#include <ostream>

#include "core/base/json_values.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

DataSlices& DataSlices::Instance() {
  static DataSlices slices;
  return slices;
}

DataSlices::DataSlices() = default;
DataSlices::~DataSlices() = default;

bool DataSlices::Update(const std::string& hash, std::vector<DataSlice> slices) {
  std::lock_guard<std::mutex> guard(lock_);
  if (hash == hash_) return false;
  slices_ = std::move(slices);
  hash_ = hash;
  regexes_.clear();
  for (const DataSlice& slice : slices_) {
    for (const DataSliceRule& rule : slice.rules) {
      CompileRegex(rule.app);
      CompileRegex(rule.strm);
    }
  }
  return true;
}

void DataSlices::CompileRegex(const std::string& pattern) {
  if (regexes_.count(pattern) != 0) return;
  try {
    regexes_.emplace(pattern, std::make_unique<boost::regex>(pattern, boost::regex::perl));
  } catch (const std::exception&) {
    LogError("[%s] is wrong regex pattern", pattern.c_str());
  }
}

bool DataSlices::RegexSearch(const std::string& pattern, const std::string& text) const {
  auto found = regexes_.find(pattern);
  if (found == regexes_.end()) return false;
  try {
    return boost::regex_search(text, *found->second);
  } catch (const std::exception&) {
    // Too complex for the engine: the rule does not apply to this name.
    return false;
  }
}

void DataSlices::Match(const std::string& app, const std::string& stream, std::vector<DataSliceMatch>& matches) {
  matches.clear();
  std::lock_guard<std::mutex> guard(lock_);
  for (const DataSlice& slice : slices_) {
    if (slice.all_streams) {
      matches.push_back({slice.id, slice.tz, false});
      continue;
    }
    bool included = false;
    bool excluded = false;
    bool per_stream = false;
    for (const DataSliceRule& rule : slice.rules) {
      if (!rule.app.empty() && !RegexSearch(rule.app, app)) continue;
      if (!rule.strm.empty()) {
        if (!RegexSearch(rule.strm, stream)) continue;
        per_stream = true;
      }
      if (!rule.incl) {
        excluded = true;
        break;
      }
      included = true;
    }
    if (included && !excluded && (!per_stream || slice.rules.size() == 1)) {
      matches.push_back({slice.id, slice.tz, per_stream});
    }
  }
}

void DataSlices::ToJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Every text escaped: a quote in a hash or id would otherwise leave the
  // rules file unreadable, and with it every later change.
  out << "\"DataSlicesInfo\":{\"hash\":\"";
  Utils::JsonEscapeTo(out, hash_);
  out << "\",\"data_slices\":[";
  bool first_slice = true;
  for (const DataSlice& slice : slices_) {
    if (!first_slice) out << ',';
    first_slice = false;
    out << "{\"id\":\"";
    Utils::JsonEscapeTo(out, slice.id);
    out << "\",\"tz\":" << slice.tz;
    if (!slice.all_streams) {
      out << ",\"rules\":[";
      bool first = true;
      for (const DataSliceRule& rule : slice.rules) {
        if (!first) out << ',';
        first = false;
        out << "{\"incl\":" << (rule.incl ? "true" : "false");
        if (!rule.app.empty()) {
          out << ",\"app\":\"";
          Utils::JsonEscapeTo(out, rule.app);
          out << '"';
        }
        if (!rule.strm.empty()) {
          out << ",\"strm\":\"";
          Utils::JsonEscapeTo(out, rule.strm);
          out << '"';
        }
        out << '}';
      }
      out << ']';
    }
    out << '}';
  }
  out << "]}";
}

std::string DataSlices::GetHash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hash_;
}

std::vector<DataSlice> DataSlices::GetSlices() const {
  std::lock_guard<std::mutex> guard(lock_);
  return slices_;
}

std::vector<DataSlice> ReadDataSlicesSection(json_object* section, const std::string& text, std::string& hash) {
  using Utils::JsonGetString;
  std::vector<DataSlice> slices;
  hash.clear();
  using Utils::JsonMember;
  if (json_object* value = JsonMember(section, "hash")) hash = JsonGetString(value);
  Utils::ForEachJsonObject(JsonMember(section, "data_slices"), text, [&slices, &text](json_object* element) {
    DataSlice slice;
    if (json_object* value = JsonMember(element, "id")) slice.id = JsonGetString(value);
    // Minutes east of UTC, from UTC-12:00 to UTC+14:00.
    Utils::JsonReadIntField(JsonMember(element, "tz"), -720, 840, slice.tz);
    // The member alone limits the slice to its rules, even empty or null
    // (which the lookup cannot tell from absence).
    json_object* rules = JsonMember(element, "rules");
    if (json_object_object_get_ex(element, "rules", nullptr)) {
      slice.all_streams = false;
      Utils::ForEachJsonObject(rules, text, [&slice](json_object* object) {
        DataSliceRule rule;
        if (json_object* value = JsonMember(object, "incl")) rule.incl = Utils::JsonGetBool(value);
        if (json_object* value = JsonMember(object, "app")) rule.app = JsonGetString(value);
        if (json_object* value = JsonMember(object, "strm")) rule.strm = JsonGetString(value);
        slice.rules.push_back(std::move(rule));
      });
    }
    if (!slice.id.empty()) slices.push_back(std::move(slice));
  });
  return slices;
}
