#include "access/ppv_handler_thread.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "access/ppv_api_manager.h"
#include "core/base/log_text.h"
#include "core/base/config.h"
#include "core/base/host_utils.h"
#include "core/base/logger.h"
#include "core/base/random_ids.h"
#include "core/base/url_utils.h"
#include "core/client/sync_http_client.h"
#include "core/server/server.h"

namespace {

// The report's signature (the digest of the id, the puzzle and the API
// token) proves the token: a log shows "***" for it, in the JSON and the
// XML form alike.
std::string MaskReportSignature(std::string text) {
  for (const auto& [open, close] : {std::pair<const char*, char>{"\"Signature\":\"", '"'},
                                    std::pair<const char*, char>{"<Signature>", '<'}}) {
    const size_t start = text.find(open);
    if (start == std::string::npos) continue;
    const size_t value = start + std::char_traits<char>::length(open);
    const size_t end = text.find(close, value);
    text.replace(value, (end == std::string::npos ? text.size() : end) - value, "***");
  }
  return text;
}

}  // namespace

PPVHandlerThread::PPVHandlerThread(Server* server, PPVApiManager& manager)
    : ServerThread(server, std::string()), manager_(manager) {}

bool PPVHandlerThread::SyncOnce(PPVApiManager& manager, const std::string& server_id) {
  const std::string url = manager.GetUrl();
  std::string scheme;
  std::string host_part;
  std::string path;
  std::string host;
  uint32_t port = 0;
  bool tls = false;
  bool valid = url.find("://") != std::string::npos && Utils::SplitUrl(url, scheme, host_part, path, "", false) &&
               !path.empty();
  if (valid) {
    tls = strcasecmp(scheme.c_str(), "https") == 0;
    valid = Utils::SplitHostName(host_part, host, port, tls ? 443 : 80) && !host.empty();
  }
  if (!valid) {
    LogError("PPV Api sync failed handler's domain invalid");
    return false;
  }
  // The API is reached directly, never through the panel's proxy.
  const int fd = SyncHttpConnect(host, static_cast<int>(port), ProxySettings{});
  if (fd < 0) {
    LogError("PPV Api sync failed cannot open socket to api handler");
    return false;
  }
  std::vector<PpvViewer> viewers;
  manager.CollectSessions(viewers);
  bool is_json = false;
  const std::string report = manager.BuildSyncRequest(std::move(viewers), server_id, Utils::NewUuid(), is_json);
  const std::string request =
      BuildSyncHttpRequest(report, host_part, path, "POST", is_json ? "application/json" : "application/xml");
  LogVerbose("prepared PPV Api request:\n%s", Utils::MaskUrlSecrets(MaskReportSignature(request)).c_str());
  std::string answer;
  const int result = tls ? SyncHttpExchangeTls(fd, request, answer, host, kReplyLimit)
                         : SyncHttpExchangePlain(fd, request, answer, kReplyLimit);
  SyncHttpClose(fd);
  if (result != kSyncOk) {
    LogError("PPV Api sync failed (%d)", result);
    return false;
  }
  LogVerbose("received PPV Api response:\n%s", Utils::MaskUrlSecrets(answer).c_str());
  manager.ProcessPPVApiResponse(answer);
  return true;
}

int PPVHandlerThread::Run() {
  SetLogThreadName("ppvh");
  LogDebug("PPVHandlerThread started");
  manager_.ClearDenyList();
  bool synced = false;
  while (true) {
    if (manager_.GetUrl().empty()) {
      if (synced) {
        manager_.ClearDenyList();
        synced = false;
      }
      if (Sleep(kMaxSleepSeconds)) break;
      continue;
    }
    if (SyncOnce(manager_, GetConfig().GetPanelUuid())) {
      synced = true;
    } else if (synced) {
      // Open by default: a failed exchange lets everybody in again.
      manager_.ClearDenyList();
      synced = false;
    }
    bool exit = false;
    int32_t total = manager_.GetSyncInterval();
    int32_t waited = 0;
    while (waited < total) {
      if (Sleep(std::min(total - waited, kMaxSleepSeconds))) {
        exit = true;
        break;
      }
      waited += kMaxSleepSeconds;
      total = manager_.GetSyncInterval();
    }
    if (exit || IsExitRequested()) break;
  }
  manager_.ClearDenyList();
  LogDebug("PPVHandlerThread stopped");
  return 0;
}
