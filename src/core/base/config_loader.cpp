#include "core/base/config_loader.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>
#include <string_view>
#include <unordered_map>

#include "core/base/config.h"
#include "core/base/config_keys.h"
#include "core/base/file_locations.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

constexpr char kConfigTrimChars[] = " \t\r\n";

const std::unordered_map<std::string_view, const ConfigKeyRow*>& KeyIndex() {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, const ConfigKeyRow*>();
    for (const ConfigKeyRow& row : ConfigKeyTable::AllRows()) map->emplace(row.key, &row);
    return map;
  }();
  return *index;
}

}  // namespace

int ParseLogLevel(const std::string& text) {
  static const char* const kNames[] = {"none", "error", "info", "verbose", "debug"};
  for (int i = 0; i < 5; ++i) {
    if (Utils::EqualsIgnoringCase(text, kNames[i])) return i;
  }
  return -1;
}

bool ReadConfigDecimal(const std::string& value, int64_t& result) {
  // One sign, as strtol takes it: "+2" is 2.
  const bool negative = !value.empty() && value[0] == '-';
  const bool signed_text = negative || (!value.empty() && value[0] == '+');
  const size_t first = signed_text ? 1 : 0;
  if (value.size() == first) return false;
  int64_t v = 0;
  bool saturated = false;
  for (size_t i = first; i < value.size(); ++i) {
    const char c = value[i];
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    if (!saturated && v > (INT64_MAX - digit) / 10) saturated = true;
    if (!saturated) v = v * 10 + digit;
  }
  if (saturated) {
    result = negative ? INT64_MIN : INT64_MAX;
  } else {
    result = negative ? -v : v;
  }
  return true;
}

bool ParseConfigIntStrict(const std::string& value, int32_t& result) {
  int64_t v = 0;
  if (!ReadConfigDecimal(value, v)) return false;
  result = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
  return true;
}

int32_t ParseConfigInt(const std::string& value) {
  int32_t result = 0;
  if (!ParseConfigIntStrict(value, result)) throw ConfigNumberError(value);
  return result;
}

bool ParseConfigBool(const std::string& value, bool& result) { return Utils::ReadBoolWord(value, result); }

int64_t ParseConfigInt64(const std::string& value) {
  int64_t result = 0;
  if (!ReadConfigDecimal(value, result)) throw ConfigNumberError(value);
  return result;
}

bool ParseConfigUnsigned(const std::string& value, uint64_t& result) {
  int64_t v = 0;
  if (value.empty() || value[0] == '-' || !ReadConfigDecimal(value, v)) return false;
  result = static_cast<uint64_t>(v) > UINT32_MAX ? UINT32_MAX : static_cast<uint64_t>(v);
  return true;
}

namespace {

// Digits with at most one ".", read by strtod: nothing before or after the
// number, and none of strtod's other forms (sign, exponent, hexadecimal,
// "inf").
bool ParseWholeDouble(const std::string& text, double& result) {
  bool digit = false, point = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digit) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v) || v < 0) return false;
  result = v;
  return true;
}

}  // namespace

bool ParseConfigDouble(const std::string& value, double& result) { return ParseWholeDouble(value, result); }

bool ParseTimeout(const std::string& text, int64_t& seconds) {
  int64_t multiplier = 3600;
  std::string number = text;
  const char unit = text.empty() ? '\0' : text.back();
  if (unit == 's' || unit == 'S') {
    multiplier = 1;
  } else if (unit == 'm' || unit == 'M') {
    multiplier = 60;
  }
  if (unit == 's' || unit == 'S' || unit == 'm' || unit == 'M' || unit == 'h' || unit == 'H') number.pop_back();
  int64_t v = 0;
  if (!ReadConfigDecimal(number, v) || v < 1 || v > INT32_MAX) {
    LogError("invalid timeout value='%s' (a whole number from 1 to 2147483647: hours, or with s or m seconds or "
             "minutes)",
             text.c_str());
    return false;
  }
  seconds = static_cast<int64_t>(v) * multiplier;
  return true;
}

bool ParseSize(const std::string& text, uint64_t& bytes, uint64_t unit) {
  std::string number = text;
  uint64_t multiplier = unit;
  static const struct {
    const char* suffix;
    uint64_t multiplier;
  } kUnits[] = {{"GB", 1073741824}, {"MB", 1048576}, {"KB", 1024},
                {"G", 1073741824},  {"M", 1048576},  {"K", 1024}};
  for (const auto& u : kUnits) {
    if (Utils::EndsWith(text, u.suffix)) {
      number.resize(text.size() - std::strlen(u.suffix));
      multiplier = u.multiplier;
      break;
    }
  }
  double value = 0;
  if (!ParseWholeDouble(number, value)) return false;
  const long double product = static_cast<long double>(value) * multiplier;
  // 2^64 is the first value that no longer fits.
  if (product >= 18446744073709551616.0L) return false;
  bytes = static_cast<uint64_t>(product);
  return true;
}

ConfigParamResult ApplyIntRange(int32_t& field, const std::string& value, int64_t min, int64_t max,
                                const char* message) {
  // Read at 64 bits: a number beyond the 32-bit range is refused, not
  // taken as the limit.
  const int64_t v = ParseConfigInt64(value);
  if (v < min || v > max || v < INT32_MIN || v > INT32_MAX) {
    if (std::strcmp(message, kInvalidParameterValue) == 0) {
      // The plain message alone leaves the operator guessing the range.
      LogError("invalid parameter value: %s (from %lld to %lld)", value.c_str(), static_cast<long long>(min),
               static_cast<long long>(max));
    } else {
      LogError(message, value.c_str());
    }
    return ConfigParamResult::kRejectedValue;
  }
  field = static_cast<int32_t>(v);
  return ConfigParamResult::kApplied;
}

bool IsSkippableConfigLine(const std::string& line) {
  size_t first = line.find_first_not_of(" \t");
  return first == std::string::npos || line[first] == '#';
}

bool SplitConfigLine(const std::string& line, std::string& key, std::string& value) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line[start] == '#') return false;
  size_t end = line.find_first_of("#\r\n", start);
  if (end == std::string::npos) end = line.size();
  std::string_view text(line.data() + start, end - start);
  if (text.empty()) return false;
  if (text == "ssl_server {" || text == "}") {
    key.assign(text);
    value.clear();
    return true;
  }
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  key = Utils::Trim(text.substr(0, eq), kConfigTrimChars);
  value = Utils::Trim(text.substr(eq + 1), kConfigTrimChars);
  // "key =" and "key = \"\"" both write out an empty value (a documented
  // "(empty: off)" default); the key's row says whether it takes one.
  if (value == "\"\"") value.clear();
  return !key.empty();
}

ConfigParamResult ApplyConfigParam(const std::string& key, const std::string& value, Config& config,
                                   SslServerSettings& current_block) {
  const auto& index = KeyIndex();
  auto it = index.find(key);
  if (it == index.end()) {
    LogError("invalid parameter name: %s", key.c_str());
    return ConfigParamResult::kUnknownKey;
  }
  try {
    return it->second->apply(config, current_block, value);
  } catch (const ConfigNumberError&) {
    LogError("invalid number for %s: '%s' (whole decimal digits expected)", key.c_str(), value.c_str());
    return ConfigParamResult::kRejectedValue;
  }
}

int LoadConfigFile(std::istream& in, Config& config) {
  size_t current = 0;  // index of the current TLS block; 0 is the default one
  std::string line, key, value;
  int line_number = 0;
  bool failed = false;
  // The line that first set each key, per TLS block: a key set twice is
  // read from its last line, which an operator who edited the first one
  // does not expect.
  std::map<std::pair<size_t, std::string>, int> first_lines;
  ConfigKeyTable::StartLoading(config);
  while (std::getline(in, line)) {
    ++line_number;
    if (IsSkippableConfigLine(line)) continue;
    bool ok = SplitConfigLine(line, key, value);
    if (ok) {
      if (key == "ssl_server {") {
        current = ConfigKeyTable::AddSslServerBlock(config);
      } else if (key == "}") {
        current = 0;
      } else {
        SslServerSettings& block = ConfigKeyTable::SslServerBlock(config, current);
        ok = ApplyConfigParam(key, value, config, block) == ConfigParamResult::kApplied;
        const auto [first, added] = first_lines.emplace(std::make_pair(current, key), line_number);
        const auto row = KeyIndex().find(key);
        if (ok && !added && !row->second->accumulates) {
          LogWarning("'%s' is set twice, at line %d and line %d: the value of line %d is read; remove one",
                     key.c_str(), first->second, line_number, line_number);
        }
      }
    }
    if (!ok) {
      // The line as read, less the line end that getline leaves of CRLF.
      std::string shown = line;
      if (!shown.empty() && shown.back() == '\r') shown.pop_back();
      LogError("failed to load config file. invalid line %d: '%s'", line_number, shown.c_str());
      // The rest is still read: one run shows the operator every bad line.
      failed = true;
    }
  }
  // The checks after the last line run even after a bad line: one run
  // names every mistake.
  const bool finished = ConfigKeyTable::FinishLoading(config);
  return failed || !finished ? 1 : 0;
}

int LoadConfigFile(std::istream& in) { return LoadConfigFile(in, GetConfig()); }

int OpenConfigFile(const std::string& path) {
  const std::string file_path = path.empty() ? GetConfigFilePath() : path;
  std::ifstream in(file_path);
  if (!in.is_open()) {
    LogError("unable to open config file: '%s'", file_path.c_str());
    return 1;
  }
  return LoadConfigFile(in);
}
