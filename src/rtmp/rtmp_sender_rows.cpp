#include "rtmp/rtmp_sender_rows.h"

#include "core/senders/sender_pool_rows.h"
#include "rtmp/rtmp_camera_thread.h"
#include "rtmp/rtmp_sender.h"

void AddRtmpSenderRows(ServerStartTable& table, IAdvertisingObserverRegistry* advertising) {
  SenderPoolSettings pool;
  pool.row = ThreadRows::kRtmpSenders;
  pool.name = "rtmp_sender";
  pool.threads = &Config::GetRtmpWorkerThreads;
  pool.max_sessions = &Config::GetRtmpMaxViewers;
  pool.failure_text = "failed to create RTMP sender thread";
  AddSenderQueueStep<RtmpContext>(table, StartSteps::kRtmpConnectionQueue, pool);

  ThreadRow camera;
  camera.number = ThreadRows::kRtmpCamera;
  camera.name = "rtmp";
  camera.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    auto* queue = run.Find<SessionContextQueue<RtmpContext>>();
    if (queue == nullptr) return nullptr;
    return std::make_unique<RTMPCameraThread>(&run.GetServer(), run.GetTimeService(), queue);
  };
  camera.failure_text = "failed to create RTMP camera thread";
  table.AddThread(std::move(camera));

  AddSenderPoolRow<RTMPSender, RtmpContext>(
      table, pool, [](StartContext& run) { return run.Find<SessionContextQueue<RtmpContext>>(); }, advertising);
}
