#include "programs/tarvex/config_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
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

int RunConfigurationCheck() {
  // No log file is opened: the lines go to standard error, problems only.
  SetLogToStandardError(true);
  SetLogLevel(kLogError);
  const uint64_t before = GetProblemLineCount();
  if (OpenConfigFile() == 0) {
    SetLogLevel(kLogError);
    CheckCertificates();
  }
  if (!GetDrmConfigFilePath().empty()) DrmManager::Instance().LoadDrmConf(false);
  CheckRulesFile();
  return GetProblemLineCount() == before ? 0 : 1;
}
