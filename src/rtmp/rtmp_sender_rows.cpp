#include "rtmp/rtmp_sender_rows.h"

#include "core/sender_pool_rows.h"
#include "rtmp/rtmp_sender.h"

void AddRtmpSenderRows(ServerStartTable& table, IAdvertisingObserverRegistry* advertising) {
  SenderPoolSettings pool;
  pool.row = ThreadRows::kRtmpSenders;
  pool.name = "rtmp_sender";
  pool.threads = &Config::GetRtmpWorkerThreads;
  pool.max_sessions = &Config::GetRtmpMaxViewers;
  pool.failure_text = "failed to create RTMP sender thread";
  AddSenderQueueStep<RtmpContext>(table, StartSteps::kRtmpConnectionQueue, pool);
  AddSenderPoolRow<RTMPSender, RtmpContext>(
      table, pool, [](StartContext& run) { return run.Find<SessionContextQueue<RtmpContext>>(); }, advertising);
}
