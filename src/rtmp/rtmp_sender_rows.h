#pragma once
class IAdvertisingObserverRegistry;
class ServerStartTable;

// The RTMP connection queue, made just before the RTMP listener, and the
// sender threads "rtmp_sender1".. (rtmp_worker_threads of them, each serving
// up to rtmp_max_viewers) right after it.
void AddRtmpSenderRows(ServerStartTable& table, IAdvertisingObserverRegistry* advertising);
