#include "core/base/file_locations.h"

#include <cstring>
#include <iostream>

#include "core/base/config.h"
#include "core/base/version.h"
#include "platform/process_info.h"

bool ParseCommandLine(int argc, char** argv, Config& config, std::ostream& out) {
  struct ValueOption {
    const char* text;
    std::string Config::*field;
    bool directory;
  };
  const ValueOption kValueOptions[] = {
      {"--log-dir=", &Config::log_dir_, true},
      {"--conf-dir=", &Config::conf_dir_, true},
      {"--config-file=", &Config::config_file_, false},
      {"--rules=", &Config::rules_file_, false},
      {"--pidfile=", &Config::pidfile_, false},
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-d") == 0) {
      config.run_as_service_ = true;
      continue;
    }
    bool matched = false;
    for (const ValueOption& option : kValueOptions) {
      const size_t len = std::strlen(option.text);
      if (std::strncmp(arg, option.text, len) == 0) {
        std::string value(arg + len);
        if (option.directory) value += "/";
        config.*option.field = value;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (std::strcmp(arg, "--version") == 0) {
      out << GetVersionString() << "\n";
      out.flush();
      return false;
    }
    out << "Invalid option: " << arg << "\n";
    out.flush();
    return false;
  }
  return true;
}

bool ParseCommandLine(int argc, char** argv) {
  return ParseCommandLine(argc, argv, GetConfig(), std::cout);
}

std::string GetExecutableDir() {
  std::string path = Platform::GetExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash) + "/";
}

std::string GetInstallDir() {
  std::string dir = GetExecutableDir();
  if (dir.empty()) return dir;
  dir.pop_back();  // the trailing "/"
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return std::string();
  return dir.substr(0, slash) + "/";
}

std::string GetLogDir() {
  const std::string& option = GetConfig().GetLogDirOption();
  return option.empty() ? GetInstallDir() + "log/" : option;
}

std::string GetConfDir() {
  const std::string& option = GetConfig().GetConfDirOption();
  return option.empty() ? GetInstallDir() + "conf/" : option;
}

std::string GetConfigFilePath() {
  const std::string& option = GetConfig().GetConfigFileOption();
  return option.empty() ? GetConfDir() + "tarvex.conf" : option;
}

std::string GetRulesFilePath() {
  const std::string& option = GetConfig().GetRulesFileOption();
  return option.empty() ? GetConfDir() + "rules.conf" : option;
}

std::string GetDrmConfigFilePath() {
  return GetConfig().GetConfigFileOption().empty() ? GetConfDir() + "drm.conf" : std::string();
}

std::string GetWhipInputFilePath() { return GetConfDir() + "whip_input.json"; }
std::string GetKeyOsCpixCertificateFilePath() { return GetConfDir() + "keyos-cpix-signer.pem"; }

namespace {
std::string InCacheDir(const char* name) {
  std::string dir = GetConfig().GetCachePath();
  if (!dir.empty() && dir.back() != '/') dir += "/";
  return dir + name;
}
}  // namespace

std::string GetSessionsFilePath() { return InCacheDir("sessions.db"); }
std::string GetRecoveredStatsFilePath() { return InCacheDir("recovered_stats.json"); }
std::string GetRecoveredReadyStatsFilePath() { return InCacheDir("recovered_ready_stats.json"); }

std::string GetMainLogFilePath() { return GetLogDir() + "tarvex.log"; }
std::string GetAccessLogFilePath() { return GetLogDir() + "access.log"; }
std::string GetSessionsLogFilePath() { return GetLogDir() + "sessions.log"; }
std::string GetAdvertisementsLogFilePath() { return GetLogDir() + "advertisements.log"; }

std::string GetManagementAccessLogFilePath() {
  return GetLogDir() + (GetConfig().GetManagementLogAccess() == 2 ? "management_access.log.gz"
                                                                  : "management_access.log");
}
