#pragma once
// The RTSP push thread in the server's start table: row 38, "rtsppublisher".
class ServerStartTable;
void AddRtspPublisherRows(ServerStartTable& table);
