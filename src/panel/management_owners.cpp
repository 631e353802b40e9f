#include "panel/management_owners.h"

#include <ostream>

#include "core/base/config.h"
#include "core/base/system_info.h"
#include "core/cache/data_cache.h"
#include "core/live/live_stream_manager.h"
#include "core/net/ssl_context_cache.h"
#include "core/server/server.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "live/live_pull_manager.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "dvr/dvr_manager.h"

namespace {

class ServerManagementOwners final : public IManagementOwners {
 public:
  explicit ServerManagementOwners(Server& server) : server_(server) {}

  void GetTotals(uint32_t* connections, uint64_t* out_rate) override {
    *connections = 0;
    *out_rate = 0;
    if (Statistics* statistics = server_.GetStatistics()) statistics->GetTotals(connections, out_rate);
  }
  void GetCacheSizes(DataCacheStats* sizes) override {
    if (DataCache* cache = DataCache::Instance()) cache->GetSizes(sizes);
  }
  void GetLiveCacheBreakdown(LiveCacheBreakdown* breakdown) override {
    if (DataCache* cache = DataCache::Instance()) cache->GetLiveBreakdown(breakdown);
  }
  std::string SystemStatsJson() override { return Utils::SystemStatsJson(); }

  void WriteLiveStatusJson(std::string& out) override { LiveStreamManager::GetInstance().WriteStatusJson(out); }
  void WriteRtmpSettingsJson(std::ostream& out) override {
    LiveStreamManager::GetInstance().WriteRtmpSettingsJson(out, RtmpSettingsForm::kManagementApi);
  }
  void WriteLivePullStatsJson(std::string& out) override { LivePullManager::Instance().WriteStatsJson(out); }
  bool WriteMpegtsStatusJson(std::string& out, int64_t now) override {
    Mpeg2TsCameraManager* cameras = server_.GetCameraManager();
    if (cameras == nullptr) return false;
    out = cameras->WriteStatusJson(now);
    return true;
  }
  bool WriteMpegtsSettingsJson(std::ostream& out) override {
    Mpeg2TsCameraManager* cameras = server_.GetCameraManager();
    if (cameras == nullptr) return false;
    cameras->WriteSettingsJson(out, Mpeg2TsCameraManager::SettingsForm::kManagement);
    return true;
  }
  bool WriteSrtReceiversJson(std::ostream& out) override {
    Mpeg2TsCameraManager* cameras = server_.GetCameraManager();
    if (cameras == nullptr) return false;
    cameras->WriteSrtReceiversJson(out);
    return true;
  }
  void WriteSrtSendersJson(std::ostream& out) override { Mpeg2tsUDPSenderManager::Instance().WriteSrtSendersJson(out); }

  void WriteDvrStreamsJson(std::string& out, bool timeline, const std::set<std::string>& keys) override {
    DvrManager::Instance().WriteStreamsJson(out, true, timeline, keys, 0, 0, 0);
  }
  int GetIcecastStreamSettings(const std::string& key, IcecastStreamInfo& info) override {
    IIcecastLiveOutput* icecast = LiveStreamManager::GetInstance().GetIcecastLiveManager();
    return icecast != nullptr ? icecast->GetStreamSettings(key, info) : 0;
  }

  void WriteSessionsJson(std::ostream& out, bool active, const std::string& app, const std::string& stream,
                         const std::string& client_ip) override {
    if (SessionManager* sessions = server_.GetSessionManager()) {
      sessions->WriteSessionsJson(out, active, app, stream, client_ip);
    } else {
      out << "[]";
    }
  }
  void DeleteSessions(const std::set<uint32_t>& ids) override {
    if (SessionManager* sessions = server_.GetSessionManager()) sessions->DeleteSessions(ids);
  }

  bool ReloadSslCertificates() override {
    SslContextCache* cache = server_.GetSslContextCache();
    return cache != nullptr && cache->Reload(true);
  }
  // drm=true reads drm.conf as well as the rules, never instead of them:
  // both are tried, and the answer is Ok only when both loaded.
  bool ReloadConfig(bool drm, RulesLoadReport& report) override {
    const bool rules = server_.LoadRules(true, false, true, &report);
    if (!drm) return rules;
    const bool protections = server_.LoadRules(true, true, true);
    return rules && protections;
  }
  bool SyncPanelSettings() override { return server_.SyncPanelSettings(); }
  int QueueSplice(const std::string& stream, const SpliceRequest& request) override {
    LiveStreamManager& registry = LiveStreamManager::GetInstance();
    if (request.out && !GetConfig().GetAdvertisingUrl().empty() && registry.TakesAdBreaks(stream) == 0) return 2;
    return registry.AddSpliceCommand(stream, request);
  }
  int SetIcecastMetadata(const std::string& stream, const std::string& title, const std::string& url) override {
    return LiveStreamManager::GetInstance().SetIcecastMetadata(stream, title, url);
  }
  bool PushDvrCleanupRequest(std::shared_ptr<PeerSocket> socket, const std::string& stream, const std::string& url,
                             std::shared_ptr<AccessLogEntry> entry) override {
    return server_.PushDvrCleanupRequest(std::move(socket), stream, url, std::move(entry));
  }
  bool HasDvrArchive(const std::string& stream) override { return DvrManager::Instance().HasArchive(stream); }
  bool PushDvrExportRequest(std::shared_ptr<PeerSocket> socket, const std::string& stream, const std::string& url,
                            std::shared_ptr<AccessLogEntry> entry) override {
    return server_.PushDvrExportRequest(std::move(socket), stream, url, std::move(entry));
  }
  SslContextCache* GetSslContextCache() override { return server_.GetSslContextCache(); }

 private:
  Server& server_;
};

}  // namespace

std::unique_ptr<IManagementOwners> MakeServerManagementOwners(Server& server) {
  return std::make_unique<ServerManagementOwners>(server);
}
