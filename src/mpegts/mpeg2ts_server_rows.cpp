#include "mpegts/mpeg2ts_server_rows.h"

#include <memory>

#include "core/base/config.h"
#include "core/server/server.h"
#include "core/server/server_start_table.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_camera_thread.h"
#include "mpegts/mpeg2ts_live_stream_manager.h"
#include "mpegts/mpeg2ts_sender_thread.h"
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
