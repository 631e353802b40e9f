#pragma once
class IAdvertisingObserverRegistry;
class ServerStartTable;

// The websocket live sender threads "wsls1".. (websocket_live_worker_threads
// of them, each serving up to websocket_live_max_viewers) after the RTSP
// senders; they pop the server's websocket live queue.
void AddWebsocketLiveRows(ServerStartTable& table, IAdvertisingObserverRegistry* advertising);
