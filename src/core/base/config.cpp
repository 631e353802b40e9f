#include "core/base/config.h"

#include <ctime>

#include "core/base/file_locations.h"
#include "core/base/ip_address.h"
#include "core/base/string_utils.h"

namespace {

int64_t WallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

Config::Config() : ssl_servers_(1), panel_domain_(kDefaultPanelDomain), crossdomain_clock_(WallClockSeconds) {}

std::string Config::GetPanelHost() const {
  if (panel_domain_ == kDefaultPanelDomain) return kPanelApiHost;
  return panel_domain_;
}

const std::string& Config::MatchAllowedOrigin(const char* origin, size_t length, bool& is_list) const {
  if (allowed_origins_.empty()) {
    is_list = false;
    return access_control_allow_origin_;
  }
  is_list = true;
  if (origin != nullptr && length > 0) {
    const std::string_view requested(origin, length);
    for (const std::string& item : allowed_origins_) {
      if (item == requested) return item;
    }
  }
  return allowed_origins_.front();
}

bool Config::IsCustomPdExtension(std::string_view path) const {
  for (const std::string& ext : custom_pd_exts_) {
    if (Utils::EndsWithIgnoringCase(path, ext)) return true;
  }
  return false;
}

bool Config::IsValidServerPlaylistSyncInterval(int64_t interval_ms) {
  return interval_ms >= 1000 && interval_ms <= 3600000;
}

std::string Config::GetCachePath() const {
  if (!cache_path_.empty()) return cache_path_;
  return GetInstallDir() + "cache/";
}

std::vector<std::string> Config::GetListenInterfaceList() const {
  std::vector<std::string> addresses;
  std::string problem;
  Utils::ReadListenAddressList(listen_interfaces_, addresses, problem);
  return addresses;
}

std::vector<std::string> Config::GetManagementInterfaceList() const {
  std::vector<std::string> addresses;
  std::string problem;
  Utils::ReadListenAddressList(management_listen_interfaces_, addresses, problem);
  return addresses;
}

bool Config::HasManagementPort() const {
  return (management_port_ > 0 && management_port_ <= 65535) ||
         (management_ssl_port_ > 0 && management_ssl_port_ <= 65535);
}

std::string Config::GetDefaultDvrPath() const { return Utils::JoinPath(GetCachePath(), "dvr"); }

Config& GetConfig() {
  // Never destroyed: threads may read settings until the process ends.
  static Config* config = new Config();
  return *config;
}
