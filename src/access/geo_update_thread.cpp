#include "access/geo_update_thread.h"

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "access/geo_manager.h"
#include "core/base/config.h"
#include "core/base/file_utils.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"
#include "core/base/url_utils.h"
#include "core/client/sync_http_client.h"

namespace {

constexpr size_t kVersionReplyLimit = 2097152;
constexpr size_t kArchiveReplyLimit = 10485760;

// The body of a 200 reply to GET path from the panel, over TLS; empty on
// any failure (logged by the client).
std::string FetchFromPanel(const std::string& path, const char* log_format, size_t limit) {
  const Config& config = GetConfig();
  const std::string host = config.GetPanelHost();
  const int fd = SyncHttpConnect(host, config.GetPanelPort(), config.GetPanelAccessProxy());
  if (fd < 0) return std::string();
  const std::string request = BuildSyncHttpRequest("", host, path, "GET", "application/json");
  LogVerbose(log_format, request.c_str());
  std::string body;
  const int result = SyncHttpExchangeTls(fd, request, body, host, limit);
  SyncHttpClose(fd);
  return result == kSyncOk ? body : std::string();
}

// A fresh directory inside the database's own directory, so the extracted
// file is renamed into place without a copy; empty on failure.
std::string CreateUniqueTempDirectory(const std::string& parent) {
  std::string pattern = Utils::JoinPath(parent, "geoip-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

}  // namespace

GeoDBUpdateThread::GeoDBUpdateThread(Server* server, GeoManager& geo) : ServerThread(server, "gupd"), geo_(geo) {}

int GeoDBUpdateThread::Run() {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t next_check = now;
  while (!IsExitRequested()) {
    if (now < next_check) {
      if (Sleep(1)) break;
      now = static_cast<int64_t>(std::time(nullptr));
      continue;
    }
    CheckForUpdate(geo_);
    next_check = now + kCheckPeriodSeconds;
  }
  LogDebug("exit requested");
  return 0;
}

void GeoDBUpdateThread::CheckForUpdate(GeoManager& geo) {
  LogInfo("checking for GeoIP datebase update");
  const std::string reply = FetchFromPanel("/geoip/version-geo2", "geoip db version request:\n%s", kVersionReplyLimit);
  if (reply.empty()) return;
  const std::string available = Utils::Trim(reply, " \t\r\n");
  const std::string current = geo.GetVersion();
  LogInfo("geoip db available version='%s' current version='%s'", available.c_str(), current.c_str());
  if (available == current) return;
  // The version names a file and a request path.
  if (!IsValidGeoVersion(available)) {
    LogError("invalid GeoIP database version='%s'", Utils::PrintableName(available).c_str());
    return;
  }
  const std::string name = "volmarek-geoip-" + available + ".jar";
  const std::string body = FetchFromPanel("/geoip/" + name, "geoip db request:\n%s", kArchiveReplyLimit);
  LogVerbose("response length=%u", static_cast<unsigned>(body.size()));
  if (body.empty()) return;
  const std::string directory = CreateUniqueTempDirectory(geo.GetDirectory());
  if (directory.empty()) {
    LogError("failed to create temp directory to save GeoIP database archive");
    return;
  }
  const std::string archive = Utils::JoinPath(directory, name);
  const std::string extracted = Utils::JoinPath(directory, kGeoDatabaseFileName);
  if (Utils::WriteFile(archive, body) && ExtractFileFromZip(archive, kGeoDatabaseFileName, extracted)) {
    geo.Reload(extracted, available);
  }
  // Nothing of the download stays behind, whatever failed.
  std::error_code ec;
  std::filesystem::remove_all(directory, ec);
}
