#include "programs/tarvex/server_rows.h"

#include <memory>
#include <string>
#include <utility>

#include "access/access_server_rows.h"
#include "access/client_auth_manager.h"
#include "access/ppv_api_manager.h"
#include "access/ppv_handler_thread.h"
#include "ads/ads_server_rows.h"
#include "ads/advertising_audio_insertion.h"
#include "ads/advertising_chunk_maker.h"
#include "ads/advertising_inline_insertion.h"
#include "ads/advertising_session_chunklists.h"
#include "ads/advertising_playlist_cache.h"
#include "ads/advertising_rules_manager.h"
#include "ads/advertising_vod_playlists.h"
#include "codecs/codec_server_rows.h"
#include "core/cache/data_cache.h"
#include "core/server/cache_server_rows.h"
#include "core/server/core_server_rows.h"
#include "core/server/media_cache_manager.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "core/server/session_server_rows.h"
#include "core/seams/advertising_audio.h"
#include "core/seams/advertising_insertion.h"
#include "core/seams/media_fragment_requests.h"
#include "core/seams/url_mapping.h"
#include "core/http/worker_server_rows.h"
#include "core/http2/http2_connection.h"
#include "icecast/icecast_http_live_manager.h"
#include "icecast/icecast_server_rows.h"
#include "live/hls_publisher_thread.h"
#include "live/live_server_rows.h"
#include "mpegts/mpeg2ts_server_rows.h"
#include "panel/panel_server_rows.h"
#include "playlists/playlists_server_rows.h"
#include "programs/tarvex/dvr_wiring.h"
#include "programs/tarvex/live_wiring.h"
#include "programs/tarvex/management_wiring.h"
#include "programs/tarvex/pay_per_publish_wiring.h"
#include "rtmp/rtmp_publisher_rows.h"
#include "rtmp/rtmp_sender_rows.h"
#include "rtsp/rtsp_publisher_rows.h"
#include "rtsp/rtsp_sender_rows.h"
#include "srt/srt_server_rows.h"
#include "transcoder/settings/transcoder_manager.h"
#include "transcoder/transcoder_server_rows.h"
#include "websocket_live/websocket_live_rows.h"
#include "whip/whip_server_rows.h"

namespace {

// Kept for the run: released after every worker was joined (so no answer
// can still arrive) and before the cache it holds references of.
struct MediaCacheManagerSlot {
  MediaCacheManagerSlot(Server& server, DataCache* cache)
      : server(server), manager(std::make_unique<MediaCacheManager>(&server, cache)) {
    server.SetMediaCacheManager(manager.get());
    SetMediaFragmentRequests(manager.get());
  }
  ~MediaCacheManagerSlot() {
    SetMediaFragmentRequests(nullptr);
    server.SetMediaCacheManager(nullptr);
  }
  Server& server;
  std::unique_ptr<MediaCacheManager> manager;
};

// Row 28 "ppvh": the pay-per-view reports; a server without the
// pay-per-view state starts none.
void AddPpvHandlerRow(ServerStartTable& table) {
  ThreadRow row;
  row.number = ThreadRows::kPpvHandler;
  row.name = "ppvh";
  row.count = [](StartContext& run) { return run.Find<PPVApiManager>() != nullptr ? 1 : 0; };
  row.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<PPVHandlerThread>(&run.GetServer(), *run.Find<PPVApiManager>());
  };
  row.failure_text = "failed to create PPV handler thread";
  table.AddThread(std::move(row));
}

void AddMediaCacheManagerRow(ServerStartTable& table) {
  table.AddObject(ObjectRows::kMediaCacheManager, [](StartContext& run) {
    DataCache* cache = run.Find<DataCache>();
    if (cache == nullptr) return;
    run.Keep(std::make_unique<MediaCacheManagerSlot>(run.GetServer(), cache));
  });
}

// The transcoder learns of every live stream, whether or not transcoding is
// in use; rows of one number run in the order they were added, so this one
// must be added after the re-publishing, MPEG-TS output and DVR observers.
void AddTranscoderObserverRow(ServerStartTable& table) {
  table.AddObject(ObjectRows::kStreamObservers, [](StartContext&) { TranscoderManager::ObserveLiveStreams(); });
}

}  // namespace

void RegisterServerRows(ServerStartTable& table) {
  // Each subsystem adds its objects, thread rows, steps, main-wait and
  // shutdown steps and utility tasks here, one call per subsystem; the
  // table orders them by their numbers, so the order of these calls does
  // not matter.
  AddCoreServerRows(table);
  AddCacheServerRows(table);
  // Remote VOD storage fills the cache through the first worker's requests.
  AddMediaCacheManagerRow(table);
  AddSessionServerRows(table, &GetAdvertisingSessions());
  AddLiveWiringRows(table);
  AddDvrWiringRows(table);
  AddTranscoderObserverRow(table);
  AddManagementWiringRows(table);
  AddPayPerPublishWiringRows(table);
  AddLiveServerRows(table);
  AddAdvertisingServerRows(table);
  // TLS blocks with ssl_http2_enabled offer "h2"; the workers that start
  // later find the factory.
  SetHttp2SessionFactory(&MakeHttp2Connection);
  // The workers hand these to every session; each is found where its
  // subsystem keeps it (absent ones stay null).
  AddWorkerServerRows(table, [](StartContext& run) {
    WorkerSharedObjects shared;
    shared.url_mapper = GetUrlMapper();
    shared.data_cache = run.Find<DataCache>();
    shared.session_manager = run.GetServer().GetSessionManager();
    shared.ads_playlist_cache = run.Find<AdvertisingPlaylistCache>();
    shared.client_auth_manager = run.Find<ClientAuthManager>();
    shared.ads_observers = &GetAdvertisingObserverRegistry();
    shared.ads_chunks = run.Find<AdvertisingChunkMaker>();
    shared.ads_chunklists = run.Find<AdvertisingSessionChunklists>();
    shared.ads_vod = run.Find<AdvertisingVodPlaylists>();
    return shared;
  });
  AddPanelServerRows(table);
  AddAccessServerRows(table, &IcecastHttpLiveManager::Instance());
  AddPpvHandlerRow(table);
  // RTMP play sessions take their breaks through this (with
  // advertising_url set).
  SetAdvertisingInsertion(&GetAdvertisingInlineInsertion());
  // Continuous Icecast responses ask their viewers' rules through this.
  SetAdvertisingAudioInsertion(&GetAdvertisingAudioInsertion());
  AddRtmpSenderRows(table, &GetAdvertisingObserverRegistry());
  AddRtmpPublisherRows(table);
  AddHlsPublisherRows(table);
  AddIcecastServerRows(table);
  AddRtspSenderRows(table, &GetAdvertisingObserverRegistry());
  AddRtspPublisherRows(table);
  AddWebsocketLiveRows(table, &GetAdvertisingObserverRegistry());
  AddMpegtsServerRows(table);
  AddSrtServerRows(table);
  // The codec libraries load at the transcoder step and unload at shutdown.
  AddCodecServerRows(table);
  // When the transcoder step enabled transcoding: the JPEG thumbnail
  // threads "thumbtmux" and the queue opening (FFmpeg with an MJPEG
  // encoder), then the transcoder main thread "tranmain".
  AddTranscoderServerRows(table);
  // WHIP: the session queue (row 17), the Init step and "iwhipwebrtc".
  AddWhipServerRows(table);
  // Server playlists: "splstsync" when server_playlist_sync_url is set.
  AddServerPlaylistRows(table);
}
