#include "core/base/config_loader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <unordered_map>

#include "core/base/config.h"
#include "core/base/config_keys.h"
#include "core/base/file_locations.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

constexpr char kConfigTrimChars[] = " \t\r\n";

const std::unordered_map<std::string_view, ConfigKeyApplier>& KeyIndex() {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, ConfigKeyApplier>();
    for (const ConfigKeyRow& row : ConfigKeyTable::AllRows()) map->emplace(row.key, row.apply);
    return map;
  }();
  return *index;
}

}  // namespace

int ParseLogLevel(const std::string& text) {
  static const char* const kNames[] = {"none", "error", "info", "verbose", "debug"};
  for (int i = 0; i < 5; ++i) {
    if (text == kNames[i]) return i;
  }
  return -1;
}

int32_t ParseConfigInt(const std::string& value) {
  long v = std::strtol(value.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool ParseConfigBool(const std::string& value) { return value == "true"; }

ConfigParamResult ApplyIntRange(int32_t& field, const std::string& value, int64_t min, int64_t max,
                                const char* message) {
  const int32_t v = ParseConfigInt(value);
  if (v < min || v > max) {
    LogError(message, value.c_str());
    return ConfigParamResult::kRejectedValue;
  }
  field = v;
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
  return !key.empty() && !value.empty();
}

ConfigParamResult ApplyConfigParam(const std::string& key, const std::string& value, Config& config,
                                   SslServerSettings& current_block) {
  const auto& index = KeyIndex();
  auto it = index.find(key);
  if (it == index.end()) {
    LogError("invalid parameter name: %s", key.c_str());
    return ConfigParamResult::kUnknownKey;
  }
  return it->second(config, current_block, value);
}

int LoadConfigFile(std::istream& in, Config& config) {
  size_t current = 0;  // index of the current TLS block; 0 is the default one
  std::string line, key, value;
  int line_number = 0;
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
      }
    }
    if (!ok) {
      // The line as read, less the line end that getline leaves of CRLF.
      std::string shown = line;
      if (!shown.empty() && shown.back() == '\r') shown.pop_back();
      LogError("failed to load config file. invalid line %d: '%s'", line_number, shown.c_str());
      return 1;
    }
  }
  return ConfigKeyTable::FinishLoading(config) ? 0 : 1;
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
