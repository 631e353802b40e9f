#include "rtsp/rtsp_sender_rows.h"

#include "core/senders/sender_pool_rows.h"
#include "rtsp/rtsp_sender.h"

void AddRtspSenderRows(ServerStartTable& table, IAdvertisingObserverRegistry* advertising) {
  SenderPoolSettings pool;
  pool.row = ThreadRows::kRtspSenders;
  pool.name = "rtsp_sender";
  pool.threads = &Config::GetRtspWorkerThreads;
  pool.max_sessions = &Config::GetRtspMaxViewers;
  pool.failure_text = "failed to create RTSP sender thread";
  AddSenderQueueStep<RtspContext>(table, StartSteps::kRtspConnectionQueue, pool);
  AddSenderPoolRow<RTSPSender, RtspContext>(
      table, pool, [](StartContext& run) { return run.Find<SessionContextQueue<RtspContext>>(); }, advertising);
}
