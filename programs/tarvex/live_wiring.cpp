#include "programs/tarvex/live_wiring.h"

#include "core/base/config.h"
#include "core/base/logger.h"
#include "core/seams/hls_key_source.h"
#include "core/live/http_live_manager.h"
#include "core/live/live_stream_manager.h"
#include "core/server/server_start_table.h"
#include "drm/drm_manager.h"
#include "icecast/icecast_http_live_manager.h"
#include "live/abr_stream_readings.h"
#include "live/hls_live_segment_store.h"
#include "live/live_pull_manager.h"
#include "live/live_stream_info.h"
#include "util/dvr/dvr_manager.h"

namespace {

// HLS key requests reach the DRM manager through the core's key source.
class DrmHlsKeySource final : public IHlsKeySource {
 public:
  bool GetHlsKey(const std::string& app, uint8_t key[16]) override { return DrmManager::Instance().GetHlsKey(app, key); }
};

DrmHlsKeySource g_hls_key_source;

}  // namespace

void AddLiveWiringRows(ServerStartTable& table) {
  // With the stream observers, before any source can register a stream.
  table.AddObject(ObjectRows::kStreamObservers, [](StartContext&) {
    LiveStreamManager& registry = LiveStreamManager::GetInstance();
    registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
    registry.SetIcecastLiveManager(&IcecastHttpLiveManager::Instance());
    SetIcecastHttpLiveManager(&IcecastHttpLiveManager::Instance());
    registry.GetAbrSettings().SetStreamReadings(&GetLiveAbrStreamReadings());
    registry.GetAbrSettings().SetDvrReadings(&DvrManager::Instance());
    SetLiveChunkRingFactory(MakeLiveChunkRing);
    SetLivePullRequests(&LivePullManager::Instance());
    SetHlsKeySource(&g_hls_key_source);
    if (!GetConfig().GetAdvertisingUrl().empty()) {
      LogInfo("advertising_url is set, but live HLS chunk lists are not yet rendered per viewer with advertisements: "
              "viewers get the stream's own list");
    }
  });
}
