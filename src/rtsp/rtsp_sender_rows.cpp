#include "rtsp/rtsp_sender_rows.h"

#include "core/senders/sender_pool_rows.h"
#include "rtsp/rtsp_sender.h"
#include "rtsp/rtsp_server_thread.h"

void AddRtspSenderRows(ServerStartTable& table, IAdvertisingObserverRegistry* advertising) {
  SenderPoolSettings pool;
  pool.row = ThreadRows::kRtspSenders;
  pool.name = "rtsp_sender";
  pool.threads = &Config::GetRtspWorkerThreads;
  pool.max_sessions = &Config::GetRtspMaxViewers;
  pool.failure_text = "failed to create RTSP sender thread";
  AddSenderQueueStep<RtspContext>(table, StartSteps::kRtspConnectionQueue, pool);

  // The server thread hands players to the sender pool through the same
  // queue the pool pops.
  ThreadRow server;
  server.number = ThreadRows::kRtspServer;
  server.name = "rtsp";
  server.create = [](StartContext& run, const std::string&, int) -> std::unique_ptr<ServerThread> {
    auto* queue = run.Find<SessionContextQueue<RtspContext>>();
    if (queue == nullptr) return nullptr;
    return std::make_unique<RTSPServerThread>(&run.GetServer(), run.GetTimeService(), queue);
  };
  server.failure_text = "failed to create RTSP server thread";
  table.AddThread(std::move(server));

  AddSenderPoolRow<RTSPSender, RtspContext>(
      table, pool, [](StartContext& run) { return run.Find<SessionContextQueue<RtspContext>>(); }, advertising);
}
