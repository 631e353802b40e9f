#include "programs/tarvex/config_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/log_pipe.h"
#include "core/base/logger.h"
#include "core/base/rules_file.h"
#include "core/net/ssl_context_cache.h"
#include "core/net/tls_setup.h"
#include "core/seams/rules_processor.h"
#include "drm/drm_manager.h"
#include "panel/settings_processor.h"

namespace {

void CheckCertificates() {
  Utils::InitSslExDataIndex();
  SslContextCache contexts;
  if (!contexts.Reload(true)) LogError("failed to load SSL certificate(s)");
}

// The rules file as the start step reads it. Its sections are read into
// this process's own registries, which nothing else uses: the process ends
// right after.
void CheckRulesFile() {
  const std::string path = GetRulesFilePath();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // Without "--rules=" the panel supplies the settings later.
    if (GetConfig().HasFixedRulesFile()) {
      LogError("failed to load rules file '%s': %s", path.c_str(), std::strerror(errno));
    }
    return;
  }
  std::string text;
  if (!ReadRulesFile(text)) {
    LogError("failed to load rules file '%s': unreadable: %s", path.c_str(), std::strerror(errno));
    return;
  }
  if (text.empty()) {
    if (GetConfig().HasFixedRulesFile()) LogError("failed to load rules file '%s': the file is empty", path.c_str());
    return;
  }
  RulesManagers managers;
  bool full_report = false;
  bool error = false;
  RulesApplyCall call;
  call.full_report = &full_report;
  call.error = &error;
  GetSettingsProcessor().ApplyRules(managers, text, call);
  if (error) LogError("failed to load rules file '%s'", path.c_str());
}

}  // namespace

bool PrepareCacheDirectory(const std::string& dir, bool keep) {
  if (dir.empty()) return true;
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) {
    CacheDirectoryWritable(dir);
    return true;
  }
  // Only the last level is made: a path short of more is a typo far more
  // often than a wish, and the start stops on it.
  std::string trimmed = std::filesystem::path(dir).lexically_normal().string();
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = std::filesystem::path(trimmed).parent_path().string();
  if (parent.empty()) parent = ".";
  if (!std::filesystem::is_directory(parent, error)) {
    LogError("failed to create the cache directory '%s': %s (only its last level is made)", dir.c_str(),
             std::strerror(ENOENT));
    return false;
  }
  if (std::filesystem::create_directory(dir, error) || std::filesystem::is_directory(dir)) {
    CacheDirectoryWritable(dir);
    if (!keep) std::filesystem::remove(dir, error);
    return true;
  }
  // As a directory that cannot be written: the cache works in memory.
  const bool in_the_way = std::filesystem::exists(trimmed, error);
  const std::string reason = in_the_way ? "a file of that name is in the way"
                                        : std::strerror(error.value() != 0 ? error.value() : ENOTDIR);
  LogWarning("the cache directory '%s' cannot be made (%s): the cache works in memory only", dir.c_str(),
             reason.c_str());
  return true;
}

bool CacheDirectoryWritable(const std::string& dir) {
  std::string probe = dir;
  if (probe.empty() || probe.back() != '/') probe += '/';
  probe += ".tarvex-write-check-XXXXXX";
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    // A read-only cache directory is a setup the server supports (live
    // output stays in memory), but rarely the one meant.
    LogWarning("the cache directory '%s' is not writable (no file can be made in it: %s): the cache works in memory "
               "only",
               dir.c_str(), std::strerror(errno));
    return false;
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

int RunConfigurationCheck() {
  // No log file is opened: the lines go to standard error, problems only.
  SetLogToStandardError(true);
  SetLogLevel(kLogError);
  const uint64_t before = GetProblemLineCount();
  // A file with bad lines is still read whole: what it names is checked
  // too, so that one run shows every mistake.
  const bool opened = ::access(GetConfigFilePath().c_str(), R_OK) == 0;
  OpenConfigFile();
  if (opened) {
    SetLogLevel(kLogError);
    CheckCertificates();
    PrepareCacheDirectory(GetConfig().GetCachePath(), false);
  }
  const std::string drm = GetDrmConfigFilePath();
  if (!drm.empty()) DrmManager::Instance().LoadDrmConf(false);
  CheckRulesFile();
  if (GetProblemLineCount() != before) return 1;
  // As operators know it from other servers' "-t": silence would not tell a
  // check that passed from one that read nothing.
  std::string read = "'" + GetConfigFilePath() + "'";
  struct stat info;
  if (!drm.empty() && ::stat(drm.c_str(), &info) == 0) read += ", '" + drm + "'";
  if (::stat(GetRulesFilePath().c_str(), &info) == 0) read += ", the rules file '" + GetRulesFilePath() + "'";
  std::fprintf(stderr, "tarvex: configuration check passed: %s read, no problem found\n", read.c_str());
  return 0;
}
