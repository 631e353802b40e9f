#include "programs/tarvex/process_entry.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/language_table.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "core/base/system_info.h"
#include "core/base/version.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "platform/crash_handler.h"
#include "platform/process_info.h"
#include "platform/service_host.h"
#include "platform/signals.h"
#include "programs/tarvex/config_check.h"
#include "programs/tarvex/server_rows.h"

namespace {

constexpr char kServiceName[] = "Tarvex";

// The published server. Stop requests come from the signal thread while the
// main thread may be withdrawing the server, so both hold this mutex.
std::mutex g_server_mutex;
Server* g_server = nullptr;
int g_service_state = Platform::kServiceStartPending;
// The exit code of the server run under the service dispatcher.
int g_service_exit_code = 0;

void OnSignal(int signal_number) {
  LogInfo("signal handler: (signal=%d)", signal_number);
  StopServer();
}

void SetServiceState(int state) {
  g_service_state = state;
  LogVerbose("service state=%s", Platform::ServiceStateName(state));
}

void ServiceCtrlHandler(unsigned control) {
  LogDebug("service_ctrl_handler reguest=%u", control);
  if (control == Platform::kServiceControlStop || control == Platform::kServiceControlShutdown) {
    StopServer();
    SetServiceState(Platform::kServiceStopPending);
  }
}

void ServiceMain(int, char**) {
  g_service_state = Platform::kServiceStartPending;
  LogVerbose("service state=%s", Platform::ServiceStateName(g_service_state));
  if (!Platform::RegisterServiceControlHandler(kServiceName, ServiceCtrlHandler)) {
    LogError("can't register service ctrl handler error=%d", errno);
    return;
  }
  LogInfo("service running");
  SetServiceState(Platform::kServiceRunning);
  g_service_exit_code = RunServer();
  LogInfo("service stopped");
  SetServiceState(Platform::kServiceStopped);
}

// A fresh checkout or unpacked tree has no log/ or cache/ yet: they are made
// here, and a directory that cannot be made says why where the operator
// looks (the main log may be the very thing missing). Only the last level is
// made: a mistyped path is named, not built.
bool EnsureDirectory(const std::string& dir, const char* what) {
  if (dir.empty()) return true;
  std::error_code error;
  if (std::filesystem::is_directory(dir, error)) return true;
  if (std::filesystem::create_directory(dir, error)) return true;
  if (std::filesystem::is_directory(dir)) return true;  // made meanwhile
  const int code = error.value() != 0 ? error.value() : ENOTDIR;
  LogFatal("failed to create the %s directory '%s': %s", what, dir.c_str(), std::strerror(code));
  return false;
}

}  // namespace

void StopServer() {
  std::lock_guard<std::mutex> lock(g_server_mutex);
  Server* server = g_server;
  if (server == nullptr) {
    // No server to stop (not yet built, or already torn down). exit() would
    // run static destructors under the main thread's feet.
    _exit(1);
  }
  if (server->IsExitRequested()) return;
  server->Stop();
}

int RunServer() {
  ServerStartTable table;
  RegisterServerRows(table);
  auto server = std::make_unique<Server>(std::move(table));
  {
    std::lock_guard<std::mutex> lock(g_server_mutex);
    g_server = server.get();
  }
  struct Withdraw {
    std::unique_ptr<Server>& server;
    ~Withdraw() {
      {
        std::lock_guard<std::mutex> lock(g_server_mutex);
        g_server = nullptr;
      }
      server.reset();
    }
  } withdraw{server};
  return RunServerSteps(*server);
}

int ProgramMain(int argc, char** argv) {
  InitLanguageTable();  // before the configuration names the subtitle language
  Utils::GetCpuUsage();  // the baseline of the first statistics report
  Platform::InstallCrashHandler();
  if (!Platform::InstallStopSignals(OnSignal)) {
    std::fprintf(stderr, "failed to set signal %d handler: %d\n", 2, errno);
    return 1;
  }
  int command_line_exit = 2;
  if (!ParseCommandLine(argc, argv, &command_line_exit)) return command_line_exit;
  if (GetConfig().GetCheckOnly()) return RunConfigurationCheck();
  Platform::RestrictNewFileModes();
  // Until the server runs, every error line is also the terminal's (or the
  // service journal's): a server that does not start says why there.
  SetErrorsToStandardError(true);
  if (!EnsureDirectory(GetLogDir(), "log")) return 3;
  const int log_error = OpenMainLogFile();
  if (log_error != 0) {
    LogFatal("failed to open the main log '%s': %s", GetMainLogFilePath().c_str(), std::strerror(log_error));
    return 3;
  }
  SetLogLevel(kLogInfo);
  if (OpenConfigFile() != 0) {
    LogFatal("tarvex not started: the configuration file '%s' has errors (lines above)",
             GetConfigFilePath().c_str());
    CloseLogFiles();
    return 1;
  }
  const Config& config = GetConfig();
  if (!PrepareCacheDirectory(config.GetCachePath(), true)) {
    CloseLogFiles();
    return 1;
  }
  SetLogLevel(config.GetLogLevel());
  SetSyslogOutputs(config.GetSyslogLevel(), config.GetLogAccessToSyslog(),
                   config.GetLogSessionsToSyslog());
  OpenAuxiliaryLogFiles();
  LogAlways("*** Tarvex Streamer v%s started ***", GetVersionString().c_str());
  LogInfo("Using config file: %s", GetConfigFilePath().c_str());
  LogInfo("Using rules file:  %s", GetRulesFilePath().c_str());

  int exit_code = 0;
  if (config.GetRunAsService()) {
    if (!Platform::StartServiceDispatcher(kServiceName, ServiceMain)) {
      LogError("can't start service ctrl dispatcher %d", errno);
      CloseLogFiles();
      return 1;
    }
    exit_code = g_service_exit_code;
  } else {
    exit_code = RunServer();
  }
  CloseLogFiles();
  return exit_code;
}
