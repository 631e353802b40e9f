#include "core/base/config.h"

#include "core/base/file_locations.h"
#include "core/base/string_utils.h"

Config::Config() : ssl_servers_(1) {}

std::string Config::GetCachePath() const {
  if (!cache_path_.empty()) return cache_path_;
  return GetInstallDir() + "cache/";
}

std::string Config::GetDefaultDvrPath() const { return Utils::JoinPath(GetCachePath(), "dvr"); }

Config& GetConfig() {
  // Never destroyed: threads may read settings until the process ends.
  static Config* config = new Config();
  return *config;
}
