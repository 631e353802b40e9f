#include "panel/logger_thread.h"

#include "core/base/config.h"
#include "core/base/json_masking.h"
#include "core/base/logger.h"
#include "core/base/panel_log_buffer.h"
#include "core/client/sync_http_client.h"
#include "core/server/server.h"

LoggerThread::LoggerThread(Server* server, PanelLogBuffer* buffer)
    : ServerThread(server, "logger"), buffer_(buffer != nullptr ? *buffer : PanelLogBuffer::Instance()) {
  wait_ = [server](int seconds, const std::atomic<bool>*) { return server->WaitExit(seconds); };
}

int LoggerThread::Run() {
  LogDebug("LoggerThread started");
  const Config& config = GetConfig();
  target_.domain = config.GetPanelHost();
  target_.port = config.GetPanelPort();
  target_.ssl_disabled = config.GetPanelSslDisabled();
  panel_uuid_ = config.GetPanelUuid();
  if (panel_uuid_.empty()) {
    // Without a panel there is nothing to upload: no operator's concern.
    LogVerbose("panel_uuid is empty, stopping thread");
    LogVerbose("LoggerThread stopped");
    return 0;
  }
  token_ = MakePanelToken(panel_uuid_, config.GetPanelPassword());
  while (true) {
    if (IsExitRequested()) {
      LogDebug("exit requested");
      break;
    }
    if (wait_(buffer_.IsDisabled() ? kIdleSeconds : buffer_.GetInterval(), nullptr)) break;
    UploadOnce();
  }
  LogDebug("LoggerThread stopped");
  return 0;
}

void LoggerThread::UploadOnce() {
  const std::string body = BuildLoggerBody(panel_uuid_, token_, buffer_);
  if (body.empty() || buffer_.IsDisabled()) return;
  // Directly: the panel access proxy is for the sync requests.
  const int fd = SyncHttpConnect(target_.domain, target_.port, ProxySettings());
  if (fd < 0) {
    LogError("cannot open socket to api handler");
    buffer_.Clear();
    return;
  }
  LogVerbose("prepared log request:\n%s", Utils::MaskJsonSecrets(body).c_str());
  const std::string request = BuildSyncHttpRequest(body, target_.domain, "/service/logger_sync", "POST",
                                                   "application/json");
  std::string reply;
  const int result =
      target_.ssl_disabled
          ? SyncHttpExchangePlain(fd, request, reply, VolmarekSyncThread::kReplyLimit)
          : SyncHttpExchangeTls(fd, request, reply, target_.domain, VolmarekSyncThread::kReplyLimit);
  SyncHttpClose(fd);
  if (result != 0) {
    LogError("log sync failed (%d)", result);
    buffer_.Clear();
    return;
  }
  const std::string log_reply = Utils::MaskJsonSecrets(reply);
  LogVerbose("received response:\n%s", log_reply.c_str());
  LogDetails settings;
  switch (ParseLoggerReply(reply, settings)) {
    case LoggerReply::kUnparsable:
      LogError("failed to parse response: '%s'", log_reply.c_str());
      break;
    case LoggerReply::kNotObject:
      LogError("failed to process response: '%s'", log_reply.c_str());
      break;
    case LoggerReply::kApplied:
      buffer_.ApplySettings(settings);
      break;
  }
}
