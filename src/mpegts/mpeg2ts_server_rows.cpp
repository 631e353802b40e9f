#include "mpegts/mpeg2ts_server_rows.h"

#include <exception>
#include <memory>

#include "core/base/config.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "srt/lib/srt_library.h"
#include "srt/lib/srt_selector.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_camera_thread.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "mpegts/mpeg2ts_sender_thread.h"
#include "mpegts/mpeg2ts_srt_sender.h"
#include "mpegts/mpeg2ts_srt_server_thread.h"
#include "mpegts/mpeg2ts_udp_sender.h"

void AddMpegtsServerRows(ServerStartTable& table) {
  table.AddObject(ObjectRows::kCameraSettings, [](StartContext& run) {
    Mpeg2TsCameraManager* cameras = run.Keep(std::make_unique<Mpeg2TsCameraManager>());
    run.GetServer().GetRulesManagers().cameras = cameras;
  });

  ThreadRow row;
  row.number = ThreadRows::kMpeg2TsCameras;
  row.name = "mpeg2tscamera";
  row.numbering = ThreadNumbering::kFromZero;
  row.count = [](StartContext&) { return GetConfig().GetMpeg2tsCameraThreads(); };
  row.create = [](StartContext& run, const std::string& name, int index) -> std::unique_ptr<ServerThread> {
    Mpeg2TsCameraManager* cameras = run.GetServer().GetCameraManager();
    if (cameras == nullptr) return nullptr;
    return std::make_unique<Mpeg2TsCameraThread>(&run.GetServer(), cameras, run.GetTimeService(), name, index);
  };
  row.failure_text = "failed to create Mpeg2TsCamera thread";
  table.AddThread(std::move(row));

  ThreadRow srt;
  srt.number = ThreadRows::kMpeg2TsSrtSender;
  srt.name = "m2ts_srt_sender";
  srt.count = [](StartContext&) { return IsSrtLibraryLoaded() ? 1 : 0; };
  srt.create = [](StartContext& run, const std::string& name, int) -> std::unique_ptr<ServerThread> {
    try {
      return std::make_unique<Mpeg2tsSenderThread<Mpeg2tsSrtSender, kMpeg2tsOutputSrt>>(
          &run.GetServer(), name, std::make_unique<OS::SrtBasedSelector>());
    } catch (const std::exception&) {
      return nullptr;  // the selector's own line says why
    }
  };
  srt.failure_text = "failed to create mpeg2ts_srt_sender thread";
  table.AddThread(std::move(srt));

  ThreadRow multipoint;
  multipoint.number = ThreadRows::kMpeg2TsSrtServer;
  multipoint.name = "m2ts_srt_server";
  multipoint.count = [](StartContext&) {
    return IsSrtLibraryLoaded() && GetConfig().GetSrtMultipointListenerEnabled() ? 1 : 0;
  };
  multipoint.create = [](StartContext& run, const std::string& name, int) -> std::unique_ptr<ServerThread> {
    try {
      return std::make_unique<Mpeg2tsSrtServerThread>(&run.GetServer(), name,
                                                      std::make_unique<OS::SrtBasedSelector>());
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  multipoint.failure_text = "failed to create mpeg2ts_srt_server thread";
  table.AddThread(std::move(multipoint));

  ThreadRow udp;
  udp.number = ThreadRows::kMpeg2TsUdpSender;
  udp.name = "m2ts_udp_sender";
  udp.count = [](StartContext&) { return 1; };
  udp.create = [](StartContext& run, const std::string& name, int) -> std::unique_ptr<ServerThread> {
    return std::make_unique<Mpeg2tsSenderThread<Mpeg2tsUDPSender, kMpeg2tsOutputUdp>>(
        &run.GetServer(), name, std::unique_ptr<OS::ISelector>(CreateSelectBasedSelector()));
  };
  udp.failure_text = "failed to create mpeg2ts_udp_sender thread";
  table.AddThread(std::move(udp));

  table.AddMainWaitStep(MainWaitSteps::kMpeg2TsClear,
                        [](StartContext&) { MPEG2TSLiveStreamManager::Instance().Clear(); });
}
