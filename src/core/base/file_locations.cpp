#include "core/base/file_locations.h"

#include <cstring>
#include <iostream>
#include <span>

#include "core/base/config.h"
#include "core/base/version.h"
#include "platform/process_info.h"

namespace {

struct ValueOption {
  const char* text;
  const char* value;
  const char* help;
  std::string Config::*field;
  bool directory;
};

// The usage is written from the options the parser reads, so the two agree.
void WriteUsage(std::ostream& out, std::span<const ValueOption> options) {
  out << "Usage: tarvex";
  for (const ValueOption& option : options) out << " [" << option.text << option.value << "]";
  out << " [-d] [-t|--check] [--version] [--help]\n\n";
  for (const ValueOption& option : options) {
    const std::string name = std::string(option.text) + option.value;
    out << "  " << name << std::string(name.size() < 22 ? 22 - name.size() : 1, ' ') << option.help << "\n";
  }
  out << "  -d                    runs as a service (packaging/tarvex.service starts it so)\n"
         "  -t, --check           reads tarvex.conf, drm.conf and the rules file, prints every\n"
         "                        problem on standard error and exits (0: no problem, 1) without starting\n"
         "  --version             prints the version and exits with 2\n"
         "  -h, --help            prints this text and exits with 0\n\n"
         "Exit codes: 0 stopped normally, 1 configuration or start-up failure (on standard error\n"
         "and in tarvex.log),\n"
         "2 bad command line or --version, 3 the main log cannot be opened.\n";
}

}  // namespace

bool ParseCommandLine(int argc, char** argv, Config& config, std::ostream& out, int* exit_code) {
  auto stop = [&](int code) {
    out.flush();
    if (exit_code != nullptr) *exit_code = code;
    return false;
  };
  const ValueOption kValueOptions[] = {
      {"--conf-dir=", "DIR", "settings directory (default: conf/ beside the program's directory)", &Config::conf_dir_,
       true},
      {"--log-dir=", "DIR", "log directory (default: log/ beside the program's directory)", &Config::log_dir_, true},
      {"--config-file=", "FILE", "the configuration file (default: tarvex.conf in the settings directory)",
       &Config::config_file_, false},
      {"--rules=", "FILE", "fixed settings, read at start and never written; panel replies are ignored",
       &Config::rules_file_, false},
      {"--pidfile=", "FILE", "writes the process id there while the server runs", &Config::pidfile_, false},
  };
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-d") == 0) {
      config.run_as_service_ = true;
      continue;
    }
    if (std::strcmp(arg, "--check") == 0 || std::strcmp(arg, "-t") == 0) {
      config.check_only_ = true;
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
      return stop(2);
    }
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      WriteUsage(out, kValueOptions);
      return stop(0);
    }
    out << "Invalid option: " << arg << "\n";
    return stop(2);
  }
  return true;
}

bool ParseCommandLine(int argc, char** argv, int* exit_code) {
  return ParseCommandLine(argc, argv, GetConfig(), std::cout, exit_code);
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
