#pragma once
class IAdvertisingObserverRegistry;
class ServerStartTable;

// The RTMP connection queue, the RTMP listener "rtmp" (row 30) that fills
// it, and the sender threads "rtmp_sender1".. (rtmp_worker_threads of them,
// each serving up to rtmp_max_viewers) right after it.
void AddRtmpSenderRows(ServerStartTable& table, IAdvertisingObserverRegistry* advertising);
