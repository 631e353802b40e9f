#pragma once
class IAdvertisingObserverRegistry;
class ServerStartTable;

// The RTSP connection queue, the RTSP server thread "rtsp" that fills it, and
// the sender threads "rtsp_sender1".. (rtsp_worker_threads of them, each
// serving up to rtsp_max_viewers) right after it.
void AddRtspSenderRows(ServerStartTable& table, IAdvertisingObserverRegistry* advertising);
