#pragma once
// The "logger" thread: posts the panel log buffer's lines to the control
// panel at the interval the panel chose; each reply carries the settings
// for the next upload. Idle (30-second waits) while the buffer is disabled.
#include <string>

#include "core/server/server_thread.h"
#include "panel/volmarek_sync_thread.h"

class PanelLogBuffer;

class LoggerThread : public ServerThread {
 public:
  static constexpr int kIdleSeconds = 30;

  explicit LoggerThread(Server* server, PanelLogBuffer* buffer = nullptr);
  int Run() override;

  // One upload of what is buffered (tests drive it after Run's start).
  void UploadOnce();

  // Tests: the waits (the default: Server::WaitExit).
  void SetWaitFunction(PanelWait wait) { wait_ = std::move(wait); }

 private:
  PanelLogBuffer& buffer_;
  PanelWait wait_;
  SyncTarget target_;
  std::string panel_uuid_;
  std::string token_;
};
