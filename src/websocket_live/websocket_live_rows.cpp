#include "websocket_live/websocket_live_rows.h"

#include "core/senders/sender_pool_rows.h"
#include "websocket_live/websocket_live_sender.h"

void AddWebsocketLiveRows(ServerStartTable& table, IAdvertisingObserverRegistry* advertising) {
  SenderPoolSettings pool;
  pool.row = ThreadRows::kWebsocketLiveSenders;
  pool.name = "wsls";
  pool.threads = &Config::GetWebsocketLiveWorkerThreads;
  pool.max_sessions = &Config::GetWebsocketLiveMaxViewers;
  pool.failure_text = "failed to create websocket live sender thread";
  AddSenderPoolRow<WebsocketLiveSender, WSLSClientContext>(
      table, pool, [](StartContext& run) { return &run.GetServer().GetWebsocketLiveQueue(); }, advertising);
}
