#include "programs/tarvex/live_wiring.h"

#include <memory>
#include <sstream>
#include <utility>

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/seams/hls_key_source.h"
#include "core/live/http_live_manager.h"
#include "core/live/live_stream_manager.h"
#include "core/live/rtmp_stream_buffer_registry.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/server/transmuxer_server_rows.h"
#include "drm/drm_manager.h"
#include "icecast/icecast_http_live_manager.h"
#include "live/abr_stream_readings.h"
#include "live/fmp4_init_segments.h"
#include "live/hls_live_segment_store.h"
#include "live/hls_publish_manager.h"
#include "live/live_publish_manager.h"
#include "live/live_pull_manager.h"
#include "live/live_stream_info.h"
#include "mpegts/mpeg2ts_udp_sender_manager.h"
#include "rtmp/rtmp_player.h"
#include "rtsp/rtsp_client.h"
#include "dvr/dvr_manager.h"
#include "dvr/dvr_playback.h"
#include "dvr/dvr_url.h"
#include "core/seams/dvr_playback.h"
#include "vod/playlists_cache.h"
#include "vod/vod_drm_adapter.h"
#include "vod/vod_smil.h"
#include "vod/vod_transmux_work.h"

namespace {

// HLS key requests reach the DRM manager through the core's key source.
class DrmHlsKeySource final : public IHlsKeySource {
 public:
  bool GetHlsKey(const std::string& app, uint8_t key[16]) override { return DrmManager::Instance().GetHlsKey(app, key); }
  bool GetHlsKeyVersion(const std::string& app, uint32_t version, uint8_t key[16]) override {
    return DrmManager::Instance().GetHlsKey(app, key, version);
  }
  bool IsKeyPending(const std::string& app, const std::string& stream) override {
    return DrmManager::Instance().IsKeyPending(app, stream);
  }
  bool RefusesDash(const std::string& app, const std::string& stream) override {
    return DrmManager::Instance().RefusesOutput(app, stream, DrmManager::kOutputDash);
  }
  bool IsCencKeyMissing(const std::string& app, const std::string& stream) override {
    return DrmManager::Instance().IsCencKeyMissing(app, stream);
  }
  bool RefusesDvrThumbnails(const std::string& app, const std::string& stream) override {
    return DrmManager::Instance().RefusesOutput(app, stream, DrmManager::kOutputDvrThumbnail);
  }
  bool RefusesContinuous(const std::string& app, const std::string& stream, bool icecast, bool tell) override {
    return DrmManager::Instance().RefusesOutput(
        app, stream, icecast ? DrmManager::kOutputIcecast : DrmManager::kOutputMpegts, tell);
  }
};

DrmHlsKeySource g_hls_key_source;
DrmManagerVodDrm g_vod_drm;
// SMIL sets and stream protection for the HTTP sessions' local VOD.
VodSmilServices g_vod_services;
RtmpPullClient g_rtmp_pull_client;
RtspPullClient g_rtsp_pull_client;

// What HTTP sessions ask of the archives and of DRM for a DVR request.
class DvrPlaybackSeam final : public IDvrPlayback {
 public:
  int ClassifyName(const std::string& path, std::string& suffix) override {
    return static_cast<int>(ClassifyDvrUrl(path, &suffix));
  }
  bool WriteManifestLocation(const std::string& base_url, const std::string& path, std::string& out) override {
    std::ostringstream text;
    if (!WriteDvrManifestLocation(text, base_url, path)) return false;
    out = text.str();
    return true;
  }
  bool HasArchive(const std::string& key) override { return DvrManager::Instance().HasArchive(key); }
  std::string GetHlsMasterPlaylist(const std::string& app, const std::string& stream, const std::string& query,
                                   const std::string& prefix, const std::string& path) override {
    return DvrManager::Instance().GetHlsMasterPlaylist(app, stream, query, prefix, path);
  }
  bool GetSegmentByChunkName(const std::string& key, const std::string& name, DvrSegmentRef& out) override {
    return DvrManager::Instance().GetSegmentByChunkName(key, name, out);
  }
  bool GetThumbnailSegment(const std::string& key, const std::string& name, uint64_t& time,
                           std::string& preview_name) override {
    return DvrManager::Instance().GetThumbnailSegment(key, name, time, preview_name);
  }
  bool GetThumbnailJpg(const std::string& key, const std::string& name, DvrSegmentRef& out, uint64_t& time) override {
    return DvrManager::Instance().GetThumbnailJpg(key, name, out, time);
  }
  bool EnsureStreamProtection(const std::string& app, const std::string& stream) override {
    return DrmManager::Instance().EnsureStreamProtection(app, stream);
  }
  bool IsKeyServerProtected(const std::string& app) override { return DrmManager::Instance().IsKeyServerProtected(app); }
  bool IsHlsAes128Enabled(const std::string& app) override { return DrmManager::Instance().IsHlsAes128Enabled(app); }
};

DvrPlaybackSeam g_dvr_playback;
// Stored VOD and DVR segments are protected by live packaging's converters.
LiveCencSegmentConverter g_cenc_converter;

// Kept by the run: the DRM manager outlives the server, and must not send
// requests to a processor that is gone.
struct DrmServerLink {
  explicit DrmServerLink(Server& server) { DrmManager::Instance().SetServer(&server); }
  ~DrmServerLink() { DrmManager::Instance().SetServer(nullptr); }
  DrmServerLink(const DrmServerLink&) = delete;
  DrmServerLink& operator=(const DrmServerLink&) = delete;
};

}  // namespace

void AddLiveWiringRows(ServerStartTable& table) {
  // The transmuxer threads of the core do their file work through VOD
  // packaging, which shares one playlist-structure cache among them.
  TransmuxerRowsSetup transmux;
  transmux.prepare = [](StartContext& run) {
    const int32_t limit = GetConfig().GetTransmuxerPlaylistsCache();
    run.Keep(std::make_unique<PlaylistsCache>(limit > 0 ? static_cast<uint64_t>(limit) : 0));
    return true;
  };
  transmux.make_work = [](StartContext& run, TransmuxerThread& thread) {
    return MakeVodTransmuxWork(thread, run.Find<PlaylistsCache>());
  };
  transmux.drm = &g_vod_drm;
  // DVR playback asks the same DRM manager (lists, segments) and reaches
  // the archives through the core's seam.
  SetDvrPlaybackDrm(&g_vod_drm);
  SetDvrPlayback(&g_dvr_playback);
  SetVodServices(&g_vod_services);
  AddTransmuxerServerRows(table, std::move(transmux));

  // With the stream observers, before any source can register a stream.
  table.AddObject(ObjectRows::kStreamObservers, [](StartContext& run) {
    // Re-publishing is told of every stream first.
    RtmpStreamBufferRegistry::Instance().AddObserver(&GetRtmpPublishManager());
    RtmpStreamBufferRegistry::Instance().AddObserver(&GetRtspPublishManager());
    RtmpStreamBufferRegistry::Instance().AddObserver(&HlsPublishManager::Instance());
    // The MPEG-TS outputs poll the streams they mux from the manager.
    Mpeg2tsUDPSenderManager::Instance().RegisterObserver();
    LiveStreamManager& registry = LiveStreamManager::GetInstance();
    registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    registry.SetIcecastLiveManager(&IcecastHttpLiveManager::Instance());
    SetIcecastHttpLiveManager(&IcecastHttpLiveManager::Instance());
    registry.GetAbrSettings().SetStreamReadings(&GetLiveAbrStreamReadings());
    registry.GetAbrSettings().SetDvrReadings(&DvrManager::Instance());
    SetLiveChunkRingFactory(MakeLiveChunkRing);
    LivePullManager::Instance().SetClient(kPullRtmp, &g_rtmp_pull_client);
    LivePullManager::Instance().SetClient(kPullRtsp, &g_rtsp_pull_client);
    SetLivePullRequests(&LivePullManager::Instance());
    SetHlsKeySource(&g_hls_key_source);
    // Streams register with DRM from their first packet on: key-server
    // requests need the requests processor from then.
    run.Keep(std::make_unique<DrmServerLink>(run.GetServer()));
    DrmManager::Instance().SetCencConverter(&g_cenc_converter);
  });

  table.AddUtilityTask([](StartContext&) {
    UtilityTask task;
    task.slot = UtilityTaskSlots::kDrmKeys;
    task.action = [] {
      DrmManager::Instance().CleanupKeys();
      return false;
    };
    return task;
  });

  // drm.conf right after the rules file. Without one nothing is protected
  // at start-up; a file that is there but cannot be read or taken whole
  // stops the start, as a bad tarvex.conf does: the applications it
  // protects would otherwise be served in the clear. A reload from the
  // management API asks for the file, so a missing or bad one answers
  // Failed there and keeps what is protected.
  table.AddStep(StartSteps::kDrmConf, [](StartContext& run) {
    std::string error;
    if (!DrmManager::Instance().LoadDrmConf(false, &error)) {
      LogError("failed to start: the DRM settings cannot be applied (%s)", error.c_str());
      return false;
    }
    run.GetServer().SetDrmConfLoader([](bool) { return DrmManager::Instance().LoadDrmConf(true); });
    return true;
  });
}
