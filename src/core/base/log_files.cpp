#include "core/base/log_files.h"

#include <cerrno>
#include <cstdio>

#include "core/base/file_locations.h"
#include "core/base/logger_state.h"
#include "platform/crash_handler.h"

int OpenMainLogFile() {
  LoggerState& state = GetLoggerState();
  if (state.main_log != nullptr) return 0;
  std::FILE* file = std::fopen(GetMainLogFilePath().c_str(), "a");
  if (file == nullptr) return errno != 0 ? errno : EIO;
  state.main_log = file;
  Platform::SetCrashLogDescriptor(fileno(file));
  return 0;
}

void OpenAuxiliaryLogFiles() {}

void CloseLogFiles() {
  LoggerState& state = GetLoggerState();
  if (state.main_log != nullptr) {
    Platform::SetCrashLogDescriptor(-1);
    std::fclose(state.main_log);
    state.main_log = nullptr;
  }
  if (state.pipe_writer) {
    state.pipe_writer->Close();
    state.pipe_writer.reset();
  }
}

void RotateLogFile(int) {}
